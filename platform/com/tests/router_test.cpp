// comrouterd's registry in-process: decoded messages from fake connections
// in, the packets it sends back out.
#include "router.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace zn::com;
using router::Connection_id;
using Status = detail::Status;

// Records what the router sends, per connection; notices that a provider
// is up are kept apart.
class Recording_outbox : public router::Outbox {
public:
    void send(Connection_id connection, const router::Shared_packet& packet) override {
        if (protocol::message_type(packet->data(), packet->size()) == protocol::Message::provider_up) {
            ups.emplace_back(connection,
                             protocol::decode<protocol::Provider_up>(packet->data(), packet->size()).provider);
            return;
        }
        sent.emplace_back(connection, *packet);
    }
    void warn(Connection_id connection, const std::string& text) override { warnings.emplace_back(connection, text); }
    void drop(Connection_id connection, const std::string&) override { dropped.push_back(connection); }

    // The packets of one connection since the last take, decoded as Record;
    // fails the test on a packet of another type.
    template <typename Record>
    std::vector<Record> take(Connection_id connection) {
        std::vector<Record> records;
        for (auto it = sent.begin(); it != sent.end();) {
            if (it->first != connection) {
                ++it;
                continue;
            }
            records.push_back(protocol::decode<Record>(it->second.data(), it->second.size()));
            it = sent.erase(it);
        }
        return records;
    }

    std::vector<std::pair<Connection_id, protocol::Packet>> sent;
    std::vector<std::pair<Connection_id, std::uint64_t>> ups;  // connection, provider
    std::vector<std::pair<Connection_id, std::string>> warnings;
    std::vector<Connection_id> dropped;
};

std::vector<std::string> instances(const std::vector<protocol::Offered_instance>& offers) {
    std::vector<std::string> names;
    names.reserve(offers.size());
    for (const auto& offer : offers) {
        names.push_back(offer.instance);
    }
    return names;
}

class RouterRegistry : public ::testing::Test {
protected:
    // Connects a fake process whose provider id is its connection id.
    Connection_id join(Connection_id connection) {
        router.connect(connection, static_cast<std::int32_t>(1000 + connection));
        router.hello(connection, protocol::Hello{connection, static_cast<std::uint32_t>(1000 + connection)});
        return connection;
    }

    Recording_outbox outbox;
    router::Router router{outbox};
};

TEST_F(RouterRegistry, SearchesSeeEveryChangeOfTheMatchingOffersInOfferOrder) {
    const auto searcher = join(1);
    const auto first = join(2);
    const auto second = join(3);
    router.watch(searcher, protocol::Watch{7, "calc", "*"});
    router.watch(searcher, protocol::Watch{8, "calc", "b"});
    ASSERT_EQ(outbox.take<protocol::Watch_list>(searcher).size(), 2u);

    // Changes go out when the lists are sent, as they are then.
    router.offer(second, protocol::Offer{"calc", "b"});
    router.send_lists();
    router.offer(first, protocol::Offer{"calc", "a"});
    router.offer(first, protocol::Offer{"other", "a"});  // no search of it
    router.offer(first, protocol::Offer{"calc", "a"});   // offered twice: no change
    router.send_lists();
    auto lists = outbox.take<protocol::Watch_list>(searcher);
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_EQ(lists[0].search, 7u);
    EXPECT_EQ(lists[1].search, 8u);
    EXPECT_EQ(instances(lists[2].offers), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(lists[2].offers[1].provider, first);

    router.find(searcher, protocol::Find{42, "calc", "a"});
    auto results = outbox.take<protocol::Find_result>(searcher);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].request, 42u);
    EXPECT_EQ(instances(results[0].offers), (std::vector<std::string>{"a"}));

    // A stop offer of an instance offered twice counts down; another
    // connection cannot withdraw it.
    router.stop_offer(first, protocol::Stop_offer{{"calc", "a"}});
    router.stop_offer(second, protocol::Stop_offer{{"calc", "a"}});
    router.send_lists();
    EXPECT_TRUE(outbox.take<protocol::Watch_list>(searcher).empty());
    router.stop_offer(first, protocol::Stop_offer{{"calc", "a"}});
    router.send_lists();
    lists = outbox.take<protocol::Watch_list>(searcher);
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(instances(lists[0].offers), (std::vector<std::string>{"b"}));

    // A closed connection's offers go; its provider is announced gone.
    router.unwatch(searcher, protocol::Unwatch{8});
    router.disconnect(second);
    router.send_lists();
    EXPECT_EQ(outbox.take<protocol::Provider_gone>(first).at(0).provider, second);
    auto packets = outbox.sent;
    ASSERT_EQ(packets.size(), 2u);  // searcher: provider gone, then the list of search 7
    EXPECT_EQ(protocol::decode<protocol::Provider_gone>(packets[0].second.data(), packets[0].second.size()).provider,
              second);
    const auto last = protocol::decode<protocol::Watch_list>(packets[1].second.data(), packets[1].second.size());
    EXPECT_EQ(last.search, 7u);
    EXPECT_TRUE(last.offers.empty());
}

