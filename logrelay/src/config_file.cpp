#include "logrelay/config_file.h"

#include <fcntl.h>
#include <posix/unique_fd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>

namespace vantrel {

namespace {

constexpr std::uint8_t default_daemon_log_level = 2;

// The level names of "daemonLogLevel", in level order 0 to 6.
constexpr std::array<const char*, 7> level_names{"kOff", "kFatal", "kError", "kWarn", "kInfo", "kDebug", "kVerbose"};

}  // namespace

bool Config_file::load() {
    // Never blocks: a FIFO or a device at the path is opened without
    // waiting for a writer, and refused below without being read.
    const posix::UniqueFd file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) {
        std::cout << "Invalid manifest file location, parsing the file failed ..." << std::endl;
        return false;
    }
    auto refuse = [](const std::string& reason) {
        std::cout << "Invalid manifest file format, parsing the file failed ... error: " << reason << std::endl;
        return false;
    };
    struct stat info {};
    if (fstat(file.get(), &info) != 0) {
        return refuse(std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        return refuse("not a regular file");
    }
    // At most the first max_config_bytes: the first JSON value must end
    // within them.
    std::string text(max_config_bytes, '\0');
    std::size_t length = 0;
    while (length < text.size()) {
        const ssize_t n = read(file.get(), text.data() + length, text.size() - length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return refuse(std::strerror(errno));
        }
        if (n == 0) {
            break;
        }
        length += static_cast<std::size_t>(n);
    }
    text.resize(length);
    try {
        std::istringstream stream(text);
        nlohmann::json parsed;
        stream >> parsed;
        document = std::move(parsed);
    } catch (const std::exception& error) {
        std::string reason = error.what();
        if (length == max_config_bytes) {
            reason += " (only the first " + std::to_string(max_config_bytes) + " bytes of the file are read)";
        }
        return refuse(reason);
    }
    return true;
}

bool Config_file::get_string(const std::string& key, std::string& value) const {
    try {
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
    return config.get_string("enableWriteToFlashFileSystem", value) && value == "1";
}

std::uint8_t get_daemon_log_level(const Config_file& config) {
    std::string value;
    if (!config.get_string("daemonLogLevel", value)) {
        return default_daemon_log_level;
    }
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
