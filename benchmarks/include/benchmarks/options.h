// Command lines of the benchmark programs: options with a value
// ("--duration 60") and switches ("--threads").
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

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

}  // namespace benchmarks
