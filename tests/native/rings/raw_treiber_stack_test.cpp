/*
 * Checks a fixed-capacity stack kept in a mapped file: its header bytes, the layouts it refuses,
 * node reuse, damaged head words, and use by several threads or forked processes at once. The
 * concurrent tests share one path: churn pushes numbered records and pops whatever is on top,
 * entering both in a Ledger; once the workers have ended, expect_balanced drains the stack and
 * compares the two tables. The tests tell three outcomes of a push or pop apart: an error, false
 * for a full or empty stack, and true.
 */
#include "vrel/rings/raw_treiber_stack.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "test_support.hpp"

using namespace quenlor;
using namespace quenlor::testing;

namespace {

std::span<const std::byte> bytes_of(const void* p, std::size_t n) { return {static_cast<const std::byte*>(p), n}; }

// Goes through the file by its path, not through a mapping, so it shows what is in the file
// itself. T sets how many bytes are read.
template <class T>
T read_at(const std::string& path, std::size_t offset) {
  T v{};
  FILE* f = std::fopen(path.c_str(), "rb");
  std::fseek(f, static_cast<long>(offset), SEEK_SET);
  EXPECT_EQ(std::fread(&v, sizeof v, 1, f), 1u);
  std::fclose(f);
  return v;
}

// T decides how many bytes change, so callers spell it out: a bare 9 would be an int and overwrite
// only half of a 64-bit word.
template <class T>
void write_at(const MappedFile& m, std::size_t offset, T v) {
  std::memcpy(m.base() + offset, &v, sizeof v);
}

// An element naming its maker and its number in that maker's run.
struct Record {
  std::uint32_t maker;
  std::uint32_t number;
};

// Counts, in memory shared with forked children, how often each record was popped.
struct Ledger {
  static constexpr int kMakers = 8;
  static constexpr std::uint32_t kPerMaker = 200'000;
  // A row of pushed is written by its own maker alone, so storing 1 is enough. Any worker may pop
  // any record, so popped is counted with fetch_add, and a record that came out twice reads 2.
  std::atomic<std::uint8_t> pushed[kMakers][kPerMaker];
  std::atomic<std::uint8_t> popped[kMakers][kPerMaker];
};

// Random pushes and pops of maker's records; every pop is entered in the ledger.
int churn(TreiberStack& s, Ledger& ledger, std::uint32_t maker, std::uint32_t ops) {
  std::mt19937 rng(maker * 7919 + 1);
  std::uint32_t next = 0;
  Record out{};
  for (std::uint32_t i = 0; i < ops; ++i) {
    // The bound keeps next inside the ledger's row; a maker that has used up its numbers only
    // pops.
    if (rng() % 2 == 0 && next < Ledger::kPerMaker) {
      Record r{maker, next};
      auto pushed = s.push(bytes_of(&r, sizeof r));
      if (!pushed) return 2;
      // A full stack leaves next alone, so the same number is tried again later. Another worker
      // may pop the record before this store is made, so the two tables may be compared only after
      // the workers have ended.
      if (*pushed) ledger.pushed[maker][next++] = 1;
    } else {
      auto popped = s.pop({reinterpret_cast<std::byte*>(&out), sizeof out});
      if (!popped) return 3;
      if (*popped) ledger.popped[out.maker][out.number].fetch_add(1);
    }
  }
  return 0;
}

// `makers` processes churn the stack at `path` (created by the first to come).
void churn_in_processes(const std::string& path, std::uint64_t capacity, std::uint32_t makers, std::uint32_t ops,
                        Ledger& ledger) {
  std::vector<pid_t> children;
  for (std::uint32_t m = 0; m < makers; ++m) {
    children.push_back(fork_child([&, m] {
      auto s = TreiberStack::create_or_attach(path, {capacity, sizeof(Record), 1, 0});
      // The result becomes the child's exit status: 1 means it could not attach, 2 and 3 come from
      // churn.
      return s ? churn(*s, ledger, m, ops) : 1;
    }));
  }
  for (pid_t c : children) EXPECT_EQ(wait_child(c), 0);
}

// Whatever remains is drained; then every record pushed was popped exactly once and
// no record that was never pushed came out.
void expect_balanced(TreiberStack& s, Ledger& ledger, int makers) {
  Record out{};
  for (;;) {
    auto popped = s.pop({reinterpret_cast<std::byte*>(&out), sizeof out});
    ASSERT_TRUE(popped);
    if (!*popped) break;
    // Checked before maker is used as an index into the ledger.
    ASSERT_LT(out.maker, static_cast<std::uint32_t>(makers));
    ledger.popped[out.maker][out.number].fetch_add(1);
  }
  std::uint64_t faults = 0, pushes = 0;
  for (int m = 0; m < makers; ++m) {
    for (std::uint32_t n = 0; n < Ledger::kPerMaker; ++n) {
      pushes += ledger.pushed[m][n];
      // A lost record reads 1 pushed and 0 popped, a doubled one 1 and 2, an invented one 0 and 1;
      // each counts as one fault.
      faults += ledger.popped[m][n] != ledger.pushed[m][n];
    }
  }
  EXPECT_EQ(faults, 0u) << "of " << pushes << " pushes";
  // Without a single push the comparison above would pass while proving nothing.
  EXPECT_GT(pushes, 0u);
}

}  // namespace

