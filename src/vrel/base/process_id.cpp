#include "vrel/base/process_id.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace quenlor {
namespace {

std::atomic<std::int32_t> g_pid{0};

void forget_pid() noexcept { g_pid.store(0, std::memory_order_relaxed); }

// The state letter of /proc/<pid>/stat ("pid (comm) S ..."; comm may hold ')'), or 0
// when it cannot be read.
char proc_state(std::int32_t pid) noexcept {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[512];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = 0;
  const char* close = std::strrchr(text, ')');
  return close != nullptr && close[1] == ' ' ? close[2] : 0;
}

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

bool process_ended(std::int32_t pid) noexcept {
  if (pid <= 0) return pid < 0;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  const char state = proc_state(pid);
  return state == 'Z' || state == 'X';
}

}  // namespace quenlor
