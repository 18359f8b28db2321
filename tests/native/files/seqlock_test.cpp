#include "vrel/files/seqlock.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.hpp"
#include "vrel/base/process_maps.hpp"

using namespace quenlor;
using namespace std::chrono_literals;

namespace {

// A value that checks itself: eight words, the last the sum of the others.
struct Checked {
  std::array<std::uint64_t, 8> w{};
  static Checked of(std::uint64_t seed) {
    Checked c;
    std::uint64_t sum = 0;
    for (int i = 0; i < 7; ++i) sum += c.w[i] = seed * 0x9E3779B97F4A7C15ull + static_cast<std::uint64_t>(i);
    c.w[7] = sum;
    return c;
  }
  bool intact() const {
    std::uint64_t sum = 0;
    for (int i = 0; i < 7; ++i) sum += w[i];
    return sum == w[7];
  }
};

struct alignas(64) Shared {
  std::uint32_t version = 0;
  std::byte value[sizeof(Checked)]{};
};

}  // namespace

// Overlapping writers on several threads: never two inside at once, and readers
// accept no torn value.
TEST(Seqlock, WritersExcludeEachOtherAndReadersSeeNoTear) {
  Shared shared;
  std::atomic<int> inside{0}, overlaps{0}, torn{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      Seqlock<std::uint32_t> lock(&shared.version);
      for (std::uint64_t i = 0; i < 20000; ++i) {
        auto odd = lock.write_begin();
        ASSERT_TRUE(odd);
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        Checked c = Checked::of(i * 4 + static_cast<std::uint64_t>(t));
        seqlock_copy_in(shared.value, reinterpret_cast<const std::byte*>(&c), sizeof c);
        inside.fetch_sub(1);
        lock.write_end(*odd);
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      Seqlock<std::uint32_t> lock(&shared.version);
      while (!stop.load()) {
        Checked c;
        ASSERT_TRUE(lock.read([&] { seqlock_copy_out(shared.value, reinterpret_cast<std::byte*>(&c), sizeof c); }));
        if (!c.intact()) torn.fetch_add(1);
      }
    });
  }
  for (int t = 0; t < 3; ++t) threads[t].join();
  stop = true;
  for (std::size_t t = 3; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(shared.version, 2u * 3 * 20000);
}

// A writer that never leaves (it died inside): waiters give up after the limit.
TEST(Seqlock, StandingOddVersionEndsWaitsWithStall) {
  Shared shared;
  Seqlock<std::uint32_t> lock(&shared.version);
  ASSERT_TRUE(lock.try_write_begin());  // and never write_end
  EXPECT_EQ(lock.version(), 1u);

  EXPECT_FALSE(lock.try_read([] {}));
  EXPECT_FALSE(lock.try_write_begin());
  auto start = std::chrono::steady_clock::now();
  auto read = lock.read([] {}, 50ms);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().version, 1u);
  auto write = lock.write_begin(50ms);
  ASSERT_FALSE(write);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 100ms);
  EXPECT_LT(waited, 5s);
}

