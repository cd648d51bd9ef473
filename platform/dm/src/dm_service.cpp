// dm_service: a stand-in of the diagnostic manager.  Offers
// zn::dm::dem::OperationCycle and answers Get of its field State, steered
// through its command channel (see standin/service_control.h).
//
//   dm_service [-c <command fifo>] [-i <instance id>] [<state 0..255>]
//
// The state is 1 unless given.  Besides the common commands:
//   state <0..255>   the value that Get answers from now on
//   fail [<text>]    answers with an application error of the service
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "ara/log/logging.h"
#include "standin/service_control.h"
#include "zn/com/exceptions.h"
#include "zn/com/runtime.h"
#include "zn/dm/dem/operation_cycle_skeleton.h"

namespace {

using zn::dm::types::OperationCycleStateType;

constexpr const char* kName = "dm_service";
constexpr const char* kUsage = "usage: dm_service [-c <command fifo>] [-i <instance id>] [<state 0..255>]";
// The code of the service's application error.
constexpr std::uint32_t kOperationCycleFailed = 1;

}  // namespace

int main(int argc, char** argv) {
    standin::block_stop_signals();
    const auto options = standin::parse_options(argc, argv, "dm", kUsage);
    if (!options) {
        return 2;
    }
    std::atomic<std::uint8_t> state{1};
    if (options->operands.size() > 1) {
        standin::say(kUsage);
        return 2;
    }
    if (options->operands.size() == 1) {
        const auto value = standin::parse_number(options->operands[0], 255);
        if (!value) {
            standin::say(kUsage);
            return 2;
        }
        state = static_cast<std::uint8_t>(*value);
    }

    zn::com::runtime::Component_singleton runtime(false, "");
    ara::log::InitLogging("DMSV", "diagnostic manager stand-in", ara::log::LogLevel::kWarn, ara::log::LogMode::kRemote,
                          "");
    standin::Answer_control answers(kName);
    const auto skeleton =
        standin::make_skeleton<zn::dm::dem::skeleton::OperationCycleSkeleton>(kName, options->instance);
    if (!skeleton) {
        return 1;
    }
    skeleton->State.RegisterGetHandler([&]() -> OperationCycleStateType {
        const auto verdict = answers.await();
        if (verdict.fail) {
            throw zn::com::Application_error(kOperationCycleFailed, verdict.error_text.empty()
                                                                        ? "operation cycle not readable"
                                                                        : verdict.error_text);
        }
        return static_cast<OperationCycleStateType>(state.load());
    });

    const standin::Service_definition service{
        kName, [&] { skeleton->OfferService(); }, [&] { skeleton->StopOfferService(); },
        [&](const std::vector<std::string>& words) {
            if (words[0] != "state") {
                return false;
            }
            const auto value = words.size() == 2 ? standin::parse_number(words[1], 255) : std::nullopt;
            if (!value) {
                standin::say(std::string(kName) + ": invalid state");
            } else {
                state = static_cast<std::uint8_t>(*value);
                standin::say(std::string(kName) + ": state " + std::to_string(*value));
            }
            return true;
        }};
    return standin::run(service, answers, options->command_path);
}
