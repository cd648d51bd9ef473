// The seven interfaces: names, instance ids and the 4-byte wire form, over a
// real communication daemon.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "ara/log/logging.h"
#include "linkcheck/service_interfaces.h"
#include "test_support/capture.h"
#include "test_support/router_fixture.h"

namespace {

using test_support::WaitUntil;

template <typename Interface, typename Proxy, typename Skeleton, typename EventType>
struct Row {
    using interface = Interface;
    using proxy = Proxy;
    using skeleton = Skeleton;
    using event = EventType;
};

// One channel's service id, instance id and event name, held as C strings so the two tables below
// can be compared field by field with EXPECT_STREQ.
struct Expected {
    const char* service_id;
    const char* instance_id;
    const char* event_name;
};

TEST(ServiceInterfaces, NamesAndInstanceIdsInChannelOrder) {
    const Expected expected[] = {
        {"adaptive::AP_HK_serviceinterface", "AP_HK", "AP_HK_query_data"},
        {"housekeeping::HK_AP_serviceinterface", "HK_AP", "HK_AP_response_data"},
        {"java::JP_HK_serviceinterface", "JP_HK", "JP_HK_query_data"},
        {"housekeeping::HK_JP_serviceinterface", "HK_JP", "HK_JP_response_data"},
        {"housekeeping::HK_AP2_serviceinterface", "HK_AP2", "HK_AP_query_data"},
        {"adaptive::AP_HK2_serviceinterface", "AP_HK2", "AP_HK_response_data"},
        {"selftest::selftest_serviceinterface", "selftest", "selftest_data"},
    };
    // Built from the generated constants. The HK_AP2 and AP_HK2 interfaces reuse the event names
    // HK_AP_query_data and AP_HK_response_data, so their event names do not match their instance
    // ids.
    const Expected actual[] = {
        {adaptive::AP_HK_serviceinterface::service_id, adaptive::AP_HK_serviceinterface::instance_id,
         adaptive::AP_HK_serviceinterface::AP_HK_query_data::name},
        {housekeeping::HK_AP_serviceinterface::service_id, housekeeping::HK_AP_serviceinterface::instance_id,
         housekeeping::HK_AP_serviceinterface::HK_AP_response_data::name},
        {java::JP_HK_serviceinterface::service_id, java::JP_HK_serviceinterface::instance_id,
         java::JP_HK_serviceinterface::JP_HK_query_data::name},
        {housekeeping::HK_JP_serviceinterface::service_id, housekeeping::HK_JP_serviceinterface::instance_id,
         housekeeping::HK_JP_serviceinterface::HK_JP_response_data::name},
        {housekeeping::HK_AP2_serviceinterface::service_id, housekeeping::HK_AP2_serviceinterface::instance_id,
         housekeeping::HK_AP2_serviceinterface::HK_AP_query_data::name},
        {adaptive::AP_HK2_serviceinterface::service_id, adaptive::AP_HK2_serviceinterface::instance_id,
         adaptive::AP_HK2_serviceinterface::AP_HK_response_data::name},
        {selftest::selftest_serviceinterface::service_id, selftest::selftest_serviceinterface::instance_id,
         selftest::selftest_serviceinterface::selftest_data::name},
    };
    // The bound 7 equals the size of both tables, and streaming the index makes each failure name
    // its channel.
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_STREQ(actual[i].service_id, expected[i].service_id) << "channel " << i;
        EXPECT_STREQ(actual[i].instance_id, expected[i].instance_id) << "channel " << i;
        EXPECT_STREQ(actual[i].event_name, expected[i].event_name) << "channel " << i;
    }
    // These checks run at compile time, so a changed event id, handle type, or proxy or skeleton
    // base stops the build instead of failing a test.
    static_assert(selftest::selftest_serviceinterface::selftest_data::event_id == 0, "event id");
    static_assert(std::is_same<selftest::proxy::selftest_serviceinterfaceProxy::HandleType,
                               qv::com::runtime::Service_handle>::value,
                  "handle type");
    static_assert(
        std::is_base_of<ara::com::internal::proxy::Proxy, housekeeping::proxy::HK_AP2_serviceinterfaceProxy>::value,
        "proxy base");
    static_assert(std::is_base_of<ara::com::internal::skeleton::Skeleton,
                                  adaptive::skeleton::AP_HK2_serviceinterfaceSkeleton>::value,
                  "skeleton base");
}

// The self-test event seen as the bytes it carries.
struct Raw_selftest_data {
    using Sample_type = std::vector<std::uint8_t>;
    // Uses the same event id and name as the generated selftest_data event, whose id 0 is asserted
    // above, so the raw classes below attach to the same event as the generated ones.
    static constexpr std::uint16_t event_id = 0;
    static constexpr const char* name = "selftest_data";
    // Writes the vector's bytes as given, so a test can put a payload of any length on the wire,
    // including one shorter or longer than four bytes.
    static void serialize(zn::com::Payload_writer& w, const Sample_type& v) { w.write_bytes(v.data(), v.size()); }
    // read_rest takes every remaining byte, so the receiver gets the payload as it arrived and
    // never reads it as a number.
    static Sample_type deserialize(zn::com::Payload_reader& r) { return r.read_rest(); }
};

// Uses the generated selftest service id, so it can bind to a handle found by the generated
// proxy's FindService, but it exposes the event as raw bytes.
class Raw_proxy : public ara::com::internal::proxy::Proxy {
public:
    explicit Raw_proxy(const HandleType& handle) : Proxy(selftest::selftest_serviceinterface::service_id, handle) {}
    ara::com::internal::proxy::Event<Raw_selftest_data> selftest_data{*this};
};