// Writes that keep landing are progress, not a stall: inside one read the word
// moves through a hundred odd values, each standing about a millisecond, and the
// reader, whose limit is a fifth of their sum, waits them all out. A stepper
// descheduled for longer than the limit makes a real stall, so the reader may be
// told of one; but only of a value that stood for the whole limit, never of one
// that moved on sooner.
TEST(Seqlock, BusyWritersAreNotAStall) {
  using Clock = std::chrono::steady_clock;
  constexpr int kSteps = 100;
  constexpr auto kLimit = 20ms;
  Shared shared;
  std::atomic_ref<std::uint32_t> word(shared.version);
  std::array<std::atomic<Clock::rep>, kSteps> stored{};  // read before each odd value was set
  std::atomic<bool> reader_in{false};
  std::thread stepper([&] {
    const auto give_up = Clock::now() + 10s;
    while (!reader_in.load() && Clock::now() < give_up) std::this_thread::yield();
    for (int i = 0; i < kSteps; ++i) {
      stored[i].store(Clock::now().time_since_epoch().count());
      word.store(static_cast<std::uint32_t>(2 * i + 1), std::memory_order_release);
      std::this_thread::sleep_for(1ms);
    }
    word.store(2 * kSteps, std::memory_order_release);
  });

  // The first copy holds on until the first writer is inside, so this very read
  // meets every one of them.
  int copies = 0;
  auto copy = [&] {
    if (copies++ != 0) return;
    reader_in.store(true);
    const auto give_up = Clock::now() + 10s;
    while (word.load() == 0 && Clock::now() < give_up) std::this_thread::yield();
  };
  Seqlock<std::uint32_t> lock(&shared.version);
  std::vector<std::pair<std::uint64_t, Clock::time_point>> stalls;
  const auto begun = Clock::now();
  for (;;) {
    auto read = lock.read(copy, kLimit);
    if (read) break;
    stalls.emplace_back(read.error().version, Clock::now());
    ASSERT_LT(stalls.size(), 1000u) << "the reader never got through";
  }
  const auto waited = Clock::now() - begun;
  stepper.join();

  EXPECT_EQ(lock.version(), 2u * kSteps);
  EXPECT_GE(copies, 2);
  for (auto [version, when] : stalls) {
    ASSERT_TRUE(version & 1);
    ASSERT_LT(version, 2u * kSteps);
    const Clock::time_point set{Clock::duration{stored[version / 2].load()}};
    EXPECT_GE(when - set, kLimit) << "odd value " << version << " counted as a stall before it stood for the limit";
  }
  if (stalls.empty()) {
    EXPECT_GE(waited, kSteps * 1ms) << "the read did not wait through the writers";
  }
}

// Once its looks are slow (each a yield or a sleep, which a loaded machine can stretch
// to milliseconds), a wait reads the clock at every look: a word standing for the limit
// is noticed within a few looks past it, where looks counted in 64s would add seconds
// before a dead writer's turn is taken over. Counted in looks, so no load can fail it.
TEST(Seqlock, ASlowLookedAtStallIsNoticedWithinAFewLooks) {
  constexpr auto kLimit = 5ms;
  // Looks stretched to a millisecond each, once the first 256 spin through.
  SeqlockStallWatch<std::uint32_t> watch(kLimit);
  int looks = 0;
  for (int fast = 0; fast < 256; ++fast) (void)watch.check(1);
  while (!watch.check(1)) {
    std::this_thread::sleep_for(1ms);
    ASSERT_LT(++looks, 1000);
  }
  EXPECT_LE(looks, 16);

  // The shared wait past a live writer sleeps between looks; the writer then ends.
  std::vector<int> stalls_at;
  looks = 0;
  quenlor::testing::StopAfter later(60s);
  const Interrupt stop(later);
  auto done = seqlock_attempt_or_wait(
      [] { return std::uint32_t{1}; }, SeqlockWait{&stop},
      [&]() -> std::optional<bool> {
        ++looks;
        return std::nullopt;
      },
      [&] {
        stalls_at.push_back(looks);
        return stalls_at.size() == 1;  // alive at the first stall, ended at the second
      },
      kLimit);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), SeqlockWaitEnd::Stalled);
  ASSERT_EQ(stalls_at.size(), 2u);
  EXPECT_LE(stalls_at[1] - stalls_at[0], 16);  // a 5 ms stand is ten sleeps of 0.5 ms at most
}

TEST(Seqlock, SixtyFourBitWord) {
  alignas(8) std::uint64_t word = 6;
  Seqlock<std::uint64_t> lock(&word);
  auto odd = lock.try_write_begin();
  ASSERT_TRUE(odd);
  EXPECT_EQ(*odd, 7u);
  lock.write_end(*odd);
  EXPECT_EQ(lock.version(), 8u);
}

