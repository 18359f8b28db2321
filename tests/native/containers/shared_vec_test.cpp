// The shared vector file: geometry, header checks, and appends and pops racing across
// threads and processes without losing or doubling an element.
#include "vrel/containers/shared_vec.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "stepped_child.hpp"
#include "test_support.hpp"
#include "vrel/files/seqlock.hpp"

using namespace quenlor;
using namespace std::chrono_literals;
using quenlor::testing::fork_child;
using quenlor::testing::fork_child_at_pid;
using quenlor::testing::ScratchDir;
using quenlor::testing::SharedWithChildren;
using quenlor::testing::wait_child;
using quenlor::kSeqlockLivenessProbe;
using quenlor::kSeqlockStallLimit;

namespace {

std::uint32_t u32_at(const SharedVec& v, std::size_t offset) {
  std::uint32_t x;
  std::memcpy(&x, v.mapping().base() + offset, 4);
  return x;
}

// A 16-byte element that names its producer and checks itself.
using Element = std::array<std::byte, 16>;
Element element(std::uint64_t id) {
  Element e;
  const std::uint64_t check = ~id * 0x9E3779B97F4A7C15ull;
  std::memcpy(e.data(), &id, 8);
  std::memcpy(e.data() + 8, &check, 8);
  return e;
}
// The id of a whole element, or nullopt for a torn or unwritten one.
std::optional<std::uint64_t> id_of(std::span<const std::byte> e) {
  std::uint64_t id, check;
  std::memcpy(&id, e.data(), 8);
  std::memcpy(&check, e.data() + 8, 8);
  if (check != ~id * 0x9E3779B97F4A7C15ull) return std::nullopt;
  return id;
}

}  // namespace

TEST(SharedVec, GeometryAndHeader) {
  struct Case {
    std::uint64_t element, alignment, offset, stride, data_start, slot_room;
  };
  ScratchDir dir;
  int n = 0;
  for (const Case c : {Case{8, 8, 8, 64, 64, 56}, Case{100, 1, 8, 128, 64, 120}, Case{8, 128, 128, 256, 128, 128},
                       Case{56, 8, 8, 64, 64, 56}, Case{57, 8, 8, 128, 64, 120}}) {
    const VecLayout l{3, c.element, c.alignment, 9};
    EXPECT_EQ(l.element_offset(), c.offset);
    EXPECT_EQ(l.stride(), c.stride);
    EXPECT_EQ(l.data_start(), c.data_start);
    auto v = SharedVec::create_or_attach(dir.file(quenlor::testing::numbered("v", n++)), l);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->mapping().len(), c.data_start + 3 * c.stride);
    EXPECT_EQ(u32_at(*v, 4), c.slot_room);
    EXPECT_EQ(u32_at(*v, 32), c.stride);
    EXPECT_EQ(u32_at(*v, 44), c.alignment);
  }
  auto list = SharedVec::create_or_attach_list(dir.file("list"), 4);
  ASSERT_TRUE(list);
  EXPECT_EQ(u32_at(*list, 4), 52u);
  std::uint64_t x = 7;
  ASSERT_TRUE(list->push(std::as_bytes(std::span(&x, 1))));
  x = 9;
  ASSERT_TRUE(list->push(std::as_bytes(std::span(&x, 1))));
  EXPECT_EQ(*list->collect(), (std::vector<std::uint64_t>{7, 9}));
}

TEST(SharedVec, AttachChecksAndRefusedGeometry) {
  ScratchDir dir;
  const auto path = dir.file("v");
  ASSERT_TRUE(SharedVec::create_or_attach(path, VecLayout{4, 8, 8, 1}));
  EXPECT_TRUE(SharedVec::create_or_attach(path, VecLayout{4, 8, 1, 1}));  // same offset and stride
  EXPECT_TRUE(SharedVec::attach(path, VecLayout{4, 8, 2, 1}));
  for (const VecLayout l : {VecLayout{4, 8, 8, 2}, VecLayout{5, 8, 8, 1}, VecLayout{4, 9, 8, 1},
                            VecLayout{4, 8, 128, 1}, VecLayout{0, 8, 8, 1}}) {
    EXPECT_EQ(SharedVec::attach(path, l).error(), SharedVecError::layout_mismatch());
  }
  // A file longer than asked attaches; a shorter one is refused.
  ::truncate(path.c_str(), 64 + 64 * 8);
  EXPECT_TRUE(SharedVec::attach(path, VecLayout{4, 8, 8, 1}));
  ::truncate(path.c_str(), 64 + 64 * 3);
  EXPECT_EQ(SharedVec::attach(path, VecLayout{4, 8, 8, 1}).error(), SharedVecError::layout_mismatch());
  EXPECT_EQ(SharedVec::attach(dir.file("none"), VecLayout{4, 8, 8, 1}).error(), SharedVecError::io(IoErrorKind::NotFound));
  // Geometry that cannot be built is refused before anything is made.
  for (const VecLayout l : {VecLayout{0, 8, 8, 0}, VecLayout{1, 0, 8, 0}, VecLayout{1, 1ull << 32, 8, 0},
                            VecLayout{1, 8, 3, 0}, VecLayout{1ull << 58, 8, 8, 0}, VecLayout{~0ull / 64, 8, 1, 0}}) {
    EXPECT_EQ(SharedVec::create_or_attach(dir.file("bad"), l).error(), SharedVecError::layout_mismatch());
  }
  EXPECT_EQ(dir.entries().size(), 1u);
}

