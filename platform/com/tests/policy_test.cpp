// The provider policy of comrouterd: its file, and the registry that keeps
// to it and to the user part of provider ids.
#include "policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "linkcheck/service_interfaces.h"
#include "router.h"
#include "test_support/temp_dir.h"

namespace {

using namespace zn::com;
using router::Provider_policy;

constexpr uid_t kDaemonUser = 1;  // "daemon" on Debian
constexpr uid_t kNobody = 65534;
constexpr uid_t kBin = 2;

// Parses `text` as a policy of the daemon user kDaemonUser; remarks that do not refuse the file,
// such as unknown user names, are appended to `notes`, and a refused file throws
// std::runtime_error.
Provider_policy read(const std::string& text, std::vector<std::string>& notes) {
    return Provider_policy::parse(text, kDaemonUser, notes);
}

// Who may offer what, by policy file (none: the default).
struct Grant {
    uid_t user;
    const char* service;
    // The result expected from may_offer for this user and service.
    bool may;
};

// A case whose `file` is empty builds the default policy with the constructor, not parse, so its
// `notes` must stay empty; otherwise `notes` must equal, in order, what parse appended.
struct Policy_case {
    const char* name;
    std::optional<std::string> file;
    std::vector<Grant> grants;
    std::vector<std::string> notes;
};

void PrintTo(const Policy_case& c, std::ostream* out) { *out << c.name; }

class ProviderPolicy : public ::testing::TestWithParam<Policy_case> {};

TEST_P(ProviderPolicy, LetsEachUserOfferWhatTheFileGrantsIt) {
    const Policy_case& c = GetParam();
    std::vector<std::string> notes;
    const Provider_policy policy = c.file ? read(*c.file, notes) : Provider_policy(kDaemonUser);
    for (const Grant& grant : c.grants) {
        EXPECT_EQ(policy.may_offer(grant.user, grant.service), grant.may)
            << "user " << grant.user << ", " << grant.service;
    }
    EXPECT_EQ(notes, c.notes);
}

// Granted shows the rules: a service the file names may be offered by its listed users and by
// root, even when the list is empty ("closed"), but not by the daemon user; a service it does not
// name ("other") stays with the daemon user, and nobody is refused it.
const Policy_case kPolicies[] = {
    {"NoFile",
     std::nullopt,
     {{0, "calc", true}, {kDaemonUser, "calc", true}, {kNobody, "calc", false}, {kBin, "calc", false}},
     {}},
    {"Granted",
     R"({"offer": {"calc": ["nobody", "bin"], "shared": ["nobody"], "closed": []}})",
     {{kNobody, "calc", true},
      {kBin, "calc", true},
      {kBin, "shared", false},
      {kNobody, "shared", true},
      {kDaemonUser, "calc", false},
      {0, "calc", true},
      {0, "closed", true},
      {kNobody, "closed", false},
      {kDaemonUser, "other", true},
      {kNobody, "other", false}},
     {}},
    {"UnknownUserLeftOut",
     R"({"offer": {"calc": ["no-such-user-here", "nobody"]}})",
     {{kNobody, "calc", true}, {kDaemonUser, "calc", false}},
     {"unknown user no-such-user-here for calc"}},
};

// The case name becomes the test's name, so each must be a valid identifier and unique.
INSTANTIATE_TEST_SUITE_P(Cases, ProviderPolicy, ::testing::ValuesIn(kPolicies),
                         [](const ::testing::TestParamInfo<Policy_case>& test) {
                             return std::string(test.param.name);
                         });

TEST(ProviderPolicyFile, AFileOfAnotherFormIsRefusedWithTheReason) {
    // Each pair is a text and a part of the error it must raise: the first is cut-off JSON, the
    // rest are JSON of the wrong shape (an array, a wrong key, an extra key, a string for a list,
    // a number for a user).
    const std::pair<const char*, const char*> kBad[] = {
        {"{\"offer\": {\"calc\": [\"nobody\"]", "not JSON"},
        {"[]", "expected {\"offer\""},
        {"{\"offers\": {}}", "expected {\"offer\""},
        {"{\"offer\": {}, \"other\": 1}", "expected {\"offer\""},
        {"{\"offer\": {\"calc\": \"nobody\"}}", "expected {\"offer\""},
        {"{\"offer\": {\"calc\": [0]}}", "expected {\"offer\""},
    };
    for (const auto& bad : kBad) {
        std::vector<std::string> notes;
        try {
            read(bad.first, notes);
            // Reached only when parse took the text without throwing.
            ADD_FAILURE() << "taken: " << bad.first;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(bad.second), std::string::npos) << bad.first << ": " << e.what();
        }
    }
}

