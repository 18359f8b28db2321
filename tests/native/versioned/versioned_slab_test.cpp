#include "vrel/versioned/shared_versioned_slab.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "versioned/writer_deaths.hpp"
#include "vrel/files/file_kinds.hpp"

using namespace quenlor;
using namespace std::chrono_literals;
using quenlor::testing::fork_child;
using quenlor::testing::ScratchDir;
using quenlor::testing::SharedWithChildren;
using quenlor::testing::wait_child;

namespace {

const Interrupt kNoStop{};
constexpr SlabWait kWait{&kNoStop};

SharedVersionedSlab make(const ScratchDir& dir, std::uint64_t capacity, std::uint64_t pins = 16) {
  auto s = SharedVersionedSlab::create_or_attach(dir.file("slab"), capacity, dir.file("epochs"), pins);
  EXPECT_TRUE(s) << (s ? "" : s.error().debug());
  return std::move(*s);
}

std::expected<SharedSlab, SlabError> attach_versioned(const std::string& path, std::uint64_t capacity) {
  return SharedSlab::attach(path, file_kinds::versioned_slab(capacity), SharedVersionedSlab::layout(capacity));
}

std::span<const std::byte> text(const char* s) { return std::as_bytes(std::span(s, std::strlen(s))); }

// A 44-byte value that checks itself: 40 bytes from a seed, then their sum.
std::array<std::byte, kSlabValueBytes> checked_value(std::uint64_t seed) {
  std::array<std::byte, kSlabValueBytes> v{};
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < 40; ++i) {
    v[i] = static_cast<std::byte>((seed * 0x9E3779B97F4A7C15ull) >> ((i % 8) * 8) ^ i);
    sum = sum * 31 + static_cast<std::uint32_t>(v[i]);
  }
  std::memcpy(v.data() + 40, &sum, 4);
  return v;
}
bool intact(std::span<const std::byte> v) {
  if (v.size() != kSlabValueBytes) return false;
  std::uint32_t sum = 0, stored;
  for (std::size_t i = 0; i < 40; ++i) sum = sum * 31 + static_cast<std::uint32_t>(v[i]);
  std::memcpy(&stored, v.data() + 40, 4);
  return sum == stored;
}

std::uint32_t seqlock_of(const SharedVersionedSlab& s, std::uint64_t slot) {
  return *reinterpret_cast<const std::uint32_t*>(s.slab().mapping().base() + 64 + 320 * slot);
}

// A process writing slot 0 of the two-slot slab in `dir`, killed inside its write once
// the slot has changed.
void kill_a_writer_inside(const ScratchDir& dir) {
  SharedWithChildren<std::atomic<int>> inside;
  quenlor::testing::stopped_inside = &*inside;
  pid_t writer = fork_child([&] {
    SharedSlab::write_pause_for_tests = &quenlor::testing::stop_inside_write;
    auto mine = SharedVersionedSlab::open(dir.file("slab"), 2, dir.file("epochs"), 16);
    if (mine) (void)mine->write_version(0, text("never"), 99, kWait);
    return 1;
  });
  quenlor::testing::kill_when_inside(writer, *inside);
}

}  // namespace

TEST(RawSlab, GeometryRule) {
  struct Case {
    std::uint64_t size, alignment, offset, stride;
  };
  for (const Case& c : {Case{264, 8, 8, 320}, Case{1, 1, 8, 64}, Case{56, 8, 8, 64}, Case{57, 8, 8, 128},
                        Case{8, 16, 16, 64}, Case{8, 128, 128, 256}, Case{0, 4, 8, 64}}) {
    const SlabLayout layout{3, c.size, c.alignment, 0};
    EXPECT_EQ(layout.element_offset(), c.offset) << c.size << "/" << c.alignment;
    EXPECT_EQ(layout.stride(), c.stride) << c.size << "/" << c.alignment;
  }
  EXPECT_EQ(SharedVersionedSlab::layout(16).file_length(), 5184u);
}

