// The raw slab file as Slab uses it: any element geometry, the read-only mapping, and
// readers in other processes that never see a torn slot.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "versioned/writer_deaths.hpp"
#include "vrel/files/file_kinds.hpp"
#include "vrel/versioned/shared_versioned_slab.hpp"

using namespace quenlor;
using namespace std::chrono_literals;
using quenlor::testing::fork_child;
using quenlor::testing::ScratchDir;
using quenlor::testing::SharedWithChildren;
using quenlor::testing::wait_child;

namespace {

const Interrupt kNoStop{};
constexpr SlabWait kWait{&kNoStop};

FileKind kind_of(const SlabLayout& l) { return file_kinds::slab(l.capacity, l.element_size, l.alignment, l.tag); }

std::expected<SharedSlab, SlabError> make(const std::string& path, const SlabLayout& l) {
  return SharedSlab::create_or_attach(path, kind_of(l), l);
}

// As Slab's constructor and open make and attach it: with the undo journal beside it.
std::expected<SharedSlab, SlabError> make_journaled(const std::string& path, const SlabLayout& l) {
  return make(path, l);
}
std::expected<SharedSlab, SlabError> open_journaled(const std::string& path, const SlabLayout& l) {
  auto slab = SharedSlab::attach(path, kind_of(l), l);
  if (!slab) return slab;
  if (auto journal = slab->attach_journal(path); !journal) return std::unexpected(journal.error());
  return slab;
}

// An element of `n` bytes that checks itself: bytes from a seed, the last 4 their sum.
std::vector<std::byte> pattern(std::size_t n, std::uint64_t seed) {
  std::vector<std::byte> v(n);
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 4 < n; ++i) {
    v[i] = static_cast<std::byte>(((seed * 0x9E3779B97F4A7C15ull) >> ((i % 8) * 8)) ^ i);
    sum = sum * 31 + static_cast<std::uint32_t>(v[i]);
  }
  std::memcpy(v.data() + n - 4, &sum, 4);
  return v;
}
bool intact(std::span<const std::byte> v) {
  std::uint32_t sum = 0, stored;
  for (std::size_t i = 0; i + 4 < v.size(); ++i) sum = sum * 31 + static_cast<std::uint32_t>(v[i]);
  std::memcpy(&stored, v.data() + v.size() - 4, 4);
  return sum == stored;
}

}  // namespace

TEST(Slab, GeometryAndWhereSlotsLie) {
  struct Case {
    std::uint64_t element, alignment, offset, stride, data_start;
  };
  for (const Case c : {Case{8, 8, 8, 64, 64}, Case{100, 1, 8, 128, 64}, Case{8, 128, 128, 256, 128},
                       Case{56, 8, 8, 64, 64}, Case{57, 8, 8, 128, 64}}) {
    SlabLayout l{3, c.element, c.alignment, 0};
    EXPECT_EQ(l.element_offset(), c.offset);
    EXPECT_EQ(l.stride(), c.stride);
    EXPECT_EQ(l.data_start(), c.data_start);
    EXPECT_EQ(l.file_length(), c.data_start + 3 * c.stride);
  }
  // An element above 64-byte alignment lands on its alignment.
  ScratchDir dir;
  SlabLayout big{2, 8, 4096, 0};
  auto s = make(dir.file("a"), big);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->write(1, pattern(8, 1), kWait));
  const std::byte* element = s->mapping().base() + 4096 + 8192 + 4096;  // start, slot 0, offset
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(element) % 4096, 0u);
  EXPECT_EQ(std::memcmp(element, pattern(8, 1).data(), 8), 0);
}

