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

// Whether process `pid` has provably ended: no such process, or one that exited and
// waits to be reaped (a zombie runs no code). A process this one cannot look at, or
// any doubt, counts as running. A negative pid names no process and has ended; pid 0
// has not (it names nobody, and nothing is decided on its account).
bool process_ended(std::int32_t pid) noexcept;

}  // namespace quenlor