TEST(RawSlab, HeaderChecksOfAVersionedSlab) {
  ScratchDir dir;
  auto s = make(dir, 4);
  const std::string path = dir.file("slab");
  EXPECT_EQ(quenlor::testing::file_size(path), 64u + 320 * 4);
  const std::byte* base = s.slab().mapping().base();
  EXPECT_EQ(std::memcmp(base, "LSRZ", 4), 0);
  for (std::uint64_t slot = 0; slot < 4; ++slot) {
    EXPECT_EQ(seqlock_of(s, slot), 0u);
    auto h = s.read_history(slot, kWait);
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->empty());
  }
  EXPECT_TRUE(attach_versioned(path, 4));
  EXPECT_EQ(attach_versioned(path, 3).error(), SlabError::layout_mismatch());
  EXPECT_EQ(attach_versioned(dir.file("none"), 4).error(), SlabError::io(IoErrorKind::NotFound));

  auto poke = [&](std::size_t offset, std::uint32_t v) {
    std::memcpy(const_cast<std::byte*>(base) + offset, &v, 4);
  };
  struct Case {
    const char* what;
    std::size_t offset;
    std::uint32_t value;
    bool accepted;
  };
  for (const Case& c : {Case{"element offset 0", 16, 0, true}, Case{"element size 0", 20, 0, true},
                        Case{"alignment not examined", 24, 4096, true}, Case{"another stride", 4, 384, false},
                        Case{"a nonzero tag", 32, 1, false}, Case{"element offset 16", 16, 16, false},
                        Case{"element size 263", 20, 263, false}}) {
    std::uint32_t saved;
    std::memcpy(&saved, base + c.offset, 4);
    poke(c.offset, c.value);
    EXPECT_EQ(attach_versioned(path, 4).has_value(), c.accepted) << c.what;
    poke(c.offset, saved);
  }
  // A longer file is accepted (only the wanted length is mapped); a shorter one is not.
  ASSERT_EQ(::truncate(path.c_str(), 64 + 320 * 5), 0);
  EXPECT_TRUE(attach_versioned(path, 4));
  ASSERT_EQ(::truncate(path.c_str(), 64 + 320 * 3), 0);
  EXPECT_EQ(attach_versioned(path, 4).error(), SlabError::layout_mismatch());
}

TEST(RawSlab, BoundsReadOnlyAndTheSeqlockStep) {
  ScratchDir dir;
  auto s = make(dir, 2);
  const SlabError out{SlabError::Code::OutOfBounds};
  EXPECT_EQ(s.read_current(2, kWait).error(), VersionedSlabError::of(out));
  EXPECT_EQ(s.write_version(2, text("x"), 1, kWait).error(), VersionedSlabError::of(out));
  EXPECT_EQ(s.retire(2, 1, kWait).error(), VersionedSlabError::of(out));
  EXPECT_EQ(s.sweep_slot(2, kWait).error(), VersionedSlabError::of(out));
  ASSERT_TRUE(s.write_version(1, text("x"), 1, kWait));
  EXPECT_EQ(seqlock_of(s, 1), 2u);
  EXPECT_EQ(seqlock_of(s, 0), 0u);

  auto read_only = SharedSlab::attach(dir.file("slab"), file_kinds::versioned_slab(2), SharedVersionedSlab::layout(2),
                                      Access::ReadOnly);
  ASSERT_TRUE(read_only);
  std::vector<std::byte> element(264);
  EXPECT_EQ(read_only->write(0, element, kWait).error(), SlabError{SlabError::Code::ReadOnly});
  EXPECT_TRUE(read_only->read(1, element, kWait));
  EXPECT_TRUE(read_only->flush());
  EXPECT_EQ(VersionedSlabError::of(SlabError::io(IoErrorKind::NotFound)).debug(), "Slab(IoError(NotFound))");
  EXPECT_EQ(VersionedSlabError::of(EpochsError::pins_exhausted()).debug(), "Epochs(PinsExhausted)");
  EXPECT_EQ(VersionedSlabError::pinned().debug(), "Pinned");
}

