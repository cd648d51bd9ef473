/*
 * Turns a map of entries into the JSON text of a storage file and back, using nlohmann's
 * ordered_json so that written members keep their insertion order. Encoding builds the entries
 * object from the map in key order, wraps it with the format and version, and throws
 * std::invalid_argument for values it cannot write. Decoding never throws. It checks the document
 * from the top down, then each entry's key, type name and value range, and hands the caller a map
 * only once every entry has passed.
 */
#include "ara/per/kvs_file.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "detail.h"

namespace ara {
namespace per {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char kFormat[] = "ara-per-kvs";
// Compared with version->get<std::uint64_t>() only after is_number_unsigned() holds, so 1.0 or -1
// fail the check.
constexpr std::uint64_t kVersion = 1;

// The key serves only the message; a value that holds nothing falls out of the switch and becomes
// std::invalid_argument.
Json EncodeValue(const std::string& key, const KvsType& value) {
    switch (value.GetType()) {
        case KvsType::Type::kUInt32:
            return value.GetUInt();
        case KvsType::Type::kSInt32:
            return value.GetSInt();
        case KvsType::Type::kBool:
            return value.GetBool();
        case KvsType::Type::kString:
            return value.GetString();
        case KvsType::Type::kNotSet:
            break;
    }
    throw std::invalid_argument("the entry " + detail::Quote(key) + " holds no value");
}

// The parser keeps a non-negative integer as unsigned and a negative one as signed, so each kind
// is bounded on its own side. For int32, 2147483648 fails the unsigned bound and -2147483649 the
// signed one; for uint32, -1 is not unsigned and 4294967296 exceeds the maximum. Numbers with a
// fraction or exponent are neither kind and never fit.
bool FitsType(const Json& value, KvsType::Type type) {
    switch (type) {
        case KvsType::Type::kUInt32:
            return value.is_number_unsigned() &&
                   value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
        case KvsType::Type::kSInt32:
            if (value.is_number_unsigned()) {
                return value.get<std::uint64_t>() <=
                       static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
            }
            return value.is_number_integer() && value.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min();
        case KvsType::Type::kBool:
            return value.is_boolean();
        case KvsType::Type::kString:
            return value.is_string();
        case KvsType::Type::kNotSet:
            break;
    }
    return false;
}

// Called only after FitsType passed, so the casts never cut a value; kNotSet gives an empty
// KvsType.
KvsType DecodeValue(const Json& value, KvsType::Type type) {
    switch (type) {
        case KvsType::Type::kUInt32:
            return KvsType(static_cast<std::uint32_t>(value.get<std::uint64_t>()));
        case KvsType::Type::kSInt32:
            return KvsType(static_cast<std::int32_t>(value.get<std::int64_t>()));
        case KvsType::Type::kBool:
            return KvsType(value.get<bool>());
        case KvsType::Type::kString:
            return KvsType(value.get<std::string>());
        case KvsType::Type::kNotSet:
            break;
    }
    return KvsType();
}

// Lets each check report and fail in one return statement.
bool Fail(std::string& error, std::string text) {
    error = std::move(text);
    return false;
}

}  // namespace

std::string EncodeKvsFile(const KvsEntries& entries) {
    // An explicit object, so an empty map writes "entries": {} rather than null, which decoding
    // would refuse.
    Json encoded = Json::object();
    for (const auto& [key, value] : entries) {
        if (key.empty()) {
            throw std::invalid_argument("an empty key");
        }
        encoded[key] = Json{{"type", TypeName(value.GetType())}, {"value", EncodeValue(key, value)}};
    }
    const Json document{{"format", kFormat}, {"version", kVersion}, {"entries", std::move(encoded)}};
    try {
        // Two-space indentation and a final newline; dump throws type_error when a key or string
        // is not valid UTF-8.
        return document.dump(2) + "\n";
    } catch (const Json::type_error&) {
        throw std::invalid_argument("a key or string value that is not valid UTF-8");
    }
}

bool DecodeKvsFile(std::string_view text, KvsEntries& entries, std::string& error) {
    // The parser takes a NUL byte for the end of its input, so that a document
    // followed by a NUL and anything at all would pass.  No JSON text holds a
    // NUL byte (a string writes it as \u0000).
    if (text.find('\0') != std::string_view::npos) {
        return Fail(error, "not a JSON document");
    }
    // Parses without exceptions; malformed text or bytes after the document give a discarded
    // value.
    const Json document = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded()) {
        return Fail(error, "not a JSON document");
    }
    if (!document.is_object()) {
        return Fail(error, "not a JSON object");
    }
    const auto format = document.find("format");
    if (format == document.end() || !format->is_string() || format->get_ref<const std::string&>() != kFormat) {
        return Fail(error, std::string("no \"format\": \"") + kFormat + "\"");
    }
    const auto version = document.find("version");
    if (version == document.end() || !version->is_number_unsigned() || version->get<std::uint64_t>() != kVersion) {
        return Fail(error, "no \"version\": " + std::to_string(kVersion));
    }
    const auto encoded = document.find("entries");
    if (encoded == document.end() || !encoded->is_object()) {
        return Fail(error, "no \"entries\" object");
    }
    // Filled apart from `entries`, which is assigned only at the end, so a failed decode leaves
    // the caller's map as it was.
    KvsEntries decoded;
    for (auto entry = encoded->begin(); entry != encoded->end(); ++entry) {
        const std::string& key = entry.key();
        if (key.empty()) {
            return Fail(error, "an entry with an empty key");
        }
        const Json& fields = entry.value();
        if (!fields.is_object()) {
            return Fail(error, "the entry " + detail::Quote(key) + " is not an object");
        }
        const auto typeName = fields.find("type");
        KvsType::Type type = KvsType::Type::kNotSet;
        if (typeName == fields.end() || !typeName->is_string() ||
            !TypeFromName(typeName->get_ref<const std::string&>(), type)) {
            return Fail(error, "the entry " + detail::Quote(key) + " has no valid \"type\"");
        }
        const auto value = fields.find("value");
        if (value == fields.end() || !FitsType(*value, type)) {
            return Fail(error, "the entry " + detail::Quote(key) + " has no \"value\" of type " + TypeName(type));
        }
        decoded.emplace(key, DecodeValue(*value, type));
    }
    entries = std::move(decoded);
    return true;
}

}  // namespace per
}  // namespace ara
