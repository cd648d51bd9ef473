// The diagnostic manager's operation-cycle service interface
// zn::dm::dem::OperationCycle as far as the monitors use it: the field State.
#pragma once

#include <cstdint>

#include "zn/dm/types/operation_cycle_state.h"

namespace zn {
namespace dm {
namespace dem {

struct OperationCycle {
    static constexpr const char* service_id = "zn::dm::dem::OperationCycle";

    struct State {
        using Type = types::OperationCycleStateType;
        static constexpr std::uint16_t getter_id = 1;
    };
};

}  // namespace dem
}  // namespace dm
}  // namespace zn