TEST_F(RouterRegistry, SamplesReachTheSubscribersOfTheOfferingConnectionOnly) {
    const auto provider = join(1);
    const auto subscriber = join(2);
    const auto bystander = join(3);
    const protocol::Subscription_key key{provider, "calc", "a", 5};
    router.offer(provider, protocol::Offer{"calc", "a"});
    router.subscribe(subscriber, protocol::Subscribe{key});

    router.notify(provider, protocol::Notify{"calc", "a", 5, {1, 2, 3}});
    router.notify(provider, protocol::Notify{"calc", "a", 6, {4}});   // no subscriber of event 6
    router.notify(bystander, protocol::Notify{"calc", "a", 5, {9}});  // not its offer
    auto events = outbox.take<protocol::Event>(subscriber);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].key.provider, provider);
    EXPECT_EQ(events[0].key.event_id, 5u);
    EXPECT_EQ(events[0].payload, (protocol::Bytes{1, 2, 3}));
    EXPECT_TRUE(outbox.sent.empty());

    router.unsubscribe(subscriber, protocol::Unsubscribe{{key}});
    router.notify(provider, protocol::Notify{"calc", "a", 5, {1}});
    EXPECT_TRUE(outbox.sent.empty());
}

TEST_F(RouterRegistry, AConnectionThatEndsWhileSubscribedTakesOnlyItsOwnSubscriptions) {
    const auto provider = join(1);
    const auto gone = join(2);
    const auto staying = join(3);
    // Names too long to be kept inside the key's own strings.
    const std::string service = "service::WithALongerName";
    const std::string first = "first-instance-with-a-long-name";
    const std::string second = "second-instance-with-a-long-name";
    const protocol::Subscription_key shared{provider, service, first, 1};
    const protocol::Subscription_key own{provider, service, second, 2};
    router.offer(provider, protocol::Offer{service, first});
    router.offer(provider, protocol::Offer{service, second});
    router.subscribe(gone, protocol::Subscribe{shared});
    router.subscribe(gone, protocol::Subscribe{own});
    router.subscribe(staying, protocol::Subscribe{shared});

    router.disconnect(gone);
    router.notify(provider, protocol::Notify{service, first, 1, {1}});
    router.notify(provider, protocol::Notify{service, second, 2, {2}});
    const auto events = outbox.take<protocol::Event>(staying);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, (protocol::Bytes{1}));
    EXPECT_TRUE(outbox.sent.empty());

    // The registry is whole: the other subscriber leaves, a new one comes.
    router.unsubscribe(staying, protocol::Unsubscribe{{shared}});
    const auto later = join(4);
    router.subscribe(later, protocol::Subscribe{own});
    router.notify(provider, protocol::Notify{service, first, 1, {3}});
    router.notify(provider, protocol::Notify{service, second, 2, {4}});
    const auto later_events = outbox.take<protocol::Event>(later);
    ASSERT_EQ(later_events.size(), 1u);
    EXPECT_EQ(later_events[0].payload, (protocol::Bytes{4}));
    EXPECT_TRUE(outbox.sent.empty());
}

