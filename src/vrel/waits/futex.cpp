/*
 * Makes the raw futex system calls; the kernel compares the word with the expected value before it
 * sleeps, so a change made just before the call is not slept through.
 */
#include "vrel/waits/futex.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace quenlor {

bool futex_wait_shared(const std::uint32_t* word, std::uint32_t expected,
                       std::optional<std::chrono::nanoseconds> timeout) noexcept {
  timespec ts{};
  timespec* limit = nullptr;
  if (timeout) {
    // The kernel refuses a negative timespec, so a negative timeout becomes zero.
    auto ns = timeout->count() < 0 ? 0 : timeout->count();
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    limit = &ts;
  }
  // The limit is relative. EAGAIN (the word already differed) and ETIMEDOUT answer false just as a
  // wake does.
  return syscall(SYS_futex, word, FUTEX_WAIT, expected, limit, nullptr, 0) == -1 && errno == EINTR;
}

int futex_wake_shared(const std::uint32_t* word, int count) noexcept {
  const long woken = syscall(SYS_futex, word, FUTEX_WAKE, count, nullptr, nullptr, 0);
  return woken > 0 ? static_cast<int>(woken) : 0;
}

}  // namespace quenlor
