// Command lines of the benchmark programs: options with a value
// ("--duration 60") and switches ("--threads").
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace benchmarks {

struct OptionTable {
    // Each handler takes the option's value; false refuses it.
    std::map<std::string, std::function<bool(const std::string&)>> values;
    std::map<std::string, std::function<void()>> switches;
};

// Applies every option of the command line in order; false at an unknown
// option, a missing value, or a value that its handler refuses (or that
// makes it throw, e.g. a number that does not convert).
inline bool ParseOptions(int argc, char** argv, const OptionTable& table) {
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const auto flag = table.switches.find(option);
        if (flag != table.switches.end()) {
            flag->second();
            continue;
        }
        const auto valued = table.values.find(option);
        if (valued == table.values.end() || i + 1 >= argc) {
            return false;
        }
        try {
            if (!valued->second(argv[++i])) {
                return false;
            }
        } catch (const std::exception&) {
            return false;
        }
    }
    return true;
}

// Prints the usage line to standard error and ends the program with status 2.
[[noreturn]] inline void ExitWithUsage(const char* usage) {
    std::fprintf(stderr, "%s\n", usage);
    std::exit(2);
}

// ParseOptions, ending the program with its usage line when the command line is wrong.
inline void ParseOptionsOrExit(int argc, char** argv, const OptionTable& table, const char* usage) {
    if (!ParseOptions(argc, argv, table)) {
        ExitWithUsage(usage);
    }
}

// Settings for a process's environment, "NAME=VALUE" on the command line.
using Settings = std::vector<std::pair<std::string, std::string>>;

// Adds "NAME=VALUE" to the settings; false when there is no '=' or no name.
inline bool AddSetting(const std::string& text, Settings& settings) {
    const auto equals = text.find('=');
    if (equals == std::string::npos || equals == 0) {
        return false;
    }
    settings.emplace_back(text.substr(0, equals), text.substr(equals + 1));
    return true;
}

// The handler of "--env NAME=VALUE" in an option table: adds the setting to `settings`.
inline std::function<bool(const std::string&)> SettingOption(Settings& settings) {
    return [&settings](const std::string& text) { return AddSetting(text, settings); };
}

}  // namespace benchmarks