// The writer guard: writers on several threads take turns (one step of the word each
// way), the quick form answers Busy while one is inside, and a writer that never left
// ends a waiting entry with Stalled, or with Interrupted when told to stop.
TEST(SeqlockWriteGuard, TakesTurnsAndBoundsEveryWait) {
  alignas(8) std::uint64_t word = 0;
  std::uint64_t plain = 0;  // written only inside the guard
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      Interrupt never;
      for (int i = 0; i < 5000; ++i) {
        auto guard = SeqlockWriteGuard<std::uint64_t>::enter(&word, SeqlockWait{&never});
        ASSERT_TRUE(guard);
        ++plain;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(plain, 20000u);
  EXPECT_EQ(word, 40000u);

  auto inside = SeqlockWriteGuard<std::uint64_t>::enter(&word, SeqlockWait{});
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->odd(), 40001u);
  auto busy = SeqlockWriteGuard<std::uint64_t>::enter(&word, SeqlockWait{});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), SeqlockWaitEnd::Busy);

  bool stop = true;
  auto asks = [&] { return stop; };
  Interrupt interrupt(asks);
  auto start = std::chrono::steady_clock::now();
  auto stopped = SeqlockWriteGuard<std::uint64_t>::enter(&word, SeqlockWait{&interrupt});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), SeqlockWaitEnd::Interrupted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);

  stop = false;
  auto stalled = SeqlockWriteGuard<std::uint64_t>::enter(&word, SeqlockWait{&interrupt});
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), SeqlockWaitEnd::Stalled);
  EXPECT_GE(std::chrono::steady_clock::now() - start, kSeqlockStallLimit);

  inside->leave();
  EXPECT_EQ(word, 40002u);
  inside->leave();  // a second leave does nothing
  EXPECT_EQ(word, 40002u);
}

// The bulk read of a run of slots: it stops before a slot a writer is inside, and while
// writers rewrite slots on other threads, every slot it counts is whole.
TEST(Seqlock, CopyRunStopsAtBusySlotAndCountsNoTornSlot) {
  constexpr std::size_t kSlots = 96;
  std::vector<Shared> slots(kSlots);
  for (std::size_t i = 0; i < kSlots; ++i) {
    Checked c = Checked::of(i);
    seqlock_copy_in(slots[i].value, reinterpret_cast<const std::byte*>(&c), sizeof c);
  }
  const SeqlockSlots run{reinterpret_cast<const std::byte*>(slots.data()), sizeof(Shared), offsetof(Shared, value),
                         sizeof(Checked)};
  std::vector<Checked> out(kSlots);
  auto* to = reinterpret_cast<std::byte*>(out.data());
  slots[40].version = 7;  // a writer inside slot 40
  EXPECT_EQ(seqlock_copy_run(run, to, kSlots), 40u);
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(out[i].w, Checked::of(i).w) << i;
  slots[40].version = 8;
  EXPECT_EQ(seqlock_copy_run(run, to, kSlots), kSlots);

  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&, t] {
      for (std::uint64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        auto& slot = slots[(i * 7 + static_cast<std::uint64_t>(t) * 13) % kSlots];
        Seqlock<std::uint32_t> lock(&slot.version);
        auto odd = lock.write_begin();
        ASSERT_TRUE(odd);
        Checked c = Checked::of(i * 2 + static_cast<std::uint64_t>(t));
        seqlock_copy_in(slot.value, reinterpret_cast<const std::byte*>(&c), sizeof c);
        lock.write_end(*odd);
      }
    });
  }
  std::size_t torn = 0, counted = 0;
  for (int pass = 0; pass < 2000; ++pass) {
    std::ranges::fill(out, Checked{{1}});  // a slot left uncopied would read as torn
    std::size_t n = seqlock_copy_run(run, to, kSlots);
    counted += n;
    for (std::size_t i = 0; i < n; ++i) torn += !out[i].intact();
  }
  stop = true;
  for (auto& w : writers) w.join();
  EXPECT_EQ(torn, 0u);
  EXPECT_GT(counted, 0u);
}

// ---- the writer's process beside the word ------------------------------------------------------

namespace {

// A version word with its holder and a value of two halves, in memory shared with
// forked children; a write sets both halves, one before and one after its pause.
struct alignas(64) HeldValue {
  std::uint64_t version = 0;
  std::uint32_t holder = 0;
  std::uint64_t first = 0, second = 0;
  std::atomic<int> inside{0};
};

using HolderGuard = SeqlockHolderGuard<std::uint64_t>;

// In a child: enters, writes the first half, then `pause` (stop or wait to be killed),
// then the second half, and leaves.
int write_with_pause(HeldValue& v, std::uint64_t n, void (*pause)()) {
  auto inside = HolderGuard::enter(&v.version, &v.holder, SeqlockWait{&ambient_interrupt()});
  if (!inside) return 2;
  std::atomic_ref(v.first).store(n);
  quenlor::testing::stopped_inside = &v.inside;
  pause();
  std::atomic_ref(v.second).store(n);
  inside->leave();
  return 0;
}

// What a waiting reader of the value answers: the two halves copied whole, or why not.
std::expected<std::pair<std::uint64_t, std::uint64_t>, SeqlockWaitEnd> read_held(HeldValue& v, const Interrupt& stop) {
  const Seqlock<std::uint64_t> lock(&v.version);
  std::pair<std::uint64_t, std::uint64_t> got;
  return seqlock_attempt_or_wait(
      [&] { return lock.version(); }, SeqlockWait{&stop},
      [&]() -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
        if (lock.try_read([&] { got = {std::atomic_ref(v.first).load(), std::atomic_ref(v.second).load()}; }, 1)) {
          return got;
        }
        return std::nullopt;
      },
      [&] { return seqlock_writer_lives(&v.holder); });
}

