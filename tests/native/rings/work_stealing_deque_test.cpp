#include "vrel/rings/work_stealing_deque.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "vrel/waits/futex.hpp"

using namespace quenlor;
using namespace quenlor::testing;

namespace {

std::span<const std::byte> bytes_of(const void* p, std::size_t n) { return {static_cast<const std::byte*>(p), n}; }

// A deque file written by hand: the header fields given, the rest zero.
void forge(const std::string& path, std::uint64_t capacity, std::uint32_t slot_size, std::uint64_t length,
           std::uint32_t alignment = 1, std::uint64_t tag = 0) {
  std::string bytes(length, '\0');
  const std::uint64_t magic = (std::uint64_t{0x57444551} << 32) | 1;  // "WDEQ", version 1
  std::memcpy(bytes.data(), &magic, 8);
  std::memcpy(bytes.data() + 8, &capacity, 8);
  std::memcpy(bytes.data() + 16, &slot_size, 4);
  std::memcpy(bytes.data() + 20, &alignment, 4);
  std::memcpy(bytes.data() + 56, &tag, 8);
  write_file(path, bytes);
}

// The lockstep of a two-thread test: a count one thread raises and the other
// waits for. The wait spins first, so that threads on processors of their own
// meet at once, then sleeps until the raise wakes it. A spin alone (or one that
// yields) kept a busy loop queued beside the thread waited for in its place:
// with three busy loops on two processors a million rounds took past 120 s
// alone, and past the suite's 300 s beside other tests.
class Lockstep {
 public:
  // Raising and waking apart, for a caller that races the other thread in between.
  void raise_to(int n) { count_.store(static_cast<std::uint32_t>(n), std::memory_order_release); }
  void wake() const { futex_wake_shared(word(), 1); }
  void await(int n) const {
    const auto target = static_cast<std::uint32_t>(n);
    for (int looks = 0; looks < 4096; ++looks) {
      if (count_.load(std::memory_order_acquire) >= target) return;
    }
    for (std::uint32_t seen; (seen = count_.load(std::memory_order_acquire)) < target;) {
      (void)futex_wait_shared(word(), seen, std::chrono::milliseconds(10));
    }
  }

 private:
  const std::uint32_t* word() const { return reinterpret_cast<const std::uint32_t*>(&count_); }
  std::atomic<std::uint32_t> count_{0};
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
};

std::optional<std::uint64_t> popped(const DequeView& d) {
  std::uint64_t v;
  if (!d.pop({reinterpret_cast<std::byte*>(&v), 8})) return std::nullopt;
  return v;
}
std::optional<std::uint64_t> stolen(const DequeView& d) {
  std::uint64_t v;
  if (!d.steal({reinterpret_cast<std::byte*>(&v), 8})) return std::nullopt;
  return v;
}
bool pushed(const DequeView& d, std::uint64_t v) { return d.push(bytes_of(&v, 8)); }

}  // namespace

TEST(WorkStealingDeque, FreshFileLayout) {
  ScratchDir dir;
  const std::string path = dir.file("d");
  auto d = WorkStealingDeque::create(path, 4, 8, 16, 0xABCDEF);
  ASSERT_TRUE(d);
  EXPECT_EQ(file_size(path), 64u + 8 * 4);
  std::string bytes(64, '\0');
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_EQ(std::fread(bytes.data(), 1, 64, f), 64u);
  std::fclose(f);
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x01\0\0\0QEDW", 8));
  auto u64 = [&](int at) { std::uint64_t v; std::memcpy(&v, bytes.data() + at, 8); return v; };
  auto u32 = [&](int at) { std::uint32_t v; std::memcpy(&v, bytes.data() + at, 4); return v; };
  EXPECT_EQ(u64(8), 4u);
  EXPECT_EQ(u32(16), 8u);
  EXPECT_EQ(u32(20), 16u);
  EXPECT_EQ(u64(24), static_cast<std::uint64_t>(::getpid()));
  EXPECT_EQ(u64(32), 0u);
  EXPECT_EQ(u64(40), 0u);
  EXPECT_EQ(u64(48), 0u);
  EXPECT_EQ(u64(56), 0xABCDEFu);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"d"});  // no staging file left behind
}

