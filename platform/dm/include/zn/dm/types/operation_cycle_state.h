// State of a diagnostic operation cycle as the diagnostic manager reports it.
#pragma once

#include <cstdint>

namespace zn {
namespace dm {
namespace types {

// One byte on the wire; every value is carried, the named ones are the
// diagnostic manager's usual states.
enum class OperationCycleStateType : std::uint8_t {
    kStopped = 0,
    kStarted = 1,
};

}  // namespace types
}  // namespace dm
}  // namespace zn