// The file that the deployment installs names each platform service and each
// of tessary's interfaces, each for the user that its unit runs as.
TEST(ProviderPolicyFile, TheDeploymentsFileGrantsEachServiceToItsUser) {
    std::vector<std::string> notes;
    // The parsed policy is dropped; only the notes are compared, and parse must not throw on the
    // file.
    Provider_policy::parse(test_support::ReadFile(SHIPPED_POLICY), kDaemonUser, notes);
    std::vector<std::pair<std::string, std::string>> expected = {
        {"ara::ucm::PackageManagement", "ucm_service"},
        {"zn::dm::dem::OperationCycle", "dm_service"},
        {adaptive::AP_HK_serviceinterface::service_id, "tessary"},
        {housekeeping::HK_AP_serviceinterface::service_id, "tessary"},
        {java::JP_HK_serviceinterface::service_id, "tessary"},
        {housekeeping::HK_JP_serviceinterface::service_id, "tessary"},
        {housekeeping::HK_AP2_serviceinterface::service_id, "tessary"},
        {adaptive::AP_HK2_serviceinterface::service_id, "tessary"},
        {selftest::selftest_serviceinterface::service_id, "tessary"},
    };
    // The users do not exist on a development machine: each is reported.
    std::vector<std::string> reported;
    reported.reserve(expected.size());
    for (const auto& grant : expected) {
        reported.push_back("unknown user " + grant.second + " for " + grant.first);
    }
    // Notes come in the file's order, not this list's, so both sides are sorted before they are
    // compared.
    std::sort(reported.begin(), reported.end());
    std::sort(notes.begin(), notes.end());
    EXPECT_EQ(notes, reported);
}

// --------------------------------------------------------- in the registry

class Recording_outbox : public router::Outbox {
public:
    // A find_result replaces the connection's earlier one, so `found` holds only the last answer;
    // each offer_refused is appended, so repeats are counted.
    void send(router::Connection_id connection, const router::Shared_packet& packet) override {
        if (protocol::message_type(packet->data(), packet->size()) == protocol::Message::find_result) {
            found[connection] = protocol::decode<protocol::Find_result>(packet->data(), packet->size()).offers;
        }
        if (protocol::message_type(packet->data(), packet->size()) == protocol::Message::offer_refused) {
            refused_offers[connection].push_back(
                protocol::decode<protocol::Offer_refused>(packet->data(), packet->size()).service);
        }
    }
    // Warnings that count against the whole daemon and those that count against one user are kept
    // apart.
    void warn(router::Connection_id, const std::string& text) override { warnings.push_back(text); }
    void warn_user(router::Connection_id, const std::string& text) override { user_warnings.push_back(text); }
    void drop(router::Connection_id connection, const std::string& reason) override {
        dropped.emplace_back(connection, reason);
    }

    std::map<router::Connection_id, std::vector<protocol::Offered_instance>> found;
    std::map<router::Connection_id, std::vector<std::string>> refused_offers;  // services
    std::vector<std::string> warnings;
    std::vector<std::string> user_warnings;  // limited per user only
    std::vector<std::pair<router::Connection_id, std::string>> dropped;
};

// Puts the user in the high 32 bits and `n` in the low 32, e.g. id_of(65534, 7) = 65534 * 2^32 + 7
// = 281466386776071; id_of(0, 8) is just 8.
std::uint64_t id_of(uid_t user, std::uint32_t n) { return (static_cast<std::uint64_t>(user) << 32) | n; }