// Offers the selftest service id under instance id "selftest", so the generated proxy's
// FindService("*") finds it, while its event sends byte vectors unchanged.
class Raw_skeleton : public ara::com::internal::skeleton::Skeleton {
public:
    Raw_skeleton()
        : Skeleton(selftest::selftest_serviceinterface::service_id, "selftest",
                   zn::com::Method_call_processing_mode::kEvent) {}
    ara::com::internal::skeleton::Event<Raw_selftest_data> selftest_data{*this};
};

// router is declared before runtime, so the runtime is constructed after the router fixture and
// destroyed before it.
class Wire : public ::testing::Test {
protected:
    // Runs once for the whole suite, before any test builds its runtime.
    static void SetUpTestSuite() {
        ara::log::InitLogging("TEST", "wire form test", ara::log::LogLevel::kInfo, ara::log::LogMode::kRemote, "");
    }
    test_support::RouterFixture router;
    zn::com::runtime::Component_singleton runtime{false, ""};
};

TEST_F(Wire, TheSkeletonSendsFourBytesMostSignificantFirst) {
    selftest::skeleton::selftest_serviceinterfaceSkeleton skeleton("selftest");
    skeleton.OfferService();
    // The wildcard finds every offered selftest instance, and exactly one is expected: the
    // skeleton offered just above.
    auto handles = selftest::proxy::selftest_serviceinterfaceProxy::FindService("*");
    ASSERT_EQ(handles.size(), 1u);
    EXPECT_EQ(handles[0].get_instance_id().to_string(), "selftest");
    Raw_proxy proxy(handles[0]);
    proxy.selftest_data.Subscribe(10);

    // Example: 17 is 0x00000011, so the wire carries 00 00 00 11, most significant byte first.
    const struct {
        std::uint32_t value;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {0x01020304u, {0x01, 0x02, 0x03, 0x04}},
        {17u, {0x00, 0x00, 0x00, 0x11}},
        {0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF}},
        {0u, {0x00, 0x00, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        skeleton.selftest_data.Send(c.value);
        std::vector<std::uint8_t> received;
        // Each case is sent and then awaited until one poll returns exactly one sample, so samples
        // from different cases never mix.
        ASSERT_TRUE(WaitUntil(
            [&] { return proxy.selftest_data.GetNewSamples([&](auto sample) { received = *sample; }) == 1; }));
        EXPECT_EQ(received, c.bytes) << c.value;
    }
}

TEST_F(Wire, TheProxyReadsFourBytesAndDropsShorterPayloads) {
    Raw_skeleton skeleton;
    skeleton.OfferService();
    auto handles = selftest::proxy::selftest_serviceinterfaceProxy::FindService("*");
    ASSERT_EQ(handles.size(), 1u);
    selftest::proxy::selftest_serviceinterfaceProxy proxy(handles[0]);
    // The receive handler may run on a different thread from the test body, so both sides take
    // this mutex around received.
    std::mutex mutex;
    std::vector<std::uint32_t> received;
    std::atomic<int> handler_calls{0};
    // Each call drains all new samples, so one call may collect several. With four readable
    // payloads, the handler runs between one and four times.
    proxy.selftest_data.SetReceiveHandler([&] {
        ++handler_calls;
        proxy.selftest_data.GetNewSamples([&](const ara::com::SamplePtr<std::uint32_t>& sample) {
            std::lock_guard<std::mutex> lock(mutex);
            received.push_back(*sample);
        });
    });
    proxy.selftest_data.Subscribe(10);  // room for every sample of the table

    // Capture starts before the first send, so errors that the short payloads cause on stderr land
    // in the file.
    const std::string log_path = router.directory() + "/stderr.log";
    test_support::StderrCapture capture(log_path);
    // The 3-byte and empty payloads are dropped. The 5-byte payload reads its first four bytes as
    // 7 and ignores the fifth.
    const struct {
        std::vector<std::uint8_t> bytes;
        bool read;
        std::uint32_t value;
    } cases[] = {
        {{0x01, 0x02, 0x03, 0x04}, true, 0x01020304u}, {{0x01, 0x02, 0x03}, false, 0},
        {{0x00, 0x00, 0x00, 0x07, 0x09}, true, 7u},    {{}, false, 0},
        {{0xFF, 0xFF, 0xFF, 0xFF}, true, 0xFFFFFFFFu},
    };
    std::vector<std::uint32_t> expected;
    for (const auto& c : cases) {
        skeleton.selftest_data.Send(c.bytes);
        if (c.read) {
            expected.push_back(c.value);
        }
    }
    // A last good sample shows that everything before it went by.
    skeleton.selftest_data.Send({0x00, 0x00, 0x00, 0x2A});
    expected.push_back(42u);
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !received.empty() && received.back() == 42u;
    }));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(received, expected);
    EXPECT_GE(handler_calls.load(), 1);
    EXPECT_LE(handler_calls.load(), 4);  // never for a dropped sample
    const std::string log = capture.Text();
    std::size_t failures = 0;
    // Searching again from at + 1 counts each occurrence once. Two are expected, one for each
    // dropped payload.
    for (std::size_t at = log.find("Read beyond the end of the data buffer"); at != std::string::npos;
         at = log.find("Read beyond the end of the data buffer", at + 1)) {
        ++failures;
    }
    EXPECT_EQ(failures, 2u) << log;
    EXPECT_NE(log.find("error Deserialization of a sample of event selftest_data"), std::string::npos) << log;
}

}  // namespace