void wait_inside(HeldValue& v) {
  for (int i = 0; i < 20000 && v.inside.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(v.inside.load(), 1);
}

}  // namespace

// A writer process stopped inside its write for longer than the stall limit is alive:
// nobody takes its write over or closes it; waiting writers and readers wait on (here
// until their Interrupt says stop), and once it resumes its write lands whole.
TEST(SeqlockHolderGuard, ALiveWriterStoppedPastTheStallLimitIsNeverDisplaced) {
  quenlor::testing::SharedWithChildren<HeldValue> v;
  const pid_t writer = quenlor::testing::fork_child([&] { return write_with_pause(*v, 1, &quenlor::testing::pause_inside_write); });
  ASSERT_TRUE(quenlor::testing::wait_stopped(writer));
  wait_inside(*v);
  EXPECT_EQ(v->holder & kSeqlockPidMask, static_cast<std::uint32_t>(writer));

  quenlor::testing::StopAfter later(kSeqlockStallLimit + 500ms);
  const Interrupt stop(later);
  std::thread waiting_writer([&] {
    auto entered = HolderGuard::enter(&v->version, &v->holder, SeqlockWait{&stop});
    ASSERT_FALSE(entered);
    EXPECT_EQ(entered.error(), SeqlockWaitEnd::Interrupted);
  });
  auto read = read_held(*v, stop);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), SeqlockWaitEnd::Interrupted);
  waiting_writer.join();
  EXPECT_FALSE(HolderGuard::take_over_ended(&v->version, &v->holder));
  EXPECT_EQ(v->version, 1u);
  EXPECT_EQ(v->holder & kSeqlockPidMask, static_cast<std::uint32_t>(writer));

  // Resumed, it finishes; a writer waiting meanwhile goes in after it.
  std::thread next([&] {
    auto inside = HolderGuard::enter(&v->version, &v->holder, SeqlockWait{&ambient_interrupt()});
    ASSERT_TRUE(inside);
    EXPECT_FALSE(inside->inherited());
    EXPECT_EQ(std::atomic_ref(v->second).load(), 1u);  // after the resumed writer
  });
  std::this_thread::sleep_for(50ms);
  ::kill(writer, SIGCONT);
  EXPECT_EQ(quenlor::testing::wait_child(writer), 0);
  next.join();
  const Interrupt none;
  auto got = read_held(*v, none);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::make_pair(std::uint64_t{1}, std::uint64_t{1}));
  EXPECT_EQ(v->version, 4u);
  EXPECT_EQ(v->holder, 0u);
}

