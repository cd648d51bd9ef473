// Failures of the persistency stand-in.  Every failure is a PerException
// (a std::runtime_error) whose code says which failure it is and whose what()
// begins with the code's text, e.g. "storage not found: Key_Value_Solvane ...".
#pragma once

#include <stdexcept>
#include <string>

namespace ara {
namespace per {

enum class PerErrc {
    kInvalidStorageName,  // "invalid storage name"
    kStorageNotFound,     // "storage not found"
    kKeyNotFound,         // "key not found"
    kWrongType,           // "wrong type"
    kCorruptStorage,      // "corrupt storage"
    kStorageAccess,       // "storage access failed": the file system refused a read or write
};

// The text that begins what() for the code.
const char* ToString(PerErrc code) noexcept;

class PerException : public std::runtime_error {
public:
    // what() is "<ToString(code)>: <detail>".
    PerException(PerErrc code, const std::string& detail);

    PerErrc code() const noexcept { return m_code; }

private:
    PerErrc m_code;
};

}  // namespace per
}  // namespace ara