TEST(SharedVec, EdgesOfPushPopAndRanges) {
  ScratchDir dir;
  auto v = SharedVec::create_or_attach(dir.file("v"), VecLayout{2, 16, 1, 0});
  ASSERT_TRUE(v);
  Element out;
  EXPECT_FALSE(*v->pop(out));
  EXPECT_EQ(**v->push(element(1)), 0u);
  EXPECT_EQ(**v->push(element(2)), 1u);
  EXPECT_FALSE(*v->push(element(3)));  // full, and the file unchanged
  EXPECT_EQ(v->reserved_for_tests(), 2u);
  const Element three_el = element(3);
  EXPECT_EQ(v->push(std::span(three_el).first(15)).error().code, SharedVecError::Code::PayloadTooLarge);
  EXPECT_FALSE(*v->get(2, out));
  EXPECT_EQ(v->set(2, element(5)).error().code, SharedVecError::Code::OutOfBounds);
  std::array<std::byte, 64> run;
  EXPECT_EQ(*v->read_range(1, run), 1u);
  EXPECT_EQ(*id_of(std::span(run).first(16)), 2u);
  EXPECT_EQ(*v->read_range(5, run), 0u);
  EXPECT_EQ(*v->read_range(~0ull, run), 0u);
  std::array<std::byte, 48> three{};
  EXPECT_EQ(*v->write_range(0, three), 2u);
  EXPECT_EQ(*v->write_range(~0ull, three), 0u);
  ASSERT_TRUE(v->clear());
  EXPECT_EQ(v->len(), 0u);
  EXPECT_FALSE(*v->get(0, out));
  EXPECT_EQ(**v->push(element(4)), 0u);
  EXPECT_TRUE(*v->pop(out));
  EXPECT_EQ(*id_of(out), 4u);
}

namespace {
SharedVec* g_racing_vec = nullptr;
std::atomic<int> g_overwrite{0};  // 0 running, 1 done, 2 refused (OutOfBounds), 3 failed otherwise
std::thread g_overwriter;
}  // namespace

// An overwrite of the last element racing its pop lands before the pop, which then
// answers it, or is refused: never answered as done while the pop takes the old value
// (and a later push's element would take its place). The overwrite starts once the pop
// has copied the element and is given 200 ms to land before the pop lowers len.
TEST(SharedVec, AnOverwriteRacingAPopLandsBeforeItOrIsRefused) {
  ScratchDir dir;
  auto v = SharedVec::create_or_attach(dir.file("v"), VecLayout{4, 16, 8, 0});
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->push(element(1)));
  g_racing_vec = &*v;
  g_overwrite = 0;
  SharedVec::pop_pause_for_tests = [] {
    g_overwriter = std::thread([] {
      auto done = g_racing_vec->set(0, element(9));
      g_overwrite = done ? 1 : done.error().code == SharedVecError::Code::OutOfBounds ? 2 : 3;
    });
    const auto give_up = std::chrono::steady_clock::now() + 200ms;
    while (g_overwrite.load() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  };
  Element out;
  auto popped = v->pop(out);
  SharedVec::pop_pause_for_tests = nullptr;
  g_overwriter.join();
  ASSERT_TRUE(popped && *popped);
  EXPECT_EQ(v->len(), 0u);
  if (g_overwrite.load() == 1) {
    EXPECT_EQ(id_of(out), 9u) << "the overwrite was answered as done, and the pop took the old element";
  } else {
    EXPECT_EQ(g_overwrite.load(), 2);
    EXPECT_EQ(id_of(out), 1u);
  }
  EXPECT_EQ(*v->write_range(0, element(8)), 0u);
}