// A writer whose process ended inside (killed, and not yet reaped: a zombie runs no
// code either): readers give up with Stalled after the stall limit, and one waiting
// writer takes the write over, told that it inherits a half write; dropped without
// leave(), that write stays open.
TEST(SeqlockHolderGuard, AnEndedWritersWriteIsTakenOverOnce) {
  quenlor::testing::SharedWithChildren<HeldValue> v;
  const pid_t writer = quenlor::testing::fork_child([&] { return write_with_pause(*v, 1, &quenlor::testing::stop_inside_write); });
  wait_inside(*v);
  ::kill(writer, SIGKILL);
  std::this_thread::sleep_for(20ms);  // dead but unreaped

  const Interrupt none;
  const auto start = std::chrono::steady_clock::now();
  auto read = read_held(*v, none);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), SeqlockWaitEnd::Stalled);
  EXPECT_GE(std::chrono::steady_clock::now() - start, kSeqlockStallLimit);
  std::atomic<int> took{0}, inherited{0};
  std::vector<std::thread> waiters;
  for (int t = 0; t < 3; ++t) {
    waiters.emplace_back([&] {
      auto inside = HolderGuard::enter(&v->version, &v->holder, SeqlockWait{&none});
      ASSERT_TRUE(inside);
      took.fetch_add(1);
      if (inside->inherited()) {
        inherited.fetch_add(1);
        EXPECT_EQ(inside->odd(), 1u);
        std::atomic_ref(v->second).store(std::atomic_ref(v->first).load());  // whole again
        inside->leave();
      }
    });
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(took.load(), 3);
  EXPECT_EQ(inherited.load(), 1);
  EXPECT_EQ(v->version, 6u);
  EXPECT_EQ(quenlor::testing::wait_child(writer), -1);

  // An inherited write dropped without leave() stays open, with no holder.
  v->version = 7;
  v->holder = 0x7FFF'FFF0;  // no such process
  {
    auto inside = HolderGuard::take_over_ended(&v->version, &v->holder);
    ASSERT_TRUE(inside);
    EXPECT_TRUE(inside->inherited());
  }
  EXPECT_EQ(v->version, 7u);
  EXPECT_EQ(v->holder, 0u);

  // A holder naming this process's pid with another start time was a process that
  // ended, whose pid this one was handed since: its write is taken over. A name with
  // no start (a damaged word, or an older build's) counts as naming nobody.
  const std::uint32_t me = seqlock_own_name();
  EXPECT_EQ(me & kSeqlockPidMask, static_cast<std::uint32_t>(this_process_id()));
  EXPECT_TRUE(seqlock_writer_lives(me, &v->holder));
  EXPECT_FALSE(seqlock_writer_lives(me & kSeqlockPidMask, &v->holder));
  const std::uint32_t other_start = (me >> kSeqlockPidBits) == 1 ? 2 : 1;
  v->holder = (me & kSeqlockPidMask) | other_start << kSeqlockPidBits;
  EXPECT_FALSE(seqlock_writer_lives(&v->holder));
  {
    auto inside = HolderGuard::take_over_ended(&v->version, &v->holder);
    ASSERT_TRUE(inside);
    EXPECT_TRUE(inside->inherited());
    EXPECT_EQ(v->holder, me);
  }
}

// How a u32 name is judged, for a holder word in a file both sides map (here memory
// shared with a forked child) and for a live process that maps no such file (a child
// that exec'd `sleep`, as a stranger handed a dead writer's pid would be): the one
// that maps it lives under the code of its start time and under the code that says
// its start could not be read, and no other; the one that does not map it never
// lives, whatever its code says; a name with no code never lives.
TEST(SeqlockHolderGuard, ANameLivesOnlyForAProcessOfItsStartThatMapsTheFile) {
  quenlor::testing::SharedWithChildren<HeldValue> v;
  const pid_t mapping = quenlor::testing::fork_child([]() -> int {
    for (;;) ::pause();
  });
  const pid_t stranger = quenlor::testing::fork_child([] {
    ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
    return 127;
  });
  // Once the exec is done, the stranger's maps name the sleep program, not this one.
  for (int i = 0; i < 5000 && process_maps_file_at(stranger, &v->holder) != false; ++i) std::this_thread::sleep_for(1ms);
  for (const auto& [pid, bits] : {std::pair{mapping, kSeqlockStartBits}, std::pair{stranger, kSeqlockStartBits},
                                  std::pair{mapping, HolderAboveByte::kCodeBits}}) {
    SCOPED_TRACE(pid == mapping ? "maps the file" : "maps no such file");
    int lives = 0;
    for (std::uint32_t code = 0; code < (1u << bits); ++code) {
      lives += seqlock_writer_lives(static_cast<std::uint32_t>(pid) | code << kSeqlockPidBits, &v->holder, bits);
    }
    EXPECT_EQ(lives, pid == mapping ? 2 : 0);
    EXPECT_FALSE(seqlock_writer_lives(static_cast<std::uint32_t>(pid), &v->holder, bits));
  }
  // A word in memory of this process alone (its stack) tells nothing of another's maps:
  // the process is judged by its pid and code.
  const std::uint32_t on_stack = 0;
  int lives = 0;
  for (std::uint32_t code = 1; code < (1u << kSeqlockStartBits); ++code) {
    lives += seqlock_writer_lives(static_cast<std::uint32_t>(stranger) | code << kSeqlockPidBits, &on_stack);
  }
  EXPECT_EQ(lives, 2);
  EXPECT_TRUE(seqlock_writer_lives(seqlock_writer_name(stranger, 0), &on_stack));
  for (const pid_t pid : {mapping, stranger}) {
    ::kill(pid, SIGKILL);
    quenlor::testing::wait_child(pid);
  }
}

