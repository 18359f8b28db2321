#include "vrel/rings/spsc_ring.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "test_support.hpp"

using namespace quenlor;
using namespace std::chrono_literals;
namespace qt = quenlor::testing;

namespace {

using Slot = std::array<std::byte, 64>;

std::span<const std::byte> bytes_of(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// A self-checking item: its number, then 56 bytes derived from it.
Slot numbered(std::uint64_t n) {
  Slot s;
  std::memcpy(s.data(), &n, 8);
  for (std::size_t i = 8; i < 64; ++i) s[i] = static_cast<std::byte>((n * 31 + i) & 0xff);
  return s;
}
// The number an intact item carries, or ~0 when its bytes do not match it.
std::uint64_t number_of(const Slot& s) {
  std::uint64_t n;
  std::memcpy(&n, s.data(), 8);
  return s == numbered(n) ? n : ~std::uint64_t{0};
}

SpscRingHandle anonymous(std::uint64_t capacity) { return std::move(*SpscRingHandle::new_anonymous(capacity)); }

// A key of this test process, removed before and after the test.
class ShmKey {
 public:
  explicit ShmKey(const char* what) : key_("spsc-test-" + std::to_string(::getpid()) + "-" + what) {
    (void)shm_file_remove(key_);
  }
  ~ShmKey() { (void)shm_file_remove(key_); }
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

}  // namespace

TEST(SpscRing, FreshLayout) {
  SpscRingHandle ring = anonymous(4);
  const auto* b = reinterpret_cast<const std::uint8_t*>(ring.base());
  const std::uint8_t magic[8] = {0x01, 0, 0, 0, 'C', 'S', 'P', 'S'};
  EXPECT_EQ(std::memcmp(b, magic, 8), 0);
  std::uint64_t v;
  std::memcpy(&v, b + 8, 8);
  EXPECT_EQ(v, 4u);
  std::memcpy(&v, b + 16, 8);
  EXPECT_EQ(v, 64u);
  for (int off = 24; off < 192 + 64 * 4; ++off) EXPECT_EQ(b[off], 0) << off;
  EXPECT_EQ(SpscRingLayout::bytes_for(1024), 192u + 64 * 1024);
  EXPECT_FALSE(SpscRingLayout::bytes_for(1ull << 57).has_value());
}

TEST(SpscRing, CapacityPreconditionOfEveryCreator) {
  qt::ScratchDir dir;
  for (std::uint64_t ok : {2ull, 4ull, 1024ull}) {
    EXPECT_TRUE(SpscRingHandle::new_anonymous(ok)) << ok;
    EXPECT_TRUE(SpscRingHandle::create_or_attach_file(dir.file("ok" + std::to_string(ok)), ok)) << ok;
  }
  for (std::uint64_t bad : {0ull, 1ull, 3ull, 6ull}) {
    auto expect_refused = [&](auto&& make) {
      try {
        (void)make();
        ADD_FAILURE() << "capacity " << bad << " was accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "capacity must be pow2 >= 2");
      }
    };
    expect_refused([&] { return SpscRingHandle::new_anonymous(bad); });
    expect_refused([&] { return SpscRingHandle::create_or_attach_file(dir.file("bad"), bad); });
    AnonymousMapping m = std::move(*AnonymousMapping::map(4096));
    expect_refused([&] { return SpscRingHandle::init_or_wait(std::move(m), bad); });
  }
  EXPECT_EQ(dir.entries().size(), 3u);  // nothing was touched for a refused capacity
  // The attach-only form compares instead: a capacity no ring has is a mismatch.
  EXPECT_EQ(SpscRingHandle::attach_existing_file(dir.file("ok4"), 3).error(), RingError::layout_mismatch());
}

TEST(SpscRing, FullEmptyAndItemSizes) {
  SpscRingHandle ring = anonymous(4);
  Slot out;
  EXPECT_FALSE(ring.try_pop(out.data()));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ring.try_push(bytes_of("x")), true);
  EXPECT_EQ(ring.try_push(bytes_of("y")), false);
  ASSERT_TRUE(ring.try_pop(out.data()));
  EXPECT_EQ(ring.try_push(bytes_of("y")), true);  // exactly one more
  EXPECT_EQ(ring.try_push(bytes_of("y")), false);
  while (ring.try_pop(out.data())) {
  }

  const std::string full(64, 'f');
  EXPECT_EQ(ring.try_push(bytes_of(full)), true);
  EXPECT_EQ(ring.try_push(bytes_of(std::string(65, 'g'))).error(), RingError::of(RingError::Code::PayloadTooLarge));
  EXPECT_EQ(ring.try_push({}), true);
  ASSERT_TRUE(ring.try_pop(out.data()));
  EXPECT_EQ(std::memcmp(out.data(), full.data(), 64), 0);
  ASSERT_TRUE(ring.try_pop(out.data()));
  EXPECT_EQ(out, Slot{});  // the empty item: 64 zero bytes
  EXPECT_FALSE(ring.try_pop(out.data()));  // the 65-byte item left nothing behind

  // A short item over a slot that held a longer one on an earlier lap.
  for (int lap = 0; lap < 4; ++lap) {
    ASSERT_EQ(ring.try_push(bytes_of(full)), true);
    ASSERT_TRUE(ring.try_pop(out.data()));
  }
  ASSERT_EQ(ring.try_push(bytes_of("abc")), true);
  ASSERT_TRUE(ring.try_pop(out.data()));
  Slot expected{};
  std::memcpy(expected.data(), "abc", 3);
  EXPECT_EQ(out, expected);
}

// Every length a slot takes, each over a slot a full item filled on the lap
// before: the item's bytes, then zeros, with and without a word in front.
TEST(SpscRing, EveryItemLengthComesBackExactlyOverAFullerSlot) {
  SpscRingHandle ring = anonymous(2);
  const Slot full = numbered(7);
  std::array<std::byte, 64> source;
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::byte>(0xA0 + i);
  Slot out;
  for (std::size_t n = 0; n <= 64; ++n) {
    for (bool with_word : {false, true}) {
      if (with_word && n > 56) continue;
      ASSERT_EQ(ring.try_push(full), true);  // the slot the next lap takes holds 64 bytes
      ASSERT_TRUE(ring.try_pop(out.data()));
      ASSERT_EQ(ring.try_push(full), true);
      ASSERT_TRUE(ring.try_pop(out.data()));
      Slot expected{};
      if (with_word) {
        ASSERT_TRUE(ring.push_after_word(0x0807060504030201, source.data(), n));
        for (std::size_t i = 0; i < 8; ++i) expected[i] = static_cast<std::byte>(i + 1);
        std::memcpy(expected.data() + 8, source.data(), n);
      } else {
        ASSERT_EQ(ring.try_push(std::span(source.data(), n)), true);
        std::memcpy(expected.data(), source.data(), n);
      }
      ASSERT_TRUE(ring.try_pop(out.data()));
      EXPECT_EQ(out, expected) << n << " bytes" << (with_word ? " after a word" : "");
    }
  }
}

TEST(SpscRing, OrderAcrossWrapsAndCountersPastCapacity) {
  SpscRingHandle ring = anonymous(8);
  Slot out;
  std::uint64_t next_in = 0, next_out = 0;
  for (int round = 0; round < 100; ++round) {
    for (int k = 0; k < 5; ++k) ASSERT_EQ(ring.try_push(numbered(next_in++)), true);
    for (int k = 0; k < 5; ++k) {
      ASSERT_TRUE(ring.try_pop(out.data()));
      ASSERT_EQ(number_of(out), next_out++);
    }
  }
  EXPECT_EQ(ring.tail(), 500u);
  EXPECT_EQ(ring.head(), 500u);
}

TEST(SpscRing, BatchesStopAtTheFirstRefusal) {
  SpscRingHandle ring = anonymous(4);
  std::string data(130, 'a');
  EXPECT_EQ(ring.push_pieces(bytes_of(data), 64), 3u);  // 64, 64 and 2 bytes
  EXPECT_EQ(ring.push_pieces(bytes_of(data), 100).error(), RingError::of(RingError::Code::PayloadTooLarge));
  EXPECT_EQ(ring.approx_len(), 3u);
  EXPECT_EQ(ring.push_pieces(bytes_of(std::string(50, 'b')), 100), 1u);
  EXPECT_EQ(ring.push_pieces(bytes_of(data), 1), 0u);  // full
  EXPECT_EQ(ring.push_pieces({}, 8), 0u);
  std::vector<std::byte> out(64 * 10);
  EXPECT_EQ(ring.pop_into(out.data(), 10), 4u);
  EXPECT_EQ(out[64 * 2 + 1], std::byte{'a'});
  EXPECT_EQ(out[64 * 2 + 2], std::byte{0});
  EXPECT_EQ(ring.pop_into(out.data(), 10), 0u);
}

TEST(SpscRing, CountersNoRingCanHaveReadAsFullAndEmpty) {
  // A damaged or foreign file: head ahead of tail. Neither side may treat the
  // difference as items, and no access may leave the mapping.
  SpscRingHandle ring = anonymous(4);
  std::uint64_t head = 100, tail = 7;
  std::memcpy(ring.base() + 128, &head, 8);
  std::memcpy(ring.base() + 64, &tail, 8);
  Slot out;
  EXPECT_FALSE(ring.try_pop(out.data()));
  EXPECT_EQ(ring.try_push(bytes_of("x")), false);
  EXPECT_EQ(ring.approx_len(), 0u);
}

TEST(SpscRingFile, AttachRules) {
  qt::ScratchDir dir;
  const std::string path = dir.file("ring");
  {
    auto made = SpscRingHandle::create_or_attach_file(path, 8);
    ASSERT_TRUE(made);
    ASSERT_EQ(made->try_push(bytes_of("kept")), true);
  }
  EXPECT_EQ(qt::file_size(path), 192u + 64 * 8);
  auto again = SpscRingHandle::create_or_attach_file(path, 8);
  ASSERT_TRUE(again);
  Slot out;
  ASSERT_TRUE(again->try_pop(out.data()));  // items stay for whoever attaches next
  EXPECT_EQ(std::memcmp(out.data(), "kept", 4), 0);

  EXPECT_EQ(SpscRingHandle::create_or_attach_file(path, 16).error(), RingError::layout_mismatch());
  EXPECT_EQ(SpscRingHandle::attach_existing_file(path, 16).error(), RingError::layout_mismatch());
  EXPECT_EQ(SpscRingHandle::attach_existing_file(dir.file("missing"), 8).error(),
            RingError::io(IoErrorKind::NotFound));

  std::string bytes(192 + 64 * 8, '\0');
  qt::write_file(dir.file("foreign"), bytes);  // no magic
  EXPECT_EQ(SpscRingHandle::attach_existing_file(dir.file("foreign"), 8).error(), RingError::layout_mismatch());

  // A longer file with a matching header is attached; only the ring is mapped.
  ASSERT_EQ(::truncate(path.c_str(), 192 + 64 * 8 + 4096), 0);
  EXPECT_TRUE(SpscRingHandle::attach_existing_file(path, 8));
  EXPECT_TRUE(SpscRingHandle::create_or_attach_file(path, 8));
  EXPECT_EQ(RingError::io(IoErrorKind::NotFound).debug(), "IoError(NotFound)");
}

TEST(SpscRingFile, EightProcessesRacingToCreateShareOneRing) {
  qt::ScratchDir dir;
  const std::string path = dir.file("ring");
  qt::SharedWithChildren<std::atomic<int>> go;
  std::vector<pid_t> children;
  for (int i = 0; i < 8; ++i) {
    children.push_back(qt::fork_child([&] {
      while (go->load() == 0) {
      }
      auto ring = SpscRingHandle::create_or_attach_file(path, 16);
      if (!ring) return 1;
      // Every attacher counts itself into slot 0: a ring built twice would
      // have lost the counts made before the second build.
      std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(ring->base() + 192)).fetch_add(1);
      return 0;
    }));
  }
  go->store(1);
  for (pid_t c : children) EXPECT_EQ(qt::wait_child(c), 0);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"ring"});
  auto ring = SpscRingHandle::attach_existing_file(path, 16);
  ASSERT_TRUE(ring);
  std::uint64_t count;
  std::memcpy(&count, ring->base() + 192, 8);
  EXPECT_EQ(count, 8u);
}