TEST(TreiberStack, FreshFileLayout) {
  ScratchDir dir;
  const std::string path = dir.file("s");
  ASSERT_TRUE(TreiberStack::create_or_attach(path, {3, 5, 8, 0x1122334455667788}));
  // A node takes its element plus 4 bytes, after a 64-byte header: 9 * 3 + 64 = 91. The 8 in the
  // layout adds no padding to the length.
  EXPECT_EQ(file_size(path), (5u + 4) * 3 + 64);
  EXPECT_EQ(read_at<std::uint32_t>(path, 0), 0x5A525354u);  // "TSRZ" on disk
  EXPECT_EQ(read_at<std::uint32_t>(path, 4), 3u);
  EXPECT_EQ(read_at<std::uint32_t>(path, 8), 5u);
  EXPECT_EQ(read_at<std::uint64_t>(path, 16), 0xFFFFFFFFu);
  EXPECT_EQ(read_at<std::uint64_t>(path, 24), 0xFFFFFFFFu);
  EXPECT_EQ(read_at<std::uint32_t>(path, 32), 0u);
  EXPECT_EQ(read_at<std::uint64_t>(path, 40), 0x1122334455667788u);
  EXPECT_EQ(read_at<std::uint32_t>(path, 48), 8u);
}

TEST(TreiberStack, LayoutsAndLengthsNoFileCanHave) {
  ScratchDir dir;
  EXPECT_EQ(TreiberStack::file_length(2, 4), 80u);
  EXPECT_FALSE(TreiberStack::file_length(TreiberStack::kMaxCapacity, 0xFFFFFFFF));  // wraps 64 bits
  EXPECT_FALSE(TreiberStack::file_length(1ull << 31, 1ull << 32));                  // passes 2^63
  // Each row has one value out of range: a zero, a capacity one past the limit, a third value of
  // 3, or 2^32, which does not fit the 32-bit header words.
  const StackLayout unholdable[] = {{0, 1, 1, 0}, {TreiberStack::kMaxCapacity + 1, 1, 1, 0}, {1, 0, 1, 0},
                                    {1, 1ull << 32, 1, 0}, {1, 1, 3, 0}, {1, 1, 1ull << 32, 0}};
  for (const StackLayout& l : unholdable) {
    EXPECT_EQ(TreiberStack::create_or_attach(dir.file("s"), l).error(), StackError::layout_mismatch());
    EXPECT_EQ(TreiberStack::open(dir.file("s"), l).error(), StackError::layout_mismatch());
  }
  // Each value is allowed by itself, but the length they give together is not, so creating reports
  // InvalidInput where opening reports a mismatch.
  const StackLayout huge{TreiberStack::kMaxCapacity, 0xFFFFFFFF, 1, 0};
  EXPECT_EQ(TreiberStack::create_or_attach(dir.file("s"), huge).error(), StackError::io(IoErrorKind::InvalidInput));
  EXPECT_EQ(TreiberStack::open(dir.file("s"), huge).error(), StackError::layout_mismatch());
  EXPECT_TRUE(dir.entries().empty());
  EXPECT_EQ(TreiberStack::open(dir.file("s"), {1, 1, 1, 0}).error(), StackError::io(IoErrorKind::NotFound));
}