// Appends and pops on threads: every element pushed is popped or left, exactly once.
TEST(SharedVec, PushesAndPopsOnThreadsLoseNothing) {
  ScratchDir dir;
  const int pushers = 4, per = quenlor::testing::kSanitized ? 2000 : 20'000;
  auto v = SharedVec::create_or_attach(dir.file("v"), VecLayout{pushers * per, 16, 8, 0});
  ASSERT_TRUE(v);
  std::vector<std::atomic<int>> seen(pushers * per);
  std::atomic<int> done{0}, torn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < pushers; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < per; ++i) (void)v->push(element(t * per + i));
      done.fetch_add(1);
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      Element out;
      while (done.load() < pushers || v->len() > 0) {
        if (*v->pop(out)) {
          auto id = id_of(out);
          if (id) seen[*id].fetch_add(1);
          else torn.fetch_add(1);
        } else {
          std::this_thread::sleep_for(50us);  // empty: leave the core to the pushers
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  for (int i = 0; i < pushers * per; ++i) ASSERT_EQ(seen[i].load(), 1) << i;
  EXPECT_EQ(v->reserved_for_tests(), 0u);
}

// 8 processes push 100,000 self-identifying elements each while 2 pop and one reads:
// popped plus what remains is what was pushed, and a reader that sees len n reads n
// whole elements.
TEST(SharedVec, PushersAndPoppersAcrossProcessesLoseNothing) {
  ScratchDir dir;
  constexpr int kPushers = 8;
  const std::uint64_t per = quenlor::testing::kSanitized ? 5000 : 100'000;
  constexpr std::uint64_t kMaxIds = kPushers * 100'000;
  const VecLayout layout{kPushers * per, 16, 8, 0};
  ASSERT_TRUE(SharedVec::create_or_attach(dir.file("v"), layout));
  struct Shared {
    std::atomic<int> pushers_done{0};
    std::atomic<std::uint64_t> torn{0};
    std::atomic<std::uint64_t> popped{0};
    std::atomic<std::uint8_t> seen[kMaxIds];
  };
  SharedWithChildren<Shared> shared;
  std::vector<pid_t> pids;
  for (int p = 0; p < kPushers; ++p) {
    pids.push_back(fork_child([&, p] {
      auto v = SharedVec::attach(dir.file("v"), layout);
      if (!v) return 1;
      for (std::uint64_t i = 0; i < per; ++i) {
        auto r = v->push(element(p * per + i));
        if (!r || !*r) return 2;
      }
      shared->pushers_done.fetch_add(1);
      return 0;
    }));
  }
  for (int p = 0; p < 2; ++p) {
    pids.push_back(fork_child([&] {
      auto v = SharedVec::attach(dir.file("v"), layout);
      if (!v) return 1;
      Element out;
      while (shared->pushers_done.load() < kPushers) {
        auto r = v->pop(out);
        if (!r) return 2;
        if (!*r) {
          std::this_thread::sleep_for(50us);  // empty: leave the core to the pushers
          continue;
        }
        auto id = id_of(out);
        if (!id || *id >= kMaxIds) shared->torn.fetch_add(1);
        else shared->seen[*id].fetch_add(1), shared->popped.fetch_add(1);
      }
      return 0;
    }));
  }
  pids.push_back(fork_child([&] {
    auto v = SharedVec::attach(dir.file("v"), layout);
    if (!v) return 1;
    Element out;
    while (shared->pushers_done.load() < kPushers) {
      const std::uint64_t n = v->len();
      // Pops may take elements meanwhile, but none below n is ever unwritten or torn.
      for (std::uint64_t k = n > 64 ? n - 64 : 0; k < n; ++k) {
        auto r = v->get(k, out);
        if (!r) return 2;
        if (*r && !id_of(out)) shared->torn.fetch_add(1);
      }
      // A pause between passes: a reader that never leaves its core starves the
      // one appender every later one waits for on a loaded machine (over two
      // minutes beside one busy loop on two cores; 13 s with the pause).
      std::this_thread::sleep_for(50us);
    }
    return 0;
  }));
  for (pid_t pid : pids) EXPECT_EQ(wait_child(pid, 240s), 0);
  EXPECT_EQ(shared->torn.load(), 0u);

  auto v = SharedVec::attach(dir.file("v"), layout);
  ASSERT_TRUE(v);
  const std::uint64_t left = v->len();
  EXPECT_EQ(left + shared->popped.load(), kPushers * per);
  std::vector<std::byte> rest(left * 16);
  ASSERT_EQ(*v->read_range(0, rest), left);
  for (std::uint64_t k = 0; k < left; ++k) {
    auto id = id_of(std::span(rest).subspan(k * 16, 16));
    ASSERT_TRUE(id && *id < kMaxIds);
    shared->seen[*id].fetch_add(1);
  }
  for (int p = 0; p < kPushers; ++p) {
    for (std::uint64_t i = 0; i < per; ++i) ASSERT_EQ(shared->seen[p * per + i].load(), 1) << p << " " << i;
  }
}

// A push or pop whose process died in its turn at the tail: the next call takes the
// turn over within milliseconds and goes on. The dead push was never answered, so its
// slot is written again by the next one; the element a dead pop never finished taking
// stays. A file whose `reserved` an older writer left above len, or marked by a pop of
// its own, is set straight at once.
TEST(SharedVec, ATurnWhoseProcessDiedIsTakenOverByTheNextCall) {
  if (quenlor::testing::kSanitized) GTEST_SKIP() << "kills forked children";
  enum class Death { InPush, InPop, OldAppender, OldPop };
  for (const Death death : {Death::InPush, Death::InPop, Death::OldAppender, Death::OldPop}) {
    SCOPED_TRACE(static_cast<int>(death));
    ScratchDir dir;
    const VecLayout layout{8, 16, 8, 0};
    auto v = SharedVec::create_or_attach(dir.file("v"), layout);
    ASSERT_TRUE(v);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(v->push(element(i)));
    std::byte* header = v->mapping().base();
    auto reserved = [&] { return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(header + 24)); };
    if (death == Death::InPush || death == Death::InPop) {
      pid_t child = fork_child([&] {
        SharedVec::push_pause_for_tests = SharedVec::pop_pause_for_tests = [] { ::raise(SIGKILL); };
        Element out;
        if (death == Death::InPush) (void)v->push(element(99));
        else (void)v->pop(out);
        return 0;
      });
      EXPECT_EQ(wait_child(child), -1);
      EXPECT_EQ(u32_at(*v, 60) % 2, 1u);  // the turn is still the dead process's
    } else {
      reserved().store(death == Death::OldAppender ? 5 : 2 | (std::uint64_t{1} << 63));
    }
    EXPECT_EQ(v->len(), 3u);
    EXPECT_EQ(**v->push(element(3)), 3u);
    EXPECT_EQ(v->reserved_for_tests(), 4u);
    Element out;
    for (std::uint64_t id : {3, 2, 1, 0}) {
      ASSERT_TRUE(*v->pop(out));
      EXPECT_EQ(id_of(out), id);
    }
    EXPECT_FALSE(*v->pop(out));
    EXPECT_EQ(u32_at(*v, 56), 0u);
    EXPECT_EQ(u32_at(*v, 60) % 2, 0u);
  }
}

// A live pusher stopped inside its turn is waited for, never taken over; a push, pop or
// clear waiting on it and told to stop leaves the vector as it was, and once the pusher
// goes on every later push goes through.
TEST(SharedVec, AStoppedPusherIsWaitedForAndAnInterruptedWaitTakesNothing) {
  if (quenlor::testing::kSanitized) GTEST_SKIP() << "stops a forked child";
  ScratchDir dir;
  auto v = SharedVec::create_or_attach(dir.file("v"), VecLayout{8, 16, 8, 0});
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->push(element(0)));
  SharedWithChildren<std::atomic<int>> inside;
  quenlor::testing::stopped_inside = &*inside;
  pid_t child = fork_child([&] {
    SharedVec::push_pause_for_tests = quenlor::testing::pause_inside_write;
    auto r = v->push(element(1));
    return r && *r == std::optional<std::uint64_t>{1} ? 0 : 1;
  });
  ASSERT_TRUE(quenlor::testing::wait_stopped(child));
  for (auto after : {5ms, 4 * kSeqlockLivenessProbe + 20ms}) {
    quenlor::testing::StopAfter check(after);
    const Interrupt stop(check);
    Element out;
    EXPECT_EQ(v->push(element(2), stop).error().code, SharedVecError::Code::Interrupted);
    EXPECT_EQ(v->pop(out, stop).error().code, SharedVecError::Code::Interrupted);
    EXPECT_EQ(v->clear(stop).error().code, SharedVecError::Code::Interrupted);
  }
  EXPECT_EQ(v->len(), 1u);
  ::kill(child, SIGCONT);
  EXPECT_EQ(wait_child(child), 0);
  EXPECT_EQ(**v->push(element(2)), 2u);
  std::array<std::byte, 48> all;
  ASSERT_EQ(*v->read_range(0, all), 3u);
  for (std::uint64_t k = 0; k < 3; ++k) EXPECT_EQ(id_of(std::span(all).subspan(16 * k, 16)), k);
}