// Threads writing one slot take turns: no update is lost and no reader sees a tear.
TEST(VersionedSlab, WritersOfOneSlotTakeTurns) {
  ScratchDir dir;
  auto s = make(dir, 1);
  const int writers = 4, writes = quenlor::testing::kSanitized ? 500 : 5000;
  std::atomic<int> torn{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < writers; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < writes; ++i) {
        auto v = checked_value(static_cast<std::uint64_t>(t) << 32 | static_cast<std::uint64_t>(i));
        // Each at the next epoch, taken inside the write (epochs taken before could
        // reach the slot out of order, which is refused).
        ASSERT_TRUE(s.write_version(0, v, std::nullopt, kWait));
      }
    });
  }
  std::thread reader([&] {
    while (!stop.load()) {
      auto h = s.read_history(0, kWait);
      ASSERT_TRUE(h);
      for (const auto& e : *h) torn += !intact(e.value.span());
    }
  });
  for (auto& t : threads) t.join();
  stop.store(true);
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  // Every write was one step of the word: a lost update would show as a shorter count.
  EXPECT_EQ(seqlock_of(s, 0), 2u * writers * writes);
}

namespace {

struct Churn {
  std::atomic<int> stop{0};
  std::atomic<int> torn{0};
  std::atomic<int> changed_under_pin{0};
  std::atomic<std::uint64_t> pinned{0};
  std::atomic<std::uint64_t> reads{0};
};

}  // namespace

// 4 writer processes (2 threads each) set 4 slots with self-checking values while 2
// reader processes read them; a reader pinned before the churn sees one slab throughout.
TEST(VersionedSlab, NoTornValueAcrossProcesses) {
  ScratchDir dir;
  auto s = make(dir, 4);
  for (std::uint64_t slot = 0; slot < 4; ++slot) ASSERT_TRUE(s.write_version(slot, checked_value(slot), s.epochs().advance(), kWait));
  SharedWithChildren<Churn> churn;
  const int sets = quenlor::testing::kSanitized ? 2000 : 100'000;  // per writer process
  const std::uint64_t reads = quenlor::testing::kSanitized ? 20'000 : 1'000'000;  // per reader process

  auto writers = [&](bool under_pin) {
    std::vector<pid_t> pids;
    for (int p = 0; p < 4; ++p) {
      pids.push_back(fork_child([&, p, under_pin] {
        auto mine = SharedVersionedSlab::open(dir.file("slab"), 4, dir.file("epochs"), 16);
        if (!mine) return 1;
        std::vector<std::thread> threads;
        std::atomic<int> failed{0};
        for (int t = 0; t < 2; ++t) {
          threads.emplace_back([&, t] {
            const int mine_sets = under_pin ? 2000 : sets / 2;
            for (int i = 0; i < mine_sets; ++i) {
              const std::uint64_t seed = (static_cast<std::uint64_t>(p * 2 + t) << 32) | static_cast<std::uint64_t>(i);
              auto r = mine->write_version(static_cast<std::uint64_t>(i) % 4, checked_value(seed), std::nullopt, kWait);
              if (!r && r.error() == VersionedSlabError::pinned()) churn->pinned.fetch_add(1);
              else if (!r) failed.fetch_add(1);
            }
          });
        }
        for (auto& t : threads) t.join();
        return failed.load() == 0 ? 0 : 2;
      }));
    }
    return pids;
  };
  auto readers = [&](std::uint64_t pinned_epoch, std::uint64_t count) {
    std::vector<pid_t> pids;
    for (int r = 0; r < 2; ++r) {
      pids.push_back(fork_child([&, pinned_epoch, count] {
        auto mine = SharedVersionedSlab::open(dir.file("slab"), 4, dir.file("epochs"), 16);
        if (!mine) return 1;
        std::array<std::optional<SlabValue>, 4> first;
        for (std::uint64_t i = 0; i < count; ++i) {
          const std::uint64_t slot = i % 4;
          auto v = pinned_epoch ? mine->read_at(slot, pinned_epoch, kWait) : mine->read_current(slot, kWait);
          if (!v || !*v) return 3;
          if (!intact((*v)->span())) churn->torn.fetch_add(1);
          if (pinned_epoch) {
            if (!first[slot]) first[slot] = *v;
            else if (std::memcmp(first[slot]->bytes.data(), (*v)->bytes.data(), kSlabValueBytes) != 0)
              churn->changed_under_pin.fetch_add(1);
          }
        }
        return 0;
      }));
    }
    return pids;
  };

  // Unpinned churn: writes drop old versions as they go.
  auto w = writers(false);
  auto r = readers(0, reads);
  for (pid_t pid : w) EXPECT_EQ(wait_child(pid, 120s), 0);
  for (pid_t pid : r) EXPECT_EQ(wait_child(pid, 120s), 0);
  EXPECT_EQ(churn->torn.load(), 0);
  EXPECT_EQ(churn->pinned.load(), 0u);

  // A pin taken before more churn: its readers see one slab; writers run into Pinned.
  auto pin = s.epochs().holders_pin(kWait);
  ASSERT_TRUE(pin);
  w = writers(true);
  r = readers(pin->second, reads / 10);
  for (pid_t pid : w) EXPECT_EQ(wait_child(pid, 120s), 0);
  for (pid_t pid : r) EXPECT_EQ(wait_child(pid, 120s), 0);
  EXPECT_EQ(churn->torn.load(), 0);
  EXPECT_EQ(churn->changed_under_pin.load(), 0);
  EXPECT_GT(churn->pinned.load(), 0u);
  EXPECT_EQ(s.write_version(0, checked_value(7), s.epochs().advance(), kWait).error(), VersionedSlabError::pinned());
  ASSERT_TRUE(s.epochs().holders_unpin(pin->first));
  ASSERT_TRUE(s.write_version(0, checked_value(7), s.epochs().advance(), kWait));
  EXPECT_EQ(s.read_history(0, kWait)->size(), 1u);
}

