// Writers killed at random points of their work, and a process working beside them, for
// the tests of the structures whose survivors take over a dead writer's write.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <type_traits>
#include <vector>

#include "test_support.hpp"

namespace quenlor::testing {

// Kills per structure: enough for a few dozen of them to land inside a write.
inline constexpr int kWriterDeaths = kSanitized ? 20 : 200;

struct Deaths {
  int kills = 0;
  int inside = 0;  // kills that left a write open
};

// Kills `writer` once its test hook (stop_inside_write) has counted itself into
// `inside`: a writer killed at a chosen point of its write.
inline void kill_when_inside(pid_t writer, const std::atomic<int>& inside) {
  const auto got = wait_for_child(writer, [&] { return inside.load() != 0; }, std::chrono::seconds(20));
  EXPECT_EQ(inside.load(), 1) << "the writer did not stop inside a write: " << why_not(got);
  ::kill(writer, SIGKILL);
  const int status = wait_child(writer);
  if (got == ChildProgress::Ended) ADD_FAILURE() << "the writer ended with " << status;
}

// `rounds` times: a child opens handles of its own (`open()`, falsy when it cannot),
// then performs operations from, from + 1, ... (`step(handle, i)`, false when one
// fails), noting each in shared memory once its call has returned; a random 0 to 2 ms
// after its first operation returned (its predecessor's leftovers dealt with, however
// long a loaded machine takes over that), it is killed with SIGKILL. `inside()` then says whether it died inside a write, and
// `check(acked)`, given the last operation a writer was told had landed, checks what a
// survivor sees and answers the operation the next writer starts from. Stops at the
// first failure.
//
// Writes too short for random kills to land inside them often name `stop_inside`,
// which arms the structure's test hook with stop_inside_write: every fourth writer
// then runs it once its first operation returned, and is killed where the hook stops
// its next write, so every run kills some writers inside a write.
template <class Open, class Step, class Inside, class Check, class StopInside = std::nullptr_t>
Deaths kill_writers(int rounds, Open&& open, Step&& step, Inside&& inside, Check&& check,
                    StopInside stop_inside = nullptr) {
  SharedWithChildren<std::atomic<std::uint64_t>> acked;
  SharedWithChildren<std::atomic<int>> stopped;
  std::mt19937_64 rnd(20261214);
  std::uint64_t from = 1;
  Deaths deaths;
  for (int r = 0; r < rounds && !::testing::Test::HasFailure(); ++r) {
    acked->store(from - 1);
    bool at_hook = false;
    if constexpr (!std::is_null_pointer_v<StopInside>) at_hook = r % 4 == 3;
    stopped->store(0);
    stopped_inside = &*stopped;
    const pid_t writer = fork_child([&] {
      auto mine = open();
      if (!mine) return 2;
      for (std::uint64_t i = from;; ++i) {
        if (!step(mine, i)) return 3;
        acked->store(i);
        if constexpr (!std::is_null_pointer_v<StopInside>) {
          if (at_hook && i == from) stop_inside();
        }
      }
    });
    const auto got_going = wait_for_child(writer, [&] { return acked->load() >= from; });
    if (got_going != ChildProgress::Done) {
      ADD_FAILURE() << "round " << r << ": the writer never got going: " << why_not(got_going);
    }
    if (at_hook) {
      kill_when_inside(writer, *stopped);  // reaps it too
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(rnd() % 2000));
      ::kill(writer, SIGKILL);
      int status = 0;  // a killed process is reaped at once: look before a survivor takes its write over
      if (::waitpid(writer, &status, 0) != writer || !WIFSIGNALED(status)) {
        ADD_FAILURE() << "round " << r << ": the writer ended by itself with " << status;
      }
    }
    ++deaths.kills;
    deaths.inside += inside() ? 1 : 0;
    from = check(acked->load());
  }
  return deaths;
}

// Every kill made, and some of them inside a write (else the test proved little).
inline void expect_deaths(const Deaths& deaths) {
  EXPECT_EQ(deaths.kills, kWriterDeaths);
  EXPECT_GT(deaths.inside, 0);
  std::printf("%d kills, %d inside a write\n", deaths.kills, deaths.inside);
}