TEST(WorkStealingDeque, OwnerEndAndThiefEnd) {
  ScratchDir dir;
  auto d = WorkStealingDeque::create(dir.file("d"), 4, 8, 1, 0);
  ASSERT_TRUE(d);
  const DequeView& v = d->view();
  for (std::uint64_t i = 1; i <= 4; ++i) EXPECT_TRUE(pushed(v, i));
  EXPECT_FALSE(pushed(v, 5));
  EXPECT_EQ(v.approx_len(), 4u);
  EXPECT_EQ(popped(v), 4u);
  EXPECT_EQ(stolen(v), 1u);
  EXPECT_EQ(stolen(v), 2u);
  EXPECT_EQ(popped(v), 3u);
  EXPECT_EQ(popped(v), std::nullopt);
  EXPECT_EQ(stolen(v), std::nullopt);
  // Positions run far past the capacity, and one slot is a deque too.
  auto one = WorkStealingDeque::create(dir.file("one"), 1, 8, 1, 0);
  ASSERT_TRUE(one);
  for (std::uint64_t i = 0; i < 100; ++i) {
    EXPECT_TRUE(pushed(one->view(), i));
    EXPECT_FALSE(pushed(one->view(), i));
    EXPECT_EQ(i % 2 ? popped(one->view()) : stolen(one->view()), i);
  }
  EXPECT_EQ(one->view().approx_len(), 0u);
}

TEST(WorkStealingDeque, ShortItemsAreZeroFilledToTheSlot) {
  ScratchDir dir;
  auto d = WorkStealingDeque::create(dir.file("d"), 2, 16, 1, 0);
  ASSERT_TRUE(d);
  std::vector<std::byte> junk(16, std::byte{0xEE});
  ASSERT_TRUE(d->view().push(junk));
  ASSERT_TRUE(d->view().pop(junk));
  ASSERT_TRUE(d->view().push(bytes_of("ab", 2)));
  std::vector<std::byte> out(16);
  ASSERT_TRUE(d->view().steal(out));
  EXPECT_EQ(std::memcmp(out.data(), "ab\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16), 0);
}

TEST(WorkStealingDeque, RecordSlotsRefuseDamagedLengths) {
  ScratchDir dir;
  auto d = WorkStealingDeque::create(dir.file("d"), 4, DequeLayout::kRecordSlotBytes, 4, 0);
  ASSERT_TRUE(d);
  const DequeView& v = d->view();
  ItemRecord r = ItemRecord::of(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("abc"), 3));
  auto as_span = [](ItemRecord& x) { return std::span<std::byte>(reinterpret_cast<std::byte*>(&x), sizeof x); };
  ASSERT_TRUE(v.push(as_span(r)));
  r.length = 53;
  ASSERT_TRUE(v.push(as_span(r)));
  r.length = 1;
  ASSERT_TRUE(v.push(as_span(r)));
  ItemRecord out;
  // A thief never moves past the damaged slot beneath the good one...
  ASSERT_TRUE(v.steal(as_span(out), ValidRecord{}));
  EXPECT_EQ(out.length, 3u);
  EXPECT_FALSE(v.steal(as_span(out), ValidRecord{}));
  EXPECT_EQ(v.approx_len(), 2u);
  // ...while the owner drops it on the way down.
  ASSERT_TRUE(v.pop(as_span(out), ValidRecord{}));
  EXPECT_EQ(out.length, 1u);
  EXPECT_FALSE(v.pop(as_span(out), ValidRecord{}));
  EXPECT_EQ(v.approx_len(), 0u);
  EXPECT_FALSE(v.steal(as_span(out), ValidRecord{}));
  EXPECT_TRUE(v.push(as_span(r)));
  EXPECT_TRUE(v.steal(as_span(out), ValidRecord{}));
}

TEST(WorkStealingDeque, GeometriesNoFileCanHaveAreRefusedBeforeAnythingIsMade) {
  ScratchDir dir;
  EXPECT_EQ(WorkStealingDeque::create(dir.file("d"), 3, 8, 1, 0).error().code, TypedRingError::Code::InvalidCapacity);
  EXPECT_EQ(WorkStealingDeque::create(dir.file("d"), 0, 8, 1, 0).error().code, TypedRingError::Code::InvalidCapacity);
  for (auto [capacity, slot, alignment] : {std::tuple{1ull << 62, 8ull, 1ull}, std::tuple{1ull << 60, 8ull, 1ull},
                                          std::tuple{2ull, 1ull << 32, 1ull}, std::tuple{2ull, 8ull, 1ull << 32}}) {
    auto made = WorkStealingDeque::create(dir.file("d"), capacity, slot, alignment, 0);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().code, TypedRingError::Code::Io) << made.error().debug();
  }
  EXPECT_TRUE(dir.entries().empty());
}