// A writer killed inside its write, after it changed the slot: the first reader or
// writer to wait puts the slot back as the last whole write left it (the slab's undo
// journal) and everyone goes on; quick attempts meanwhile answer Busy.
TEST(VersionedSlab, AWriterKilledInsideItsWriteIsRolledBack) {
  ScratchDir dir;
  auto s = make(dir, 2);
  ASSERT_TRUE(s.write_version(0, text("before"), s.epochs().advance(), kWait));
  kill_a_writer_inside(dir);

  EXPECT_EQ(s.read_current(0, SlabWait{}).error(), VersionedSlabError::of(SlabError{SlabError::Code::Busy}));
  auto now = s.read_current(0, kWait);
  ASSERT_TRUE(now && *now);
  EXPECT_TRUE(std::ranges::equal((*now)->span(), text("before")));
  EXPECT_EQ(s.read_history(0, kWait)->size(), 1u);
  EXPECT_EQ(seqlock_of(s, 0) % 2, 0u);
  ASSERT_TRUE(s.write_version(0, text("after"), s.epochs().advance(), kWait));
  EXPECT_EQ(s.read_history(0, kWait)->size(), 2u);
}

// A writer that kept no journal (it attached where there was none) and was killed
// inside its write: what it left may be torn, so the slot is refused rather than
// trusted; readers and writers give up instead of hanging, and other slots go on.
TEST(VersionedSlab, AWriteKeptInNoJournalStaysRefused) {
  ScratchDir dir;
  auto s = make(dir, 2);
  ASSERT_TRUE(s.write_version(0, text("before"), s.epochs().advance(), kWait));
  ASSERT_EQ(::unlink(dir.file("slab.undo").c_str()), 0);
  kill_a_writer_inside(dir);

  const VersionedSlabError stalled = VersionedSlabError::of(SlabError{SlabError::Code::WriterStalled});
  EXPECT_EQ(s.read_current(0, kWait).error(), stalled);
  EXPECT_EQ(s.write_version(0, text("after"), s.epochs().advance(), kWait).error(), stalled);
  EXPECT_TRUE(stalled.debug().starts_with("Slab(WriterStalled): a writer stopped inside its write"));
  EXPECT_TRUE(s.write_version(1, text("fine"), s.epochs().advance(), kWait));
}

