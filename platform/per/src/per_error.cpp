/*
 * Turns error codes into their message prefix and builds PerExceptions. Also provides the quoting
 * and errno helpers that the storage code's messages go through.
 */
#include "ara/per/per_error.h"

#include <cstdio>
#include <cstring>

#include "detail.h"

namespace ara {
namespace per {

const char* ToString(PerErrc code) noexcept {
    switch (code) {
        case PerErrc::kInvalidStorageName:
            return "invalid storage name";
        case PerErrc::kStorageNotFound:
            return "storage not found";
        case PerErrc::kKeyNotFound:
            return "key not found";
        case PerErrc::kWrongType:
            return "wrong type";
        case PerErrc::kCorruptStorage:
            return "corrupt storage";
        case PerErrc::kStorageAccess:
            return "storage access failed";
    }
    // Reached only for a value outside the enumerators.
    return "persistency failure";
}

PerException::PerException(PerErrc code, const std::string& detail)
    : std::runtime_error(std::string(ToString(code)) + ": " + detail), m_code(code) {}

namespace detail {

// Backslash is escaped too, so an \xNN in the output always stands for one byte: a\b followed by a
// newline becomes 'a\x5cb\x0a'. Text of exactly 80 bytes is shown whole; 81 bytes show the first
// 80 and "'...".
std::string Quote(std::string_view text) {
    constexpr std::size_t kMaxShown = 80;
    std::string quoted = "'";
    for (std::size_t i = 0; i < text.size() && i < kMaxShown; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            quoted += static_cast<char>(byte);
        } else {
            char escaped[5];
            // Four characters plus the NUL fill the buffer exactly for any byte.
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            quoted += escaped;
        }
    }
    quoted += text.size() > kMaxShown ? "'..." : "'";
    return quoted;
}

// The text is copied into the returned string before the buffer goes out of scope.
std::string ErrnoText(int error) {
    char buffer[256];
    // GNU strerror_r: returns the text, in the buffer or a static string.
    return ::strerror_r(error, buffer, sizeof buffer);
}

PerException StorageNotFound(const std::string& storage, const std::string& missing) {
    return PerException(PerErrc::kStorageNotFound, Quote(storage) + " (" + missing + ")");
}

PerException KeyNotFound(const std::string& key, const std::string& storage) {
    return PerException(PerErrc::kKeyNotFound, Quote(key) + " in storage " + Quote(storage));
}

}  // namespace detail

}  // namespace per
}  // namespace ara
