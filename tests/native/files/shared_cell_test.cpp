#include "vrel/files/shared_cell.hpp"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstring>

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

// A writer killed between its two version steps: readers and writers end with
// WriterStalled after the stall limit instead of spinning for ever.
TEST(SharedCell, WriterKilledInsideAWriteEndsWaitsWithAnError) {
  ScratchDir dir;
  std::string path = dir.file("cell");
  ASSERT_TRUE(SharedCell::create_or_attach(path, 4));
  pid_t writer = fork_child([&] {
    auto mapped = open_existing(path, file_kinds::cell(4));
    if (!mapped) return 10;
    Seqlock<std::uint32_t> lock(reinterpret_cast<std::uint32_t*>(mapped->base() + SharedCell::kVersionOffset));
    if (!lock.try_write_begin()) return 11;
    ::raise(SIGKILL);  // dies with the version odd
    return 12;
  });
  EXPECT_EQ(wait_child(writer), -1);

  auto cell = SharedCell::open(path, 4);
  ASSERT_TRUE(cell);
  EXPECT_EQ(cell->version(), 1u);
  std::array<std::byte, 4> out{};
  EXPECT_FALSE(cell->try_get(out));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(cell->get(out).error(), CellError::writer_stalled());
  EXPECT_EQ(cell->set(out).error(), CellError::writer_stalled());
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 2 * kSeqlockStallLimit);
  EXPECT_LT(waited, 2 * kSeqlockStallLimit + 5s);
  EXPECT_EQ(cell->version(), 1u);
  EXPECT_EQ(CellError::writer_stalled().debug().rfind("WriterStalled (", 0), 0u);
}