// A process that works beside the dying writers for a whole test, in a loop until
// `stop` is set; it answers its exit status (0 when everything it wrote is still
// there), noting its slowest call in `slowest_ns`. Between two steps it stands still
// while the test holds it (`at_rest`), so the test can read the files at rest.
struct Survivor {
  std::atomic<bool> stop{false};
  std::atomic<bool> hold{false};
  std::atomic<bool> holding{false};
  std::atomic<std::uint64_t> slowest_ns{0};
  std::atomic<std::uint64_t> calls{0};

  // The survivor's side, once per step: stands still while held.
  void stand_still_when_held() {
    if (!hold.load()) return;
    holding.store(true);
    while (hold.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
    holding.store(false);
  }
  // The test's side: `look()` runs while the survivor stands still (or has ended).
  // A survivor that does not come to rest within a minute is a failure of its own:
  // looking anyway would read files it is writing, and blame them.
  template <class Look>
  void at_rest(Look&& look) {
    hold.store(true);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!holding.load() && !stop.load() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (holding.load() || stop.load()) {
      look();
    } else {
      ADD_FAILURE() << "the survivor did not stand still within a minute";
    }
    hold.store(false);
  }

  // Times one call of the survivor's.
  template <class Call>
  auto timed(Call&& call) {
    const auto start = std::chrono::steady_clock::now();
    auto r = call();
    const auto took = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
    if (took > slowest_ns.load()) slowest_ns.store(took);
    calls.fetch_add(1);
    return r;
  }
};

// Ends the survivor and checks it: it finished, found everything it wrote, made calls,
// and none of its calls waited past what a writer's death may cost (the stall limit,
// with room for a loaded machine; this only catches a wait that never ends).
inline void finish(Survivor& survivor, pid_t pid) {
  survivor.stop.store(true);
  EXPECT_EQ(wait_child(pid, std::chrono::seconds(60)), 0) << "the survivor";
  EXPECT_GT(survivor.calls.load(), 0u);
  EXPECT_LT(survivor.slowest_ns.load(), std::chrono::nanoseconds(std::chrono::seconds(10)).count());
}

// What the dying writers of a map do, and what they leave: operation i sets key
// i mod 1001 to i, or removes it when i is a multiple of 5 (1001 is prime to 5, so
// every key is both set and removed). The model follows the operations a writer was
// told had landed.
struct MapModel {
  static constexpr std::uint64_t kKeys = 1001;
  static std::uint64_t key(std::uint64_t i) { return i % kKeys; }
  static std::optional<std::uint64_t> after(std::uint64_t i) {
    return i % 5 == 0 ? std::nullopt : std::optional<std::uint64_t>(i);
  }

  std::vector<std::optional<std::uint64_t>> values = std::vector<std::optional<std::uint64_t>>(kKeys);
  std::uint64_t applied = 0;

  void apply_to(std::uint64_t acked) {
    while (applied < acked) {
      ++applied;
      values[key(applied)] = after(applied);
    }
  }
  // Whether `seen`, key k's current value, is the model's, or what the operation after
  // the last one applied left (it may have landed just before its writer died).
  bool agrees(std::uint64_t k, std::optional<std::uint64_t> seen) const {
    return seen == values[k] || (key(applied + 1) == k && seen == after(applied + 1));
  }
};

// The keys a survivor of a map writes (from 1,000,000 up, none of the dying writers')
// and what it last left in each: its step n inserts key 1,000,000 + n mod 50 with the
// value n, or removes it when it holds one.
struct OwnKeys {
  static constexpr std::uint64_t kFirst = 1'000'000;
  static constexpr std::uint64_t kCount = 50;
  std::map<std::uint64_t, std::uint64_t> held;

  static std::uint64_t key(std::uint64_t n) { return kFirst + n % kCount; }
  bool removes(std::uint64_t n) const { return held.contains(key(n)); }
  // Step n's call returned.
  void landed(std::uint64_t n) { removes(n) ? (void)held.erase(key(n)) : (void)held.emplace(key(n), n); }
  // Whether every key holds what the survivor left: `value(key)` answers what it holds now.
  template <class Value>
  bool all_there(Value&& value) const {
    for (std::uint64_t k = kFirst; k < kFirst + kCount; ++k) {
      auto it = held.find(k);
      if (value(k) != (it == held.end() ? std::nullopt : std::optional<std::uint64_t>(it->second))) return false;
    }
    return true;
  }
};

}  // namespace quenlor::testing