TEST(TreiberStack, NodesAreReusedAndTheCounterStopsAtTheCapacity) {
  ScratchDir dir;
  auto s = TreiberStack::create_or_attach(dir.file("s"), {2, 4, 1, 0});
  ASSERT_TRUE(s);
  // Points into the live mapping, so each check below reads the current counter; it is valid only
  // while s is.
  const std::uint32_t* allocated = reinterpret_cast<const std::uint32_t*>(s->mapping().base() + 32);
  std::byte out[4];
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(*s->push(bytes_of("a", 1)));
    EXPECT_TRUE(*s->push(bytes_of("bc", 2)));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(*s->push(bytes_of("x", 1)));
    // The counter reaches 2 in the first round and stays there, so later rounds can only succeed
    // with nodes that pops gave back.
    EXPECT_EQ(*allocated, 2u);  // failed pushes leave it alone
    EXPECT_EQ(s->approx_len(), 2u);
    ASSERT_TRUE(*s->pop(out));
    // Last in, first out, and a short element comes back filled up with zeros to the element size
    // of 4.
    EXPECT_EQ(std::memcmp(out, "bc\0\0", 4), 0);
    ASSERT_TRUE(*s->pop(out));
    EXPECT_EQ(std::memcmp(out, "a\0\0\0", 4), 0);
    EXPECT_FALSE(*s->pop(out));
    EXPECT_TRUE(s->is_empty());
  }
  EXPECT_EQ(s->push(bytes_of("abcde", 5)).error(), StackError::layout_mismatch());
  EXPECT_TRUE(s->is_empty());
}

TEST(TreiberStack, DamagedHeadWordsAreRefusedNotFollowed) {
  ScratchDir dir;
  auto s = TreiberStack::create_or_attach(dir.file("s"), {4, 8, 1, 0});
  ASSERT_TRUE(s);
  std::byte out[8];
  write_at<std::uint64_t>(s->mapping(), 16, 9);  // top names node 9 of 4
  EXPECT_EQ(s->pop(out).error(), StackError::layout_mismatch());
  EXPECT_FALSE(s->peek(out));
  EXPECT_EQ(s->approx_len(), 0u);
  write_at<std::uint64_t>(s->mapping(), 24, 0x7FFFFFFF);  // so does the free list
  EXPECT_EQ(s->push(bytes_of("x", 1)).error(), StackError::layout_mismatch());
  // The free list is set back to its empty value first; otherwise the push would fail on it again
  // and never get as far as the counter.
  write_at<std::uint64_t>(s->mapping(), 24, 0xFFFFFFFF);
  write_at<std::uint32_t>(s->mapping(), 32, 0xFFFFFFF0);  // a counter past the capacity hands out nothing
  EXPECT_FALSE(*s->push(bytes_of("x", 1)));
}

TEST(TreiberStack, ThreadsPushingAndPoppingLoseAndDoubleNothing) {
  ScratchDir dir;
  auto s = TreiberStack::create_or_attach(dir.file("s"), {64, sizeof(Record), 1, 0});
  ASSERT_TRUE(s);
  SharedWithChildren<Ledger> ledger;
  std::vector<std::thread> threads;
  const std::uint32_t ops = kSanitized ? 20'000 : 200'000;
  std::atomic<int> failures{0};
  for (std::uint32_t t = 0; t < 4; ++t) {
    // Error codes are positive, so the sum stays 0 only if every thread returned 0.
    threads.emplace_back([&, t] { failures += churn(*s, *ledger, t, ops); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  expect_balanced(*s, *ledger, 4);
}

TEST(TreiberStack, EightProcessesLoseAndDoubleNothing) {
  if (kSanitized) GTEST_SKIP() << "forked children of a sanitized process";
  ScratchDir dir;
  const std::string path = dir.file("s");
  SharedWithChildren<Ledger> ledger;
  churn_in_processes(path, 256, Ledger::kMakers, Ledger::kPerMaker, *ledger);
  auto s = TreiberStack::open(path, {256, sizeof(Record), 1, 0});
  ASSERT_TRUE(s);
  expect_balanced(*s, *ledger, Ledger::kMakers);
}

TEST(TreiberStack, ACapacityTwoStackHammeredByFourProcessesKeepsBothNodes) {
  if (kSanitized) GTEST_SKIP() << "forked children of a sanitized process";
  ScratchDir dir;
  const std::string path = dir.file("s");
  SharedWithChildren<Ledger> ledger;
  // With two nodes for four processes, the same nodes go back and forth between the stack and the
  // free list constantly, which is where a stale head would do harm.
  churn_in_processes(path, 2, 4, 100'000, *ledger);
  auto s = TreiberStack::open(path, {2, sizeof(Record), 1, 0});
  ASSERT_TRUE(s);
  // Both nodes are still somewhere: on the stack or on the free list, once each.
  const auto* base = s->mapping().base();
  std::uint32_t allocated;
  std::memcpy(&allocated, base + 32, 4);
  EXPECT_EQ(allocated, 2u);
  expect_balanced(*s, *ledger, 4);
  // The drain above left the stack empty and the counter is already at 2, so both pushes need a
  // node from the free list. A lost node would fail the second push; one listed twice could let
  // the third succeed.
  EXPECT_TRUE(*s->push(bytes_of("p", 1)));
  EXPECT_TRUE(*s->push(bytes_of("q", 1)));
  EXPECT_FALSE(*s->push(bytes_of("r", 1)));
}