// 200 processes killed at random points of a loop of pushes and pops, while survivors
// push and pop throughout: no element is torn or appears twice, every acknowledged push
// is in the vector or was taken by an acknowledged pop (but for at most one pop in
// flight per death), and once a process is dead the survivor goes on, whatever the dead
// one held. How long it waits on a live victim is the scheduler's affair (on a loaded
// machine the victim and the test that kills it may not run for seconds), and so is how
// soon it runs again: the bound on its going on is for a survivor blocked for good, and
// how soon a wait notices a dead holder is counted in looks by the seqlock tests.
TEST(SharedVec, PushersAndPoppersKilledAtRandomLoseNothingAcknowledged) {
  if (quenlor::testing::kSanitized) GTEST_SKIP() << "kills forked children";
  ScratchDir dir;
  constexpr int kKills = 200;
  constexpr std::uint64_t kIdsPer = 8192;  // ids per pushing process
  constexpr std::uint64_t kIds = (kKills + 1) * kIdsPer;
  const VecLayout layout{1 << 16, 16, 8, 0};
  ASSERT_TRUE(SharedVec::create_or_attach(dir.file("v"), layout));
  struct Shared {
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> ops{0};
    std::atomic<int> torn{0};
    std::atomic<std::uint8_t> acked[kIds];   // the push of the id answered
    std::atomic<std::uint8_t> popped[kIds];  // pops of the id answered
  };
  SharedWithChildren<Shared> shared;
  // One process's loop: push an id of its own, pop one, alternately (pops only, once its
  // ids run out), recording what each answered.
  auto work = [&](std::uint64_t first) {
    auto v = SharedVec::attach(dir.file("v"), layout);
    if (!v) return 10;
    Element out;
    for (std::uint64_t id = first; !shared->done.load(std::memory_order_relaxed);) {
      if (id < first + kIdsPer) {
        auto pushed = v->push(element(id));
        if (!pushed) return 11;
        if (*pushed) shared->acked[id].store(1);
        ++id;
      }
      auto took = v->pop(out);
      if (!took) return 12;
      if (*took) {
        auto got = id_of(out);
        if (!got || *got >= kIds) shared->torn.fetch_add(1);
        else shared->popped[*got].fetch_add(1);
      }
      shared->ops.fetch_add(1, std::memory_order_relaxed);
    }
    return 0;
  };
  pid_t survivor = fork_child([&] { return work(kKills * kIdsPer); });
  auto watched = SharedVec::attach(dir.file("v"), layout);
  ASSERT_TRUE(watched);
  int died_in_turn = 0;
  quenlor::testing::LongestWait resumed;  // from a victim's reaping to the survivor's next two rounds
  std::mt19937 rnd(58);
  for (int kill = 0; kill < kKills; ++kill) {
    const std::uint64_t before = shared->ops.load();
    pid_t victim = fork_child([&] { return work(kill * kIdsPer); });
    ASSERT_EQ(quenlor::testing::kill_under_way(victim, shared->ops, before, rnd, 300), -1);
    const auto dead_at = std::chrono::steady_clock::now();
    died_in_turn += (u32_at(*watched, 56) & kSeqlockPidMask) == static_cast<std::uint32_t>(victim);
    // Only the survivor runs now: it takes over whatever turn or slot the dead one held.
    const std::uint64_t from = shared->ops.load();
    const auto limit = dead_at + 30s;
    while (shared->ops.load() < from + 2 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(50us);
    }
    resumed.note(std::chrono::steady_clock::now() - dead_at);
    if (shared->ops.load() < from + 2) break;  // blocked for good: the checks below say so
  }
  RecordProperty("died_in_turn", died_in_turn);
  quenlor::testing::wait_for_progress(shared->ops, shared->ops.load(), 100);  // the survivor goes on
  shared->done.store(true);
  EXPECT_EQ(wait_child(survivor), 0);
  EXPECT_EQ(shared->torn.load(), 0);
  EXPECT_LT(resumed.longest(), 10 * kSeqlockStallLimit);

  auto v = SharedVec::attach(dir.file("v"), layout);
  ASSERT_TRUE(v);
  std::vector<std::uint8_t> held(kIds);
  std::vector<std::byte> rest(v->len() * 16);
  ASSERT_EQ(*v->read_range(0, rest), v->len());
  for (std::uint64_t k = 0; k < v->len(); ++k) {
    auto id = id_of(std::span(rest).subspan(k * 16, 16));
    ASSERT_TRUE(id && *id < kIds);
    ++held[*id];
  }
  int missing = 0, unacknowledged = 0;
  for (std::uint64_t id = 0; id < kIds; ++id) {
    const int count = held[id] + shared->popped[id].load();
    ASSERT_LE(count, 1) << "id " << id << " came out twice";
    if (shared->acked[id].load() && count == 0) ++missing;
    if (!shared->acked[id].load() && count == 1) ++unacknowledged;
  }
  EXPECT_LE(missing, kKills);         // taken by a pop whose process died before it answered
  EXPECT_LE(unacknowledged, kKills);  // put by a push whose process died before it answered
}

