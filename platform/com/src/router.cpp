#include "router.h"

#include <stdexcept>

#include "ara/log/logging.h"

namespace zn {
namespace com {
namespace router {

namespace {

using protocol::Message;

bool matches(const std::string& wanted, const std::string& instance) { return wanted == "*" || wanted == instance; }

}  // namespace

std::string logged(const std::string& name) {
    if (name.size() <= kLoggedNameLength) {
        return name;
    }
    return name.substr(0, kLoggedNameLength) + "... (" + std::to_string(name.size()) + " bytes)";
}

void Router::connect(Connection_id connection, std::int32_t pid) { m_peers[connection].pid = pid; }

Router::Peer& Router::peer(Connection_id connection) {
    auto it = m_peers.find(connection);
    if (it == m_peers.end()) {
        throw std::invalid_argument("unknown connection");
    }
    return it->second;
}

void Router::handle(Connection_id connection, const std::uint8_t* data, std::size_t size) {
    const Message type = protocol::message_type(data, size);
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
    self.provider = message.provider;
    ara::log::LogDebug() << "Process " << self.pid << " connected";
}

void Router::offer(Connection_id connection, const protocol::Offer& message) {
    if (Offer* offer = find_offer(connection, message.service, message.instance)) {
        ++offer->count;
        return;
    }
    const Peer& self = peer(connection);
    m_offers.push_back(Offer{connection, self.provider, message.service, message.instance, 1});
    ara::log::LogDebug() << "Process " << self.pid << " offers " << logged(message.service).c_str() << " "
                         << logged(message.instance).c_str();
    notify_watchers(message.service, message.instance);
}

void Router::stop_offer(Connection_id connection, const protocol::Stop_offer& message) {
    Offer* offer = find_offer(connection, message.service, message.instance);
    if (offer != nullptr && --offer->count == 0) {
        m_offers.erase(m_offers.begin() + (offer - m_offers.data()));
        notify_watchers(message.service, message.instance);
    }
}

void Router::watch(Connection_id connection, const protocol::Watch& message) {
    peer(connection).watches[message.search] = {message.service, message.instance};
    send_watch_list(connection, message.search);
}

void Router::unwatch(Connection_id connection, const protocol::Unwatch& message) {
    peer(connection).watches.erase(message.search);
}

void Router::find(Connection_id connection, const protocol::Find& message) {
    send(connection, protocol::Find_result{message.request, offers_of(message.service, message.instance)});
}

void Router::subscribe(Connection_id connection, const protocol::Subscribe& message) {
    m_subscriptions[message.key].insert(connection);
}

void Router::unsubscribe(Connection_id connection, const protocol::Unsubscribe& message) {
    auto it = m_subscriptions.find(message.key);
    if (it != m_subscriptions.end()) {
        it->second.erase(connection);
        if (it->second.empty()) {
            m_subscriptions.erase(it);
        }
    }
}

void Router::notify(Connection_id connection, const protocol::Notify& message) {
    if (find_offer(connection, message.service, message.instance) == nullptr) {
        return;
    }
    protocol::Event event{{peer(connection).provider, message.service, message.instance, message.event_id},
                          message.payload};
    auto it = m_subscriptions.find(event.key);
    if (it == m_subscriptions.end()) {
        return;
    }
    const auto packet = std::make_shared<const protocol::Packet>(protocol::encode(event));
    for (Connection_id subscriber : it->second) {
        m_outbox.send(subscriber, packet);
    }
}

void Router::call(Connection_id connection, const protocol::Call& message) {
    const Offer* target = nullptr;
    for (const auto& offer : m_offers) {
        if (offer.provider == message.provider && offer.service == message.service &&
            offer.instance == message.instance) {
            target = &offer;
            break;
        }
    }
    if (target == nullptr) {
        answer_not_available(connection, message.call);
        return;
    }
    const std::uint64_t tag = m_next_tag++;
    m_pending[tag] = Pending_call{connection, message.call, target->connection};
    send(target->connection,
         protocol::Request{tag, message.service, message.instance, message.method_id, message.arguments});
}

void Router::reply(Connection_id connection, const protocol::Reply& message) {
    auto it = m_pending.find(message.tag);
    if (it == m_pending.end() || it->second.provider_connection != connection) {
        return;
    }
    const Pending_call call = it->second;
    m_pending.erase(it);
    send(call.caller, protocol::Result{call.call_id, message.status, message.payload});
}

void Router::disconnect(Connection_id connection) {
    auto found = m_peers.find(connection);
    if (found == m_peers.end()) {
        return;
    }
    const Peer gone = std::move(found->second);
    m_peers.erase(found);
    ara::log::LogDebug() << "Process " << gone.pid << " disconnected";
    std::set<std::pair<std::string, std::string>> withdrawn;
    for (auto it = m_offers.begin(); it != m_offers.end();) {
        if (it->connection == connection) {
            withdrawn.emplace(it->service, it->instance);
            it = m_offers.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = m_subscriptions.begin(); it != m_subscriptions.end();) {
        it->second.erase(connection);
        it = it->second.empty() ? m_subscriptions.erase(it) : std::next(it);
    }
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (it->second.provider_connection == connection) {
            answer_not_available(it->second.caller, it->second.call_id);
            it = m_pending.erase(it);
        } else if (it->second.caller == connection) {
            it = m_pending.erase(it);
        } else {
            ++it;
        }
    }
    if (gone.provider != 0) {
        const auto notice =
            std::make_shared<const protocol::Packet>(protocol::encode(protocol::Provider_gone{gone.provider}));
        for (const auto& entry : m_peers) {
            m_outbox.send(entry.first, notice);
        }
    }
    for (const auto& offer : withdrawn) {
        notify_watchers(offer.first, offer.second);
    }
}

std::vector<protocol::Offered_instance> Router::offers_of(const std::string& service,
                                                          const std::string& instance) const {
    std::vector<protocol::Offered_instance> found;
    for (const auto& offer : m_offers) {
        if (offer.service == service && matches(instance, offer.instance)) {
            found.push_back({offer.provider, offer.instance});
        }
    }
    return found;
}

void Router::send_watch_list(Connection_id connection, std::uint64_t search) {
    const auto& watch = peer(connection).watches.at(search);
    send(connection, protocol::Watch_list{search, offers_of(watch.first, watch.second)});
}

void Router::notify_watchers(const std::string& service, const std::string& instance) {
    for (const auto& entry : m_peers) {
        for (const auto& watch : entry.second.watches) {
            if (watch.second.first == service && matches(watch.second.second, instance)) {
                send_watch_list(entry.first, watch.first);
            }
        }
    }
}

Router::Offer* Router::find_offer(Connection_id connection, const std::string& service, const std::string& instance) {
    for (auto& offer : m_offers) {
        if (offer.connection == connection && offer.service == service && offer.instance == instance) {
            return &offer;
        }
    }
    return nullptr;
}

void Router::answer_not_available(Connection_id caller, std::uint64_t call_id) {
    send(caller, protocol::Result{call_id, detail::Status::not_available, {}});
}

}  // namespace router
}  // namespace com
}  // namespace zn