TEST(ProviderPolicyInTheRegistry, OffersOfOtherUsersThanThePolicyNamesAreRefusedAndTheirIdsAreTheirOwn) {
    std::vector<std::string> notes;
    Recording_outbox outbox;
    // Only nobody is named for calc; root may offer it as well.
    router::Router registry(outbox, read(R"({"offer": {"calc": ["nobody"]}})", notes));
    // Connections 1 to 3 belong to nobody, bin and root, and each hello names its own user in the
    // id, so none is dropped.
    registry.connect(1, 101, kNobody);
    registry.connect(2, 102, kBin);
    registry.connect(3, 103, 0);
    registry.hello(1, protocol::Hello{id_of(kNobody, 7), 101});
    registry.hello(2, protocol::Hello{id_of(kBin, 7), 102});
    registry.hello(3, protocol::Hello{id_of(0, 7), 103});
    ASSERT_TRUE(outbox.dropped.empty());

    registry.offer(1, protocol::Offer{"calc", "a"});
    registry.offer(2, protocol::Offer{"calc", "b"});
    // The repeat is answered with another offer_refused but gives no second warning.
    registry.offer(2, protocol::Offer{"calc", "b"});  // refused again, not logged again
    registry.offer(2, protocol::Offer{"other", "b"});
    registry.offer(3, protocol::Offer{"calc", "c"});  // root
    // The empty answer to the search for "other" replaces this one in `found`, which the next
    // assertion checks before calc is searched again.
    registry.find(3, protocol::Find{1, "calc", "*"});
    registry.find(3, protocol::Find{2, "other", "*"});
    ASSERT_EQ(outbox.found[3].size(), 0u);  // the last find
    registry.find(3, protocol::Find{1, "calc", "*"});
    std::vector<std::uint64_t> providers;
    for (const auto& offer : outbox.found[3]) {
        providers.push_back(offer.provider);
    }
    // Bin's refused offer is absent; nobody's and root's come in offer order.
    EXPECT_EQ(providers, (std::vector<std::uint64_t>{id_of(kNobody, 7), id_of(0, 7)}));
    // Each refusal once per connection and service, counted against the
    // user's share of warnings only.
    EXPECT_TRUE(outbox.warnings.empty());
    // User 2 is kBin.
    EXPECT_EQ(outbox.user_warnings, (std::vector<std::string>{"offer of calc b refused: user 2 may not offer it",
                                                              "offer of other b refused: user 2 may not offer it"}));
    // Every refused offer is answered, so that the offering process fails.
    EXPECT_EQ(outbox.refused_offers[2], (std::vector<std::string>{"calc", "calc", "other"}));
    // count gives the keys present, so this holds only if no refusal was sent to connection 1 or
    // 3.
    EXPECT_EQ(outbox.refused_offers.count(1) + outbox.refused_offers.count(3), 0u);

    // An id is taken only by a process of the user it names.
    registry.connect(4, 104, kBin);
    // Bin claims an id of nobody's: dropped.
    registry.hello(4, protocol::Hello{id_of(kNobody, 8), 104});
    registry.connect(5, 105, kNobody);
    // Id 8 names user 0, claimed by nobody: dropped.
    registry.hello(5, protocol::Hello{8, 105});
    registry.connect(6, 106, 0);
    // Even root may not take an id of bin's.
    registry.hello(6, protocol::Hello{id_of(kBin, 9), 106});
    ASSERT_EQ(outbox.dropped.size(), 3u);
    EXPECT_EQ(outbox.dropped[0],
              std::make_pair(router::Connection_id{4},
                             "provider id " + std::to_string(id_of(kNobody, 8)) + " does not belong to user 2"));
    // Only the first drop's text is checked; the other two by connection.
    EXPECT_EQ(outbox.dropped[1].first, 5u);
    EXPECT_EQ(outbox.dropped[2].first, 6u);
}

}  // namespace
