#include "vrel/base/process_id.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quenlor {
namespace {

void forget_pid() noexcept {
  detail::g_process_id.store(0, std::memory_order_relaxed);
  detail::g_process_start.store(0, std::memory_order_relaxed);
  detail::g_process_name.store(0, std::memory_order_relaxed);
}

// What /proc/<pid>/stat tells of a process: the state letter of its first thread, its
// thread count (field 20) and its start time (field 22), each 0 when it cannot be read.
// The line reads "pid (comm) S ..." and comm may hold ')' or blanks, so the fields are
// counted from the last ')'.
struct ProcStat {
  char state = 0;
  std::uint64_t threads = 0;
  std::uint64_t start = 0;
};

ProcStat read_stat(const char* path) noexcept {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char text[1024];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return {};
  text[n] = 0;
  const char* close = std::strrchr(text, ')');
  if (close == nullptr || close[1] != ' ') return {};
  ProcStat out{close[2], 0, 0};
  // Field 3 is the state; the others are counted in blanks from it.
  const char* p = close + 2;
  for (int field = 3; field < 22 && p != nullptr; ++field) {
    p = std::strchr(p, ' ');
    if (p == nullptr) break;
    ++p;
    if (field + 1 == 20) out.threads = std::strtoull(p, nullptr, 10);
  }
  if (p != nullptr) out.start = std::strtoull(p, nullptr, 10);
  return out;
}

ProcStat proc_stat(std::int32_t pid) noexcept {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  return read_stat(path);
}

bool exited(char state) noexcept { return state == 'Z' || state == 'X'; }

}  // namespace

std::int32_t detail::read_process_id() noexcept {
  static const bool hooked = (pthread_atfork(nullptr, nullptr, &forget_pid), true);
  (void)hooked;
  const auto pid = static_cast<std::int32_t>(getpid());
  g_process_id.store(pid, std::memory_order_relaxed);
  return pid;
}

std::uint64_t detail::read_process_start() noexcept {
  const std::uint64_t start = proc_stat(this_process_id()).start;  // also hooks the reset after fork
  g_process_start.store(start, std::memory_order_relaxed);
  return start;
}

std::uint64_t detail::read_process_name() noexcept {
  const std::uint64_t start = this_process_start();  // also hooks the reset after fork
  const std::uint64_t name = process_name(this_process_id(), start);
  // A start that could not be read is asked for again next time, as this_process_start does.
  if (start != 0) g_process_name.store(name, std::memory_order_relaxed);
  return name;
}

bool process_ended(std::int32_t pid, std::uint64_t start) noexcept { return process_ended(pid, start, 64); }

namespace {

// Whether process `pid` (above 0) has ended, and else when the process that holds the
// pid now started (0 when that cannot be read).
struct Holding {
  bool ended = false;
  std::uint64_t start = 0;
};
Holding holding(std::int32_t pid) noexcept {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return {true, 0};
  const ProcStat now = proc_stat(pid);
  // The state is the first thread's: a first thread that exited while others run on
  // reads as a zombie, and the process is counted ended only once it is the last.
  if (exited(now.state) && now.threads <= 1) return {true, 0};
  return {false, now.start};
}

}  // namespace

bool process_ended(std::int32_t pid, std::uint64_t start, unsigned start_bits) noexcept {
  if (pid <= 0) return pid < 0;
  const Holding now = holding(pid);
  if (now.ended) return true;
  const std::uint64_t mask = start_bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << start_bits) - 1;
  return (start & mask) != 0 && now.start != 0 && (now.start & mask) != (start & mask);
}

bool process_ended_by_code(std::int32_t pid, std::uint64_t code, unsigned code_bits) noexcept {
  if (pid <= 0) return pid < 0;
  const Holding now = holding(pid);
  if (now.ended) return true;
  return code != 0 && code != process_start_code(0, code_bits) && now.start != 0 &&
         process_start_code(now.start, code_bits) != code;
}

bool thread_ended(std::int32_t pid, std::int32_t tid) noexcept {
  if (tid <= 0 || pid <= 0) return process_ended(pid);
  // No such thread in that process (gone, or the process is); a thread other than
  // the first is reaped as it exits, so only the first lingers as a zombie.
  if (::syscall(SYS_tgkill, pid, tid, 0) != 0 && errno == ESRCH) return true;
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/stat", static_cast<int>(pid), static_cast<int>(tid));
  return exited(read_stat(path).state);
}

}  // namespace quenlor
