// The line form of an ara::log message on standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ara/log/logging.h"

namespace ara {
namespace log {
namespace internal {

// "<timestamp> <application id> <level> <text>" and a line end, stamped now;
// for the journal with the level's syslog priority ("<3>" for error) before.
std::string FormatLine(LogLevel level, const char* text, std::size_t length, bool journal = false);

// The text that follows a gap in an output: "<count> log messages dropped".
std::string DroppedText(std::uint64_t count);
// The same as a warning line of standard error.
std::string DroppedNotice(std::uint64_t count, bool journal = false);

}  // namespace internal
}  // namespace log
}  // namespace ara