TEST(SpscRingFile, TwoProcessesPassManyItemsInOrderAcrossWraps) {
  qt::ScratchDir dir;
  const std::string path = dir.file("ring");
  const std::uint64_t items = qt::kSanitized ? 200'000 : 10'000'000;
  ASSERT_TRUE(SpscRingHandle::create_or_attach_file(path, 1024));
  pid_t producer = qt::fork_child([&] {
    auto ring = SpscRingHandle::attach_existing_file(path, 1024);
    if (!ring) return 1;
    for (std::uint64_t n = 0; n < items; ++n) {
      Slot s = numbered(n);
      while (!ring->push_fitting(s.data(), s.size())) cpu_pause();
    }
    return 0;
  });
  pid_t consumer = qt::fork_child([&] {
    auto ring = SpscRingHandle::attach_existing_file(path, 1024);
    if (!ring) return 1;
    Slot out;
    for (std::uint64_t n = 0; n < items; ++n) {
      while (!ring->try_pop(out.data())) cpu_pause();
      if (number_of(out) != n) return 2;  // lost, reordered or torn
    }
    return ring->try_pop(out.data()) ? 3 : 0;
  });
  EXPECT_EQ(qt::wait_child(producer, 120s), 0);
  EXPECT_EQ(qt::wait_child(consumer, 120s), 0);
}