// A writer process stopped (alive) inside its write for longer than the stall limit:
// readers and the next writer of the slot wait for it instead of answering
// WriterStalled, and once it resumes its value is the slot's, whole.
TEST(VersionedSlab, ALiveWriterStoppedInsideIsWaitedFor) {
  ScratchDir dir;
  auto s = make(dir, 1);
  ASSERT_TRUE(s.write_version(0, text("before"), s.epochs().advance(), kWait));
  SharedWithChildren<std::atomic<int>> inside;
  quenlor::testing::stopped_inside = &*inside;
  pid_t writer = fork_child([&] {
    SharedSlab::write_pause_for_tests = &quenlor::testing::pause_inside_write;
    auto mine = SharedVersionedSlab::open(dir.file("slab"), 1, dir.file("epochs"), 16);
    return mine && mine->write_version(0, text("slow"), 50, kWait) ? 0 : 2;
  });
  ASSERT_TRUE(quenlor::testing::wait_stopped(writer));

  quenlor::testing::StopAfter later(kSeqlockStallLimit + 300ms);
  const Interrupt stop(later);
  const auto interrupted = VersionedSlabError::of(SlabError{SlabError::Code::Interrupted});
  std::thread other_writer([&] { EXPECT_EQ(s.write_version(0, text("other"), 60, SlabWait{&stop}).error(), interrupted); });
  EXPECT_EQ(s.read_current(0, SlabWait{&stop}).error(), interrupted);
  other_writer.join();

  std::thread reader([&] {
    auto now = s.read_current(0, kWait);
    ASSERT_TRUE(now && *now);
    EXPECT_TRUE(std::ranges::equal((*now)->span(), text("slow")));
  });
  ::kill(writer, SIGCONT);
  EXPECT_EQ(wait_child(writer), 0);
  reader.join();
}

