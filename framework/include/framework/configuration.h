// Settings of one monitor and their reading from the command line.
#pragma once

#include <cstdint>
#include <string>

namespace framework {

// The settings of one monitor.  The record itself validates nothing;
// ParseConfiguration refuses an interval of 0.
struct ConfigurationData {
    // Milliseconds between two evaluations of the observable.
    std::uint32_t interval = 0;
    // Consecutive failed evaluations tolerated before a failure is reported.
    std::uint32_t retry = 0;
    // The watched container's name; also the observable's name in log lines
    // and timer names.
    std::string name;
};

// Reads the monitor's command line: the first argument is the retry limit,
// the second the interval in milliseconds, further arguments are ignored.
// Each value is read as an unsigned decimal number (leading white space, an
// optional sign, then digits up to the first other character; a minus sign
// negates modulo 2^64) and its low 32 bits are kept.
//
// With fewer than two arguments, when an argument has no leading digits or
// its value does not fit in 64 bits, or when the interval is 0 (its low 32
// bits), the warning "no valid configuration for <name> found. Using default
// configuration instead" is logged and the defaults are returned unchanged.
// A retry limit of 0 is accepted.
ConfigurationData ParseConfiguration(int argc, const char* const* argv, const ConfigurationData& defaults);

// Conversion of one command-line value as described above.  Returns false,
// leaving value untouched, when the text has no leading digits or the number
// does not fit in 64 bits.
bool ParseUnsignedArgument(const char* text, std::uint32_t& value);

}  // namespace framework
