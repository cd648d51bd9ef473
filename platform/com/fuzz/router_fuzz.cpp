// Sequences of packets over several connections through comrouterd's
// registry (Router::handle), with the registry's own checks after each step.
//
// One input is one life of a daemon: four connection slots, connected at the
// start as users 0 (root), 1, 1 and 3, then steps until the input ends.  A
// step's first byte names the slot (low 2 bits) and what happens (the rest,
// modulo 6):
//   0 connect   the slot, when it is free, as a new connection of user
//               (next byte) % 4
//   1 close     the slot's connection (the daemon forgets it)
//   2 message   one packet that the daemon takes (next byte picks the record,
//               its fields follow, see fill()), encoded as a runtime would
//   3 raw       a packet of (next byte) bytes taken as they come
//   4 repeat    copies of a message: 1024 for a next byte 0xff, 256 for 0xfe,
//               otherwise 1 + (next byte) % 16; the fields whose bit is set in
//               the byte after that differ from copy to copy (see vary())
//   5 cut       a message cut after (next byte) bytes
// A missing byte reads as 0.  The provider policy lets user 1 offer service
// "a", nobody but root "b", and user 2 (the daemon's) every other service;
// user 3 offers nothing.  After each step the registry must hold together
// (Router::check_invariants), every packet it sends must go to a connected
// connection and fit in what a runtime takes; after the input every
// connection is closed and the registry must be empty.  A failed check
// aborts.
//
// An input ends early once it has made 2 MiB of packets or the registry has
// sent 8 MiB: enough to reach every bound of a connection (1 MiB of names),
// while the fuzzer does not spend its time copying 64 KiB names (1,024
// copies of a message with them make 64 MiB).
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <ara/log/logging.h>

#include "policy.h"
#include "protocol.h"
#include "router.h"

namespace {

using namespace zn::com;
using router::Connection_id;

constexpr std::uint32_t kDaemonUser = 2;
constexpr std::size_t kBytesInPerInput = 2 * 1024 * 1024;
constexpr std::size_t kBytesOutPerInput = 8 * 1024 * 1024;
constexpr std::array<std::uint32_t, 4> kFirstUsers{0, 1, 1, 3};

std::optional<router::Provider_policy> policy;
// ROUTER_FUZZ_TRACE set: the warnings, drops and refused packets of each
// input go to standard error, to follow what a finding does.
bool tracing = false;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "router_fuzz: %s\n", what.c_str());
    std::abort();
}

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    bool done() const { return m_at >= m_size; }
    std::uint8_t byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    // Up to `size` bytes, fewer at the end.
    std::vector<std::uint8_t> bytes(std::size_t size) {
        const std::size_t taken = std::min(size, m_size - m_at);
        std::vector<std::uint8_t> bytes(m_data + m_at, m_data + m_at + taken);
        m_at += taken;
        return bytes;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

// The fields of a record from the input, each by its type, so that a record
// of the wire format fills itself whatever its fields.

// A number: one byte, in a 64-bit one as user (upper 3 bits) << 32 | the
// lower 5, so that provider ids of the connections' users, search ids and
// call tags come up; 0xe0 and above: the full width from the next bytes.
template <typename T>
std::enable_if_t<std::is_unsigned<T>::value> fill(Input& in, T& value) {
    const std::uint8_t first = in.byte();
    if (first >= 0xe0) {
        std::uint64_t wide = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            wide = wide << 8 | in.byte();
        }
        value = static_cast<T>(wide);
    } else if constexpr (sizeof(T) == sizeof(std::uint64_t)) {
        value = static_cast<T>(std::uint64_t{first} >> 5U << 32U | (first & 0x1fU));
    } else {
        value = first;
    }
}

void fill(Input& in, detail::Status& status) { status = static_cast<detail::Status>(in.byte()); }

// A name: up to 7 bytes from the input; after 0xff, one byte (the fourth)
// repeated as often as the next two bytes say (up to 65,535 times), around
// the bounds of names.  Long ones are rare in random bytes: copying them is
// most of what an input costs.
void fill(Input& in, std::string& text) {
    const std::uint8_t first = in.byte();
    if (first != 0xff) {
        const auto bytes = in.bytes(first % 8U);
        text.assign(bytes.begin(), bytes.end());
        return;
    }
    const std::size_t size = static_cast<std::size_t>(in.byte()) << 8U | in.byte();
    text.assign(size, static_cast<char>(in.byte()));
}

