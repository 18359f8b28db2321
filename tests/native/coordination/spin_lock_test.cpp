#include "vrel/coordination/spin_lock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

using namespace quenlor;
using namespace std::chrono_literals;

// Threads taking the lock by turns, half waiting for it and half trying, lose
// no increment of a plain counter it guards (ThreadSanitizer checks that each
// holder sees the previous one's writes).
TEST(SpinLock, GuardsAPlainCounterAcrossWaitingAndTryingThreads) {
  SpinLock lock;
  std::uint64_t counter = 0;
  constexpr int kThreads = 4;
  constexpr std::uint64_t kEach = 20000;
  const auto until = std::chrono::steady_clock::now() + 30s;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t done = 0; done < kEach && std::chrono::steady_clock::now() < until;) {
        if (t % 2 == 0) {
          lock.lock();
        } else if (!lock.try_lock()) {
          continue;
        }
        ++counter;
        lock.unlock();
        ++done;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, kThreads * kEach);
  lock.lock();
  EXPECT_FALSE(lock.try_lock());
  lock.unlock();
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}