TEST(WorkStealingDeque, ThievesRefuseForgedGeometries) {
  ScratchDir dir;
  const std::string path = dir.file("d");
  struct Case {
    std::uint64_t capacity;
    std::uint32_t slot_size;
    std::uint64_t length;
  };
  // Capacity 0 (a mask of all ones), 3, a product with the slot size that wraps 64
  // bits, one that passes the signed range, and a file shorter than it states.
  for (Case c : {Case{0, 56, 64 + 56 * 4}, Case{3, 56, 64 + 56 * 4}, Case{1ull << 59, 56, 64 + 56 * 4},
                 Case{1ull << 58, 56, 64 + 56 * 4}, Case{8, 56, 64 + 56 * 7}}) {
    forge(path, c.capacity, c.slot_size, c.length);
    auto t = WorkStealingDeque::open_as_thief(path, {56, std::nullopt, std::nullopt});
    ASSERT_FALSE(t) << c.capacity;
    EXPECT_EQ(t.error().code, TypedRingError::Code::InvalidMagic) << c.capacity;
  }
  forge(path, 8, 56, 64 + 56 * 8, 4, 0);
  auto ok = WorkStealingDeque::open_as_thief(path, {56, std::nullopt, std::nullopt});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->capacity(), 8u);
  EXPECT_EQ(WorkStealingDeque::open_as_thief(path, {56, 1, 0}).error().code, TypedRingError::Code::InvalidMagic);
  EXPECT_EQ(WorkStealingDeque::open_as_thief(path, {56, 4, 7}).error().code, TypedRingError::Code::InvalidMagic);
  auto other = WorkStealingDeque::open_as_thief(path, {64, std::nullopt, std::nullopt});
  EXPECT_EQ(other.error().debug(), "SlotBytesMismatch { file_slot_bytes: 56, type_slot_bytes: 64 }");
  write_file(path, std::string(63, 'x'));
  EXPECT_EQ(WorkStealingDeque::open_as_thief(path, {56, std::nullopt, std::nullopt}).error().code,
            TypedRingError::Code::InvalidMagic);
  auto missing = WorkStealingDeque::open_as_thief(dir.file("none"), {56, std::nullopt, std::nullopt});
  EXPECT_EQ(missing.error().debug(), "Io(\"No such file or directory (os error 2)\")");
}