// A payload: up to 15 bytes from the input; after 0xff, one byte (the third)
// repeated 256 times (next byte + 1), up to 64 KiB.
void fill(Input& in, protocol::Bytes& bytes) {
    const std::uint8_t first = in.byte();
    if (first != 0xff) {
        bytes = in.bytes(first % 16U);
        return;
    }
    const std::size_t size = (in.byte() + 1U) * 256U;
    bytes.assign(size, in.byte());
}

template <typename T>
auto fill(Input& in, T& part) -> decltype(part.fields(), void()) {
    std::apply([&](auto&... field) { (fill(in, field), ...); }, part.fields());
}

// Copy `copy` of a repeated message: of its numbers and names, in wire order,
// those whose bit is set in `mask` get the copy's number added or appended,
// so that the copies make distinct offers, searches, subscriptions or calls.
struct Variation {
    unsigned mask;
    unsigned copy;
    unsigned field = 0;
};

template <typename T>
std::enable_if_t<std::is_unsigned<T>::value> vary(Variation& variation, T& value) {
    if ((variation.mask >> variation.field++ & 1U) != 0) {
        value = static_cast<T>(value + variation.copy);
    }
}

void vary(Variation& variation, std::string& text) {
    if ((variation.mask >> variation.field++ & 1U) != 0) {
        text += std::to_string(variation.copy);
    }
}

void vary(Variation&, detail::Status&) {}
void vary(Variation&, protocol::Bytes&) {}

template <typename T>
auto vary(Variation& variation, T& part) -> decltype(part.fields(), void()) {
    std::apply([&](auto&... field) { (vary(variation, field), ...); }, part.fields());
}

// How a message step sends its record.
struct Shape {
    unsigned copies = 1;
    unsigned mask = 0;
    std::size_t cut = protocol::kMaxPacket;
};

// The daemon as far as the registry sees it: connections come and go, their
// packets are handed over one at a time.
class Session : public router::Outbox {
public:
    Session() {
        for (std::size_t slot = 0; slot < m_slots.size(); ++slot) {
            connect(slot, kFirstUsers[slot]);
        }
    }

    void step(Input& in) {
        const std::uint8_t first = in.byte();
        const std::size_t slot = first & 3U;
        switch ((first >> 2U) % 7) {
            case 0:
                connect(slot, in.byte() % 4U);
                break;
            case 1:
                disconnect(slot);
                break;
            case 2:
                message(slot, in, Shape{});
                break;
            case 3: {
                const auto packet = in.bytes(in.byte());
                handle(slot, packet);
                break;
            }
            case 4: {
                Shape shape;
                const std::uint8_t copies = in.byte();
                shape.copies = copies == 0xff ? 1024U : copies == 0xfe ? 256U : 1U + copies % 16U;
                shape.mask = in.byte();
                message(slot, in, shape);
                break;
            }
            case 5: {
                Shape shape;
                shape.cut = in.byte();
                message(slot, in, shape);
                break;
            }
            default:
                // The connection has read what waited for it, or not: lists
                // of its searches wait while it has not.
                if (m_slots[slot] != 0 && m_not_reading.erase(m_slots[slot]) == 0) {
                    m_not_reading.insert(m_slots[slot]);
                }
                break;
        }
        // As the daemon at the start of each turn.
        m_router.send_lists();
        check();
    }

    bool spent() const { return m_bytes_in > kBytesInPerInput || m_bytes_out > kBytesOutPerInput; }

    void end() {
        for (std::size_t slot = 0; slot < m_slots.size(); ++slot) {
            disconnect(slot);
        }
        check();
    }

    void send(Connection_id connection, const router::Shared_packet& packet) override {
        expect_connected(connection, "packet");
        if (!packet || packet->empty() || packet->size() > protocol::kMaxPacket) {
            fail("packet of " + std::to_string(packet ? packet->size() : 0) + " bytes sent");
        }
        m_bytes_out += packet->size();
    }
    void warn(Connection_id connection, const std::string& text) override {
        expect_connected(connection, "warning");
        trace(connection, "warning", text);
    }
    bool ready_for_list(Connection_id connection) override { return m_not_reading.count(connection) == 0; }
    void drop(Connection_id connection, const std::string& reason) override {
        expect_connected(connection, "drop");
        trace(connection, "dropped", reason);
        m_dropped.insert(connection);
    }

private:
    void connect(std::size_t slot, std::uint32_t user) {
        if (m_slots[slot] != 0) {
            return;
        }
        const Connection_id id = m_next_connection++;
        m_slots[slot] = id;
        m_connected.insert(id);
        m_router.connect(id, static_cast<std::int32_t>(1000 + id), user);
    }

