// This process's id, cached (getpid is a system call) and renewed in a child
// after fork.
#pragma once

#include <cstdint>

namespace quenlor {

std::int32_t this_process_id() noexcept;

}  // namespace quenlor
