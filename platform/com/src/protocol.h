// Packets between a process's runtime and the communication daemon, used by
// both ends.  One packet per message on a Unix sequenced-packet socket; the
// first byte is the message type, the rest are the fields of its record in
// the order they are listed, encoded like payloads (numbers most significant
// byte first, strings with a 32-bit length, lists with a 32-bit count).  A
// trailing payload (a std::vector<std::uint8_t> field, always the last one)
// is the rest of the packet.
//
// Each message has one record; encode() makes its packet and decode<Record>()
// reads one back, throwing std::exception when the packet is not that
// message or is cut short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "zn/com/detail/core.h"
#include "zn/com/payload.h"

namespace zn {
namespace com {
namespace protocol {

// The largest packet either end takes; neither end sends a larger one.
constexpr std::size_t kMaxPacket = 64 * 1024;
// The most bytes that the service name and the instance id of an offer,
// search or subscription may have together; longer ones are refused.  What
// is left of a packet holds the other fields of every message that carries
// the names (a list entry, a refusal with its reason).
constexpr std::size_t kMaxNames = kMaxPacket - 1024;

using Packet = std::vector<std::uint8_t>;
using Bytes = std::vector<std::uint8_t>;

enum class Message : std::uint8_t {
    // runtime -> daemon
    hello = 1,
    offer = 2,
    stop_offer = 3,
    watch = 4,
    unwatch = 5,
    find = 6,
    subscribe = 7,
    unsubscribe = 8,
    notify = 9,
    call = 10,
    reply = 11,
    // daemon -> runtime
    watch_list = 20,
    find_result = 21,
    event = 22,
    request = 23,
    result = 24,
    provider_gone = 25,
    provider_up = 26,
    offer_refused = 27,
    subscribe_refused = 28,
    refused = 30,
};

// fields() ties the fields of a record or of a part of one in wire order;
// encoding and decoding both go through it.
#define ZN_COM_FIELDS(...)                          \
    auto fields() { return std::tie(__VA_ARGS__); } \
    auto fields() const { return std::tie(__VA_ARGS__); }

// The events of one provider's instance that a subscription names.
struct Subscription_key {
    std::uint64_t provider = 0;
    std::string service;
    std::string instance;
    std::uint16_t event_id = 0;
    ZN_COM_FIELDS(provider, service, instance, event_id)

