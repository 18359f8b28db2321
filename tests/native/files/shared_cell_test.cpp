#include "vrel/files/shared_cell.hpp"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstring>
#include <random>
#include <thread>

#include "test_support.hpp"
#include "vrel/files/file_kinds.hpp"
#include "vrel/files/seqlock.hpp"

using namespace quenlor;
using namespace quenlor::testing;
using namespace std::chrono_literals;

namespace {

// 52 bytes: twelve u32 words and their sum.
using Value = std::array<std::uint32_t, 13>;

Value checked_value(std::uint32_t seed) {
  Value v{};
  std::uint32_t sum = 0;
  for (int i = 0; i < 12; ++i) sum += v[i] = seed * 2654435761u + static_cast<std::uint32_t>(i);
  v[12] = sum;
  return v;
}

bool intact(const Value& v) {
  std::uint32_t sum = 0;
  for (int i = 0; i < 12; ++i) sum += v[i];
  return sum == v[12];
}

std::span<const std::byte> bytes_of(const Value& v) { return std::as_bytes(std::span(v)); }

// The race runs many times slower under the thread sanitizer, which cannot see
// across processes anyway.
#if defined(__SANITIZE_THREAD__)
constexpr int kReads = 20'000;
#else
constexpr int kReads = 1'000'000;
#endif

}  // namespace

TEST(SharedCell, FreshCellAttachAndVersionSteps) {
  ScratchDir dir;
  std::string path = dir.file("cell");
  auto cell = SharedCell::create_or_attach(path, 8);
  ASSERT_TRUE(cell);
  std::array<std::byte, 8> out{std::byte{1}};
  ASSERT_TRUE(cell->get(out));
  EXPECT_EQ(out, (std::array<std::byte, 8>{}));
  EXPECT_EQ(cell->version(), 0u);

  std::array<std::byte, 8> v{std::byte{7}, std::byte{8}};
  ASSERT_TRUE(cell->set(v));
  ASSERT_TRUE(cell->set(v));
  EXPECT_EQ(cell->version(), 4u);
  EXPECT_EQ(cell->set(std::span(v).first(7)).error(), CellError::payload_too_large());
  EXPECT_EQ(cell->version(), 4u);

  auto other = SharedCell::open(path, 8);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->get(out));
  EXPECT_EQ(out, v);
  EXPECT_EQ(SharedCell::open(path, 16).error(), CellError::layout_mismatch());
  EXPECT_EQ(SharedCell::create_or_attach(path, 16).error(), CellError::layout_mismatch());
  EXPECT_EQ(SharedCell::open(dir.file("none"), 8).error(), CellError::io(IoErrorKind::NotFound));
  for (std::uint64_t bad : {0ull, 53ull}) {
    EXPECT_EQ(SharedCell::create_or_attach(dir.file("bad"), bad).error(), CellError::payload_too_large());
    EXPECT_EQ(SharedCell::open(path, bad).error(), CellError::payload_too_large());
  }
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"cell"});
}

// Two writer processes and a reader: no torn value is ever accepted.
TEST(SharedCell, TwoWriterProcessesNeverTearAReadersCopy) {
  ScratchDir dir;
  std::string path = dir.file("cell");
  ASSERT_TRUE(SharedCell::create_or_attach(path, 52));
  SharedWithChildren<std::atomic<bool>> stop;
  std::vector<pid_t> writers;
  for (std::uint32_t w = 0; w < 2; ++w) {
    writers.push_back(fork_child([&, w] {
      auto cell = SharedCell::open(path, 52);
      if (!cell) return 10;
      for (std::uint32_t i = w; !stop->load(std::memory_order_relaxed); i += 2) {
        if (!cell->set(bytes_of(checked_value(i)))) return 11;
      }
      return 0;
    }));
  }
  auto cell = SharedCell::open(path, 52);
  ASSERT_TRUE(cell);
  int torn = 0;
  std::uint32_t first_version = cell->version();
  for (int i = 0; i < kReads; ++i) {
    Value v{};
    std::span<std::byte> out(reinterpret_cast<std::byte*>(v.data()), 52);
    if (!cell->try_get(out)) {
      ASSERT_TRUE(cell->get(out));
    }
    torn += !intact(v);
  }
  stop->store(true);
  for (pid_t p : writers) EXPECT_EQ(wait_child(p), 0);
  EXPECT_EQ(torn, 0);
  EXPECT_GT(cell->version(), first_version) << "the writers never wrote";
  EXPECT_EQ(cell->version() % 2, 0u);
}