// `set` and `retire` take their epoch inside the slot's write. A pin taken while such a
// write waits at the slot (another writer inside) reads below that epoch: it sees the
// slot as it was, before and after the write lands, and a pin taken afterwards sees the
// change. Stamped before the write, the pin would read at the write's own epoch and
// see the slot change under it.
TEST(VersionedSlab, APinTakenBeforeAWriteEntersNeverSeesItLand) {
  for (const bool retiring : {false, true}) {
    ScratchDir dir;
    auto s = make(dir, 1);
    ASSERT_TRUE(s.write_version(0, text("old"), std::nullopt, kWait));
    std::byte* slot = const_cast<std::byte*>(s.slab().mapping().base()) + 64;
    auto held = SeqlockHolderGuard<std::uint32_t>::enter(reinterpret_cast<std::uint32_t*>(slot),
                                                         slab_detail::writer_word(slot), kWait);
    ASSERT_TRUE(held);
    std::atomic<bool> waiting{false};
    auto note = [&] {
      waiting.store(true);
      return false;
    };
    const Interrupt at_the_door(note);
    std::thread writer([&] {
      if (retiring) {
        EXPECT_TRUE(s.retire(0, std::nullopt, SlabWait{&at_the_door}));
      } else {
        EXPECT_TRUE(s.write_version(0, text("new"), std::nullopt, SlabWait{&at_the_door}));
      }
    });
    for (int i = 0; i < 20000 && !waiting.load(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(waiting.load());
    auto pin = s.epochs().holders_pin(kWait);
    ASSERT_TRUE(pin);
    held->leave();
    writer.join();
    auto seen = s.read_at(0, pin->second, kWait);
    ASSERT_TRUE(seen && *seen) << retiring;
    EXPECT_TRUE(std::ranges::equal((*seen)->span(), text("old"))) << retiring;
    const auto later_pin = s.epochs().holders_pin(kWait).value();
    auto later = s.read_at(0, later_pin.second, kWait);
    ASSERT_TRUE(later) << retiring;
    if (retiring) {
      EXPECT_FALSE(*later);
    } else {
      ASSERT_TRUE(*later);
      EXPECT_TRUE(std::ranges::equal((*later)->span(), text("new")));
    }
    EXPECT_TRUE(s.epochs().holders_unpin(later_pin.first));
    EXPECT_TRUE(s.epochs().holders_unpin(pin->first));
  }
}

// Writers killed at random points of a tight loop of writes (two hundred of them, a
// good share inside a write), while another process writes slots of its own, reads the
// dying writers' slots and takes pins: after each death every slot holds the last
// value a writer was told had landed, or the one it was writing when it died, whole,
// with a history of whole values none of which appears twice; and the other process
// finishes with its own values in place, no call of its waiting for good.
TEST(VersionedSlab, WritersKilledAtRandomPointsLoseOnlyTheirUnfinishedWrite) {
  using quenlor::testing::Survivor;
  constexpr std::uint64_t kOwn = 6;  // slots 0 to 5 are the dying writers', 6 and 7 the survivor's
  ScratchDir dir;
  auto s = make(dir, kOwn + 2);
  auto open = [&] { return SharedVersionedSlab::open(dir.file("slab"), kOwn + 2, dir.file("epochs"), 16); };
  auto same = [](std::optional<SlabValue> v, std::uint64_t seed) {
    return seed == 0 ? !v : v && std::ranges::equal(v->span(), checked_value(seed));
  };

  SharedWithChildren<Survivor> survivor;
  const pid_t worker = fork_child([&] {
    auto mine = open();
    if (!mine) return 2;
    std::mt19937_64 rnd(5);
    std::uint64_t n = 0;
    while (!survivor->stop.load()) {
      ++n;
      auto w = survivor->timed([&] { return mine->write_version(kOwn + n % 2, checked_value(n), std::nullopt, kWait); });
      if (!w && w.error() != VersionedSlabError::pinned()) return 3;
      if (!w) --n;
      auto r = survivor->timed([&] { return mine->read_current(rnd() % kOwn, kWait); });
      if (!r || (*r && !intact((*r)->span()))) return 4;
      if (n % 256 != 0) continue;
      auto pin = mine->epochs().holders_pin(kWait);  // held across reads of every slot
      if (!pin) return 5;
      for (std::uint64_t slot = 0; slot < kOwn; ++slot) {
        auto at = survivor->timed([&] { return mine->read_at(slot, pin->second, kWait); });
        if (!at || (*at && !intact((*at)->span()))) return 6;
      }
      (void)mine->epochs().holders_unpin(pin->first);
    }
    for (std::uint64_t k = 0; k < 2; ++k) {
      const std::uint64_t last = n % 2 == k ? n : n - 1;
      if (!same(*mine->read_current(kOwn + k, kWait), last)) return 7;
    }
    return 0;
  });

  // Operation i writes slot i mod 6 with the value of seed i.
  auto step = [&](auto& mine, std::uint64_t i) {
    // Pinned: the survivor's pin holds four versions of the slot; it gives it back soon.
    auto done = mine->write_version(i % kOwn, checked_value(i), std::nullopt, kWait);
    while (!done && done.error() == VersionedSlabError::pinned()) {
      done = mine->write_version(i % kOwn, checked_value(i), std::nullopt, kWait);
    }
    return done.has_value();
  };
  auto inside = [&] {
    for (std::uint64_t slot = 0; slot < kOwn; ++slot) {
      if (seqlock_of(s, slot) % 2 == 1) return true;
    }
    return false;
  };
  auto check = [&](std::uint64_t acked) {
    bool landed = false;  // the write under way when it died
    for (std::uint64_t slot = 0; slot < kOwn; ++slot) {
      const std::uint64_t last = acked < slot ? 0 : acked - (acked - slot) % kOwn;
      auto now = s.read_current(slot, kWait);
      auto history = s.read_history(slot, kWait);
      if (!now || !history) {
        ADD_FAILURE() << "slot " << slot;
        return acked + 1;
      }
      if ((acked + 1) % kOwn == slot && same(*now, acked + 1)) {
        landed = true;
      } else {
        EXPECT_TRUE(same(*now, last)) << "slot " << slot << " after " << acked;
      }
      for (std::size_t i = 0; i < history->size(); ++i) {
        EXPECT_TRUE(intact((*history)[i].value.span())) << "slot " << slot;
        for (std::size_t j = 0; j < i; ++j) {
          EXPECT_FALSE(std::ranges::equal((*history)[i].value.span(), (*history)[j].value.span())) << "slot " << slot;
        }
      }
    }
    return landed ? acked + 2 : acked + 1;
  };
  const auto deaths = quenlor::testing::kill_writers(quenlor::testing::kWriterDeaths, open, step, inside, check);
  quenlor::testing::finish(*survivor, worker);
  quenlor::testing::expect_deaths(deaths);
}

// Two ticket writers each rewrite every slot at their ticket's epoch, in opposite
// orders of slots; the one whose older ticket meets a newer ticket's write in a slot is
// refused there, takes back what it wrote at its epoch and gives the ticket back. A
// reader pinned at any moment reads every slot from one batch: no slot ever shows an
// older batch's version over a newer one's.
TEST(VersionedSlab, TicketWritersNeverMixTheirBatchesUnderAPin) {
  constexpr std::uint64_t kSlots = 8;
  ScratchDir dir;
  auto s = make(dir, kSlots);
  for (std::uint64_t slot = 0; slot < kSlots; ++slot) ASSERT_TRUE(s.write_version(slot, checked_value(0), std::nullopt, kWait));
  const int batches = quenlor::testing::kSanitized ? 200 : 2000;
  std::atomic<int> writing{2}, refused{0}, mixed{0};
  std::atomic<std::uint64_t> reads{0};
  auto writer = [&](bool forward) {
    for (int n = 0; n < batches; ++n) {
      // Writers the scheduler runs alone would be done before the reader's first pin:
      // every 100 batches, the reader reads once before they go on.
      if (n % 100 == 0) quenlor::testing::wait_for_progress(reads, reads.load(), 1);
      auto [ticket, epoch] = *s.epochs().claim_ticket();
      for (std::uint64_t k = 0; k < kSlots; ++k) {
        const std::uint64_t slot = forward ? k : kSlots - 1 - k;
        auto r = s.write_version(slot, checked_value(epoch), epoch, kWait);
        // Pinned: the reader's pin holds four versions of the slot; it gives it back as
        // soon as it runs again, which on a loaded machine may take a while: the writer
        // yields to it, up to a deadline far past any scheduling delay.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!r && r.error() == VersionedSlabError::pinned() && std::chrono::steady_clock::now() < give_up) {
          std::this_thread::yield();
          r = s.write_version(slot, checked_value(epoch), epoch, kWait);
        }
        if (r) continue;
        if (r.error().code != VersionedSlabError::Code::BornBelowCurrent) {
          ADD_FAILURE() << "a write at epoch " << epoch << " refused: " << static_cast<int>(r.error().code);
        }
        refused.fetch_add(1);
        if (!s.void_epoch(epoch, kNoStop)) ADD_FAILURE() << "voiding epoch " << epoch << " failed";
        break;
      }
      if (!s.epochs().publish_ticket(ticket)) ADD_FAILURE() << "publishing ticket of epoch " << epoch << " failed";
    }
    writing.fetch_sub(1);
  };
  std::thread a(writer, true), b(writer, false);
  while (writing.load() > 0) {
    auto pin = s.epochs().holders_pin(kWait);
    ASSERT_TRUE(pin);
    std::optional<SlabValue> first;
    for (std::uint64_t slot = 0; slot < kSlots; ++slot) {
      auto v = s.read_at(slot, pin->second, kWait);
      ASSERT_TRUE(v && *v);
      if (!first) first = *v;
      if (!std::ranges::equal(first->span(), (*v)->span())) mixed.fetch_add(1);
    }
    reads.fetch_add(1);
    ASSERT_TRUE(s.epochs().holders_unpin(pin->first));
  }
  a.join();
  b.join();
  EXPECT_EQ(mixed.load(), 0) << "of " << reads.load() << " pinned reads; " << refused.load() << " batches refused";
  EXPECT_GT(reads.load(), 0);
}
