// One value of a key-value storage, with its type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace ara {
namespace per {

class KvsType {
public:
    enum class Type { kNotSet, kUInt32, kSInt32, kBool, kString };

    // Holds no value; every getter throws.
    KvsType() = default;
    explicit KvsType(std::uint32_t value) : m_value(value) {}
    explicit KvsType(std::int32_t value) : m_value(value) {}
    explicit KvsType(bool value) : m_value(value) {}
    explicit KvsType(std::string value) : m_value(std::move(value)) {}
    // Keeps a string literal from becoming a bool.
    explicit KvsType(const char* value) : m_value(std::string(value)) {}

    Type GetType() const noexcept { return static_cast<Type>(m_value.index()); }

    // The value; a PerException with PerErrc::kWrongType when the value is of
    // another type.
    std::uint32_t GetUInt() const;
    std::int32_t GetSInt() const;
    bool GetBool() const;
    std::string GetString() const;

    bool operator==(const KvsType& other) const { return m_value == other.m_value; }
    bool operator!=(const KvsType& other) const { return !(*this == other); }

private:
    template <typename T>
    const T& Held(Type wanted) const;

    std::variant<std::monostate, std::uint32_t, std::int32_t, bool, std::string> m_value;
};

// "none", "uint32", "int32", "bool", "string": the names of the types in the
// storage file and on the provisioning command line.
const char* TypeName(KvsType::Type type) noexcept;
// The type of a name above other than "none"; false for any other text.
bool TypeFromName(std::string_view name, KvsType::Type& type) noexcept;

}  // namespace per
}  // namespace ara
