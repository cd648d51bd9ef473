// Packets between a process's runtime and the communication daemon.  One
// packet per message on a Unix sequenced-packet socket; the first byte is the
// message type, the rest is encoded with Payload_writer (numbers most
// significant byte first, strings with a 32-bit length).  A trailing payload
// is the rest of the packet.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zn {
namespace com {
namespace protocol {

constexpr std::size_t kMaxPacket = 64 * 1024;

enum class Message : std::uint8_t {
    // runtime -> daemon
    hello = 1,        // u64 provider, u32 pid
    offer = 2,        // str service, str instance
    stop_offer = 3,   // str service, str instance
    watch = 4,        // u64 search, str service, str instance
    unwatch = 5,      // u64 search
    find = 6,         // u64 request, str service, str instance
    subscribe = 7,    // u64 provider, str service, str instance, u16 event
    unsubscribe = 8,  // u64 provider, str service, str instance, u16 event
    notify = 9,       // str service, str instance, u16 event, payload
    call = 10,        // u64 call, u64 provider, str service, str instance, u16 method, payload
    reply = 11,       // u64 tag, u8 status, payload
    // daemon -> runtime
    watch_list = 20,     // u64 search, u32 count, count x (u64 provider, str instance)
    find_result = 21,    // u64 request, u32 count, count x (u64 provider, str instance)
    event = 22,          // u64 provider, str service, str instance, u16 event, payload
    request = 23,        // u64 tag, str service, str instance, u16 method, payload
    result = 24,         // u64 call, u8 status, payload
    provider_gone = 25,  // u64 provider
};

}  // namespace protocol
}  // namespace com
}  // namespace zn