TEST_F(RouterRegistry, CallsGoToTheProviderAndOnlyItsConnectionAnswersThem) {
    const auto provider = join(1);
    const auto caller = join(2);
    const auto other = join(3);
    router.offer(provider, protocol::Offer{"calc", "a"});

    router.call(caller, protocol::Call{11, provider, "calc", "a", 3, {7}});
    auto requests = outbox.take<protocol::Request>(provider);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method_id, 3u);
    EXPECT_EQ(requests[0].arguments, (protocol::Bytes{7}));

    router.reply(other, protocol::Reply{requests[0].tag, Status::ok, {6}});  // not its call
    EXPECT_TRUE(outbox.sent.empty());
    router.reply(provider, protocol::Reply{requests[0].tag, Status::ok, {8}});
    router.reply(provider, protocol::Reply{requests[0].tag, Status::ok, {8}});  // answered already
    auto results = outbox.take<protocol::Result>(caller);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].call, 11u);
    EXPECT_EQ(results[0].status, Status::ok);
    EXPECT_EQ(results[0].payload, (protocol::Bytes{8}));

    // No such offer: answered at once; a pending call when the provider goes.
    router.call(caller, protocol::Call{12, provider, "calc", "b", 3, {}});
    router.call(caller, protocol::Call{13, provider, "calc", "a", 3, {}});
    EXPECT_EQ(outbox.take<protocol::Request>(provider).size(), 1u);
    router.disconnect(provider);
    outbox.take<protocol::Provider_gone>(other);
    auto packets = outbox.sent;
    ASSERT_EQ(packets.size(), 3u);
    const auto unknown = protocol::decode<protocol::Result>(packets[0].second.data(), packets[0].second.size());
    const auto pending = protocol::decode<protocol::Result>(packets[1].second.data(), packets[1].second.size());
    EXPECT_EQ(unknown.call, 12u);
    EXPECT_EQ(unknown.status, Status::not_available);
    EXPECT_EQ(pending.call, 13u);
    EXPECT_EQ(pending.status, Status::not_available);
}

TEST_F(RouterRegistry, AProviderIdBelongsToOneLiveConnection) {
    const auto owner = join(5);
    const auto watcher = join(6);
    router.offer(owner, protocol::Offer{"calc", "a"});
    struct Case {
        const char* what;
        std::uint64_t provider;
        bool second_hello;
    } const refused[] = {
        {"an id a live connection holds", owner, false}, {"provider id 0", 0, false}, {"a second hello", 9, true}};
    Connection_id next = 10;
    for (const auto& c : refused) {
        const Connection_id claimant = next++;
        router.connect(claimant, 1);
        if (c.second_hello) {
            router.hello(claimant, protocol::Hello{c.provider, 1});
        }
        router.hello(claimant, protocol::Hello{c.second_hello ? owner + 100 : c.provider, 1});
        EXPECT_EQ(outbox.dropped, std::vector<Connection_id>{claimant}) << c.what;
        outbox.dropped.clear();
        // Its end takes nothing away from the owner.
        router.disconnect(claimant);
        for (const auto& gone : outbox.take<protocol::Provider_gone>(watcher)) {
            EXPECT_NE(gone.provider, owner) << c.what;
        }
        outbox.sent.clear();
    }
    router.call(watcher, protocol::Call{1, owner, "calc", "a", 1, {}});
    EXPECT_EQ(outbox.take<protocol::Request>(owner).size(), 1u);

    // Once the owner has gone, its id is free again.
    router.disconnect(owner);
    outbox.sent.clear();
    router.connect(20, 1);
    router.hello(20, protocol::Hello{owner, 1});
    EXPECT_TRUE(outbox.dropped.empty());
}

