// This process's id, cached (getpid is a system call) and renewed in a child
// after fork.
#pragma once

#include <cstdint>

namespace quenlor {

std::int32_t this_process_id() noexcept;

// Whether `pid` names a live process: kill(pid, 0), where EPERM (it exists but
// belongs to someone else) counts as alive.
bool process_alive(std::int32_t pid) noexcept;

}  // namespace quenlor
