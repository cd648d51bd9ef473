// The registry of comrouterd: offered service instances, searches,
// subscriptions and pending method calls, kept per connection.  It reads
// decoded messages and hands its packets to an Outbox; it knows nothing of
// sockets, so that tests can drive it in-process.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "policy.h"
#include "protocol.h"

namespace zn {
namespace com {
namespace router {

using Connection_id = std::uint64_t;
using Shared_packet = std::shared_ptr<const protocol::Packet>;

// What one connection may hold in the registry.  An offer, search,
// subscription or call beyond it is refused with a warning (a call is
// answered with the internal-error status).
constexpr std::size_t kMaxOffersPerConnection = 256;
constexpr std::size_t kMaxSearchesPerConnection = 256;
constexpr std::size_t kMaxSubscriptionsPerConnection = 1024;
constexpr std::size_t kMaxPendingCallsPerConnection = 1024;
// Bytes of service and instance names of one connection's offers, searches
// and subscriptions together.
constexpr std::size_t kMaxNameBytesPerConnection = 1024 * 1024;

// Offers refused by the provider policy are logged once per connection and
// service, within the warning limit of the connection's user; a connection
// is remembered for this many services (by a hash of the name, forgotten
// with the connection), beyond them each refusal counts as a warning.
constexpr std::size_t kLoggedOfferRefusalsPerConnection = 64;

// Names longer than this are cut in log lines.
constexpr std::size_t kLoggedNameLength = 128;

// The name as a log line shows it: cut after kLoggedNameLength characters,
// followed by "... (<length> bytes)".
std::string logged(const std::string& name);

// Where the router's packets and its complaints about connections go.
class Outbox {
public:
    virtual ~Outbox() = default;
    // Sends the packet to the connection, or drops it when that connection
    // is gone or closing.
    virtual void send(Connection_id connection, const Shared_packet& packet) = 0;
    // A warning about what the connection sent.
    virtual void warn(Connection_id connection, const std::string& text) = 0;
    // Closes the connection for the reason (a warning); its disconnect
    // follows.
    virtual void drop(Connection_id connection, const std::string& reason) = 0;
    // A warning about what the connection's user may not do, limited per
    // user only; by default a warning.
    virtual void warn_user(Connection_id connection, const std::string& text) { warn(connection, text); }
    // Whether the connection may be sent the list of one of its searches
    // now (send_lists); by default always.
    virtual bool ready_for_list(Connection_id /*connection*/) { return true; }
};

// Identity is tied to the connection: a connection's hello names its
// provider id once, an id whose upper 32 bits are not the user id of the
// connection's process, or that a live connection holds, cannot be taken
// (that connection is dropped), only users that the provider policy lets
// offer a service offer it, only the connection that offers an instance
// sends its samples and answers its calls, and a connection's end takes
// away only what that connection holds.
class Router {
public:
    // With the policy of a daemon that runs as this process's user and has
    // no policy file.
    explicit Router(Outbox& outbox) : Router(outbox, Provider_policy(::geteuid())) {}
    Router(Outbox& outbox, Provider_policy policy) : m_outbox(outbox), m_policy(std::move(policy)) {}
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // A new connection of the process, which runs as the user; nothing but
    // hello is taken from it before its hello.
    void connect(Connection_id connection, std::int32_t pid, std::uint32_t user = 0);
    // Decodes one packet of the connection and passes it to the method of
    // its message.  Throws std::exception for a packet that cannot be read,
    // of an unknown type, or sent before hello.
    void handle(Connection_id connection, const std::uint8_t* data, std::size_t size);
    // Forgets everything of the connection: its offers (searches are told),
    // subscriptions, searches, calls and provider id.  Calls waiting for its
    // answer are answered "not available"; when it has offered anything,
    // every other connection learns that its provider is gone (and learns
    // that it is up again at the first offer of its next connection).
    void disconnect(Connection_id connection);
    // A change of offers is not sent at once: the searches that it concerns
    // are marked, and each marked search gets the list as it is then, once,
    // when this is called and the outbox is ready for its connection.  A
    // list is encoded once per service and searched instance in a call,
    // whatever number of searches it goes to, and kept no longer.
    // Connections take turns at being first.
    void send_lists();
    // Searches marked for their list, of all connections.
    std::size_t marked_searches() const;

    // One method per message.
    void hello(Connection_id connection, const protocol::Hello& message);
    void offer(Connection_id connection, const protocol::Offer& message);
    void stop_offer(Connection_id connection, const protocol::Stop_offer& message);
    void watch(Connection_id connection, const protocol::Watch& message);
    void unwatch(Connection_id connection, const protocol::Unwatch& message);
    void find(Connection_id connection, const protocol::Find& message);
    void subscribe(Connection_id connection, const protocol::Subscribe& message);
    void unsubscribe(Connection_id connection, const protocol::Unsubscribe& message);
    void notify(Connection_id connection, const protocol::Notify& message);
    void call(Connection_id connection, const protocol::Call& message);
    void reply(Connection_id connection, const protocol::Reply& message);