TEST_F(RouterRegistry, EachConnectionHoldsAtMostItsShareOfTheRegistry) {
    const auto greedy = join(1);
    const auto searcher = join(2);
    for (std::size_t i = 0; i < router::kMaxOffersPerConnection + 3; ++i) {
        router.offer(greedy, protocol::Offer{"calc", "i" + std::to_string(i)});
    }
    EXPECT_EQ(outbox.warnings.size(), 3u);
    // The connection learns of each refusal, with the warning's text.
    const auto refused_offers = outbox.take<protocol::Offer_refused>(greedy);
    ASSERT_EQ(refused_offers.size(), 3u);
    EXPECT_EQ(refused_offers[0].instance, "i256");
    EXPECT_EQ(refused_offers[0].reason, outbox.warnings[0].second);
    router.find(searcher, protocol::Find{1, "calc", "*"});
    EXPECT_EQ(outbox.take<protocol::Find_result>(searcher).at(0).offers.size(), router::kMaxOffersPerConnection);

    // A withdrawn offer makes room for another.
    router.stop_offer(greedy, protocol::Stop_offer{{"calc", "i0"}});
    router.offer(greedy, protocol::Offer{"calc", "again"});
    router.find(searcher, protocol::Find{2, "calc", "again"});
    EXPECT_EQ(outbox.take<protocol::Find_result>(searcher).at(0).offers.size(), 1u);

    // Names count against the connection's bytes; a refused search gets no list.
    outbox.warnings.clear();
    router.watch(greedy, protocol::Watch{1, "calc", std::string(router::kMaxNameBytesPerConnection, 'x')});
    EXPECT_TRUE(outbox.take<protocol::Watch_list>(greedy).empty());
    ASSERT_EQ(outbox.warnings.size(), 1u);
    EXPECT_NE(outbox.warnings[0].second.find("... (1048576 bytes) refused: names of more than 64512 bytes"),
              std::string::npos)
        << outbox.warnings[0].second;
    outbox.warnings.clear();
    std::size_t taken = 0;
    while (outbox.warnings.empty() && taken < 100) {
        const std::string instance = std::to_string(taken++) + std::string(60000, 'y');
        router.subscribe(greedy, protocol::Subscribe{{searcher, "calc", instance, 1}});
    }
    EXPECT_EQ(taken, 18u);  // 17 fit beside the offers
    const auto refused_subscriptions = outbox.take<protocol::Subscribe_refused>(greedy);
    ASSERT_EQ(refused_subscriptions.size(), 1u);
    EXPECT_EQ(refused_subscriptions[0].key.instance.substr(0, 3), "17y");
    EXPECT_NE(refused_subscriptions[0].reason.find("refused: 1048576 bytes of names per connection"),
              std::string::npos);

    // Calls beyond the unanswered ones a connection may have are answered
    // with an error at once.
    for (std::uint64_t call = 1; call <= router::kMaxPendingCallsPerConnection + 1; ++call) {
        router.call(searcher, protocol::Call{call, greedy, "calc", "i1", 1, {}});
    }
    EXPECT_EQ(outbox.take<protocol::Request>(greedy).size(), router::kMaxPendingCallsPerConnection);
    const auto refused = outbox.take<protocol::Result>(searcher);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].status, Status::internal_error);
}

TEST_F(RouterRegistry, OthersLearnWhenAProviderThatOfferedGoesAndComesBack) {
    const auto provider = join(1);
    const auto other = join(2);
    const auto silent = join(3);  // offers nothing
    router.offer(provider, protocol::Offer{"calc", "a"});
    router.offer(provider, protocol::Offer{"calc", "b"});
    using Up = std::pair<Connection_id, std::uint64_t>;
    EXPECT_EQ(outbox.ups, (std::vector<Up>{{other, provider}, {silent, provider}}));

    router.disconnect(silent);
    EXPECT_TRUE(outbox.take<protocol::Provider_gone>(other).empty());
    router.disconnect(provider);
    EXPECT_EQ(outbox.take<protocol::Provider_gone>(other).at(0).provider, provider);

    // Its next connection's first offer says that it is up again.
    outbox.ups.clear();
    router.connect(4, 1);
    router.hello(4, protocol::Hello{provider, 1});
    EXPECT_TRUE(outbox.ups.empty());
    router.offer(4, protocol::Offer{"calc", "a"});
    EXPECT_EQ(outbox.ups, (std::vector<Up>{{other, provider}}));
}

