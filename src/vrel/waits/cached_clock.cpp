/*
 * Keeps the wall clock in g_micros, refreshed by a background thread, so that a reader pays for an
 * atomic load instead of a clock call. The start seeds that word, launches the loop through the
 * spawner and then raises g_running, which sends readers to it. After a failed spawn the flag
 * stays down and they read the clock themselves.
 */
#include "vrel/waits/cached_clock.hpp"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "vrel/base/named_thread.hpp"

namespace quenlor {

namespace cached_clock_detail {
std::atomic<bool> g_running{false};
std::atomic<std::uint64_t> g_micros{0};
}  // namespace cached_clock_detail

namespace {

using cached_clock_detail::g_micros;
using cached_clock_detail::g_running;

constexpr long kPeriodNanos = 250'000;

constexpr int kNotStarted = 0, kStarting = 1, kStarted = 2;
std::atomic<int> g_start{kNotStarted};

// A forked child has no updater thread: its readers take the clock directly
// (a frozen cached value would be wrong), and its next start runs afresh.
void forget_updater_in_child() noexcept {
  // With g_start left at kStarted, the child's next start would return early and spawn nothing.
  g_running.store(false, std::memory_order_relaxed);
  g_start.store(kNotStarted, std::memory_order_relaxed);
}

void say_before_epoch() noexcept {
  static std::once_flag once;
  std::call_once(once, [] {
    std::fputs("quenlor: the wall clock reads before the Unix epoch: second time provided was later than self\n",
               stderr);
  });
}

}  // namespace

std::uint64_t wall_micros_from(const timespec& ts) noexcept {
  if (ts.tv_sec < 0) {
    say_before_epoch();
    return 0;
  }
  // For example, 2 s and 1,999 ns give 2,000,001; the last 999 ns are dropped.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000;
}

std::uint64_t wall_clock_micros() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return wall_micros_from(ts);
}

void cached_clock_loop() {
  for (;;) {
    g_micros.store(wall_clock_micros(), std::memory_order_relaxed);
    timespec request{0, kPeriodNanos};
    // Receives the unslept time when a signal interrupts, so the retry sleeps only the rest of the
    // period.
    timespec remaining{};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &request, &remaining) == EINTR) request = remaining;
  }
}

void cached_clock_start_with(const ClockSpawner& spawn) {
  static const bool hooked = (pthread_atfork(nullptr, nullptr, &forget_updater_in_child), true);
  (void)hooked;
  int state = g_start.load(std::memory_order_acquire);
  if (state == kStarted) return;
  if (state == kNotStarted && g_start.compare_exchange_strong(state, kStarting, std::memory_order_acq_rel)) {
    // The first readers already see a current value.
    g_micros.store(wall_clock_micros(), std::memory_order_relaxed);
    auto started = spawn([] { cached_clock_loop(); });
    if (started) {
      // Pairs with the acquire in cached_clock_running(): a reader that sees true also sees the
      // seed or a later value.
      g_running.store(true, std::memory_order_release);
    } else {
      std::fprintf(stderr,
                   "quenlor: the cached-clock updater was not spawned (%s); readers take the clock directly\n",
                   started.error().text().c_str());
    }
    // Reached after a failed spawn too, so later calls do not retry. The store must precede the
    // notify, or a woken waiter could reload kStarting and sleep again.
    g_start.store(kStarted, std::memory_order_release);
    g_start.notify_all();
    return;
  }
  // Concurrent first callers wait for the one start.
  while ((state = g_start.load(std::memory_order_acquire)) == kStarting) g_start.wait(kStarting);
}

void cached_clock_start() {
  cached_clock_start_with(
      [](std::function<void()> body) { return spawn_detached_thread("quenlor-cached-clock", std::move(body)); });
}

}  // namespace quenlor
