/*
 * Loads the daemon's JSON configuration from a file read with a size cap, then pulls single
 * settings out of the parsed document. load must succeed first, since every getter reads the
 * document it fills. Each getter falls back to an empty, false or default value when its key is
 * missing or invalid, and most of those cases print one line on standard output.
 */
#include "logrelay/config_file.h"

#include <posix/trusted_file.h>

#include <array>
#include <iostream>
#include <sstream>

namespace vantrel {

namespace {

constexpr std::uint8_t default_daemon_log_level = 2;

// The level names of "daemonLogLevel", in level order 0 to 6.
constexpr std::array<const char*, 7> level_names{"kOff", "kFatal", "kError", "kWarn", "kInfo", "kDebug", "kVerbose"};

}  // namespace

bool Config_file::load() {
    // A trusted file (posix/trusted_file.h): a FIFO or a device at the path
    // is refused without being opened, and at most the first
    // max_config_bytes are read; the first JSON value must end within them.
    const posix::TrustedFile file = posix::ReadTrustedFile(path, max_config_bytes, posix::Oversize::read_prefix);
    // Missing, dangling-link and unopenable paths are reported as a bad location; every other
    // refusal is reported as a bad format, with the file's own error text.
    switch (file.refusal) {
        case posix::FileRefusal::none:
            break;
        case posix::FileRefusal::missing:
        case posix::FileRefusal::dangling_link:
        case posix::FileRefusal::cannot_open:
            std::cout << "Invalid manifest file location, parsing the file failed ..." << std::endl;
            return false;
        default:
            std::cout << "Invalid manifest file format, parsing the file failed ... error: " << file.error()
                      << std::endl;
            return false;
    }
    const std::string& text = file.text;
    try {
        std::istringstream stream(text);
        nlohmann::json parsed;
        stream >> parsed;
        // The document is replaced only after a whole parse succeeds, so a failed load leaves the
        // earlier document as it was.
        document = std::move(parsed);
    } catch (const std::exception& error) {
        std::string reason = error.what();
        // A parse error in a truncated file usually comes from the cut, so the size cap is added
        // to the reason.
        if (file.truncated) {
            reason += " (only the first " + std::to_string(max_config_bytes) + " bytes of the file are read)";
        }
        std::cout << "Invalid manifest file format, parsing the file failed ... error: " << reason << std::endl;
        return false;
    }
    return true;
}

bool Config_file::get_string(const std::string& key, std::string& value) const {
    try {
        // at throws for a missing key or a document that is not an object, and get throws for a
        // non-string value (such as the number 1), so all three end up as false.
        value = document.at(key).get<std::string>();
    } catch (const std::exception& error) {
        std::cout << "Required variable (" << key << ") not found ... error: " << error.what() << std::endl;
        return false;
    }
    return true;
}

std::string get_time_base_resource(const Config_file& config) {
    std::string value;
    if (!config.get_string("timeBaseResource", value)) {
        return {};
    }
    return value;
}

bool get_enable_write_to_flash_file_system(const Config_file& config) {
    std::string value;
    // Only the string "1" switches this on; "true", 1 or a missing key all give false.
    return config.get_string("enableWriteToFlashFileSystem", value) && value == "1";
}

std::uint8_t get_daemon_log_level(const Config_file& config) {
    std::string value;
    if (!config.get_string("daemonLogLevel", value)) {
        return default_daemon_log_level;
    }
    // Matching is exact: "kWarn" gives 3, while "warn" falls through to level 2 with no message.
    for (std::size_t level = 0; level < level_names.size(); ++level) {
        if (value == level_names[level]) {
            return static_cast<std::uint8_t>(level);
        }
    }
    return default_daemon_log_level;
}

std::size_t get_whole_number(const Config_file& config, const char* key, std::size_t lowest, std::size_t highest,
                             std::size_t fallback) {
    if (!config.document.is_object() || !config.document.contains(key)) {
        return fallback;
    }
    const nlohmann::json& value = config.document.at(key);
    // A negative or fractional number is not unsigned, so it gets the message and the fallback.
    // For example, "maxClients": 0 is below the lowest value of 1.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() >= lowest && value.get<std::uint64_t>() <= highest) {
        return value.get<std::size_t>();
    }
    std::cout << "Invalid variable (" << key << ") ... error: not a whole number from " << lowest << " to " << highest
              << ": " << value.dump() << "; using " << fallback << std::endl;
    return fallback;
}

std::size_t get_max_clients(const Config_file& config, std::size_t fallback) {
    return get_whole_number(config, "maxClients", 1, max_clients_limit, fallback);
}

std::size_t get_max_clients_per_user(const Config_file& config, std::size_t fallback) {
    return get_whole_number(config, "maxClientsPerUser", 1, max_clients_limit, fallback);
}

std::size_t get_registration_deadline_seconds(const Config_file& config, std::size_t fallback) {
    return get_whole_number(config, "registrationDeadlineSeconds", 1, registration_deadline_limit, fallback);
}

}  // namespace vantrel