// The instances of a list that came in packets, joined; fails the test
// unless each packet is within the bound and all but the last say that more
// follow.
template <typename Record>
std::vector<std::string> joined(const std::vector<Record>& parts) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::size_t size = protocol::encode(parts[i]).size();
        EXPECT_LE(size, protocol::kMaxPacket);
        if (i + 1 < parts.size()) {  // full: the next entry did not fit
            EXPECT_GT(size + protocol::encoded_size(parts[i + 1].offers.at(0)), protocol::kMaxPacket);
        }
        EXPECT_EQ(parts[i].more, i + 1 < parts.size() ? 1 : 0) << "packet " << i;
        for (const auto& name : instances(parts[i].offers)) {
            names.push_back(name);
        }
    }
    return names;
}

TEST_F(RouterRegistry, ListsLargerThanAPacketComeInPacketsThatAreJoinedInOfferOrder) {
    const auto real = join(1);
    const auto crowd = join(2);
    const auto searcher = join(3);
    router.offer(real, protocol::Offer{"calc", "real"});
    router.watch(searcher, protocol::Watch{7, "calc", "*"});
    std::vector<std::string> offered{"real"};
    for (int i = 0; i < 250; ++i) {
        offered.push_back(std::to_string(i) + std::string(300, 'x'));
        router.offer(crowd, protocol::Offer{"calc", offered.back()});
    }
    outbox.sent.clear();

    router.find(searcher, protocol::Find{42, "calc", "*"});
    const auto found = outbox.take<protocol::Find_result>(searcher);
    ASSERT_GE(found.size(), 2u);
    EXPECT_EQ(found.back().request, 42u);
    EXPECT_EQ(joined(found), offered);

    // A change sends the search the whole new list the same way.
    router.stop_offer(crowd, protocol::Stop_offer{{"calc", offered[1]}});
    router.send_lists();
    offered.erase(offered.begin() + 1);
    const auto watched = outbox.take<protocol::Watch_list>(searcher);
    ASSERT_GE(watched.size(), 2u);
    EXPECT_EQ(watched.front().search, 7u);
    EXPECT_EQ(joined(watched), offered);

    // A short list is one packet.
    router.find(searcher, protocol::Find{43, "calc", "real"});
    const auto single = outbox.take<protocol::Find_result>(searcher);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(joined(single), std::vector<std::string>{"real"});
}

// Counts what the router sends to each connection instead of keeping it, and
// lets a connection have lists only while the test says it reads.
class Counting_outbox : public router::Outbox {
public:
    void send(Connection_id connection, const router::Shared_packet& packet) override {
        if (protocol::message_type(packet->data(), packet->size()) == protocol::Message::watch_list) {
            bytes[connection] += packet->size();
            const auto list = protocol::decode<protocol::Watch_list>(packet->data(), packet->size());
            if (list.more == 0) {
                ++lists[list.search];
            }
            if (first_packet.empty()) {
                first_packet = *packet;
            }
        }
    }
    void warn(Connection_id, const std::string&) override {}
    void drop(Connection_id, const std::string&) override {}
    bool ready_for_list(Connection_id connection) override { return reading.count(connection) != 0; }

    std::map<Connection_id, std::size_t> bytes;  // of lists
    std::map<std::uint64_t, int> lists;          // complete lists per search
    std::set<Connection_id> reading;
    protocol::Packet first_packet;
};

// A searcher (connection 1) and a provider (connection 2) of the longest
// names, each after its hello.
class RouterLists : public ::testing::Test {
protected:
    static constexpr Connection_id searcher = 1;
    static constexpr Connection_id provider = 2;
    static constexpr std::size_t name = protocol::kMaxNames - 1000;

