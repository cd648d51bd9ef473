/*
 * Routes the daemon's packets between connected processes. handle() checks the type and the hello
 * order, decodes the record and dispatches it. Each connection's Peer holds its offers, searches,
 * subscriptions and name bytes, mirrored by indexes by service and by key that every add and
 * remove keeps in step. Offer changes only mark matching searches, and send_lists() later sends
 * their lists in turn as each outbox allows. Calls become tagged requests kept in m_pending until
 * the provider replies or either side disconnects.
 */
#include "router.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <vector>

#include "ara/log/logging.h"

namespace zn {
namespace com {
namespace router {

namespace {

using protocol::Message;

// An instance id of "*" in a search matches every instance; the offer's own id is compared as it
// stands.
bool matches(const std::string& wanted, const std::string& instance) { return wanted == "*" || wanted == instance; }

// The packets of a list encoded for search 0, for the search: the record's
// leading fields (the message type, then the search id) are those of an
// empty list of the search.
std::vector<protocol::Packet> for_search(const std::vector<protocol::Packet>& packets, std::uint64_t search) {
    const protocol::Packet header = protocol::encode(protocol::Watch_list{search, {}, 0});
    std::vector<protocol::Packet> copies = packets;
    for (auto& copy : copies) {
        // Only the first 9 bytes differ, the type byte and the 8-byte search id after it, so every
        // search of the same list shares the rest of each packet.
        std::copy_n(header.begin(), 1 + sizeof(search), copy.begin());
    }
    return copies;
}

}  // namespace

std::string logged(const std::string& name) {
    if (name.size() <= kLoggedNameLength) {
        return name;
    }
    // With a limit of L, a 1000-byte name is logged as its first L bytes followed by "... (1000
    // bytes)".
    return name.substr(0, kLoggedNameLength) + "... (" + std::to_string(name.size()) + " bytes)";
}

void Router::connect(Connection_id connection, std::int32_t pid, std::uint32_t user) {
    // A provider of 0 marks a connection that has not said hello; operator[] creates that entry,
    // or only sets pid and user on an existing one.
    Peer& peer = m_peers[connection];
    peer.pid = pid;
    peer.user = user;
}

Router::Peer& Router::peer(Connection_id connection) {
    auto it = m_peers.find(connection);
    if (it == m_peers.end()) {
        // Every handler goes through this lookup, so a packet for a connection that was never
        // connected throws instead of creating a peer.
        throw std::invalid_argument("unknown connection");
    }
    return it->second;
}

void Router::handle(Connection_id connection, const std::uint8_t* data, std::size_t size) {
    // Throws std::out_of_range for an empty packet, and decode below throws for a cut-short packet
    // or a type mismatch; these exceptions pass to the caller.
    const Message type = protocol::message_type(data, size);
    // Only hello may come first; for hello the peer is looked up inside hello().
    if (type != Message::hello && peer(connection).provider == 0) {
        throw std::invalid_argument("packet before hello");
    }
    switch (type) {
        case Message::hello:
            return hello(connection, protocol::decode<protocol::Hello>(data, size));
        case Message::offer:
            return offer(connection, protocol::decode<protocol::Offer>(data, size));
        case Message::stop_offer:
            return stop_offer(connection, protocol::decode<protocol::Stop_offer>(data, size));
        case Message::watch:
            return watch(connection, protocol::decode<protocol::Watch>(data, size));
        case Message::unwatch:
            return unwatch(connection, protocol::decode<protocol::Unwatch>(data, size));
        case Message::find:
            return find(connection, protocol::decode<protocol::Find>(data, size));
        case Message::subscribe:
            return subscribe(connection, protocol::decode<protocol::Subscribe>(data, size));
        case Message::unsubscribe:
            return unsubscribe(connection, protocol::decode<protocol::Unsubscribe>(data, size));
        case Message::notify:
            return notify(connection, protocol::decode<protocol::Notify>(data, size));
        case Message::call:
            return call(connection, protocol::decode<protocol::Call>(data, size));
        case Message::reply:
            return reply(connection, protocol::decode<protocol::Reply>(data, size));
        default:
            throw std::invalid_argument("unknown packet type");
    }
}

void Router::hello(Connection_id connection, const protocol::Hello& message) {
    Peer& self = peer(connection);
    // Each failed check drops the connection through the outbox with its reason instead of
    // throwing.
    if (self.provider != 0) {
        m_outbox.drop(connection, "second hello");
        return;
    }
    if (message.provider == 0) {
        m_outbox.drop(connection, "provider id 0");
        return;
    }
    // The upper 32 bits of a provider id must be the connecting user's id: user 1000 may claim ids
    // from 1000 << 32 = 4294967296000 up to 4294967296000 + 4294967295.
    if (message.provider >> 32 != self.user) {
        m_outbox.drop(connection, "provider id " + std::to_string(message.provider) + " does not belong to user " +
                                      std::to_string(self.user));
        return;
    }
    const auto held = m_providers.find(message.provider);
    // At most one connection holds a provider id at a time; the reason names the holder's pid.
    if (held != m_providers.end()) {
        m_outbox.drop(connection, "provider id " + std::to_string(message.provider) + " is held by process " +
                                      std::to_string(peer(held->second).pid));
        return;
    }
    self.provider = message.provider;
    m_providers.emplace(message.provider, connection);
    ara::log::LogDebug() << "Process " << self.pid << " connected";
}

void Router::offer(Connection_id connection, const protocol::Offer& message) {
    Peer& self = peer(connection);
    Instance instance{message.service, message.instance};
    auto own = self.offers.find(instance);
    // Offering the same instance again on a connection only raises its count, and stop_offer must
    // come as often before the offer goes.
    if (own != self.offers.end()) {
        ++m_offers.at(own->second).count;
        return;
    }
    if (!m_policy.may_offer(self.user, message.service)) {
        const std::string refused = "offer of " + logged(message.service) + " " + logged(message.instance) +
                                    " refused: user " + std::to_string(self.user) + " may not offer it";
        // Logged once per connection and service, whatever else was said
        // about the process; repeated, the offer is only refused.
        const std::size_t service = std::hash<std::string>{}(message.service);
        if (self.logged_refusals.count(service) == 0) {
            // The set of services is capped: once it is full, a service not in it is warned about
            // on every refused offer.
            if (self.logged_refusals.size() < kLoggedOfferRefusalsPerConnection) {
                self.logged_refusals.insert(service);
            }
            m_outbox.warn_user(connection, refused);
        }
        send(connection, protocol::Offer_refused{message.service, message.instance, refused});
        return;
    }
    // Limits are checked only for offers the policy allows, so a forbidden offer gets one warning,
    // not two.
    const std::string refused = refusal(connection, self, self.offers.size(), kMaxOffersPerConnection, "offer",
                                        message.service, message.instance);
    if (!refused.empty()) {
        send(connection, protocol::Offer_refused{message.service, message.instance, refused});
        return;
    }
    // Numbers only grow, so each offer gets a distinct number that follows the order in which
    // offers were made.
    const std::uint64_t number = m_next_offer++;
    m_offers.emplace(number, Offer{self.provider, instance, 1});
    m_offers_by_service[message.service].insert(number);
    self.offers.emplace(std::move(instance), number);
    // name_bytes sums the names of all offers, searches and subscriptions the connection holds,
    // for the byte limit in refusal().
    self.name_bytes += message.service.size() + message.instance.size();
    ara::log::LogDebug() << "Process " << self.pid << " offers " << logged(message.service).c_str() << " "
                         << logged(message.instance).c_str();
    // offered is only ever set, so Provider_up goes out once per connection, at its first accepted
    // offer.
    if (!self.offered) {
        self.offered = true;
        send_to_others(connection, protocol::Provider_up{self.provider});
    }
    notify_watchers(message.service, message.instance);
}

void Router::stop_offer(Connection_id connection, const protocol::Stop_offer& message) {
    Peer& self = peer(connection);
    auto own = self.offers.find(Instance{message.service, message.instance});
    // An unknown instance is ignored; the offer is removed and watchers are told only when the
    // count reaches zero.
    if (own != self.offers.end() && --m_offers.at(own->second).count == 0) {
        remove_offer(self, own);
        notify_watchers(message.service, message.instance);
    }
}

void Router::remove_offer(Peer& self, std::map<Instance, std::uint64_t>::iterator own) {
    // service refers into the key of own, so self.offers.erase(own) has to come last.
    const std::string& service = own->first.first;
    auto by_service = m_offers_by_service.find(service);
    by_service->second.erase(own->second);
    // An empty service entry is erased, so lookups by service find nothing rather than an empty
    // set.
    if (by_service->second.empty()) {
        m_offers_by_service.erase(by_service);
    }
    m_offers.erase(own->second);
    self.name_bytes -= service.size() + own->first.second.size();
    self.offers.erase(own);
}

void Router::watch(Connection_id connection, const protocol::Watch& message) {
    Peer& self = peer(connection);
    // A search id used again replaces its old search; since that removal comes first, a refused
    // watch leaves no search under the id at all.
    remove_watch(connection, self, message.search);
    // No refusal record is sent for a search, only the warning that refusal() makes.
    if (!refusal(connection, self, self.watches.size(), kMaxSearchesPerConnection, "search", message.service,
                 message.instance)
             .empty()) {
        return;
    }
    const Search& search =
        self.watches.emplace(message.search, Search{Instance{message.service, message.instance}}).first->second;
    self.name_bytes += message.service.size() + message.instance.size();
    // The pair of connection and search id lets notify_watchers reach the search from its service
    // alone.
    m_watches_by_service[message.service].emplace(connection, message.search);
    // The first list goes out at once to a connection that has read what was
    // sent to it; otherwise it waits its turn like a changed one, so that a
    // connection that asks for many searches of a long list at once is not
    // sent them all before it could read one.
    if (m_outbox.ready_for_list(connection)) {
        send_list<protocol::Watch_list>(connection, message.search,
                                        offers_of(search.wanted.first, search.wanted.second));
    } else {
        mark(connection, self, message.search);
    }
}

void Router::unwatch(Connection_id connection, const protocol::Unwatch& message) {
    remove_watch(connection, peer(connection), message.search);
}

void Router::remove_watch(Connection_id connection, Peer& self, std::uint64_t search) {
    auto it = self.watches.find(search);
    if (it == self.watches.end()) {
        return;
    }
    const std::string& service = it->second.wanted.first;
    auto by_service = m_watches_by_service.find(service);
    by_service->second.erase({connection, search});
    if (by_service->second.empty()) {
        m_watches_by_service.erase(by_service);
    }
    if (it->second.marked) {
        // mark() pushes each marked search exactly once, and send_lists() pops it before
        // unmarking, so a marked search is found here by its id.
        self.marked.erase(std::find(self.marked.begin(), self.marked.end(), search));
        if (self.marked.empty()) {
            m_marked.erase(connection);
        }
    }
    // The service and the instance are read from the entry before it is erased in the last step.
    self.name_bytes -= service.size() + it->second.wanted.second.size();
    self.watches.erase(it);
}

void Router::find(Connection_id connection, const protocol::Find& message) {
    // A find is answered at once, whatever the outbox holds, and nothing of it is stored.
    send_list<protocol::Find_result>(connection, message.request, offers_of(message.service, message.instance));
}

void Router::subscribe(Connection_id connection, const protocol::Subscribe& message) {
    Peer& self = peer(connection);
    const auto& key = message.key;
    // A repeated subscription is ignored without an answer; nothing here checks that the provider
    // exists or offers the instance.
    if (self.subscriptions.count(key) != 0) {
        return;
    }
    const std::string refused = refusal(connection, self, self.subscriptions.size(), kMaxSubscriptionsPerConnection,
                                        "subscription", key.service, key.instance);
    if (!refused.empty()) {
        send(connection, protocol::Subscribe_refused{key, refused});
        return;
    }
    self.subscriptions.insert(key);
    self.name_bytes += key.service.size() + key.instance.size();
    // Each key maps to its subscribing connections, so notify finds all receivers in one lookup.
    m_subscriptions[key].insert(connection);
}

void Router::unsubscribe(Connection_id connection, const protocol::Unsubscribe& message) {
    remove_subscription(connection, peer(connection), message.key);
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the caller may pass the element that is erased
void Router::remove_subscription(Connection_id connection, Peer& self, protocol::Subscription_key key) {
    // Erasing first makes a repeated unsubscribe a no-op that leaves name_bytes and
    // m_subscriptions untouched.
    if (self.subscriptions.erase(key) == 0) {
        return;
    }
    self.name_bytes -= key.service.size() + key.instance.size();
    auto it = m_subscriptions.find(key);
    it->second.erase(connection);
    if (it->second.empty()) {
        m_subscriptions.erase(it);
    }
}

void Router::notify(Connection_id connection, const protocol::Notify& message) {
    const Peer& self = peer(connection);
    // A process may notify only for instances it currently offers, and the event is keyed by its
    // own provider id.
    if (self.offers.count(Instance{message.service, message.instance}) == 0) {
        return;
    }
    protocol::Event event{{self.provider, message.service, message.instance, message.event_id}, message.payload};
    auto it = m_subscriptions.find(event.key);
    if (it == m_subscriptions.end()) {
        return;
    }
    // One shared packet is queued for every subscriber instead of a copy each.
    const auto packet = std::make_shared<const protocol::Packet>(protocol::encode(event));
    if (packet->size() > protocol::kMaxPacket) {
        m_outbox.warn(connection, "sample of " + logged(message.service) + " " + logged(message.instance) +
                                      " dropped: " + std::to_string(packet->size()) + " bytes as an event");
        return;
    }
    for (Connection_id subscriber : it->second) {
        m_outbox.send(subscriber, packet);
    }
}

void Router::call(Connection_id connection, const protocol::Call& message) {
    Peer& self = peer(connection);
    // A caller at the cap gets internal_error for this call, but its connection stays open.
    if (self.pending_calls >= kMaxPendingCallsPerConnection) {
        m_outbox.warn(connection, "call refused: " + std::to_string(kMaxPendingCallsPerConnection) +
                                      " unanswered calls per connection");
        answer(connection, message.call, detail::Status::internal_error);
        return;
    }
    const auto provider = m_providers.find(message.provider);
    // The provider must still be connected and must offer the instance on its connection;
    // otherwise the caller gets not_available at once.
    if (provider == m_providers.end() ||
        peer(provider->second).offers.count(Instance{message.service, message.instance}) == 0) {
        answer(connection, message.call, detail::Status::not_available);
        return;
    }
    // The provider sees this router-wide tag rather than the caller's call id, because call ids
    // from different callers may be equal.
    const std::uint64_t tag = m_next_tag++;
    m_pending[tag] = Pending_call{connection, message.call, provider->second};
    ++self.pending_calls;
    send(provider->second,
         protocol::Request{tag, message.service, message.instance, message.method_id, message.arguments});
}

void Router::reply(Connection_id connection, const protocol::Reply& message) {
    auto it = m_pending.find(message.tag);
    // Only the connection the request went to may answer it; unknown tags, including those already
    // answered or dropped on disconnect, are ignored.
    if (it == m_pending.end() || it->second.provider_connection != connection) {
        return;
    }
    // Copied before the erase, since the entry is needed after it.
    const Pending_call call = it->second;
    m_pending.erase(it);
    --peer(call.caller).pending_calls;
    send(call.caller, protocol::Result{call.call_id, message.status, message.payload});
}

void Router::disconnect(Connection_id connection) {
    auto found = m_peers.find(connection);
    if (found == m_peers.end()) {
        return;
    }
    Peer& gone = found->second;
    ara::log::LogDebug() << "Process " << gone.pid << " disconnected";
    std::vector<Instance> withdrawn;
    // The withdrawn instances are kept so that watchers are told only after all of the
    // connection's state is gone.
    while (!gone.offers.empty()) {
        withdrawn.push_back(gone.offers.begin()->first);
        remove_offer(gone, gone.offers.begin());
    }
    // Watches go before the watchers are told, so notify_watchers never reaches a search of this
    // connection after its peer is erased.
    while (!gone.watches.empty()) {
        remove_watch(connection, gone, gone.watches.begin()->first);
    }
    while (!gone.subscriptions.empty()) {
        remove_subscription(connection, gone, *gone.subscriptions.begin());
    }
    const std::uint64_t provider = gone.provider;
    const bool offered = gone.offered;
    m_peers.erase(found);
    m_providers.erase(provider);
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (it->second.provider_connection == connection) {
            // Calls to the gone provider are answered not_available, unless the caller is this
            // same connection.
            if (it->second.caller != connection) {
                --peer(it->second.caller).pending_calls;
                answer(it->second.caller, it->second.call_id, detail::Status::not_available);
            }
            it = m_pending.erase(it);
        } else if (it->second.caller == connection) {
            it = m_pending.erase(it);
        } else {
            ++it;
        }
    }
    if (offered) {
        send_to_others(connection, protocol::Provider_gone{provider});
    }
    // Each search concerned is marked once, however many of the offers it saw.
    for (const auto& instance : withdrawn) {
        notify_watchers(instance.first, instance.second);
    }
}

std::string Router::refusal(Connection_id connection, const Peer& self, std::size_t held, std::size_t limit,
                            const char* what, const std::string& service, const std::string& instance) {
    std::string refused;
    // The checks run in order: names too long for a packet, then the count held against the limit,
    // then the connection's total name bytes; an empty string means accepted.
    if (service.size() + instance.size() > protocol::kMaxNames) {
        refused = "names of more than " + std::to_string(protocol::kMaxNames) + " bytes";
    } else if (held >= limit) {
        // With a limit of 10 and 10 held, the reason reads "10 per connection".
        refused = std::to_string(limit) + " per connection";
    } else if (self.name_bytes + service.size() + instance.size() > kMaxNameBytesPerConnection) {
        refused = std::to_string(kMaxNameBytesPerConnection) + " bytes of names per connection";
    } else {
        return refused;
    }
    std::string text = std::string(what) + " of " + logged(service) + " " + logged(instance) + " refused: " + refused;
    m_outbox.warn(connection, text);
    return text;
}

std::vector<protocol::Offered_instance> Router::offers_of(const std::string& service,
                                                          const std::string& instance) const {
    std::vector<protocol::Offered_instance> found;
    auto by_service = m_offers_by_service.find(service);
    if (by_service == m_offers_by_service.end()) {
        return found;
    }
    for (std::uint64_t number : by_service->second) {
        const Offer& offer = m_offers.at(number);
        // Offers are kept per service, so only the instance is compared, with "*" matching all.
        if (matches(instance, offer.instance.second)) {
            found.push_back({offer.provider, offer.instance.second});
        }
    }
    return found;
}

void Router::notify_watchers(const std::string& service, const std::string& instance) {
    auto by_service = m_watches_by_service.find(service);
    if (by_service == m_watches_by_service.end()) {
        return;
    }
    for (const auto& watch : by_service->second) {
        Peer& watcher = m_peers.at(watch.first);
        Search& search = watcher.watches.at(watch.second);
        if (matches(search.wanted.second, instance)) {
            // Marking coalesces changes: a search already marked stays queued once until
            // send_lists sends its current list.
            mark(watch.first, watcher, watch.second);
        }
    }
}

void Router::mark(Connection_id connection, Peer& watcher, std::uint64_t id) {
    Search& search = watcher.watches.at(id);
    if (search.marked) {
        return;
    }
    search.marked = true;
    // Each connection keeps its marked searches in order, and m_marked holds the connections that
    // have any.
    watcher.marked.push_back(id);
    m_marked.insert(connection);
}

void Router::send_lists() {
    if (m_marked.empty()) {
        return;
    }
    // Each list is encoded once in a call, whatever number of searches it goes to.
    std::map<Instance, std::vector<protocol::Packet>> lists;
    // The connection after the one that was first last time is first now.
    std::vector<Connection_id> order(m_marked.upper_bound(m_first_marked), m_marked.end());
    order.insert(order.end(), m_marked.begin(), m_marked.upper_bound(m_first_marked));
    m_first_marked = order.front();
    for (const Connection_id connection : order) {
        Peer& self = m_peers.at(connection);
        // A connection gets lists only while its outbox is ready, so a slow reader keeps the rest
        // marked for a later call.
        while (!self.marked.empty() && m_outbox.ready_for_list(connection)) {
            const std::uint64_t id = self.marked.front();
            self.marked.pop_front();
            Search& search = self.watches.at(id);
            // Unmarked as it leaves the queue, so the next change marks it again.
            search.marked = false;
            auto list = lists.find(search.wanted);
            if (list == lists.end()) {
                // Lists are encoded for search id 0 and rewritten for each search by for_search.
                list = lists
                           .emplace(search.wanted, protocol::encode_list<protocol::Watch_list>(
                                                       0, offers_of(search.wanted.first, search.wanted.second)))
                           .first;
            }
            for (auto& packet : for_search(list->second, id)) {
                send_packet(connection, std::move(packet));
            }
        }
        // A connection stays in m_marked only while it has searches waiting.
        if (self.marked.empty()) {
            m_marked.erase(connection);
        }
    }
}

std::size_t Router::marked_searches() const {
    std::size_t marked = 0;
    for (const Connection_id connection : m_marked) {
        marked += m_peers.at(connection).marked.size();
    }
    return marked;
}

void Router::send_packet(Connection_id connection, protocol::Packet packet) {
    // An answer larger than a packet is dropped, with a warning for its connection.
    if (packet.size() > protocol::kMaxPacket) {
        m_outbox.warn(connection, "answer of " + std::to_string(packet.size()) + " bytes not sent");
        return;
    }
    m_outbox.send(connection, std::make_shared<const protocol::Packet>(std::move(packet)));
}

void Router::answer(Connection_id caller, std::uint64_t call_id, detail::Status status) {
    // A result with no payload, for calls the daemon answers itself.
    send(caller, protocol::Result{call_id, status, {}});
}

}  // namespace router
}  // namespace com
}  // namespace zn
