// The file format of a key-value storage: one JSON document,
//
//   {
//     "format": "ara-per-kvs",
//     "version": 1,
//     "entries": {
//       "solvane-key-value": { "type": "uint32", "value": 305419896 },
//       "greeting": { "type": "string", "value": "hello" }
//     }
//   }
//
// "type" is one of "uint32" (JSON integer 0..4294967295), "int32" (JSON
// integer -2147483648..2147483647), "bool" (true or false) and "string" (a
// JSON string, UTF-8).  Keys are non-empty.  Members other than these are
// ignored.  Everything else (no JSON, another format or version, a value
// that does not fit its type, trailing bytes) makes the file corrupt.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "ara/per/kvs_type.h"

namespace ara {
namespace per {

using KvsEntries = std::map<std::string, KvsType>;

// The file for the entries.  Throws std::invalid_argument for an empty key,
// a value that holds nothing, or a key or string that is not valid UTF-8.
std::string EncodeKvsFile(const KvsEntries& entries);

// The entries of a file; false with a description in `error` when the text
// is no valid storage file.  Never throws for any input.
bool DecodeKvsFile(std::string_view text, KvsEntries& entries, std::string& error);

}  // namespace per
}  // namespace ara