// A value that carries its sequence number (word 0) and a checksum, so a torn or
// invented value shows.
Value numbered(std::uint32_t seq) {
  Value v = checked_value(seq);
  v[12] -= v[0] - seq;
  v[0] = seq;
  return v;
}

// Where the killed writer of the next test dies: once its value is in place (true) or
// once it is staged (false). Set in the forked child.
bool kill_in_place = false;

// A cell of 52 bytes at `path` holding value 1.
SharedCell first_cell(const std::string& path) {
  auto cell = SharedCell::create_or_attach(path, 52);
  EXPECT_TRUE(cell && cell->set(bytes_of(numbered(1))));
  return std::move(*cell);
}

Value read_value(SharedCell& cell) {
  Value v{};
  EXPECT_TRUE(cell.get({reinterpret_cast<std::byte*>(v.data()), 52}));
  return v;
}

// A writer whose process died inside its write: the next call finishes it, whole, with
// the value the writer handed over when it got as far as staging it, else with the value
// before; and goes on with its own work.
TEST(SharedCell, AWriteWhoseProcessDiedIsFinishedByTheNextCall) {
  enum class Death { Entered, Staged, InPlace };
  struct Case {
    Death death;
    std::uint32_t answer;  // the value the next get answers: the old 1 or the new 2
  };
  for (const Case c : {Case{Death::Entered, 1}, Case{Death::Staged, 2}, Case{Death::InPlace, 2}}) {
    SCOPED_TRACE(static_cast<int>(c.death));
    ScratchDir dir;
    const std::string path = dir.file("cell");
    SharedCell cell = first_cell(path);
    pid_t writer = fork_child([&] {
      auto mine = SharedCell::open(path, 52);
      if (!mine) return 10;
      if (c.death == Death::Entered) {
        auto inside = SeqlockHolderGuard<std::uint32_t>::try_enter(
            reinterpret_cast<std::uint32_t*>(mine->mapping().base() + SharedCell::kVersionOffset),
            reinterpret_cast<std::uint32_t*>(mine->mapping().base() + SharedCell::kWriterOffset));
        if (!inside) return 11;
        ::raise(SIGKILL);
      }
      kill_in_place = c.death == Death::InPlace;
      SharedCell::write_pause_for_tests = [](bool in_place) {
        if (in_place == kill_in_place) ::raise(SIGKILL);
      };
      (void)mine->set(bytes_of(numbered(2)));
      return 12;
    });
    EXPECT_EQ(wait_child(writer), -1);
    EXPECT_EQ(cell.version() % 2, 1u);
    EXPECT_EQ(read_value(cell), numbered(c.answer));
    EXPECT_EQ(cell.version() % 2, 0u);
    ASSERT_TRUE(cell.set(bytes_of(numbered(3))));
    EXPECT_EQ(read_value(cell), numbered(3));
  }
}

// A file last written before writers were named: a writer killed there left the version
// odd with nobody named and the value maybe half written. The next call clears it.
TEST(SharedCell, AnUnnamedWriterLeftInsideIsUnfinishedUntilASet) {
  ScratchDir dir;
  const std::string path = dir.file("cell");
  auto cell = SharedCell::create_or_attach(path, 8);
  ASSERT_TRUE(cell);
  std::array<std::byte, 8> v{std::byte{7}, std::byte{8}};
  ASSERT_TRUE(cell->set(v));
  std::byte* base = cell->mapping().base();
  std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(base + SharedCell::kVersionOffset)).fetch_add(1);
  base[SharedCell::kValueOffset] = std::byte{9};  // half of a write
  std::array<std::byte, 8> out{std::byte{1}};
  EXPECT_EQ(cell->get(out).error(), CellError::unfinished());
  EXPECT_EQ(out[0], std::byte{1}) << "nothing answered";
  EXPECT_EQ(cell->version(), 3u);
  EXPECT_EQ(base[SharedCell::kValueOffset], std::byte{9}) << "left as it was";
  ASSERT_TRUE(cell->set(v));
  EXPECT_EQ(cell->version(), 4u);
  ASSERT_TRUE(cell->get(out));
  EXPECT_EQ(out, v);
}