// Threads of one process: a writer held up inside for longer than the stall limit is
// this very process, alive, and is waited for.
// A write left open under this process's very name, which none of its threads holds:
// a predecessor that bore its pid and started in the same clock tick died inside it.
// It is taken over once, by one of three waiting threads, and never waited on for good
// (a fresh child, so no write of its parent's counts as its own).
TEST(SeqlockHolderGuard, AnEndedWriteUnderOurOwnNameIsTakenOverOnce) {
  const pid_t child = quenlor::testing::fork_child([] {
    HeldValue v;
    v.version = 1;
    v.holder = seqlock_own_name();
    const Interrupt none;
    std::atomic<int> took{0}, inherited{0}, inside_now{0}, overlapped{0};
    std::vector<std::thread> waiters;
    for (int t = 0; t < 3; ++t) {
      waiters.emplace_back([&] {
        auto inside = HolderGuard::enter(&v.version, &v.holder, SeqlockWait{&none});
        if (!inside) return;
        if (inside_now.fetch_add(1) != 0) overlapped.fetch_add(1);
        std::this_thread::sleep_for(2ms);
        took.fetch_add(1);
        if (inside->inherited()) inherited.fetch_add(1);
        inside_now.fetch_sub(1);
        inside->leave();
      });
    }
    for (auto& t : waiters) t.join();
    if (took.load() != 3 || inherited.load() != 1 || overlapped.load() != 0) return 1;
    return v.version == 6u && v.holder == 0u ? 0 : 2;
  });
  EXPECT_EQ(quenlor::testing::wait_child(child, 30s), 0);
}

namespace {

// The holder of a real u32 word, with a hook that runs once at the first read of the
// holder after a judgement: a test can put other threads' steps between a taker's
// judgement of a write under its own name and its claim of it.
struct OwnNameHolder : HolderWord {
  static inline std::function<void()> after_judging;
  static inline bool judged = false;
  static bool lives(Word name, const Word* at) noexcept {
    judged = true;
    return HolderWord::lives(name, at);
  }
  static Word load(const Word* at, std::memory_order order) noexcept {
    if (std::exchange(judged, false)) {
      if (auto run = std::exchange(after_judging, {})) run();
    }
    return HolderWord::load(at, order);
  }
};

}  // namespace

// A write under our own name that none of our threads holds, judged ended; before the
// taker's claim, another thread of ours closed it and a third entered, naming us again.
// Our name stands in the holder as it did, but the write behind it is a live one: the
// taker must not claim it and end up inside beside that thread (it rolled the live
// write back, which then lost its update).
TEST(SeqlockHolderGuard, AClaimOfOurOwnNameNeverTakesAWriteOfOursThatBeganSinceTheJudgement) {
  const pid_t child = quenlor::testing::fork_child([] {
    using Taker = SeqlockHolderGuard<std::uint32_t, OwnNameHolder>;
    using Writer = SeqlockHolderGuard<std::uint32_t, HolderWord>;
    std::uint32_t version = 1, holder = seqlock_own_name();  // a predecessor's write, left open
    std::optional<Writer> live;
    OwnNameHolder::after_judging = [&] {
      std::atomic_ref(version).store(2);  // taken over and closed by a thread of ours
      std::atomic_ref(holder).store(0);
      live = Writer::try_enter(&version, &holder);  // and another entered
    };
    auto taken = Taker::take_over_ended(&version, &holder);
    if (!live || live->inherited()) return 1;
    if (taken) return 2;  // inside beside the live writer
    live->leave();
    auto next = Writer::try_enter(&version, &holder);
    return next && !next->inherited() && version == 5u ? 0 : 3;
  });
  EXPECT_EQ(quenlor::testing::wait_child(child, 30s), 0);
}