TEST(WorkStealingDeque, OneItemRaceBetweenPopAndStealHasOneWinner) {
  ScratchDir dir;
  auto d = WorkStealingDeque::create(dir.file("d"), 2, 8, 1, 0);
  ASSERT_TRUE(d);
  const DequeView& v = d->view();
  const int rounds = kSanitized ? 20'000 : 1'000'000;
  Lockstep round;       // the round the thief may run
  Lockstep thief_done;  // the last round the thief finished
  std::atomic<int> thief_wins{0};
  std::thread thief([&] {
    for (int r = 1; r <= rounds; ++r) {
      round.await(r);
      if (stolen(v)) thief_wins.fetch_add(1, std::memory_order_relaxed);
      thief_done.raise_to(r);
      thief_done.wake();
    }
  });
  int both = 0, owner_wins = 0;
  for (int r = 1; r <= rounds; ++r) {
    ASSERT_TRUE(pushed(v, static_cast<std::uint64_t>(r)));
    const int before = thief_wins.load(std::memory_order_relaxed);
    round.raise_to(r);
    const bool mine = popped(v).has_value();  // racing the thief's steal
    round.wake();
    thief_done.await(r);
    const bool theirs = thief_wins.load(std::memory_order_relaxed) != before;
    both += mine && theirs;
    owner_wins += mine;
    ASSERT_TRUE(mine || theirs) << "round " << r << ": the item vanished";
  }
  thief.join();
  EXPECT_EQ(both, 0);
  EXPECT_EQ(owner_wins + thief_wins.load(), rounds);
  EXPECT_EQ(v.approx_len(), 0u);
}

TEST(WorkStealingDeque, FourThiefProcessesTakeEveryTaskExactlyOnce) {
  if (kSanitized) GTEST_SKIP() << "forked children of a sanitized process";
  constexpr std::uint64_t kTasks = 1'000'000;
  struct Taken {
    std::atomic<std::uint8_t> count[kTasks];
    std::atomic<int> owner_done;
  };
  ScratchDir dir;
  const std::string path = dir.file("d");
  auto d = WorkStealingDeque::create(path, 1024, 8, 1, 0);
  ASSERT_TRUE(d);
  SharedWithChildren<Taken> taken;
  std::vector<pid_t> thieves;
  for (int i = 0; i < 4; ++i) {
    thieves.push_back(fork_child([&] {
      auto t = WorkStealingDeque::open_as_thief(path, {8, std::nullopt, std::nullopt});
      if (!t) return 1;
      for (;;) {
        const bool last_look = taken->owner_done.load() != 0;
        if (auto task = stolen(t->view())) {
          if (*task >= kTasks) return 2;
          taken->count[*task].fetch_add(1);
        } else if (last_look && t->view().approx_len() == 0) {
          return 0;
        }
      }
    }));
  }
  // The owner takes its own share from its end whenever the deque is full.
  for (std::uint64_t task = 0; task < kTasks;) {
    if (pushed(d->view(), task)) {
      ++task;
    } else if (auto mine = popped(d->view())) {
      taken->count[*mine].fetch_add(1);
    }
  }
  taken->owner_done.store(1);
  for (pid_t t : thieves) EXPECT_EQ(wait_child(t), 0);
  while (auto rest = popped(d->view())) taken->count[*rest].fetch_add(1);
  std::uint64_t wrong = 0;
  for (std::uint64_t i = 0; i < kTasks; ++i) wrong += taken->count[i].load() != 1;
  EXPECT_EQ(wrong, 0u);
}

TEST(WorkStealingDeque, MakingItAfreshLeavesTheThievesOfTheOldFileWhole) {
  if (kSanitized) GTEST_SKIP() << "forked children of a sanitized process";
  // Page-sized slots, and a new deque now far smaller than the last: a thief still
  // mapping the old file reaches pages the new one does not have, as soon as the
  // positions move past the new capacity.
  constexpr std::uint64_t kSlot = 4096;
  ScratchDir dir;
  const std::string path = dir.file("d");
  ASSERT_TRUE(WorkStealingDeque::create(path, 256, kSlot, 1, 0));
  SharedWithChildren<std::atomic<int>> stop;
  std::vector<pid_t> thieves;
  for (int i = 0; i < 3; ++i) {
    thieves.push_back(fork_child([&] {
      std::vector<std::byte> out(kSlot);
      while (stop->load() == 0) {
        auto t = WorkStealingDeque::open_as_thief(path, {kSlot, std::nullopt, std::nullopt});
        for (int k = 0; t && k < 200; ++k) (void)t->view().steal(out);
      }
      return 0;
    }));
  }
  std::vector<std::byte> item(kSlot, std::byte{7});
  for (int i = 0; i < 200; ++i) {
    auto d = WorkStealingDeque::create(path, i % 2 ? 256 : 2, kSlot, 1, 0);
    ASSERT_TRUE(d);
    for (int k = 0; k < 300; ++k) {
      if (!d->view().push(item)) (void)d->view().pop(item);
    }
  }
  stop->store(1);
  for (pid_t t : thieves) EXPECT_EQ(wait_child(t), 0);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"d"});
}