TEST(Slab, RefusedGeometryTouchesNoFile) {
  struct Case {
    std::uint64_t capacity, element, alignment;
    bool attach_ok;  // attaching does not check the capacity
  };
  for (const Case c : {Case{0, 8, 8, true}, Case{1, 0, 8, false}, Case{1, 1ull << 32, 8, false},
                       Case{1, 8, 3, false}, Case{1, 8, 1ull << 32, false}, Case{1ull << 58, 8, 8, false},
                       Case{~0ull / 64, 8, 1, false}, Case{1, 0xFFFF'FFFF, 1, false}}) {
    SlabLayout l{c.capacity, c.element, c.alignment, 0};
    EXPECT_FALSE(l.valid_to_create()) << c.capacity << " " << c.element << " " << c.alignment;
    EXPECT_EQ(l.valid_to_attach(), c.attach_ok) << c.capacity << " " << c.element << " " << c.alignment;
  }
  EXPECT_TRUE((SlabLayout{1, 0xFFFF'FF00, 1, 0}.valid_to_create()));
  EXPECT_FALSE((SlabLayout{1, 0xFFFF'FFC0, 1, 0}.valid_to_create()));  // its stride passes 2^32
}

TEST(Slab, ReadOnlyAttachmentCannotWriteEvenNatively) {
  ScratchDir dir;
  SlabLayout l{4, 16, 1, 7};
  ASSERT_TRUE(make(dir.file("s"), l));
  auto ro = SharedSlab::attach(dir.file("s"), kind_of(l), l, Access::ReadOnly);
  ASSERT_TRUE(ro);
  EXPECT_EQ(ro->write(0, pattern(16, 2), kWait).error().code, SlabError::Code::ReadOnly);
  EXPECT_EQ(ro->write(4, pattern(16, 2), kWait).error().code, SlabError::Code::OutOfBounds);
  EXPECT_TRUE(ro->flush());
  // A stray store through the mapping is stopped by the system, not by convention.
  pid_t child = fork_child([&] {
    ro->mapping().base()[64] = std::byte{1};
    return 0;
  });
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // (a sanitizer's runtime reports the fault and exits instead)
  EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) ||
              (quenlor::testing::kSanitized && WIFEXITED(status) && WEXITSTATUS(status) != 0));
  // Another tag or capacity is a different file.
  EXPECT_EQ(make(dir.file("s"), SlabLayout{4, 16, 1, 8}).error().code, SlabError::Code::LayoutMismatch);
  EXPECT_EQ(make(dir.file("s"), SlabLayout{5, 16, 1, 7}).error().code, SlabError::Code::LayoutMismatch);
  EXPECT_TRUE(make(dir.file("s"), SlabLayout{4, 16, 8, 7}));  // same offset and stride
}

TEST(Slab, WritersOfOneSlotOnThreadsNeverMix) {
  ScratchDir dir;
  SlabLayout l{2, 200, 1, 0};
  auto s = make(dir.file("s"), l);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->write(0, pattern(200, 0), kWait));
  std::atomic<int> torn{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  const int n = quenlor::testing::kSanitized ? 2000 : 20'000;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < n; ++i) (void)s->write(0, pattern(200, t * 1'000'000 + i), kWait);
    });
  }
  std::thread reader([&] {
    std::vector<std::byte> out(200);
    while (!done.load()) {
      if (s->read(0, out, kWait) && !intact(out)) torn.fetch_add(1);
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(*s->version(0), 2u * (3 * n + 1));
}

// One process rewrites slots with self-checking patterns while 4 reader processes read
// them: no torn slot is ever answered.
TEST(Slab, ReadersInOtherProcessesNeverSeeATornSlot) {
  ScratchDir dir;
  SlabLayout l{8, 120, 8, 0};
  ASSERT_TRUE(make(dir.file("s"), l));
  struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> torn{0};
  };
  SharedWithChildren<Shared> shared;
  const std::uint64_t reads = quenlor::testing::kSanitized ? 20'000 : 1'000'000;
  pid_t writer = fork_child([&] {
    auto s = SharedSlab::attach(dir.file("s"), kind_of(l), l);
    if (!s) return 1;
    for (std::uint64_t i = 0; !shared->stop.load(); ++i) {
      if (!s->write(i % 8, pattern(120, i), kWait)) return 2;
    }
    return 0;
  });
  std::vector<pid_t> readers;
  for (int r = 0; r < 4; ++r) {
    readers.push_back(fork_child([&] {
      auto s = SharedSlab::attach(dir.file("s"), kind_of(l), l, Access::ReadOnly);
      if (!s) return 1;
      std::vector<std::byte> out(120);
      for (std::uint64_t i = 0; i < reads; ++i) {
        if (!s->read(i % 8, out, kWait)) return 2;
        // A slot nobody wrote yet reads as zeros, which is whole too.
        bool zeros = std::all_of(out.begin(), out.end(), [](std::byte b) { return b == std::byte{0}; });
        if (!zeros && !intact(out)) shared->torn.fetch_add(1);
      }
      return 0;
    }));
  }
  for (pid_t pid : readers) EXPECT_EQ(wait_child(pid, 120s), 0);
  shared->stop = true;
  EXPECT_EQ(wait_child(writer, 60s), 0);
  EXPECT_EQ(shared->torn.load(), 0u);
}

// A writer killed inside its write of slot 0, after it changed the element: with the
// journal beside the slab, the first writable reader or writer to wait puts the slot
// back as the last whole write left it, and everyone goes on; a read-only handle
// cannot, and answers WriterStalled (never a torn element, never a fault) until then.
// Without a journal (a file made before writes were journaled) the slot stays refused.
TEST(Slab, AWriterKilledInsideItsWriteIsRolledBackWhereAJournalIs) {
  for (const bool journal : {true, false}) {
    SCOPED_TRACE(journal ? "journaled" : "no journal");
    ScratchDir dir;
    const SlabLayout l{2, 100, 8, 0};
    auto s = make_journaled(dir.file("s"), l);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->write(0, pattern(100, 1), kWait));
    if (!journal) {
      ASSERT_EQ(::unlink(dir.file("s.undo").c_str()), 0);
    }
    SharedWithChildren<std::atomic<int>> inside;
    quenlor::testing::stopped_inside = &*inside;
    const pid_t writer = fork_child([&] {
      SharedSlab::write_pause_for_tests = &quenlor::testing::stop_inside_write;
      auto mine = open_journaled(dir.file("s"), l);
      if (mine) (void)mine->write(0, pattern(100, 2), kWait);
      return 1;
    });
    quenlor::testing::kill_when_inside(writer, *inside);

    auto ro = SharedSlab::attach(dir.file("s"), kind_of(l), l, Access::ReadOnly);
    ASSERT_TRUE(ro);
    std::vector<std::byte> out(100);
    EXPECT_EQ(ro->read(0, out, kWait).error().code, SlabError::Code::WriterStalled);
    EXPECT_EQ(s->read(0, out, SlabWait{}).error().code, SlabError::Code::Busy);
    if (journal) {
      ASSERT_TRUE(s->read(0, out, kWait));
      EXPECT_EQ(out, pattern(100, 1));
      EXPECT_EQ(*s->version(0) % 2, 0u);
      ASSERT_TRUE(ro->read(0, out, kWait));
      EXPECT_EQ(out, pattern(100, 1));
      ASSERT_TRUE(s->write(0, pattern(100, 3), kWait));
    } else {
      EXPECT_EQ(s->read(0, out, kWait).error().code, SlabError::Code::WriterStalled);
      EXPECT_EQ(s->write(0, pattern(100, 3), kWait).error().code, SlabError::Code::WriterStalled);
    }
    EXPECT_TRUE(s->write(1, pattern(100, 4), kWait)) << "other slots go on";
  }
}

// Writers killed at random points of a tight loop of writes (two hundred of them, a
// good share inside a write), while another process writes slots of its own and reads
// the dying writers' slots: after each death every slot holds, whole, the last value a
// writer was told had landed or the one it was writing when it died, and the other
// process finishes with its own values in place, no call of its waiting for good.
// A writer that finds a slot's write held under its own name, which no thread of its
// own holds: a predecessor that bore its pid and started in the same clock tick (pids
// come round fast on a busy machine) and was killed there, inside its write (slot 0)
// or between naming itself and opening the write (slot 1). It is a dead writer's
// write, put back or taken over as any other, never one to wait for: waiting on
// itself would never end.
TEST(Slab, AWriterTakesOverADeadWriteThatBearsItsOwnName) {
  ScratchDir dir;
  const SlabLayout l{2, 100, 8, 0};
  auto s = make_journaled(dir.file("s"), l);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->write(0, pattern(100, 1), kWait));
  SharedWithChildren<std::atomic<int>> inside;
  quenlor::testing::stopped_inside = &*inside;
  const pid_t dying = fork_child([&] {
    SharedSlab::write_pause_for_tests = &quenlor::testing::stop_inside_write;
    auto mine = open_journaled(dir.file("s"), l);
    if (mine) (void)mine->write(0, pattern(100, 2), kWait);
    return 1;
  });
  quenlor::testing::kill_when_inside(dying, *inside);

  const pid_t heir = fork_child([&] {
    auto mine = open_journaled(dir.file("s"), l);
    if (!mine) return 2;
    // The dead writers bore this process's name.
    auto* base = mine->mapping().base();
    for (std::uint64_t slot : {0, 1}) {
      auto* holder = reinterpret_cast<std::uint32_t*>(base + l.data_start() + l.stride() * slot + 4);
      std::atomic_ref<std::uint32_t>(*holder).store(quenlor::seqlock_own_name());
    }
    // A reader puts the killed write back, a writer takes the other one over.
    std::vector<std::byte> was(100);
    if (!mine->read(0, was, kWait) || was != pattern(100, 1)) return 3;
    for (std::uint64_t slot : {0, 1}) {
      if (!mine->write(slot, pattern(100, 10 + slot), kWait)) return 4;
    }
    return 0;
  });
  ASSERT_EQ(wait_child(heir, 30s), 0) << "the heir waited on itself";
  std::vector<std::byte> out(100);
  for (std::uint64_t slot : {0, 1}) {
    ASSERT_TRUE(s->read(slot, out, kWait));
    EXPECT_EQ(out, pattern(100, 10 + slot));
  }
}

TEST(Slab, WritersKilledAtRandomPointsLoseOnlyTheirUnfinishedWrite) {
  using quenlor::testing::Survivor;
  constexpr std::uint64_t kOwn = 6;  // slots 0 to 5 are the dying writers', 6 and 7 the survivor's
  constexpr std::size_t kSize = 120;
  ScratchDir dir;
  const SlabLayout l{kOwn + 2, kSize, 8, 0};
  auto s = make_journaled(dir.file("s"), l);
  ASSERT_TRUE(s);
  auto open = [&] { return open_journaled(dir.file("s"), l); };
  auto holds = [&](SharedSlab& slab, std::uint64_t slot, std::uint64_t seed) {
    std::vector<std::byte> out(kSize);
    if (!slab.read(slot, out, kWait)) return false;
    return seed == 0 ? std::ranges::all_of(out, [](std::byte b) { return b == std::byte{0}; })
                     : out == pattern(kSize, seed);
  };

  SharedWithChildren<Survivor> survivor;
  const pid_t worker = fork_child([&] {
    auto mine = open();
    if (!mine) return 2;
    std::vector<std::byte> out(kSize);
    std::uint64_t n = 0;
    while (!survivor->stop.load()) {
      ++n;
      if (!survivor->timed([&] { return mine->write(kOwn + n % 2, pattern(kSize, n), kWait); })) return 3;
      auto r = survivor->timed([&] { return mine->read(n % kOwn, out, kWait); });
      if (!r) return 4;
      if (!std::ranges::all_of(out, [](std::byte b) { return b == std::byte{0}; }) && !intact(out)) return 5;
    }
    if (!holds(*mine, kOwn + n % 2, n) || (n > 1 && !holds(*mine, kOwn + (n - 1) % 2, n - 1))) return 6;
    return 0;
  });

  // Operation i writes slot i mod 6 with the pattern of seed i.
  auto step = [&](auto& mine, std::uint64_t i) { return mine->write(i % kOwn, pattern(kSize, i), kWait).has_value(); };
  auto inside = [&] {
    for (std::uint64_t slot = 0; slot < kOwn; ++slot) {
      if (*s->version(slot) % 2 == 1) return true;
    }
    return false;
  };
  auto check = [&](std::uint64_t acked) {
    bool landed = false;  // the write under way when it died
    for (std::uint64_t slot = 0; slot < kOwn; ++slot) {
      const std::uint64_t last = acked < slot ? 0 : acked - (acked - slot) % kOwn;
      if ((acked + 1) % kOwn == slot && holds(*s, slot, acked + 1)) {
        landed = true;
      } else {
        EXPECT_TRUE(holds(*s, slot, last)) << "slot " << slot << " after " << acked;
      }
    }
    return landed ? acked + 2 : acked + 1;
  };
  // A write copies 120 bytes: random kills seldom land inside one, so a share of the
  // writers is killed at the hook inside a write.
  auto stop_inside = [] { SharedSlab::write_pause_for_tests = &quenlor::testing::stop_inside_write; };
  const auto deaths =
      quenlor::testing::kill_writers(quenlor::testing::kWriterDeaths, open, step, inside, check, stop_inside);
  quenlor::testing::finish(*survivor, worker);
  quenlor::testing::expect_deaths(deaths);
}
