/*
 * Reads a KvsType's value through Held, which checks the variant's alternative and throws
 * kWrongType otherwise, and maps types to the names used in files and on command lines.
 */
#include "ara/per/kvs_type.h"

#include "ara/per/per_error.h"

namespace ara {
namespace per {

// Returns a reference into m_value that the getters copy from. For example, a string read as
// uint32 fails with "wrong type: a value of type string read as uint32".
template <typename T>
const T& KvsType::Held(Type wanted) const {
    if (const T* held = std::get_if<T>(&m_value)) {
        return *held;
    }
    throw PerException(PerErrc::kWrongType,
                       std::string("a value of type ") + TypeName(GetType()) + " read as " + TypeName(wanted));
}

std::uint32_t KvsType::GetUInt() const { return Held<std::uint32_t>(Type::kUInt32); }
std::int32_t KvsType::GetSInt() const { return Held<std::int32_t>(Type::kSInt32); }
bool KvsType::GetBool() const { return Held<bool>(Type::kBool); }
std::string KvsType::GetString() const { return Held<std::string>(Type::kString); }

const char* TypeName(KvsType::Type type) noexcept {
    switch (type) {
        case KvsType::Type::kNotSet:
            return "none";
        case KvsType::Type::kUInt32:
            return "uint32";
        case KvsType::Type::kSInt32:
            return "int32";
        case KvsType::Type::kBool:
            return "bool";
        case KvsType::Type::kString:
            return "string";
    }
    return "none";
}

// Tries the four storable types only, so "none" and any other text, another letter case included,
// give false and leave `type` unchanged.
bool TypeFromName(std::string_view name, KvsType::Type& type) noexcept {
    for (const KvsType::Type candidate :
         {KvsType::Type::kUInt32, KvsType::Type::kSInt32, KvsType::Type::kBool, KvsType::Type::kString}) {
        if (name == TypeName(candidate)) {
            type = candidate;
            return true;
        }
    }
    return false;
}

}  // namespace per
}  // namespace ara