    bool operator<(const Subscription_key& other) const { return fields() < other.fields(); }
};

// One offered instance in a list of search results.
struct Offered_instance {
    std::uint64_t provider = 0;
    std::string instance;
    ZN_COM_FIELDS(provider, instance)
};

// The records, one per message.

// First packet of a connection: the provider id that names the process's
// offers, and its process id (the daemon goes by the pid of the socket's
// credentials).
struct Hello {
    static constexpr Message type = Message::hello;
    std::uint64_t provider = 0;
    std::uint32_t pid = 0;
    ZN_COM_FIELDS(provider, pid)
};

struct Offer {
    static constexpr Message type = Message::offer;
    std::string service;
    std::string instance;
    ZN_COM_FIELDS(service, instance)
};

struct Stop_offer : Offer {
    static constexpr Message type = Message::stop_offer;
};

// Starts a search: the daemon answers with a watch list now and on every
// change of the matching offers.
struct Watch {
    static constexpr Message type = Message::watch;
    std::uint64_t search = 0;
    std::string service;
    std::string instance;  // "*": every instance
    ZN_COM_FIELDS(search, service, instance)
};

struct Unwatch {
    static constexpr Message type = Message::unwatch;
    std::uint64_t search = 0;
    ZN_COM_FIELDS(search)
};

// A one-time search, answered by one find result.
struct Find {
    static constexpr Message type = Message::find;
    std::uint64_t request = 0;
    std::string service;
    std::string instance;
    ZN_COM_FIELDS(request, service, instance)
};

struct Subscribe {
    static constexpr Message type = Message::subscribe;
    Subscription_key key;
    ZN_COM_FIELDS(key)
};

struct Unsubscribe : Subscribe {
    static constexpr Message type = Message::unsubscribe;
};

// A sample of an event of an instance that the sender offers.
struct Notify {
    static constexpr Message type = Message::notify;
    std::string service;
    std::string instance;
    std::uint16_t event_id = 0;
    Bytes payload;
    ZN_COM_FIELDS(service, instance, event_id, payload)
};

// A method call; the daemon answers it with a result carrying `call`.
struct Call {
    static constexpr Message type = Message::call;
    std::uint64_t call = 0;
    std::uint64_t provider = 0;
    std::string service;
    std::string instance;
    std::uint16_t method_id = 0;
    Bytes arguments;
    ZN_COM_FIELDS(call, provider, service, instance, method_id, arguments)
};

// A provider's answer to the request with the tag.
struct Reply {
    static constexpr Message type = Message::reply;
    std::uint64_t tag = 0;
    detail::Status status = detail::Status::ok;
    Bytes payload;
    ZN_COM_FIELDS(tag, status, payload)
};

// The current matching offers of a search, in the order they were made.  A
// list that does not fit in one packet comes in several (encode_list): each
// but the last has `more` set, and the receiver joins them.
struct Watch_list {
    static constexpr Message type = Message::watch_list;
    std::uint64_t search = 0;
    std::vector<Offered_instance> offers;
    std::uint8_t more = 0;
    ZN_COM_FIELDS(search, offers, more)
};

// The answer to a find, in packets like a watch list.
struct Find_result {
    static constexpr Message type = Message::find_result;
    std::uint64_t request = 0;
    std::vector<Offered_instance> offers;
    std::uint8_t more = 0;
    ZN_COM_FIELDS(request, offers, more)
};

// A sample for a subscriber.
struct Event {
    static constexpr Message type = Message::event;
    Subscription_key key;
    Bytes payload;
    ZN_COM_FIELDS(key, payload)
};

// A method call for the provider; its reply carries the tag.
struct Request {
    static constexpr Message type = Message::request;
    std::uint64_t tag = 0;
    std::string service;
    std::string instance;
    std::uint16_t method_id = 0;
    Bytes arguments;
    ZN_COM_FIELDS(tag, service, instance, method_id, arguments)
};

// The answer to the caller's call.
struct Result {
    static constexpr Message type = Message::result;
    std::uint64_t call = 0;
    detail::Status status = detail::Status::ok;
    Bytes payload;
    ZN_COM_FIELDS(call, status, payload)
};

// The provider's process has gone from the daemon: calls to it fail at once.
struct Provider_gone {
    static constexpr Message type = Message::provider_gone;
    std::uint64_t provider = 0;
    ZN_COM_FIELDS(provider)
};

// The provider's process made its first offer on a connection (it may be
// back after it had gone): calls to it go out again.
struct Provider_up {
    static constexpr Message type = Message::provider_up;
    std::uint64_t provider = 0;
    ZN_COM_FIELDS(provider)
};

// The daemon's last packet on a connection that it refuses or closes for what
// the process did: the reason, for the process's log.
struct Refused {
    static constexpr Message type = Message::refused;
    std::string reason;
    ZN_COM_FIELDS(reason)
};

// The daemon did not take the connection's offer (limits, names too long):
// the offer is not made.  `reason` is the daemon's warning about it, names
// cut.  Sent before anything the daemon answers to packets that came after
// the offer.
struct Offer_refused {
    static constexpr Message type = Message::offer_refused;
    std::string service;
    std::string instance;
    std::string reason;
    ZN_COM_FIELDS(service, instance, reason)
};

// The daemon did not take the connection's subscription, as for an offer.
struct Subscribe_refused {
    static constexpr Message type = Message::subscribe_refused;
    Subscription_key key;
    std::string reason;
    ZN_COM_FIELDS(key, reason)
};

// ------------------------------------------------------------- field codecs

template <typename T>
std::enable_if_t<std::is_unsigned<T>::value> write_field(Payload_writer& writer, T value) {
    writer.write_uint<T>(value);
}
template <typename T>
std::enable_if_t<std::is_unsigned<T>::value> read_field(Payload_reader& reader, T& value) {
    value = reader.read_uint<T>();
}

inline void write_field(Payload_writer& writer, detail::Status status) {
    writer.write_uint<std::uint8_t>(static_cast<std::uint8_t>(status));
}
inline void read_field(Payload_reader& reader, detail::Status& status) {
    status = static_cast<detail::Status>(reader.read_uint<std::uint8_t>());
}

inline void write_field(Payload_writer& writer, const std::string& text) { writer.write(text); }
inline void read_field(Payload_reader& reader, std::string& text) { text = reader.read<std::string>(); }

// The rest of the packet.
inline void write_field(Payload_writer& writer, const Bytes& bytes) { writer.write_bytes(bytes.data(), bytes.size()); }
inline void read_field(Payload_reader& reader, Bytes& bytes) { bytes = reader.read_rest(); }

template <typename T>
void write_field(Payload_writer& writer, const std::vector<T>& list);
template <typename T>
void read_field(Payload_reader& reader, std::vector<T>& list);

// A part made of fields.
template <typename T>
auto write_field(Payload_writer& writer, const T& part) -> decltype(part.fields(), void()) {
    std::apply([&](const auto&... field) { (write_field(writer, field), ...); }, part.fields());
}
template <typename T>
auto read_field(Payload_reader& reader, T& part) -> decltype(part.fields(), void()) {
    std::apply([&](auto&... field) { (read_field(reader, field), ...); }, part.fields());
}

// A list: a 32-bit count, then the elements.
template <typename T>
void write_field(Payload_writer& writer, const std::vector<T>& list) {
    writer.write_uint<std::uint32_t>(static_cast<std::uint32_t>(list.size()));
    for (const T& element : list) {
        write_field(writer, element);
    }
}
template <typename T>
void read_field(Payload_reader& reader, std::vector<T>& list) {
    const std::uint32_t count = reader.read_uint<std::uint32_t>();
    // Every element takes at least one byte: a count beyond the data cannot
    // be right and must not reserve memory.
    if (count > reader.remaining()) {
        throw std::out_of_range("Read beyond the end of the data buffer");
    }
    list.resize(count);
    for (T& element : list) {
        read_field(reader, element);
    }
}

// ------------------------------------------------------------------ packets

// The message type of a packet; throws std::out_of_range for an empty one.
inline Message message_type(const std::uint8_t* data, std::size_t size) {
    return static_cast<Message>(Payload_reader(data, size).read_uint<std::uint8_t>());
}

template <typename Record>
Packet encode(const Record& record) {
    Payload_writer writer;
    writer.write_uint<std::uint8_t>(static_cast<std::uint8_t>(Record::type));
    write_field(writer, record);
    return writer.release();
}

// Bytes that an offer takes in a list: its provider, then its instance id
// as a string.
inline std::size_t encoded_size(const Offered_instance& offer) {
    return sizeof(offer.provider) + sizeof(std::uint32_t) + offer.instance.size();
}

// A list of offers as packets of the record (Watch_list or Find_result) of
// at most kMaxPacket bytes each, in order; an entry whose instance id is
// within kMaxNames always fits.
template <typename Record>
std::vector<Packet> encode_list(std::uint64_t id, std::vector<Offered_instance> offers) {
    std::vector<Packet> packets;
    Record part{id, {}, 0};
    const std::size_t empty = encode(part).size();
    std::size_t size = empty;
    for (Offered_instance& offer : offers) {
        const std::size_t entry = encoded_size(offer);
        if (!part.offers.empty() && size + entry > kMaxPacket) {
            part.more = 1;
            packets.push_back(encode(part));
            part.offers.clear();
            part.more = 0;
            size = empty;
        }
        part.offers.push_back(std::move(offer));
        size += entry;
    }
    packets.push_back(encode(part));
    return packets;
}

template <typename Record>
Record decode(const std::uint8_t* data, std::size_t size) {
    Payload_reader reader(data, size);
    if (static_cast<Message>(reader.read_uint<std::uint8_t>()) != Record::type) {
        throw std::invalid_argument("unexpected packet type");
    }
    Record record;
    read_field(reader, record);
    return record;
}

#undef ZN_COM_FIELDS

}  // namespace protocol
}  // namespace com
}  // namespace zn