namespace {

using Bytes = std::vector<std::byte>;
using Ids = std::vector<std::uint64_t>;

// Every point at which a push or pop can die, found by stepping a process through it
// one instruction at a time. What a kill after k instructions leaves is the file as it
// stands then (the process's own memory dies with it) with its holder words naming a
// process that has ended: so each instruction's file is taken, and its holder words
// renamed to an ended process, rather than a process killed for each.
class KillPoints {
 public:
  static constexpr VecLayout kLayout{8, 16, 8, 0};

  KillPoints() : victim_(open("victim")), survivor_(open("survivor")) {
    // A push and a pop once before any fork, so that every child takes the same path
    // through them: the first in a process also binds the library calls they make
    // and hooks the process id's renewal after fork.
    Element out;
    if (!survivor_.push(element(0)) || !survivor_.pop(out)) std::abort();
    for (pid_t& dead : dead_) {
      dead = quenlor::testing::fork_child([] { return 0; });
      quenlor::testing::wait_child(dead);
    }
  }

  SharedVec& victim() { return victim_; }
  // How many distinct files survivors went on from.
  std::size_t survived() const { return survived_.size(); }
  // Two processes that have ended, to name the first and second process killed.
  pid_t dead(int k) const { return dead_[k]; }

  Bytes words(const SharedVec& v) const {
    const std::byte* m = v.mapping().base();
    return Bytes(m, m + v.mapping().len());
  }
  void put(SharedVec& v, const Bytes& b) { std::memcpy(v.mapping().base(), b.data(), b.size()); }

