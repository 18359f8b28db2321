// This process's id, cached (getpid is a system call) and renewed in a child
// after fork.
#pragma once

#include <cstdint>

namespace quenlor {

std::int32_t this_process_id() noexcept;

// Whether process `pid` still runs, as far as this process can tell: kill(pid, 0)
// answering success or EPERM (another user's process) is alive. pid 0 names nobody
// and counts as alive, so nothing is ever reclaimed on its account; a negative pid
// is dead.
bool process_alive(std::int32_t pid) noexcept;

}  // namespace quenlor
