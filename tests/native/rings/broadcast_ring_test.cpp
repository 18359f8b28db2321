#include "vrel/rings/shared_broadcast_ring.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cctype>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

using namespace quenlor;
using namespace std::chrono_literals;
namespace qt = quenlor::testing;

namespace {

using Item = std::array<std::byte, 52>;
using Code = BroadcastError::Code;

std::span<const std::byte> bytes_of(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// A self-checking item: its number twice, then bytes derived from it.
Item numbered(std::uint64_t n) {
  Item it{};
  std::memcpy(it.data(), &n, 8);
  std::memcpy(it.data() + 8, &n, 8);
  for (std::size_t i = 16; i < 52; ++i) it[i] = static_cast<std::byte>((n * 7 + i) & 0xff);
  return it;
}
std::uint64_t number_of(const Item& it) {
  std::uint64_t n;
  std::memcpy(&n, it.data(), 8);
  return it == numbered(n) ? n : ~std::uint64_t{0};
}

BroadcastRingHandle make(const qt::ScratchDir& dir, std::uint64_t capacity, const char* name = "ring") {
  return std::move(*BroadcastRingHandle::create_or_attach(dir.file(name), capacity));
}

}  // namespace

TEST(BroadcastRing, CapacityPreconditionsAndAttach) {
  qt::ScratchDir dir;
  for (auto [capacity, message] : {std::pair{1ull, kBroadcastCapacityTooSmall},
                                   std::pair{0ull, kBroadcastCapacityTooSmall},
                                   std::pair{4294967296ull, kBroadcastCapacityTooLarge}}) {
    try {
      (void)BroadcastRingHandle::create_or_attach(dir.file("bad"), capacity);
      ADD_FAILURE() << capacity;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
  EXPECT_TRUE(dir.entries().empty());
  auto three = BroadcastRingHandle::create_or_attach(dir.file("three"), 3);  // any capacity from 2
  ASSERT_TRUE(three);
  EXPECT_EQ(qt::file_size(dir.file("three")), 256u + 64 * 3);
  EXPECT_EQ(BroadcastRingHandle::create_or_attach(dir.file("three"), 4).error(), BroadcastError::layout_mismatch());
  EXPECT_EQ(BroadcastRingHandle::open(dir.file("three"), 2).error(), BroadcastError::layout_mismatch());
  EXPECT_EQ(BroadcastRingHandle::open(dir.file("none"), 3).error(), BroadcastError::io(IoErrorKind::NotFound));
  ASSERT_EQ(::truncate(dir.file("three").c_str(), 4096), 0);
  EXPECT_TRUE(BroadcastRingHandle::open(dir.file("three"), 3));  // a longer file is attached
}

TEST(BroadcastRing, ConsumerSlots) {
  qt::ScratchDir dir;
  auto ring = make(dir, 4);
  for (std::uint32_t i = 0; i < 16; ++i) EXPECT_EQ(ring.register_consumer(), i);
  EXPECT_EQ(ring.register_consumer().error(), BroadcastError::of(Code::NoConsumerSlot));
  EXPECT_EQ(ring.active_consumers(), 16u);
  ring.unregister_consumer(5);
  ring.unregister_consumer(5);   // freeing a free slot is harmless
  ring.unregister_consumer(16);  // out of range: nothing
  EXPECT_EQ(ring.active_consumers(), 15u);
  EXPECT_EQ(ring.register_consumer(), 5u);
  std::byte out[52];
  ring.unregister_consumer(7);
  EXPECT_EQ(ring.recv(16, out).error(), BroadcastError::of(Code::InvalidConsumer));
  EXPECT_EQ(ring.recv(7, out).error(), BroadcastError::of(Code::InvalidConsumer));
  EXPECT_EQ(ring.lag(16), std::nullopt);
  EXPECT_EQ(ring.lag(7), std::nullopt);
  // Given back, so that no later test whose ring is mapped at this address finds a
  // registration of ours in it.
  for (std::uint32_t i = 0; i < 16; ++i) ring.unregister_consumer(i);
}

// Consumer slots that bear this process's very name, left by a dead predecessor that
// bore our pid and started in our clock tick (with its start written, or not yet), hold
// the producer back only until it looks: no registration of ours stands in them, so they
// are freed; a consumer of ours, registered on another thread, is never freed.
TEST(BroadcastRing, ConsumersLeftUnderOurOwnNameAreFreedAndOursAreNot) {
  qt::ScratchDir dir;
  auto ring = make(dir, 4);
  std::uint32_t ours = 0;
  std::thread([&] { ours = *ring.register_consumer(); }).join();
  {
    const int fd = ::open(dir.file("ring").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto* base = static_cast<std::byte*>(
        ::mmap(nullptr, BroadcastLayout::kHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ::close(fd);
    ASSERT_NE(base, MAP_FAILED);
    for (std::uint32_t id : {ours + 1, ours + 2}) {
      const std::uint16_t start = id == ours + 1 ? static_cast<std::uint16_t>(this_process_start_bits(16)) : 0;
      std::atomic_ref<std::uint16_t>(*reinterpret_cast<std::uint16_t*>(base + BroadcastLayout::kStartsAt + 2 * id))
          .store(start);
      std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(base + BroadcastLayout::kActiveAt + 4 * id))
          .store(static_cast<std::uint32_t>(::getpid()));
    }
    ::munmap(base, BroadcastLayout::kHeaderBytes);
  }
  EXPECT_EQ(ring.active_consumers(), 3u);
  EXPECT_TRUE(ring.free_ended_consumers(std::nullopt));
  EXPECT_EQ(ring.active_consumers(), 1u);
  EXPECT_FALSE(ring.free_ended_consumers(std::nullopt));
  Item got;
  ASSERT_EQ(ring.push(numbered(1)), true);
  ASSERT_EQ(ring.recv(ours, got), 52u);
  EXPECT_EQ(number_of(got), 1u);
  ring.unregister_consumer(ours);
}

TEST(BroadcastRing, FullHoldsTheSlowestBackAndNothingIsOverwritten) {
  qt::ScratchDir dir;
  auto ring = make(dir, 4);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(ring.push(numbered(100 + i)), true);  // nobody registered: never full
  auto id = *ring.register_consumer();
  std::byte out[52];
  EXPECT_EQ(ring.recv(id, out).error(), BroadcastError::of(Code::Empty));  // starts at the producer's position
  for (std::uint64_t n = 0; n < 4; ++n) ASSERT_EQ(ring.push(numbered(n)), true);
  EXPECT_EQ(ring.push(numbered(4)), false);
  EXPECT_EQ(ring.lag(id), 4u);
  Item got;
  ASSERT_EQ(ring.recv(id, got), 52u);
  EXPECT_EQ(number_of(got), 0u);
  EXPECT_EQ(ring.push(numbered(4)), true);  // exactly one more
  EXPECT_EQ(ring.push(numbered(5)), false);
  for (std::uint64_t n = 1; n <= 4; ++n) {
    ASSERT_EQ(ring.recv(id, got), 52u);
    EXPECT_EQ(number_of(got), n);  // nothing was overwritten
  }
  ring.unregister_consumer(id);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ring.push(numbered(i)), true);
}

TEST(BroadcastRing, ItemSizesAndShortReads) {
  qt::ScratchDir dir;
  auto ring = make(dir, 2);
  auto id = *ring.register_consumer();
  ASSERT_EQ(ring.push(bytes_of(std::string(52, 'x'))), true);
  EXPECT_EQ(ring.push(bytes_of(std::string(53, 'y'))).error(), BroadcastError::of(Code::PayloadTooLarge));
  Item got;
  ASSERT_EQ(ring.recv(id, got), 52u);
  EXPECT_EQ(std::memcmp(got.data(), std::string(52, 'x').data(), 52), 0);
  ASSERT_EQ(ring.push(bytes_of(std::string(52, 'z'))), true);
  ASSERT_EQ(ring.recv(id, got), 52u);
  // Three bytes over a slot that held 52: the rest reads zero. A short buffer
  // takes what fits.
  ASSERT_EQ(ring.push(bytes_of("abc")), true);
  std::byte two[2];
  ASSERT_EQ(ring.recv(id, two), 2u);
  ASSERT_EQ(ring.push(bytes_of("abc")), true);
  ASSERT_EQ(ring.recv(id, got), 52u);
  Item expected{};
  std::memcpy(expected.data(), "abc", 3);
  EXPECT_EQ(got, expected);
  ring.unregister_consumer(id);
}

TEST(BroadcastRing, WaitForConsumers) {
  qt::ScratchDir dir;
  auto ring = make(dir, 4);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ring.wait_for_consumers(0, std::nullopt), 0u);
  EXPECT_EQ(ring.wait_for_consumers(1, std::chrono::steady_clock::now() + 30ms), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  std::optional<BroadcastRingHandle> other;  // kept until its registrations are given back
  std::vector<std::uint32_t> theirs;
  std::thread late([&] {
    std::this_thread::sleep_for(20ms);
    other.emplace(*BroadcastRingHandle::open(dir.file("ring"), 4));
    for (int i = 0; i < 2; ++i) theirs.push_back(*other->register_consumer());
  });
  EXPECT_EQ(ring.wait_for_consumers(2, std::chrono::steady_clock::now() + 20s), 2u);
  late.join();
  for (std::uint32_t id : theirs) other->unregister_consumer(id);
}

// The system call thread `tid` of this process is in, by number; -1 while it runs
// outside one (or the file cannot be read).
long system_call_of(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  file >> first;
  return !first.empty() && std::isdigit(static_cast<unsigned char>(first[0])) ? std::stol(first) : -1;
}

// A wait whose deadline is near from its start passes its time in parks that end by
// the deadline, never in a yield or a fixed sleep, which on a busy machine carry a wait
// far past it: a thread that watches what the waiting thread does sees it in the
// futex, and never in the other two.
TEST(BroadcastRing, AWaitForConsumersNearItsDeadlineParks) {
  qt::ScratchDir dir;
  auto ring = make(dir, 4);
  std::set<long> seen;
  // The watcher may see nothing of a round on a busy machine: rounds go on until it
  // has seen the park.
  for (int round = 0; round < 50 && !seen.contains(SYS_futex); ++round) {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
      tid.store(::gettid());
      EXPECT_EQ(ring.wait_for_consumers(1, std::chrono::steady_clock::now() + 20ms), 0u);
      done.store(true);
    });
    while (tid.load() == 0) std::this_thread::yield();
    while (!done.load()) {
      if (const long call = system_call_of(tid.load()); call >= 0) seen.insert(call);
    }
    waiter.join();
  }
  EXPECT_TRUE(seen.contains(SYS_futex));
  EXPECT_FALSE(seen.contains(SYS_sched_yield));
  EXPECT_FALSE(seen.contains(SYS_clock_nanosleep));
}

TEST(BroadcastRing, ThreadsEveryConsumerGetsEveryItemInOrder) {
  qt::ScratchDir dir;
  auto ring = make(dir, 64);
  const std::uint64_t items = qt::kSanitized ? 20'000 : 200'000;
  constexpr int kConsumers = 4;
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < kConsumers; ++i) ids.push_back(*ring.register_consumer());
  std::vector<std::thread> consumers;
  std::atomic<int> failures{0};
  for (std::uint32_t id : ids) {
    consumers.emplace_back([&, id] {
      Item got;
      for (std::uint64_t n = 0; n < items;) {
        auto r = ring.recv(id, got);
        if (!r) {
          std::this_thread::yield();  // five spinning threads would starve each other on a busy machine
          continue;
        }
        if (number_of(got) != n++) failures.fetch_add(1);
      }
    });
  }
  for (std::uint64_t n = 0; n < items;) {
    if (ring.push(numbered(n)).value()) {
      ++n;
    } else {
      std::this_thread::yield();
    }
  }
  for (auto& t : consumers) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (std::uint32_t id : ids) ring.unregister_consumer(id);
}

TEST(BroadcastRing, KilledProducerLeavesAStalledSlotThatReadersReportAndTheNextPushMends) {
  qt::ScratchDir dir;
  const std::string path = dir.file("ring");
  auto ring = make(dir, 4);
  auto id = *ring.register_consumer();
  ASSERT_EQ(ring.push(numbered(0)), true);
  // The consumer is given up while its read of position 0 is under way (it has
  // passed its checks with cursor 0), so the producer laps it.
  ring.unregister_consumer(id);
  for (std::uint64_t n = 1; n < 4; ++n) ASSERT_EQ(ring.push(numbered(n)), true);
  pid_t producer = qt::fork_child([&] {
    auto mine = BroadcastRingHandle::open(path, 4);
    mine->begin_write_for_test(numbered(4));  // slot 0 half-rewritten
    ::raise(SIGKILL);
    return 0;
  });
  EXPECT_EQ(qt::wait_child(producer), -1);
  // The reader of slot 0 (its slot still active with cursor 0, as it was when
  // its read began) gets an error after the stall limit instead of spinning.
  std::uint32_t one = 1;
  std::memcpy(ring.base() + BroadcastLayout::kActiveAt + 4 * id, &one, 4);
  Item got;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ring.recv(id, got).error(), BroadcastError::of(Code::WriterStalled));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_EQ(BroadcastError::of(Code::WriterStalled).debug(), "WriterStalled");

  // The next producer's write of that slot restores the word's parity.
  ring.unregister_consumer(id);
  auto fresh = *ring.register_consumer();
  ASSERT_EQ(ring.push(numbered(4)), true);
  ASSERT_EQ(ring.push(numbered(5)), true);
  ASSERT_EQ(ring.recv(fresh, got), 52u);
  EXPECT_EQ(number_of(got), 4u);
  ASSERT_EQ(ring.recv(fresh, got), 52u);
  EXPECT_EQ(number_of(got), 5u);
  std::uint32_t seq;
  std::memcpy(&seq, ring.base() + BroadcastLayout::kHeaderBytes, 4);
  EXPECT_EQ(seq % 2, 0u);
  ring.unregister_consumer(fresh);
}