TEST(SpscRing, ThreadsPassItemsIntactThroughOneSharedHandle) {
  // One handle shared by a producer thread and a consumer thread, as a
  // Lamport pair's halves share theirs.
  SpscRingHandle ring = anonymous(64);
  const std::uint64_t items = qt::kSanitized ? 50'000 : 1'000'000;
  std::thread producer([&] {
    std::string data(64 * 3, '\0');
    for (std::uint64_t n = 0; n < items;) {
      const std::uint64_t before = n;
      if (n % 2 == 0) {
        Slot s = numbered(n);
        if (ring.try_push(s).value()) ++n;
      } else {
        // A batch of up to three numbered items in one buffer.
        std::uint64_t k = std::min<std::uint64_t>(3, items - n);
        for (std::uint64_t j = 0; j < k; ++j) {
          Slot s = numbered(n + j);
          std::memcpy(data.data() + 64 * j, s.data(), 64);
        }
        n += ring.push_pieces(bytes_of(std::string_view(data).substr(0, 64 * k)), 64).value();
      }
      // A full ring waits for the consumer: give it the processor, which on a
      // machine with fewer processors than running threads it may not have.
      if (n == before) std::this_thread::yield();
    }
  });
  std::uint64_t expected = 0;
  bool intact = true;
  std::vector<std::byte> buffer(64 * 5);
  while (expected < items && intact) {
    std::uint64_t got = ring.pop_into(buffer.data(), 5);
    if (got == 0) std::this_thread::yield();  // likewise for an empty one
    for (std::uint64_t j = 0; j < got; ++j) {
      Slot s;
      std::memcpy(s.data(), buffer.data() + 64 * j, 64);
      intact = intact && number_of(s) == expected++;
    }
  }
  producer.join();
  EXPECT_TRUE(intact);
  EXPECT_EQ(expected, items);
}