// A live writer stopped inside its write is waited for, however long; the waits end on
// the caller's Interrupt, and once the writer goes on its write lands whole.
TEST(SharedCell, AStoppedWriterIsWaitedForNeverTakenOver) {
  if (kSanitized) GTEST_SKIP() << "stops a forked child inside a write";
  ScratchDir dir;
  const std::string path = dir.file("cell");
  SharedCell cell = first_cell(path);
  SharedWithChildren<std::atomic<int>> inside;
  stopped_inside = &*inside;
  pid_t writer = fork_child([&] {
    auto mine = SharedCell::open(path, 52);
    if (!mine) return 10;
    SharedCell::write_pause_for_tests = [](bool in_place) {
      if (!in_place) pause_inside_write();
    };
    return mine->set(bytes_of(numbered(2))) ? 0 : 11;
  });
  ASSERT_TRUE(wait_stopped(writer));
  for (auto stop_after : {50ms, 4 * kSeqlockLivenessProbe + 50ms}) {
    StopAfter check(stop_after);
    const Interrupt stop(check);
    Value v{};
    EXPECT_EQ(cell.get({reinterpret_cast<std::byte*>(v.data()), 52}, stop).error(), CellError::interrupted());
    EXPECT_EQ(cell.set(bytes_of(numbered(3)), stop).error(), CellError::interrupted());
  }
  EXPECT_EQ(cell.version() % 2, 1u);
  ::kill(writer, SIGCONT);
  EXPECT_EQ(wait_child(writer), 0);
  EXPECT_EQ(read_value(cell), numbered(2));
}

// Writers killed at random points of a tight loop of sets, 200 times over, while a
// reader process reads throughout: every read is whole and never goes back, nothing a
// set acknowledged is lost, and no survivor waits anywhere near the stall limit.
TEST(SharedCell, WritersKilledAtRandomLoseNothingAcknowledged) {
  if (kSanitized) GTEST_SKIP() << "kills forked children";
  ScratchDir dir;
  const std::string path = dir.file("cell");
  SharedCell cell = first_cell(path);
  struct Shared {
    std::atomic<std::uint32_t> acked{1};
    std::atomic<std::uint64_t> sets{0};
    std::atomic<bool> done{false};
    std::atomic<int> bad_reads{0};
    LongestWait wait;
  };
  SharedWithChildren<Shared> shared;
  pid_t reader = fork_child([&] {
    auto mine = SharedCell::open(path, 52);
    if (!mine) return 10;
    std::uint32_t last = 0;
    while (!shared->done.load()) {
      Value v{};
      const auto start = std::chrono::steady_clock::now();
      if (!mine->get({reinterpret_cast<std::byte*>(v.data()), 52})) return 11;
      shared->wait.note(std::chrono::steady_clock::now() - start);
      if (!intact(v) || v[0] < last) shared->bad_reads.fetch_add(1);
      last = v[0];
    }
    return 0;
  });
  std::mt19937 rnd(58);
  int died_inside = 0;
  for (int kill = 0; kill < 200; ++kill) {
    const std::uint64_t before = shared->sets.load();
    pid_t writer = fork_child([&] {
      auto mine = SharedCell::open(path, 52);
      if (!mine) return 10;
      for (std::uint32_t seq = shared->acked.load() + 1;; ++seq) {
        if (!mine->set(bytes_of(numbered(seq)))) return 11;
        shared->acked.store(seq);
        shared->sets.fetch_add(1);
      }
    });
    ASSERT_EQ(kill_under_way(writer, shared->sets, before, rnd, 500), -1);
    died_inside += cell.version() % 2;
    const auto start = std::chrono::steady_clock::now();
    const Value now = read_value(cell);
    shared->wait.note(std::chrono::steady_clock::now() - start);
    const std::uint32_t acked = shared->acked.load();
    ASSERT_TRUE(intact(now));
    ASSERT_TRUE(now[0] == acked || now[0] == acked + 1) << now[0] << " after " << acked << " acknowledged";
    // The survivors' own work goes on.
    ASSERT_TRUE(cell.set(bytes_of(numbered(now[0] + 1))));
    shared->acked.store(now[0] + 1);
  }
  shared->done.store(true);
  EXPECT_EQ(wait_child(reader), 0);
  EXPECT_EQ(shared->bad_reads.load(), 0);
  EXPECT_LT(shared->wait.longest(), kSeqlockStallLimit + 2s);
  RecordProperty("died_inside", died_inside);
}
