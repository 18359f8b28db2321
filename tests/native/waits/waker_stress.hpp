// A lost-wake-up stress over one waker table: threads (in one or several
// processes) pass one token around through a wait with untimed parks; a
// thread never takes the token it just gave back, so nearly every round
// wakes a parked waiter. A waiter that is never woken would stall the ring of tokens or stay
// parked after the end; a watchdog then rescues it by walking every slot
// directly (not through the occupancy mask) and counts a rescue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "vrel/waits/cross_process_waker.hpp"
#include "vrel/waits/futex.hpp"

namespace quenlor {

// Shared between the processes of one run (place it in MAP_SHARED memory).
struct StressCounters {
  std::atomic<std::uint64_t> token{1};  // bit 0: available; above it the last holder
  std::atomic<std::uint64_t> wake_seq{0};
  std::atomic<std::uint64_t> taken{0};
  std::atomic<std::uint64_t> rescues{0};
  std::atomic<std::uint64_t> wakes{0};  // gives that woke a parked waiter
  std::atomic<std::uint32_t> stop{0};
  std::atomic<std::uint32_t> threads_left{0};
};

struct StressPlan {
  std::uint32_t processes = 1;
  std::uint32_t threads_per_process = 16;
  std::uint64_t rounds = 100'000;
  // Gives wake through waker_wake_parked (every key the advanced sequence
  // reaches, the sequence advanced only when somebody may be parked) instead
  // of waker_wake_one.
  bool wake_when_parked = false;
  std::uint64_t total_tokens() const { return rounds; }
};

// QUENLOR_STRESS_ROUNDS scales the run (default 10^5 rounds).
inline StressPlan stress_plan_from_env(std::uint32_t processes, std::uint32_t threads_total) {
  StressPlan plan;
  plan.processes = processes;
  plan.threads_per_process = threads_total / processes;
  if (const char* v = std::getenv("QUENLOR_STRESS_ROUNDS")) plan.rounds = std::strtoull(v, nullptr, 10);
  return plan;
}

// Wakes every parked slot, whatever the occupancy mask says.
inline void rescue_all(const WakerTable& t) {
  for (std::uint32_t i = 0; i < t.capacity(); ++i) {
    std::uint32_t parked = kSlotParked;
    if (std::atomic_ref<std::uint32_t>(t.slot(i).state).compare_exchange_strong(parked, kSlotWoken))
      futex_wake_shared(&t.slot(i).state, 1);
  }
}

// Runs this process's share of the threads and returns when they are done.
inline void run_token_stress(const WakerTable& t, StressCounters& c, const StressPlan& plan,
                             std::uint32_t process_index) {
  c.threads_left.fetch_add(plan.threads_per_process);
  std::vector<std::thread> threads;
  for (std::uint32_t k = 0; k < plan.threads_per_process; ++k) {
    const std::uint64_t me = process_index * plan.threads_per_process + k + 1;
    threads.emplace_back([&c, &t, &plan, me] {
      auto take = [&] {
        if (c.stop.load()) return true;
        std::uint64_t v = c.token.load();
        return (v & 1) != 0 && (v >> 1) != me && c.token.compare_exchange_strong(v, me << 1);
      };
      auto give = [&] {
        c.token.store((me << 1) | 1);  // the condition first, then its wake
        if (plan.wake_when_parked) {
          waker_wake_parked(t, [&] {
            c.wakes.fetch_add(1);  // here: gives that found somebody parked
            return c.wake_seq.fetch_add(1) + 1;
          });
        } else if (waker_wake_one(t, c.wake_seq.fetch_add(1) + 1)) {
          c.wakes.fetch_add(1);
        }
      };
      for (;;) {
        auto r = waker_wait(t, take, [&] { return c.wake_seq.load(); }, std::nullopt, WaitStyle::timed());
        if (!r) std::abort();  // untimed waits on a 32-slot table never fail
        if (c.stop.load()) break;
        if (c.taken.fetch_add(1) + 1 >= plan.total_tokens()) {
          c.stop.store(1);
          waker_wake_up_to(t, ~0ull);
        }
        give();
      }
      c.threads_left.fetch_sub(1);
    });
  }
  // Watchdog: no progress for 5 s while threads remain means a waiter missed its wake.
  std::uint64_t last = c.taken.load();
  auto last_change = std::chrono::steady_clock::now();
  while (c.threads_left.load() != 0 || !c.stop.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::uint64_t now_taken = c.taken.load();
    if (now_taken != last) {
      last = now_taken;
      last_change = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - last_change > std::chrono::seconds(5)) {
      c.rescues.fetch_add(1);
      rescue_all(t);
      last_change = std::chrono::steady_clock::now();
    }
    if (c.stop.load() && c.threads_left.load() == 0) break;
  }
  for (auto& th : threads) th.join();
}

}  // namespace quenlor
