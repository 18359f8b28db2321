// The `pid` argument of the calls that act for a process (leases, elections, the
// compute-once value): None means the calling process, any other value is an
// unsigned 32-bit id standing for a process, 0 meaning nobody.
#pragma once

#include <cstdint>
#include <optional>

#include "vrel/base/process_id.hpp"

namespace quenlor::py {

using PidArg = std::optional<std::uint32_t>;

inline std::uint32_t acting_pid(PidArg pid) noexcept {
  return pid ? *pid : static_cast<std::uint32_t>(this_process_id());
}

}  // namespace quenlor::py