    // For tests and fuzzing (router_invariants.cpp): empty when the registry
    // holds together - the known connections are exactly `connected`, each
    // within its bounds, and every index entry names a known connection and
    // matches what that connection holds - otherwise the first fault found.
    std::string check_invariants(const std::set<Connection_id>& connected) const;

private:
    using Instance = std::pair<std::string, std::string>;  // service, instance id
    struct Search {
        Instance wanted;
        bool marked = false;  // for its list (send_lists)
    };
    struct Peer {
        std::uint64_t provider = 0;  // 0 until its hello
        std::int32_t pid = 0;
        std::uint32_t user = 0;
        std::map<Instance, std::uint64_t> offers;  // -> offer number
        std::map<std::uint64_t, Search> watches;   // by search id
        std::deque<std::uint64_t> marked;          // searches marked, in the order they were
        std::set<protocol::Subscription_key> subscriptions;
        std::set<std::size_t> logged_refusals;  // hashes of services whose offer was refused and logged
        std::size_t name_bytes = 0;             // of its offers, searches and subscriptions
        std::size_t pending_calls = 0;
        bool offered = false;  // made an offer on this connection
    };
    struct Offer {
        std::uint64_t provider;
        Instance instance;
        int count;
    };
    struct Pending_call {
        Connection_id caller;
        std::uint64_t call_id;
        Connection_id provider_connection;
    };

    template <typename Record>
    void send(Connection_id connection, const Record& record) {
        send_packet(connection, protocol::encode(record));
    }
    // Sends the list in as many packets of the record as it takes.
    template <typename Record>
    void send_list(Connection_id connection, std::uint64_t id, std::vector<protocol::Offered_instance> offers) {
        for (auto& packet : protocol::encode_list<Record>(id, std::move(offers))) {
            send_packet(connection, std::move(packet));
        }
    }
    // No packet larger than a runtime takes leaves the daemon: such a one
    // is not sent, with a warning about the connection.
    void send_packet(Connection_id connection, protocol::Packet packet);
    // Sends the record to every connection but one.
    template <typename Record>
    void send_to_others(Connection_id connection, const Record& record) {
        const auto packet = std::make_shared<const protocol::Packet>(protocol::encode(record));
        for (const auto& entry : m_peers) {
            if (entry.first != connection) {
                m_outbox.send(entry.first, packet);
            }
        }
    }
    Peer& peer(Connection_id connection);
    // Empty when the connection may hold one more registration of `what`
    // with these names; otherwise the warning it logs ("<what> of <service>
    // <instance> refused: <reason>").
    std::string refusal(Connection_id connection, const Peer& self, std::size_t held, std::size_t limit,
                        const char* what, const std::string& service, const std::string& instance);
    std::vector<protocol::Offered_instance> offers_of(const std::string& service, const std::string& instance) const;
    // Marks the searches that the change of the instance concerns.
    void notify_watchers(const std::string& service, const std::string& instance);
    // Marks the search for its list at the next send_lists (once).
    void mark(Connection_id connection, Peer& watcher, std::uint64_t id);
    void remove_offer(Peer& self, std::map<Instance, std::uint64_t>::iterator own);
    void remove_watch(Connection_id connection, Peer& self, std::uint64_t search);
    // Takes the key by value: it may be the very element that is erased.
    void remove_subscription(Connection_id connection, Peer& self, protocol::Subscription_key key);
    void answer(Connection_id caller, std::uint64_t call_id, detail::Status status);

    Outbox& m_outbox;
    const Provider_policy m_policy;
    std::uint64_t m_next_tag = 1;
    std::uint64_t m_next_offer = 1;
    std::map<Connection_id, Peer> m_peers;
    std::map<std::uint64_t, Connection_id> m_providers;  // provider id -> the connection that holds it
    std::map<std::uint64_t, Offer> m_offers;             // by number: in the order they were offered
    std::map<std::string, std::set<std::uint64_t>> m_offers_by_service;
    std::map<std::string, std::set<std::pair<Connection_id, std::uint64_t>>> m_watches_by_service;
    std::map<protocol::Subscription_key, std::set<Connection_id>> m_subscriptions;
    std::map<std::uint64_t, Pending_call> m_pending;  // by tag
    std::set<Connection_id> m_marked;                 // connections with searches marked
    Connection_id m_first_marked = 0;                 // the one served first at the last send_lists
};

}  // namespace router
}  // namespace com
}  // namespace zn
