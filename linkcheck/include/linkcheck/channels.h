// The seven event channels of tessary, in channel order:
//   0 AP_HK_query_data     (event1)    4 HK_AP_query_data     (event5)
//   1 HK_AP_response_data  (event2)    5 AP_HK_response_data  (event6)
//   2 JP_HK_query_data     (event3)    6 selftest_data        (selftest)
//   3 HK_JP_response_data  (event4)
// Every list of seven in the holders and the Client uses this order.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace linkcheck {

constexpr std::size_t kChannelCount = 7;
constexpr std::size_t kSelftestChannel = 6;
// The query channels that the reply thread answers.
constexpr std::size_t kApHkQueryChannel = 0;  // AP_HK_query_data, answered by the housekeeping VM
constexpr std::size_t kJpHkQueryChannel = 2;  // JP_HK_query_data, answered by the housekeeping VM
constexpr std::size_t kHkApQueryChannel = 4;  // HK_AP_query_data, answered by the adaptive-platform VM

// Per channel: its instance id, the line Client::init logs for it, and the
// event member of its generated proxy and skeleton classes.
template <std::size_t I>
struct Channel;

#define LINKCHECK_CHANNEL(INDEX, EVENT, INSTANCE, REGISTERED) \
    template <>                                               \
    struct Channel<INDEX> {                                   \
        static constexpr const char* instance_id = INSTANCE;  \
        static constexpr const char* registered = REGISTERED; \
        template <typename T>                                 \
        static auto& event(T& object) {                       \
            return object.EVENT;                              \
        }                                                     \
    };

LINKCHECK_CHANNEL(0, AP_HK_query_data, "AP_HK", "Registered callback function for Event1")
LINKCHECK_CHANNEL(1, HK_AP_response_data, "HK_AP", "Registered callback function for Event2")
LINKCHECK_CHANNEL(2, JP_HK_query_data, "JP_HK", "Registered callback function for Event3")
LINKCHECK_CHANNEL(3, HK_JP_response_data, "HK_JP", "Registered callback function for Event4")
LINKCHECK_CHANNEL(4, HK_AP_query_data, "HK_AP2", "Registered callback function for Event5")
LINKCHECK_CHANNEL(5, AP_HK_response_data, "AP_HK2", "Registered callback function for Event6")
LINKCHECK_CHANNEL(6, selftest_data, "selftest", "Registered callback function for COM selftest")

#undef LINKCHECK_CHANNEL

// Calls f with std::integral_constant<std::size_t, channel>.
template <typename F>
void visit_channel(std::size_t channel, F&& f) {
    switch (channel) {
        case 0:
            f(std::integral_constant<std::size_t, 0>{});
            return;
        case 1:
            f(std::integral_constant<std::size_t, 1>{});
            return;
        case 2:
            f(std::integral_constant<std::size_t, 2>{});
            return;
        case 3:
            f(std::integral_constant<std::size_t, 3>{});
            return;
        case 4:
            f(std::integral_constant<std::size_t, 4>{});
            return;
        case 5:
            f(std::integral_constant<std::size_t, 5>{});
            return;
        case 6:
            f(std::integral_constant<std::size_t, 6>{});
            return;
        default:
            throw std::out_of_range("no such channel");
    }
}

}  // namespace linkcheck
