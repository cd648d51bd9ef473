// Serialisation of sample, argument and result payloads.  Numbers travel
// most significant byte first; strings and sequences carry a 32-bit count in
// front of their elements.  Types of an interface that are neither numbers,
// enumerations, strings nor vectors specialise zn::com::Codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace zn {
namespace com {

// Collects an encoded payload in a growing byte buffer; each write appends, so fields must be
// written in the order the reader will read them.
class Payload_writer {
public:
    void write_bytes(const std::uint8_t* data, std::size_t size) { m_data.insert(m_data.end(), data, data + size); }

    template <typename T>
    void write_uint(T value) {
        static_assert(std::is_unsigned<T>::value, "unsigned type expected");
        // Emits the bytes from the most significant down: shift runs from sizeof(T)-1 to 0, so a
        // std::uint16_t 0x1234 becomes 0x12 and then 0x34.
        for (std::size_t shift = sizeof(T); shift-- > 0;) {
            m_data.push_back(static_cast<std::uint8_t>(value >> (8 * shift)));
        }
    }

    // Defined below Codec, since it only forwards to Codec<T>::write and the codecs are declared
    // after this class.
    template <typename T>
    void write(const T& value);

    const std::vector<std::uint8_t>& data() const noexcept { return m_data; }
    // Moves the buffer out without copying; the writer is left holding a moved-from vector.
    std::vector<std::uint8_t> release() noexcept { return std::move(m_data); }

private:
    std::vector<std::uint8_t> m_data;
};

// Walks a byte buffer it does not own: the data passed in must stay alive and unchanged while the
// reader, or any pointer returned by read_bytes, is in use.
class Payload_reader {
public:
    Payload_reader(const std::uint8_t* data, std::size_t size) noexcept : m_data(data), m_size(size) {}
    explicit Payload_reader(const std::vector<std::uint8_t>& data) noexcept
        : Payload_reader(data.data(), data.size()) {}

    // Throws std::out_of_range when fewer than size bytes are left.
    const std::uint8_t* read_bytes(std::size_t size) {
        // Compares against what is left instead of adding size to m_position, so a huge size
        // cannot wrap around and pass the check.
        if (m_size - m_position < size) {
            throw std::out_of_range("Read beyond the end of the data buffer");
        }
        const std::uint8_t* bytes = m_data + m_position;
        m_position += size;
        return bytes;
    }

    template <typename T>
    T read_uint() {
        static_assert(std::is_unsigned<T>::value, "unsigned type expected");
        const std::uint8_t* bytes = read_bytes(sizeof(T));
        T value = 0;
        // Shifts each byte in from the right; the bytes 0x12 0x34 read as a std::uint16_t give
        // 0x1234, the inverse of write_uint.
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            value = static_cast<T>((value << 8) | bytes[i]);
        }
        return value;
    }

    template <typename T>
    T read();

    std::size_t remaining() const noexcept { return m_size - m_position; }
    // The bytes not read yet; the reader is at the end afterwards.
    std::vector<std::uint8_t> read_rest() {
        const std::uint8_t* bytes = read_bytes(remaining());
        return std::vector<std::uint8_t>(bytes, m_data + m_size);
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_position = 0;
};

namespace detail {
// Maps a byte size to the unsigned type of that size; only 1, 2, 4 and 8 are defined, so a type of
// any other size fails to compile in Codec.
template <std::size_t N>
struct Unsigned_of_size;
template <>
struct Unsigned_of_size<1> {
    using type = std::uint8_t;
};
template <>
struct Unsigned_of_size<2> {
    using type = std::uint16_t;
};
template <>
struct Unsigned_of_size<4> {
    using type = std::uint32_t;
};
template <>
struct Unsigned_of_size<8> {
    using type = std::uint64_t;
};
}  // namespace detail

// Numbers, bool and enumerations.
template <typename T, typename Enable = void>
struct Codec {
    static_assert(std::is_arithmetic<T>::value || std::is_enum<T>::value, "specialise zn::com::Codec for this type");

    static void write(Payload_writer& writer, const T& value) {
        using U = Bits<T>;
        U bits;
        // An enumeration travels as its underlying value converted to the unsigned type of the
        // same size; bool travels as 1 or 0 in the unsigned type of its own size.
        if constexpr (std::is_enum<T>::value) {
            bits = static_cast<U>(static_cast<std::underlying_type_t<T>>(value));
        } else if constexpr (std::is_same<T, bool>::value) {
            bits = value ? 1 : 0;
        } else {
            // Other arithmetic types, floating point included, are copied bit for bit into the
            // unsigned type and sent most significant byte first like any integer.
            std::memcpy(&bits, &value, sizeof(T));
        }
        writer.write_uint<U>(bits);
    }

    static T read(Payload_reader& reader) {
        using U = Bits<T>;
        const U bits = reader.read_uint<U>();
        if constexpr (std::is_enum<T>::value) {
            return static_cast<T>(static_cast<std::underlying_type_t<T>>(bits));
        } else if constexpr (std::is_same<T, bool>::value) {
            return bits != 0;
        } else {
            T value;
            std::memcpy(&value, &bits, sizeof(T));
            return value;
        }
    }

private:
    template <typename X>
    using Bits = typename detail::Unsigned_of_size<sizeof(X)>::type;
};

template <>
struct Codec<std::string> {
    // The count is the byte length of the string; "ab" goes out as a 4-byte count of 2 followed by
    // its two bytes.
    static void write(Payload_writer& writer, const std::string& value) {
        writer.write_uint<std::uint32_t>(static_cast<std::uint32_t>(value.size()));
        writer.write_bytes(reinterpret_cast<const std::uint8_t*>(value.data()), value.size());
    }
    static std::string read(Payload_reader& reader) {
        const std::uint32_t size = reader.read_uint<std::uint32_t>();
        const std::uint8_t* bytes = reader.read_bytes(size);
        return std::string(reinterpret_cast<const char*>(bytes), size);
    }
};

template <typename T>
struct Codec<std::vector<T>> {
    // Each element goes through its own Codec, so nested vectors and strings compose; the count is
    // the number of elements, not of bytes.
    static void write(Payload_writer& writer, const std::vector<T>& value) {
        writer.write_uint<std::uint32_t>(static_cast<std::uint32_t>(value.size()));
        for (const T& element : value) {
            Codec<T>::write(writer, element);
        }
    }
    static std::vector<T> read(Payload_reader& reader) {
        const std::uint32_t size = reader.read_uint<std::uint32_t>();
        std::vector<T> value;
        // Every element takes at least one byte; a count beyond the data
        // cannot be right and must not reserve memory.
        if (size > reader.remaining()) {
            throw std::out_of_range("Read beyond the end of the data buffer");
        }
        value.reserve(size);
        for (std::uint32_t i = 0; i < size; ++i) {
            value.push_back(Codec<T>::read(reader));
        }
        return value;
    }
};

template <typename T>
void Payload_writer::write(const T& value) {
    Codec<T>::write(*this, value);
}

template <typename T>
T Payload_reader::read() {
    return Codec<T>::read(*this);
}

}  // namespace com
}  // namespace zn