    void disconnect(std::size_t slot) {
        if (m_slots[slot] == 0) {
            return;
        }
        m_connected.erase(m_slots[slot]);
        m_not_reading.erase(m_slots[slot]);
        m_router.disconnect(m_slots[slot]);
        m_slots[slot] = 0;
    }

    // The records that runtimes send.
    void message(std::size_t slot, Input& in, const Shape& shape) {
        switch (in.byte() % 11) {
            case 0:
                return send_record<protocol::Hello>(slot, in, shape);
            case 1:
                return send_record<protocol::Offer>(slot, in, shape);
            case 2:
                return send_record<protocol::Stop_offer>(slot, in, shape);
            case 3:
                return send_record<protocol::Watch>(slot, in, shape);
            case 4:
                return send_record<protocol::Unwatch>(slot, in, shape);
            case 5:
                return send_record<protocol::Find>(slot, in, shape);
            case 6:
                return send_record<protocol::Subscribe>(slot, in, shape);
            case 7:
                return send_record<protocol::Unsubscribe>(slot, in, shape);
            case 8:
                return send_record<protocol::Notify>(slot, in, shape);
            case 9:
                return send_record<protocol::Call>(slot, in, shape);
            default:
                return send_record<protocol::Reply>(slot, in, shape);
        }
    }

    template <typename Record>
    void send_record(std::size_t slot, Input& in, const Shape& shape) {
        Record record;
        fill(in, record);
        for (unsigned copy = 0; copy < shape.copies && !spent(); ++copy) {
            Record variant = record;
            Variation variation{shape.mask, copy};
            vary(variation, variant);
            auto packet = protocol::encode(variant);
            packet.resize(std::min(packet.size(), shape.cut));
            handle(slot, packet);
        }
    }

    // As the daemon's serve turn: a packet larger than it reads never
    // reaches the registry, one that cannot be taken is dropped, and a
    // connection dropped for what it sent is forgotten.
    void handle(std::size_t slot, const std::vector<std::uint8_t>& packet) {
        m_bytes_in += packet.size();
        if (m_slots[slot] == 0 || packet.size() > protocol::kMaxPacket) {
            return;
        }
        // Exactly the packet's bytes, so that a read beyond them is caught.
        const std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[packet.size()]);
        std::copy(packet.begin(), packet.end(), data.get());
        try {
            m_router.handle(m_slots[slot], data.get(), packet.size());
        } catch (const std::exception& e) {
            trace(m_slots[slot], "packet not taken", e.what());
        }
        for (std::size_t other = 0; other < m_slots.size(); ++other) {
            if (m_dropped.count(m_slots[other]) != 0) {
                disconnect(other);
            }
        }
        m_dropped.clear();
    }

    static void trace(Connection_id connection, const char* what, const std::string& text) {
        if (tracing) {
            std::fprintf(stderr, "connection %llu: %s: %s\n", static_cast<unsigned long long>(connection), what,
                         text.substr(0, 200).c_str());
        }
    }

    void check() {
        const std::string fault = m_router.check_invariants(m_connected);
        if (!fault.empty()) {
            fail(fault);
        }
    }

    void expect_connected(Connection_id connection, const char* what) {
        if (m_connected.count(connection) == 0) {
            fail(std::string(what) + " for connection " + std::to_string(connection) + ", which is not connected");
        }
    }

    router::Router m_router{*this, *policy};
    std::array<Connection_id, 4> m_slots{};
    std::set<Connection_id> m_connected;
    std::set<Connection_id> m_dropped;
    std::set<Connection_id> m_not_reading;  // connections whose lists wait
    Connection_id m_next_connection = 1;
    std::size_t m_bytes_in = 0;
    std::size_t m_bytes_out = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tracing = ::getenv("ROUTER_FUZZ_TRACE") != nullptr;
    ara::log::InitLogging("FUZZ", "router fuzzer", ara::log::LogLevel::kOff, ara::log::LogMode::kConsole, "");
    std::vector<std::string> notes;
    policy.emplace(router::Provider_policy::parse(R"({"offer": {"a": ["daemon"], "b": []}})", kDaemonUser, notes));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Session session;
    Input in(data, size);
    while (!in.done() && !session.spent()) {
        session.step(in);
    }
    session.end();
    return 0;
}
