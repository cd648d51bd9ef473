// What holds between two messages in the registry, checked for the tests and
// the fuzz target.
#include <set>
#include <string>

#include "router.h"

namespace zn {
namespace com {
namespace router {

namespace {

// Suffix for faults that concern one connection, e.g. "bounds exceeded of connection 7".
std::string of(Connection_id connection) { return " of connection " + std::to_string(connection); }

}  // namespace

// Walks each connection's own holdings first, then each index from its side, and returns the text
// of the first fault met, so the order of the checks decides which fault a broken registry
// reports; nothing is changed.
std::string Router::check_invariants(const std::set<Connection_id>& connected) const {
    // Equal sizes together with the check below, that each known connection is connected, prove
    // the two sets are the same, so no connected one can be missing.
    if (m_peers.size() != connected.size()) {
        return std::to_string(m_peers.size()) + " connections known, " + std::to_string(connected.size()) +
               " connected";
    }
    std::size_t offers = 0;
    std::size_t watches = 0;
    std::size_t subscriptions = 0;
    for (const auto& [connection, self] : m_peers) {
        if (connected.count(connection) == 0) {
            return "closed connection " + std::to_string(connection) + " still known";
        }
        // Any one count above its per-connection limit is a fault, including name bytes.
        if (self.offers.size() > kMaxOffersPerConnection || self.watches.size() > kMaxSearchesPerConnection ||
            self.subscriptions.size() > kMaxSubscriptionsPerConnection ||
            self.pending_calls > kMaxPendingCallsPerConnection || self.name_bytes > kMaxNameBytesPerConnection) {
            return "bounds exceeded" + of(connection);
        }
        // Provider 0 means no hello yet; until then a connection may hold no offer flag, search,
        // subscription or pending call.
        if (self.provider == 0 &&
            (self.offered || !self.watches.empty() || !self.subscriptions.empty() || self.pending_calls != 0)) {
            return "registrations before hello" + of(connection);
        }
        // The offered flag may stay set after all offers are gone; only held offers without it are
        // a fault.
        if (!self.offered && !self.offers.empty()) {
            return "offers not marked" + of(connection);
        }
        // This direction asks that the connection's id be mapped back to it; the loop over
        // m_providers below asks the converse.
        if (self.provider != 0) {
            const auto held = m_providers.find(self.provider);
            if (held == m_providers.end() || held->second != connection) {
                return "provider id not held" + of(connection);
            }
        }
        // Sums the name bytes of offers, searches and subscriptions for comparison with
        // name_bytes; an offer ("svc", "a") and a search ("svc", "") give 3 + 1 + 3 + 0 = 7.
        std::size_t names = 0;
        for (const auto& [instance, number] : self.offers) {
            names += instance.first.size() + instance.second.size();
            const auto offer = m_offers.find(number);
            // The numbered offer must name the same instance and provider, have a count of at
            // least 1, and lie below m_next_offer, from which numbers are taken.
            if (offer == m_offers.end() || offer->second.instance != instance ||
                offer->second.provider != self.provider || offer->second.count < 1 || number >= m_next_offer) {
                return "offer " + std::to_string(number) + " not registered as held" + of(connection);
            }
            const auto by_service = m_offers_by_service.find(instance.first);
            if (by_service == m_offers_by_service.end() || by_service->second.count(number) == 0) {
                return "offer " + std::to_string(number) + " not indexed" + of(connection);
            }
        }
        // Counts searches whose flag is set, to compare with the queue of marks.
        std::size_t marked = 0;
        for (const auto& [search, held] : self.watches) {
            const Instance& instance = held.wanted;
            names += instance.first.size() + instance.second.size();
            const auto by_service = m_watches_by_service.find(instance.first);
            if (by_service == m_watches_by_service.end() || by_service->second.count({connection, search}) == 0) {
                return "search " + std::to_string(search) + " not indexed" + of(connection);
            }
            marked += held.marked ? 1 : 0;
        }
        // Every marked search is in the connection's queue of marks once, and
        // a connection with marks is among those send_lists visits.
        if (marked != self.marked.size() ||
            std::set<std::uint64_t>(self.marked.begin(), self.marked.end()).size() != marked) {
            return std::to_string(self.marked.size()) + " marks queued for " + std::to_string(marked) +
                   " marked searches" + of(connection);
        }
        // Each queued id must name a held, marked search; with the count and duplicate checks
        // above, the queue holds exactly the marked searches.
        for (const std::uint64_t search : self.marked) {
            const auto held = self.watches.find(search);
            if (held == self.watches.end() || !held->second.marked) {
                return "mark of search " + std::to_string(search) + " that is not marked" + of(connection);
            }
        }
        // A connection belongs in m_marked exactly when its queue is not empty, so agreement of
        // empty() with membership is the fault.
        if (self.marked.empty() == (m_marked.count(connection) != 0)) {
            return std::string("marks and the connections with marks disagree") + of(connection);
        }
        // At most kLoggedOfferRefusalsPerConnection hashes may be remembered.
        if (self.logged_refusals.size() > kLoggedOfferRefusalsPerConnection) {
            return std::to_string(self.logged_refusals.size()) + " offer refusals remembered" + of(connection);
        }
        for (const auto& key : self.subscriptions) {
            names += key.service.size() + key.instance.size();
            const auto subscribers = m_subscriptions.find(key);
            if (subscribers == m_subscriptions.end() || subscribers->second.count(connection) == 0) {
                return "subscription not indexed" + of(connection);
            }
        }
        if (names != self.name_bytes) {
            return "name bytes " + std::to_string(self.name_bytes) + " counted, " + std::to_string(names) + " held" +
                   of(connection);
        }
        // Recounts calls waiting from this caller across the whole of m_pending; the cost grows
        // with connections times pending calls.
        std::size_t calls = 0;
        for (const auto& entry : m_pending) {
            calls += entry.second.caller == connection ? 1 : 0;
        }
        if (calls != self.pending_calls) {
            return std::to_string(self.pending_calls) + " pending calls counted, " + std::to_string(calls) +
                   " pending" + of(connection);
        }
        // Totals of what connections hold, compared below with the index sizes to catch index
        // entries that no connection owns.
        offers += self.offers.size();
        watches += self.watches.size();
        subscriptions += self.subscriptions.size();
    }
    // Each connection's own entries are in the indexes (above); what the
    // indexes hold beyond them belongs to no connection.
    for (const auto& [provider, connection] : m_providers) {
        // Each provider id entry must point at a known connection whose own provider is that id.
        const auto holder = m_peers.find(connection);
        if (holder == m_peers.end() || holder->second.provider != provider) {
            return "provider id " + std::to_string(provider) + " held by no connection";
        }
    }
    // Sums index entries; an empty set under a service is a fault, since removal must erase the
    // service key with its last entry.
    std::size_t indexed = 0;
    for (const auto& [service, numbers] : m_offers_by_service) {
        indexed += numbers.size();
        if (numbers.empty()) {
            return "offer index of " + logged(service) + " without offers";
        }
        for (const std::uint64_t number : numbers) {
            const auto offer = m_offers.find(number);
            if (offer == m_offers.end() || offer->second.instance.first != service) {
                return "offer index of " + logged(service) + " names no such offer";
            }
        }
    }
    // Every held offer was found in both maps above, so a larger size of either means an entry
    // that no connection holds.
    if (m_offers.size() != offers || indexed != offers) {
        return std::to_string(m_offers.size()) + " offers registered and " + std::to_string(indexed) + " indexed, " +
               std::to_string(offers) + " held";
    }
    indexed = 0;
    // Each indexed (connection, search) must be held by that connection and want the indexed
    // service.
    for (const auto& [service, searches] : m_watches_by_service) {
        indexed += searches.size();
        if (searches.empty()) {
            return "search index of " + logged(service) + " without searches";
        }
        for (const auto& [connection, search] : searches) {
            const auto searcher = m_peers.find(connection);
            if (searcher == m_peers.end() || searcher->second.watches.count(search) == 0 ||
                searcher->second.watches.at(search).wanted.first != service) {
                return "search index of " + logged(service) + " names a search that no connection holds";
            }
        }
    }
    if (indexed != watches) {
        return std::to_string(indexed) + " searches indexed, " + std::to_string(watches) + " held";
    }
    indexed = 0;
    // Entries of each connection were matched at the subscription loop above; here only empty sets
    // and the total are checked.
    for (const auto& [key, subscribers] : m_subscriptions) {
        indexed += subscribers.size();
        if (subscribers.empty()) {
            return "subscription index of " + logged(key.service) + " without subscribers";
        }
    }
    if (indexed != subscriptions) {
        return std::to_string(indexed) + " subscriptions indexed, " + std::to_string(subscriptions) + " held";
    }
    // A tag must be below m_next_tag, and both the caller and the connection expected to answer
    // must still be known.
    for (const auto& [tag, call] : m_pending) {
        if (tag >= m_next_tag || m_peers.count(call.caller) == 0 || m_peers.count(call.provider_connection) == 0) {
            return "pending call " + std::to_string(tag) + " of a closed connection";
        }
    }
    // m_marked may name only known connections; send_lists visits these.
    for (const Connection_id connection : m_marked) {
        if (m_peers.count(connection) == 0) {
            return "marks of a closed connection" + of(connection);
        }
    }
    // The empty string means every check passed.
    return {};
}

}  // namespace router
}  // namespace com
}  // namespace zn
