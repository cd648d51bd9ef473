/*
 * Turns the command line into a ConfigurationData: argv[1] becomes the retry count and argv[2] the
 * interval, each read by a small unsigned decimal parser. The defaults are used whole unless both
 * values parse and the interval is non-zero.
 */
#include "framework/configuration.h"

#include <cctype>
#include <limits>

#include "framework/logging.h"

namespace framework {

bool ParseUnsignedArgument(const char* text, std::uint32_t& value) {
    if (text == nullptr) {
        return false;
    }
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p)) != 0) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = (*p == '-');
        ++p;
    }
    if (std::isdigit(static_cast<unsigned char>(*p)) == 0) {
        return false;
    }
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t number = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)) != 0; ++p) {
        const auto digit = static_cast<std::uint64_t>(*p - '0');
        // Rejects the argument before number * 10 + digit could pass 2^64 - 1.
        if (number > (kMax - digit) / 10U) {
            return false;
        }
        number = number * 10U + digit;
    }
    if (negative) {
        number = 0U - number;  // modulo 2^64
    }
    // A leading '-' is negated modulo 2^64 and only the low 32 bits are kept, so "-1" gives
    // 4294967295.
    value = static_cast<std::uint32_t>(number);
    return true;
}

ConfigurationData ParseConfiguration(int argc, const char* const* argv, const ConfigurationData& defaults) {
    // With fewer than two arguments after the program name, or a null argv, the defaults are
    // returned with a warning.
    if (argc > 2 && argv != nullptr) {
        ConfigurationData parsed = defaults;
        // An interval of 0 would run both timers back to back: busy threads
        // and an evaluation that never fails.
        if (ParseUnsignedArgument(argv[1], parsed.retry) && ParseUnsignedArgument(argv[2], parsed.interval) &&
            parsed.interval != 0) {
            return parsed;
        }
    }
    WarnLog() << "no valid configuration for " << defaults.name << " found. Using default configuration instead";
    return defaults;
}

}  // namespace framework