TEST(SpscRingInPlace, EightProcessesBuildOneRingOverOneSharedObject) {
  ShmKey key("race");
  const std::uint64_t length = *SpscRingLayout::bytes_for(8);
  qt::SharedWithChildren<std::atomic<int>> go;
  std::vector<pid_t> children;
  for (int i = 0; i < 8; ++i) {
    children.push_back(qt::fork_child([&] {
      while (go->load() == 0) {
      }
      auto shm = shm_file_create_named(key.key(), length);
      if (!shm) return 1;
      auto ring = SpscRingHandle::init_or_wait(std::move(*shm), 8);
      if (!ring) return 2;
      std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(ring->base() + 192)).fetch_add(1);
      return 0;
    }));
  }
  go->store(1);
  for (pid_t c : children) EXPECT_EQ(qt::wait_child(c), 0);
  auto shm = shm_file_open(key.key(), length);
  ASSERT_TRUE(shm);
  std::uint64_t count;
  std::memcpy(&count, shm->base() + 192, 8);
  EXPECT_EQ(count, 8u);  // built once, before anyone counted

  // Another capacity answers at once.
  auto start = std::chrono::steady_clock::now();
  auto other = SpscRingHandle::init_or_wait(std::move(*shm), 4);
  EXPECT_EQ(other.error(), RingError::layout_mismatch());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  // Too short a mapping answers at once too.
  auto small = shm_file_open(key.key(), 64);
  ASSERT_TRUE(small);
  EXPECT_EQ(SpscRingHandle::init_or_wait(std::move(*small), 8).error(), RingError::layout_mismatch());
}

TEST(SpscRingInPlace, BuilderKilledAfterItsSwapLeavesTheOthersWithAMismatch) {
  ShmKey key("killed");
  const std::uint64_t length = *SpscRingLayout::bytes_for(8);
  pid_t builder = qt::fork_child([&] {
    auto shm = shm_file_create_named(key.key(), length);
    if (!shm) return 1;
    // What a builder does first, before it dies: claim the word.
    std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(shm->base())).store(1);
    ::raise(SIGKILL);
    return 0;
  });
  EXPECT_EQ(qt::wait_child(builder), -1);
  auto shm = shm_file_open(key.key(), length);
  ASSERT_TRUE(shm);
  auto start = std::chrono::steady_clock::now();
  auto ring = SpscRingHandle::init_or_wait(std::move(*shm), 8);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(ring.error(), RingError::layout_mismatch());
  EXPECT_GE(waited, 4900ms);
  EXPECT_LT(waited, 8s);
}