    RouterLists() {
        for (Connection_id connection : {searcher, provider}) {
            router.connect(connection, static_cast<std::int32_t>(connection));
            router.hello(connection, protocol::Hello{connection, 1});
        }
    }

    // Four offers of "flood", one list of four packets.
    void offer_long_names() {
        for (char c = 'a'; c < 'e'; ++c) {
            router.offer(provider, protocol::Offer{"flood", std::string(name, c)});
        }
    }

    Counting_outbox outbox;
    router::Router router{outbox};
};

// A user that may offer a service and a connection with the most searches of
// it: offers of the longest names cost the searcher nothing until the lists
// are sent, and then each search one list, the current one, when its
// connection reads.
TEST_F(RouterLists, ManyChangesOfLongOffersGiveEachSearchOneListWhenItsConnectionReads) {
    for (std::uint64_t search = 1; search <= router::kMaxSearchesPerConnection; ++search) {
        router.watch(searcher, protocol::Watch{search, "flood", "*"});
    }
    outbox.bytes.clear();
    outbox.lists.clear();
    offer_long_names();
    EXPECT_EQ(outbox.bytes[searcher], 0u);
    EXPECT_EQ(router.marked_searches(), router::kMaxSearchesPerConnection);

    router.send_lists();  // the searcher does not read
    EXPECT_EQ(outbox.bytes[searcher], 0u);
    outbox.reading.insert(searcher);
    router.send_lists();
    EXPECT_EQ(router.marked_searches(), 0u);
    ASSERT_EQ(outbox.lists.size(), router::kMaxSearchesPerConnection);
    for (const auto& search : outbox.lists) {
        EXPECT_EQ(search.second, 1) << search.first;
    }
    // Four offers of four packets each, not one list per offer and search.
    EXPECT_LT(outbox.bytes[searcher], router::kMaxSearchesPerConnection * 4 * (name + 100));
    EXPECT_EQ(protocol::decode<protocol::Watch_list>(outbox.first_packet.data(), outbox.first_packet.size()).search,
              1u);

    // Marks of a search that goes, or of a connection that ends, go with it.
    router.stop_offer(provider, protocol::Stop_offer{{"flood", std::string(name, 'a')}});
    router.unwatch(searcher, protocol::Unwatch{1});
    EXPECT_EQ(router.marked_searches(), router::kMaxSearchesPerConnection - 1);
    router.disconnect(searcher);
    EXPECT_EQ(router.marked_searches(), 0u);
    router.send_lists();
}

// Searches of a long list that is already there, asked for all at once by a
// connection that has not yet read the answers before: each waits for its
// turn instead of queueing a list per search before the connection could
// read one, and each gets its one list once the connection reads.
TEST_F(RouterLists, SearchesOfALongListWaitUntilTheirConnectionHasReadWhatWasSentBefore) {
    offer_long_names();
    outbox.reading.insert(searcher);
    router.watch(searcher, protocol::Watch{1, "flood", "*"});
    EXPECT_EQ(outbox.lists[1], 1);
    outbox.reading.erase(searcher);  // that list still waits to be read
    for (std::uint64_t search = 2; search <= router::kMaxSearchesPerConnection; ++search) {
        router.watch(searcher, protocol::Watch{search, "flood", "*"});
    }
    EXPECT_EQ(outbox.lists.size(), 1u);
    EXPECT_EQ(router.marked_searches(), router::kMaxSearchesPerConnection - 1);
    outbox.reading.insert(searcher);
    router.send_lists();
    EXPECT_EQ(router.marked_searches(), 0u);
    ASSERT_EQ(outbox.lists.size(), router::kMaxSearchesPerConnection);
    for (const auto& search : outbox.lists) {
        EXPECT_EQ(search.second, 1) << search.first;
    }
}

