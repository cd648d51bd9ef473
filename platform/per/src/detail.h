// Helpers of the persistency stand-in for its messages and failures.
#pragma once

#include <string>
#include <string_view>

#include "ara/per/per_error.h"

namespace ara {
namespace per {
namespace detail {

// The text in single quotes, bytes outside printable ASCII as \xNN, cut
// after 80 bytes with "...": names and keys from files and command lines
// reach messages and logs only in this form.
std::string Quote(std::string_view text);

// The system's description of an errno value (thread-safe).
std::string ErrnoText(int error);

// kStorageNotFound for the storage; `missing` names what is missing, e.g.
// "no file /x/y.json".
PerException StorageNotFound(const std::string& storage, const std::string& missing);
// kKeyNotFound for the key of the storage.
PerException KeyNotFound(const std::string& key, const std::string& storage);

}  // namespace detail
}  // namespace per
}  // namespace ara
