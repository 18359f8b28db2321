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
