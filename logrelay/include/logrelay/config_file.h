// The daemon's JSON configuration file: the time base to use, the DLT
// library's write-to-flash mode, the level of the daemon's own logging, and
// the bounds on clients (how many at once, per user, and how long one may
// take to register its application).
//
// Nothing about the file stops the daemon: every problem is one line on
// standard output, and the key in question keeps its built-in value.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vantrel {

// Read when "-c" names no file or a file that cannot be used.
constexpr const char* fallback_config_path = "/etc/vantrel.json";
// How much of a configuration file is read at most.
constexpr std::size_t max_config_bytes = 64 * 1024;

// NOLINTNEXTLINE(bugprone-exception-escape): the implicit moves of nlohmann::json do not throw
class Config_file {
public:
    // Reads and parses the file at `path` into `document`.  Only the first
    // JSON value of the file is read; text after it is ignored.  The file is
    // read as a trusted file (posix/trusted_file.h): false, with one line on
    // standard output, when it cannot be opened (nothing there, a dangling
    // link, no permission), is refused (not a regular file, another user's,
    // writable by others) or does not begin with a JSON value that ends
    // within its first max_config_bytes.  Never waits for a writer.
    bool load();

    // Fills `value` with the string under `key`.  False, with one line on
    // standard output, when the key is missing, the document is not an
    // object or the value is not a string; `value` is then left as it was.
    bool get_string(const std::string& key, std::string& value) const;

    std::string path;
    nlohmann::json document;
};

// "timeBaseResource"; empty when it cannot be read.
std::string get_time_base_resource(const Config_file& config);
// "enableWriteToFlashFileSystem": true only for the string "1".
bool get_enable_write_to_flash_file_system(const Config_file& config);
// "daemonLogLevel": "kOff" 0 ... "kVerbose" 6, exactly as written; any other
// value, or none, gives 2 (kError).
std::uint8_t get_daemon_log_level(const Config_file& config);

// The largest value of "maxClients" and "maxClientsPerUser".
constexpr std::size_t max_clients_limit = 65535;
// The largest value of "registrationDeadlineSeconds".
constexpr std::size_t registration_deadline_limit = 3600;

// The whole number under `key`, from `lowest` to `highest`.  Without the key
// (or without an object), `fallback` and no line; any other value (another
// JSON type, a fraction, a number out of range): `fallback` and one line on
// standard output.
std::size_t get_whole_number(const Config_file& config, const char* key, std::size_t lowest, std::size_t highest,
                             std::size_t fallback);
// "maxClients": from 1 to max_clients_limit.
std::size_t get_max_clients(const Config_file& config, std::size_t fallback);
// "maxClientsPerUser": from 1 to max_clients_limit.
std::size_t get_max_clients_per_user(const Config_file& config, std::size_t fallback);
// "registrationDeadlineSeconds": from 1 to registration_deadline_limit.
std::size_t get_registration_deadline_seconds(const Config_file& config, std::size_t fallback);

}  // namespace vantrel