TEST(WorkStealingDeque, ThiefThreadsAgainstTheOwnerUnderTheRaceChecker) {
  // Small enough to run under ThreadSanitizer: the owner pushes and pops, three
  // thieves steal, and every task is taken once.
  ScratchDir dir;
  auto d = WorkStealingDeque::create(dir.file("d"), 16, 8, 1, 0);
  ASSERT_TRUE(d);
  const DequeView& v = d->view();
  const std::uint64_t tasks = kSanitized ? 20'000 : 200'000;
  std::vector<std::atomic<int>> count(tasks);
  std::atomic<bool> done{false};
  std::vector<std::thread> thieves;
  for (int i = 0; i < 3; ++i) {
    thieves.emplace_back([&] {
      while (!done.load() || v.approx_len() != 0) {
        if (auto t = stolen(v)) count[*t].fetch_add(1);
      }
    });
  }
  for (std::uint64_t task = 0; task < tasks;) {
    if (pushed(v, task)) ++task;
    else if (auto mine = popped(v)) count[*mine].fetch_add(1);
  }
  done.store(true);
  for (auto& t : thieves) t.join();
  std::uint64_t wrong = 0;
  for (auto& c : count) wrong += c.load() != 1;
  EXPECT_EQ(wrong, 0u);
}

TEST(WorkStealingDeque, RunsFillUpToTheCapacityAndThievesTakeEachItemOnceInOrder) {
  ScratchDir dir;
  auto d = WorkStealingDeque::create(dir.file("d"), 8, 8, 1, 0);
  ASSERT_TRUE(d);
  const DequeView& v = d->view();
  std::uint64_t run[12];
  for (std::uint64_t i = 0; i < 12; ++i) run[i] = i;
  const auto* bytes = reinterpret_cast<const std::byte*>(run);
  EXPECT_EQ(v.push_run(bytes, 8, 5), 5u);
  EXPECT_EQ(v.push_run(bytes + 5 * 8, 8, 7), 3u);  // room for three more
  EXPECT_EQ(v.push_run(bytes, 8, 1), 0u);
  for (std::uint64_t i = 0; i < 8; ++i) EXPECT_EQ(stolen(v), i);
  EXPECT_EQ(stolen(v), std::nullopt);

  // Runs from the owner against two thieves: each item once, each thief's in order.
  const std::uint64_t items = kSanitized ? 20'000 : 200'000;
  std::vector<std::atomic<int>> count(items);
  std::atomic<bool> done{false}, out_of_order{false};
  std::vector<std::thread> thieves;
  for (int i = 0; i < 2; ++i) {
    thieves.emplace_back([&] {
      std::uint64_t last = 0;
      bool first = true;
      while (!done.load() || v.approx_len() != 0) {
        auto t = stolen(v);
        if (!t) continue;
        if (!first && *t <= last) out_of_order = true;
        first = false;
        last = *t;
        count[*t].fetch_add(1);
      }
    });
  }
  std::vector<std::uint64_t> numbers(items);
  for (std::uint64_t i = 0; i < items; ++i) numbers[i] = i;
  for (std::uint64_t next = 0; next < items;) {
    next += v.push_run(reinterpret_cast<const std::byte*>(numbers.data() + next), 8,
                       std::min<std::uint64_t>(5, items - next));
  }
  done.store(true);
  for (auto& t : thieves) t.join();
  std::uint64_t wrong = 0;
  for (auto& c : count) wrong += c.load() != 1;
  EXPECT_EQ(wrong, 0u);
  EXPECT_FALSE(out_of_order.load());
}