  // A file as a key of a set (an ordering of byte vectors trips a false warning of g++ 12).
  static std::string key(const Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

  // The holder words (the tail's, each slot's) that name `pid` (in their low 22 bits,
  // whatever the start time's code beside it) made to name `to`, as a process names
  // itself whose start time could not be read: so the files two processes leave alike
  // are alike.
  static void rename(Bytes& b, pid_t pid, pid_t to) {
    const std::uint32_t name = seqlock_writer_name(to, 0);
    auto at = [&](std::size_t offset) {
      std::uint32_t w;
      std::memcpy(&w, b.data() + offset, 4);
      if ((w & kSeqlockPidMask) == static_cast<std::uint32_t>(pid)) std::memcpy(b.data() + offset, &name, 4);
    };
    at(56);
    for (std::uint64_t i = 0; i < kLayout.capacity; ++i) at(kLayout.data_start() + i * kLayout.stride() + 4);
  }

  // The distinct files a kill of `op` (run on the victim file from `start`) can leave,
  // in the order first seen, each with the number of steps after which it first stood
  // (`steps`: how many the whole operation took). A stretch of instructions that
  // changes nothing (a wait for a dead holder's turn to stand long enough) is run
  // through at full speed, as one step, up to the next write to the words the
  // operation writes: the tail's, len and reserved, and the version and holder of the
  // slot at len, whose element it writes only once it holds the slot. The process is
  // named `as` (an ended one) in what it left. nullopt where tracing is refused.
  struct Left {
    Bytes words;
    std::size_t step;
  };
  std::optional<std::vector<Left>> kills_of(const Bytes& start, const std::function<void(SharedVec&)>& op,
                                            pid_t as, std::size_t& steps) {
    put(victim_, start);
    quenlor::testing::SteppedChild child([&] { op(victim_); });
    if (!child.traced()) return std::nullopt;
    const std::byte* base = victim_.mapping().base();
    const std::byte* slot_at_len =
        base + kLayout.data_start() + kLayout.stride() * std::min(victim_.len(), kLayout.capacity - 1);
    std::set<std::string> seen;
    std::vector<Left> left;
    Bytes before;
    for (std::size_t still = 0, step = 0;; ++step) {
      Bytes now = words(victim_);
      still = now == before ? still + 1 : 0;
      before = now;
      rename(now, child.pid(), as);
      if (seen.insert(key(now)).second) left.push_back({std::move(now), step});
      // Only the slot's holder copies an element in, unwatched: stepped throughout.
      const bool copying =
          (u32_at(victim_, slot_at_len - base + 4) & kSeqlockPidMask) == static_cast<std::uint32_t>(child.pid());
      if (still < 64 || copying ? !child.step()
                                : !child.run_until_written({base + 16, base + 24, base + 56, slot_at_len})) {
        break;
      }
      steps = step + 1;
    }
    return left;
  }

  // The elements a file holds, as a reader sees them.
  Ids contents(const Bytes& state) {
    put(survivor_, state);
    return read_all();
  }

  // What a survivor makes of a file a kill left: a reader sees whole elements, and two
  // runs of pushes and pops go on from what it sees exactly, no element twice or lost.
  // Answers what the reader saw.
  Ids survive(const Bytes& state) {
    // A survivor tells ended processes apart by nothing but their names, so the
    // files that differ only in which ended process each word names go alike.
    Bytes alike = state;
    rename(alike, dead_[1], dead_[0]);
    if (auto known = survived_.find(key(alike)); known != survived_.end()) return known->second;
    put(survivor_, state);
    const Ids held = read_all();
    // Pushes first: 200 and 201 go on top of what was held, and every element comes
    // out once, last in first out.
    put(survivor_, state);
    EXPECT_EQ(push(200), held.size());
    EXPECT_EQ(push(201), held.size() + 1);
    Ids expected{201, 200};
    expected.insert(expected.end(), held.rbegin(), held.rend());
    EXPECT_EQ(pop_all(), expected);
    // A pop first: it takes the top of what was held.
    if (!held.empty()) {
      put(survivor_, state);
      EXPECT_EQ(pop_all(1), Ids{held.back()});
      EXPECT_EQ(push(200), held.size() - 1);
      expected = {200};
      expected.insert(expected.end(), held.rbegin() + 1, held.rend());
      EXPECT_EQ(pop_all(), expected);
    }
    survived_.emplace(key(alike), held);
    return held;
  }

 private:
  SharedVec open(const std::string& name) {
    auto v = SharedVec::create_or_attach(dir_.file(name), kLayout);
    if (!v) std::abort();
    return std::move(*v);
  }

  Ids read_all() {
    Bytes all(survivor_.len() * 16);
    auto n = survivor_.read_range(0, all);
    EXPECT_TRUE(n && *n == survivor_.len());
    Ids ids;
    for (std::uint64_t k = 0; n && k < *n; ++k) {
      auto id = id_of(std::span(all).subspan(k * 16, 16));
      EXPECT_TRUE(id) << "element " << k << " is torn";
      ids.push_back(id.value_or(~0ull));
    }
    return ids;
  }

  std::uint64_t push(std::uint64_t id) {
    quenlor::testing::StopAfter check(20s);
    auto at = survivor_.push(element(id), Interrupt(check));
    EXPECT_TRUE(at && *at) << (at ? "full" : at.error().debug());
    return at && *at ? **at : ~0ull;
  }

  // Pops until empty (or `most` pops), ending in a tail nobody holds.
  Ids pop_all(std::size_t most = ~std::size_t{0}) {
    Ids ids;
    Element out;
    for (; ids.size() < most;) {
      quenlor::testing::StopAfter check(20s);
      auto took = survivor_.pop(out, Interrupt(check));
      EXPECT_TRUE(took) << took.error().debug();
      if (!took || !*took) break;
      ids.push_back(id_of(out).value_or(~0ull));
    }
    EXPECT_EQ(u32_at(survivor_, 56), 0u);
    EXPECT_EQ(u32_at(survivor_, 60) % 2, 0u);
    if (most == ~std::size_t{0}) {
      EXPECT_EQ(survivor_.reserved_for_tests(), 0u);
    }
    return ids;
  }

  quenlor::testing::ScratchDir dir_;
  SharedVec victim_, survivor_;
  pid_t dead_[2] = {};
  std::map<std::string, Ids> survived_;
};

// Whether `held` is what a push (of `pushed`) or pop from `before` may leave once its
// process ended, wherever: the operation done once, or not at all.
::testing::AssertionResult done_or_not(const Ids& held, const Ids& before, std::optional<std::uint64_t> pushed) {
  Ids after = before;
  if (pushed) after.push_back(*pushed);
  else if (!after.empty()) after.pop_back();
  if (held == before || held == after) return ::testing::AssertionSuccess();
  auto text = [](const Ids& ids) {
    std::string t;
    for (auto id : ids) t += std::to_string(id) + " ";
    return t;
  };
  return ::testing::AssertionFailure() << "held " << text(held) << "from " << text(before);
}

// A push (of `pushes`) or a pop, as a process runs it on the vector.
struct Op {
  const char* name;
  std::optional<std::uint64_t> pushes;
};
std::function<void(SharedVec&)> run(const Op& op) {
  return [pushes = op.pushes](SharedVec& v) {
    Element out;
    if (pushes) (void)v.push(element(*pushes));
    else (void)v.pop(out);
  };
}

// The victim file holding 0, 1 and 2 (kStartIds) over a slot that still holds 3, popped:
// a length published over it without its write would bring 3 back.
const Ids kStartIds{0, 1, 2};
Bytes three_over_a_popped_one(KillPoints& kp) {
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(kp.victim().push(element(i)));
  Element popped;
  EXPECT_TRUE(kp.victim().pop(popped));
  return kp.words(kp.victim());
}

}  // namespace

// A push or pop killed after each of its instructions in turn, and then a second one
// killed after each of its own, from every file the first could leave (taking over the
// dead turn, or the slot a dead push was writing): the survivors read whole elements,
// and push and pop on from exactly what they read. So a push a death cut short lands
// once or not at all, a pop takes its element once or leaves it, and nothing comes out
// twice. The first kills are also made for real, each distinct one, to show the file
// is the stepped one.
TEST(SharedVec, EveryKillPointOfAPushOrPopLeavesEachElementOnceOrNotAtAll) {
  if (quenlor::testing::kSanitized) GTEST_SKIP() << "traces forked children";
  KillPoints kp;
  const Bytes start = three_over_a_popped_one(kp);
  const Ids& base = kStartIds;
  std::size_t firsts = 0, seconds = 0, most_steps = 0;
  for (const Op first : {Op{"push", 99}, Op{"pop", std::nullopt}}) {
    SCOPED_TRACE(first.name);
    std::size_t steps = 0;
    auto left = kp.kills_of(start, run(first), kp.dead(0), steps);
    if (!left) GTEST_SKIP() << "tracing refused here";
    most_steps = std::max(most_steps, steps);
    for (const auto& l : *left) {
      SCOPED_TRACE(::testing::Message() << "killed after " << l.step << " of " << steps << " instructions");
      ++firsts;
      const Ids held = kp.survive(l.words);
      EXPECT_TRUE(done_or_not(held, base, first.pushes));
      // The same kill, made: a process stepped until it left that file, and killed there.
      {
        kp.put(kp.victim(), start);
        quenlor::testing::SteppedChild child([&] { run(first)(kp.victim()); });
        Bytes made;
        for (std::size_t k = 0;; ++k) {
          made = kp.words(kp.victim());
          KillPoints::rename(made, child.pid(), kp.dead(0));
          if (made == l.words) break;
          ASSERT_TRUE(k < 100'000 && child.step()) << "never left that file";
        }
        child.kill();
        EXPECT_EQ(kp.survive(kp.words(kp.victim())), held);
      }
      for (const Op second : {Op{"then a push", 100}, Op{"then a pop", std::nullopt}}) {
        SCOPED_TRACE(second.name);
        std::size_t steps2 = 0;
        auto left2 = kp.kills_of(l.words, run(second), kp.dead(1), steps2);
        ASSERT_TRUE(left2);
        most_steps = std::max(most_steps, steps2);
        for (const auto& l2 : *left2) {
          SCOPED_TRACE(::testing::Message() << "killed after " << l2.step << " of " << steps2);
          ++seconds;
          EXPECT_TRUE(done_or_not(kp.survive(l2.words), held, second.pushes));
        }
      }
    }
  }
  RecordProperty("first_kills", static_cast<int>(firsts));
  RecordProperty("second_kills", static_cast<int>(seconds));
  RecordProperty("most_steps", static_cast<int>(most_steps));
  RecordProperty("files_survived", static_cast<int>(kp.survived()));
}

namespace {

// What one process's push (of `pushes`) or pop answered, kept where the test can read
// it: 0 until it answers, then 1 + the slot a push landed in or the id a pop took, or
// ~0 for full, empty or an error.
void run_answering(SharedVec& v, std::optional<std::uint64_t> pushes, std::atomic<std::uint64_t>& answer) {
  Element out;
  if (pushes) {
    auto at = v.push(element(*pushes));
    answer.store(at && *at ? **at + 1 : ~0ull);
  } else {
    auto took = v.pop(out);
    answer.store(took && *took && id_of(out) ? *id_of(out) + 1 : ~0ull);
  }
}

}  // namespace

// Two survivors take over one dead process's turn at the tail at once. One, a real
// process, is held just after it judged the dead holder ended and before its swap for
// the turn; meanwhile the other takes the turn over and is killed after each of its
// steps in turn, or finishes (what a kill leaves is the file as it stood, its holder
// words naming an ended process, as above); then the held one is let go, takes over
// from whichever died last (its swap, made for the first dead holder, may now find the
// second), and answers; and a third pushes and pops on from what is left. The first
// holder died in a push (before, inside or after its slot's write, or after publishing)
// or a pop (before or after taking its element). Each death lands its operation once or
// not at all, the held survivor's answer is exactly the top of what the other left (or
// the slot above it), and nothing comes out twice.
TEST(SharedVec, OverlappingTakeoversOfOneDeadTurnLandEachOperationOnce) {
  if (quenlor::testing::kSanitized) GTEST_SKIP() << "traces forked children";
#if !defined(__x86_64__)
  GTEST_SKIP() << "stops a child at a system call by its x86-64 registers";
#endif
  KillPoints kp;
  const Bytes start = three_over_a_popped_one(kp);
  auto word = [](const Bytes& b, std::size_t at) {
    std::uint32_t w;
    std::memcpy(&w, b.data() + at, 4);
    return w;
  };
  auto u64 = [](const Bytes& b, std::size_t at) {
    std::uint64_t w;
    std::memcpy(&w, b.data() + at, 8);
    return w;
  };
  constexpr VecLayout kLayout = KillPoints::kLayout;
  const pid_t dead = kp.dead(0);
  SharedWithChildren<std::atomic<std::uint64_t>> answer;
  std::size_t runs = 0;
  for (const Op first_death : {Op{"a push died", 99}, Op{"a pop died", std::nullopt}}) {
    SCOPED_TRACE(first_death.name);
    std::size_t steps = 0;
    auto left = kp.kills_of(start, run(first_death), dead, steps);
    if (!left) GTEST_SKIP() << "tracing refused here";
    // One file for each way the dead process can hold the turn: before or after making
    // it odd, before or after publishing, and for a push before, inside or after its
    // slot's write (how much of the element it wrote matters not: a takeover writes it
    // whole).
    std::set<std::tuple<std::uint64_t, std::uint32_t, std::uint32_t, std::uint32_t>> kinds;
    for (const auto& l : *left) {
      const Bytes& a = l.words;
      if ((word(a, 56) & kSeqlockPidMask) != static_cast<std::uint32_t>(dead)) continue;
      const std::uint64_t len = u64(a, 16);
      const std::size_t slot = kLayout.data_start() + kLayout.stride() * std::min(len, kLayout.capacity - 1);
      const std::uint32_t slot_held = (word(a, slot + 4) & kSeqlockPidMask) == static_cast<std::uint32_t>(dead);
      if (!kinds.insert({len, word(a, 60) % 2, slot_held, word(a, slot) % 2}).second) continue;
      SCOPED_TRACE(::testing::Message() << "killed after " << l.step << " of " << steps << " instructions");
      const Ids held = kp.contents(a);
      ASSERT_TRUE(done_or_not(held, kStartIds, first_death.pushes));
      for (const Op c : {Op{"the other survivor pushes", 101}, Op{"the other survivor pops", std::nullopt}}) {
        std::size_t c_steps = 0;
        const auto c_left = kp.kills_of(a, run(c), kp.dead(1), c_steps);
        ASSERT_TRUE(c_left);
        for (const Op d : {Op{"the held survivor pushes", 100}, Op{"the held survivor pops", std::nullopt}}) {
          SCOPED_TRACE(::testing::Message() << c.name << ", " << d.name);
          // Each file the other survivor can leave when killed, the last as it finished.
          for (std::size_t k = 0; k < c_left->size(); ++k) {
            const bool finished = k + 1 == c_left->size();
            SCOPED_TRACE(::testing::Message() << "the other killed after " << (*c_left)[k].step << " of " << c_steps);
            ++runs;
            kp.put(kp.victim(), a);
            answer->store(0);
            quenlor::testing::SteppedChild held_survivor([&] { run_answering(kp.victim(), d.pushes, *answer); });
            ASSERT_TRUE(held_survivor.traced());
            // Out of its look at whether the dead holder lives, before its swap.
            ASSERT_TRUE(held_survivor.run_past_syscall(SYS_kill, dead));
            ASSERT_EQ(kp.words(kp.victim()), a) << "the held survivor changed the file before its swap";
            // Meanwhile the other took the turn over and was killed there.
            kp.put(kp.victim(), (*c_left)[k].words);
            const Ids mid = kp.contents(kp.words(kp.victim()));
            if (finished) {
              Ids after = held;
              if (c.pushes) after.push_back(*c.pushes);
              else if (!after.empty()) after.pop_back();
              EXPECT_EQ(mid, after);
            } else {
              EXPECT_TRUE(done_or_not(mid, held, c.pushes));
            }
            held_survivor.let_go();
            const auto give_up = std::chrono::steady_clock::now() + 20s;
            while (answer->load() == 0 && std::chrono::steady_clock::now() < give_up) {
              std::this_thread::sleep_for(100us);
            }
            Ids expected = mid;
            if (d.pushes) {
              EXPECT_EQ(answer->load(), mid.size() + 1) << "the held survivor's push landed elsewhere";
              expected.push_back(*d.pushes);
            } else {
              EXPECT_EQ(answer->load(), mid.empty() ? ~0ull : mid.back() + 1) << "the held survivor popped another";
              if (!expected.empty()) expected.pop_back();
            }
            EXPECT_EQ(kp.survive(kp.words(kp.victim())), expected);
          }
        }
      }
    }
  }
  RecordProperty("runs", static_cast<int>(runs));
}

// A survivor that found the tail's holder ended, and is about to take its turn, is
// held there while another survivor takes the turn over and finishes, and a new
// process given the dead holder's pid takes the turn and stops inside it. Let go, the
// first survivor must not take the turn from the new holder, which names the same pid
// but not the same process: it waits for it, and all three pushes land once. So too
// when the new process bears the dead one's very name, as it does when their start
// times agree in the code the name keeps: here both are named as a process whose start
// time could not be read names itself, so the first survivor's
// swap for the turn succeeds, and only its second look at the name keeps it out.
TEST(SharedVec, ATakeoverNeverDisplacesAProcessGivenTheDeadHoldersPid) {
  if (quenlor::testing::kSanitized) GTEST_SKIP() << "traces forked children";
  if (::geteuid() != 0) GTEST_SKIP() << "handing a pid to another process needs root (ns_last_pid)";
#if !defined(__x86_64__)
  GTEST_SKIP() << "stops a child at a system call by its x86-64 registers";
#endif
  for (const bool same_name : {false, true}) {
    SCOPED_TRACE(same_name ? "the new process bears the dead one's name" : "named apart by its start time");
    ScratchDir dir;
    const VecLayout layout{8, 16, 8, 0};
    auto v = SharedVec::create_or_attach(dir.file("v"), layout);
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->push(element(0)));
    std::uint32_t* tail_holder = reinterpret_cast<std::uint32_t*>(v->mapping().base() + 56);
    const pid_t dead = fork_child([&] {
      SharedVec::push_pause_for_tests = [] { ::raise(SIGKILL); };
      (void)v->push(element(90));
      return 0;
    });
    ASSERT_EQ(wait_child(dead), -1);  // reaped: its id is free
    if (same_name) std::atomic_ref(*tail_holder).store(seqlock_writer_name(dead, 0));
    SharedWithChildren<std::atomic<std::uint64_t>> first_at;  // the slot its push answered, +1
    quenlor::testing::SteppedChild first([&] {
      (void)seqlock_own_name();  // its name, read from /proc, known before it waits
      auto r = v->push(element(1));
      first_at->store(r && *r ? **r + 1 : ~0ull);
    });
    if (!first.traced()) GTEST_SKIP() << "tracing refused here";
    // Out of its look at whether the holder lives (a kill(pid, 0) finding no such process).
    ASSERT_TRUE(first.run_past_syscall(SYS_kill, dead));

    const auto start = std::chrono::steady_clock::now();
    quenlor::testing::StopAfter bound(20s);
    auto second = v->push(element(2), Interrupt(bound));  // takes the dead holder's turn over
    ASSERT_TRUE(second && *second);
    EXPECT_EQ(**second, 1u);
    // The new process starts a clock tick (10 ms) or more after the dead one did.
    std::this_thread::sleep_until(start + 30ms);
    SharedWithChildren<std::atomic<int>> inside;
    quenlor::testing::stopped_inside = &*inside;
    const pid_t stranger = fork_child_at_pid(dead, [&] {
      SharedVec::push_pause_for_tests = quenlor::testing::pause_inside_write;
      auto r = v->push(element(3));
      return r && *r == std::optional<std::uint64_t>{2} ? 0 : 1;
    });
    if (stranger < 0) GTEST_SKIP() << "could not hand pid " << dead << " to another process";
    ASSERT_TRUE(quenlor::testing::wait_stopped(stranger));
    ASSERT_EQ(std::atomic_ref(*tail_holder).load() & kSeqlockPidMask, static_cast<std::uint32_t>(dead));
    if (same_name) std::atomic_ref(*tail_holder).store(seqlock_writer_name(dead, 0));

    // The first survivor's swap for the turn comes a few dozen instructions on, and a
    // push of its own a few hundred after that, over the slot the stranger wrote and has
    // yet to publish.
    const std::byte* stranger_slot = v->mapping().base() + layout.data_start() + 2 * layout.stride();
    const auto slot_version = [&] { return std::atomic_ref(*reinterpret_cast<const std::uint32_t*>(stranger_slot)).load(); };
    const std::uint32_t written = slot_version();
    for (int k = 0; k < 20'000 && v->len() == 2 && slot_version() == written; ++k) ASSERT_TRUE(first.step());
    EXPECT_EQ(v->len(), 2u) << "the turn was taken from a live process";
    EXPECT_EQ(slot_version(), written) << "the turn was taken from a live process";
    first.let_go();
    ::kill(stranger, SIGCONT);
    EXPECT_EQ(wait_child(stranger), 0);
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (first_at->load() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(first_at->load(), 4u);
    std::array<std::byte, 64> all;
    ASSERT_EQ(*v->read_range(0, all), 4u);
    // What was there, the second survivor's, the new process's, and the first survivor's.
    const std::array<std::uint64_t, 4> ids{0, 2, 3, 1};
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(id_of(std::span(all).subspan(16 * k, 16)), ids[k]);
  }
}