// A search gets one list when a provider's connection ends, however many of
// its offers the search saw: 256 offers and 256 searches made 65,536 lists,
// 5 MB queued for the searcher, past what one connection may have waiting.
TEST_F(RouterRegistry, AConnectionsEndGivesEachSearchOneList) {
    const auto provider = join(1);
    const auto searcher = join(2);
    const auto other = join(3);
    router.offer(other, protocol::Offer{"calc", "kept"});
    for (const char* instance : {"a", "b", "c"}) {
        router.offer(provider, protocol::Offer{"calc", instance});
    }
    router.watch(searcher, protocol::Watch{1, "calc", "*"});
    router.watch(searcher, protocol::Watch{2, "calc", "b"});
    router.watch(searcher, protocol::Watch{3, "calc", "kept"});  // not concerned
    outbox.sent.clear();

    router.disconnect(provider);
    router.send_lists();
    std::vector<protocol::Watch_list> lists;
    for (const auto& [connection, packet] : outbox.sent) {
        if (connection == searcher &&
            protocol::message_type(packet.data(), packet.size()) == protocol::Message::watch_list) {
            lists.push_back(protocol::decode<protocol::Watch_list>(packet.data(), packet.size()));
        }
    }
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists[0].search, 1u);
    EXPECT_EQ(instances(lists[0].offers), std::vector<std::string>{"kept"});
    EXPECT_EQ(lists[1].search, 2u);
    EXPECT_TRUE(lists[1].offers.empty());
}

// Whatever order connections close in, nothing of a closed one stays in the
// registry: its offers, searches, subscriptions, calls it made or was to
// answer, its provider id, or index entries under its names.
TEST_F(RouterRegistry, NothingOfAClosedConnectionStays) {
    const std::vector<std::vector<Connection_id>> orders = {{1, 2, 3}, {3, 2, 1}, {2, 1, 3}};
    for (const auto& order : orders) {
        router::Router registry{outbox};
        std::set<Connection_id> connected{1, 2, 3};
        for (const Connection_id connection : connected) {
            registry.connect(connection, static_cast<std::int32_t>(1000 + connection));
            registry.hello(connection, protocol::Hello{connection, 1});
        }
        for (const Connection_id connection : connected) {
            const std::string own = "s" + std::to_string(connection);
            registry.offer(connection, protocol::Offer{own, "i"});
            registry.offer(connection, protocol::Offer{own, "i"});
            registry.offer(connection, protocol::Offer{"shared", own});
            for (const Connection_id other : connected) {
                const std::string theirs = "s" + std::to_string(other);
                registry.watch(connection, protocol::Watch{other, theirs, "*"});
                registry.subscribe(connection, protocol::Subscribe{{other, theirs, "i", 1}});
                registry.call(connection, protocol::Call{other, other, theirs, "i", 1, {}});
            }
            registry.watch(connection, protocol::Watch{9, "shared", "*"});
        }
        ASSERT_EQ(registry.check_invariants(connected), "");
        for (const Connection_id connection : order) {
            registry.disconnect(connection);
            connected.erase(connection);
            EXPECT_EQ(registry.check_invariants(connected), "") << "after connection " << connection;
        }
        EXPECT_NE(registry.check_invariants({1}), "");  // the check sees what is not there
    }
}

TEST_F(RouterRegistry, PacketsThatCannotBeTakenThrow) {
    router.connect(1, 1001);
    const auto offer = protocol::encode(protocol::Offer{"calc", "a"});
    EXPECT_THROW(router.handle(1, offer.data(), offer.size()), std::exception);  // before hello
    const auto hello = protocol::encode(protocol::Hello{5, 1});
    router.handle(1, hello.data(), hello.size());
    router.handle(1, offer.data(), offer.size());

    const std::vector<protocol::Packet> malformed = {
        {},
        {99},
        {static_cast<std::uint8_t>(protocol::Message::offer), 0, 0, 0, 9, 'x'},
        protocol::encode(protocol::Watch_list{1, {}}),  // a daemon's message
    };
    for (const auto& packet : malformed) {
        EXPECT_THROW(router.handle(1, packet.data(), packet.size()), std::exception) << packet.size();
    }
}

}  // namespace