TEST(SeqlockHolderGuard, ASlowWriterThreadIsWaitedFor) {
  HeldValue v;
  std::atomic<bool> in{false};
  std::thread slow([&] {
    auto inside = HolderGuard::enter(&v.version, &v.holder, SeqlockWait{&ambient_interrupt()});
    std::atomic_ref(v.first).store(5);
    in = true;
    std::this_thread::sleep_for(kSeqlockStallLimit + 300ms);
    std::atomic_ref(v.second).store(5);
  });
  while (!in) std::this_thread::yield();
  const Interrupt none;
  auto inside = HolderGuard::enter(&v.version, &v.holder, SeqlockWait{&none});
  ASSERT_TRUE(inside);
  EXPECT_FALSE(inside->inherited());
  EXPECT_EQ(std::atomic_ref(v.second).load(), 5u);
  inside->leave();
  slow.join();
}

namespace {

// A holder word whose names live as the test says, with a hook that runs once just
// before the next swap and one just before the next judgement: so a test can put
// another process's steps between a taker's judgement, its swap and what follows.
struct ScriptedHolder {
  using Word = std::uint32_t;
  static constexpr std::uint32_t kTaker = 7;  // the name of every process here
  static inline std::uint32_t living = 0;     // the one other name that lives
  static inline std::function<void()> before_swap, before_judging;
  static std::uint32_t mine() noexcept { return kTaker; }
  static bool lives(std::uint32_t n, const std::uint32_t*) noexcept {
    if (auto run = std::exchange(before_judging, {})) run();
    return n == kTaker || n == living;
  }
  static std::uint32_t load(const std::uint32_t* at, std::memory_order order) noexcept {
    return HolderWord::load(at, order);
  }
  static bool swap(std::uint32_t* at, std::uint32_t& expected, std::uint32_t desired, std::memory_order order) noexcept {
    if (auto run = std::exchange(before_swap, {})) run();
    return HolderWord::swap(at, expected, desired, order);
  }
  static void clear(std::uint32_t* at) noexcept { HolderWord::clear(at); }
};

}  // namespace

// Holder 5 ended inside its write (version 1). A taker judged it ended; before its swap
// the write was taken over and closed by another (version 2, no holder) and a process
// that bears the name 5 (handed the ended one's pid, its start time agreeing in the
// code the name keeps, and mapping the file) entered, and stands between its swap and making the version
// odd. The taker's swap finds 5 and succeeds: it must not end up inside beside that
// process. Judged again, 5 lives: the word is handed back and nothing opened. Had that
// process left meanwhile (clearing the word), the taker holds nothing; with nobody
// under the name, the takeover stands.
TEST(SeqlockHolderGuard, ATakerNeverEntersBesideAProcessThatTookTheEndedHoldersName) {
  using Guard = SeqlockHolderGuard<std::uint32_t, ScriptedHolder>;
  enum class Meanwhile { NamesakeInside, NamesakeLeft, Nobody };
  for (const Meanwhile m : {Meanwhile::NamesakeInside, Meanwhile::NamesakeLeft, Meanwhile::Nobody}) {
    SCOPED_TRACE(static_cast<int>(m));
    std::uint32_t version = 1, holder = 5;
    ScriptedHolder::living = 0;
    ScriptedHolder::before_swap = [&] {
      if (m == Meanwhile::Nobody) return;
      version = 2, holder = 5, ScriptedHolder::living = 5;
      if (m == Meanwhile::NamesakeLeft) {
        // After the swap: it made the version odd and even again, cleared the word, ended.
        ScriptedHolder::before_judging = [&] { version = 4, holder = 0, ScriptedHolder::living = 0; };
      }
    };
    auto taken = Guard::take_over_ended(&version, &holder);
    ScriptedHolder::before_swap = ScriptedHolder::before_judging = {};
    switch (m) {
      case Meanwhile::NamesakeInside:
        EXPECT_FALSE(taken);
        EXPECT_EQ(holder, 5u);
        EXPECT_EQ(version, 2u);
        break;
      case Meanwhile::NamesakeLeft:
        EXPECT_FALSE(taken);
        EXPECT_EQ(holder, 0u);
        EXPECT_EQ(version, 4u);
        break;
      case Meanwhile::Nobody:
        ASSERT_TRUE(taken);
        EXPECT_TRUE(taken->inherited());
        EXPECT_EQ(taken->taken_from(), 5u);
        EXPECT_EQ(holder, ScriptedHolder::kTaker);
        taken->leave();
        EXPECT_EQ(version, 2u);
        EXPECT_EQ(holder, 0u);
        break;
    }
  }
}
