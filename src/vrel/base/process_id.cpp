#include "vrel/base/process_id.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>

namespace quenlor {
namespace {

std::atomic<std::int32_t> g_pid{0};

void forget_pid() noexcept { g_pid.store(0, std::memory_order_relaxed); }

}  // namespace

std::int32_t this_process_id() noexcept {
  std::int32_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  static const bool hooked = (pthread_atfork(nullptr, nullptr, &forget_pid), true);
  (void)hooked;
  pid = static_cast<std::int32_t>(getpid());
  g_pid.store(pid, std::memory_order_relaxed);
  return pid;
}

bool process_alive(std::int32_t pid) noexcept {
  if (pid == 0) return true;
  if (pid < 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace quenlor
