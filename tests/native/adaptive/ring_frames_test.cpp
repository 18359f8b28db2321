// Frames over the adaptive ring, and the managed shape thread.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "vrel/adaptive/adaptive_ring.hpp"
#include "vrel/adaptive/ring_removal.hpp"
#include "vrel/adaptive/shape_sidecar.hpp"
#include "vrel/base/little_endian.hpp"

using namespace quenlor;
namespace qt = quenlor::testing;
using namespace std::chrono_literals;

namespace {

// Byte i is (i * 131 + seed * 7 + 1) mod 256, so seed 1 starts 8, 139, 14. Both factors are odd,
// so neighbouring bytes differ, and two seeds below 256 differ at every position; a shifted or
// mixed-up payload shows in a plain comparison.
std::vector<std::byte> pattern(std::size_t n, unsigned seed) {
  std::vector<std::byte> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::byte>((i * 131 + seed * 7 + 1) & 0xFF);
  return v;
}

// Success maps to LayoutMismatch, a code no caller here expects, so a call that wrongly succeeds
// fails the comparison instead of passing unnoticed. A test that expects LayoutMismatch itself
// cannot use this helper.
RingError::Code code_of(const std::expected<void, RingError>& r) {
  return r ? RingError::Code::LayoutMismatch : r.error().code;
}

// Blocks still free in the region: taken one by one, then all given back.
std::uint64_t free_blocks(FrameRegion& region) {
  std::vector<std::uint32_t> taken;
  while (auto b = region.allocate()) taken.push_back(*b);
  // Blocks go back only after allocate has run dry: freeing inside the counting loop could hand
  // the same block out again without end. The count is exact only while nobody else uses the
  // region.
  for (auto b : taken) region.free(b);
  return taken.size();
}

// A 17-byte block record (or a 5 + n inline one) forged by hand.
std::vector<std::byte> block_record(std::uint32_t length, std::uint32_t index, std::uint64_t token) {
  // The layout is a kind byte of 1, the length at 1 to 4, the block index at 5 to 8 and the token
  // at 9 to 16: 1 + 4 + 4 + 8 = 17 bytes.
  std::vector<std::byte> r(17);
  r[0] = std::byte{1};
  store_le(reinterpret_cast<std::uint8_t*>(&r[1]), length);
  store_le(reinterpret_cast<std::uint8_t*>(&r[5]), index);
  store_le(reinterpret_cast<std::uint8_t*>(&r[9]), token);
  return r;
}

struct Pair {
  SharedAdaptiveRing ring;
  std::uint64_t producer, consumer;
};

Pair spsc(std::uint64_t capacity) {
  auto ring = AdaptiveRing::new_anonymous(1, 1, capacity);
  EXPECT_TRUE(ring);
  auto p = (*ring)->register_producer();
  auto c = (*ring)->register_consumer();
  return {*ring, *p, *c};
}

}  // namespace

TEST(RingFrames, SizesRoundTripAndRegionIsMadeOnlyForLargePayloads) {
  qt::ScratchDir dir;
  const std::string base = dir.file("f");
  auto made = AdaptiveRing::create_files(base, 1, 1, 64);
  ASSERT_TRUE(made);
  AdaptiveRing& ring = **made;
  const auto p = *ring.register_producer();
  const auto c = *ring.register_consumer();
  std::vector<std::byte> out;
  // 51 is the largest payload that travels inline: with the 5 bytes in front, it makes a 56-byte
  // record. From 52 on, a payload goes through a block of the region.
  for (std::size_t n : {0u, 1u, 51u}) {
    const auto sent = pattern(n, 1);
    ASSERT_TRUE(ring.send_frame(p, sent)) << n;
    ASSERT_TRUE(ring.recv_frame(c, out)) << n;
    EXPECT_EQ(out, sent) << n;
  }
  // This has to be checked before the larger sizes are sent, because the first of them makes the
  // region and its file.
  EXPECT_FALSE(std::filesystem::exists(base + ".frames.bin"));
  EXPECT_EQ(ring.frames(), nullptr);
  for (std::size_t n : {52u, 4096u, 8192u}) {
    const auto sent = pattern(n, 2);
    ASSERT_TRUE(ring.send_frame(p, sent)) << n;
    ASSERT_TRUE(ring.recv_frame(c, out)) << n;
    EXPECT_EQ(out, sent) << n;
  }
  EXPECT_TRUE(std::filesystem::exists(base + ".frames.bin"));
  ASSERT_NE(ring.frames(), nullptr);
  // The region has as many blocks as the ring has slots, 64 here.
  EXPECT_EQ(ring.frames()->block_count(), 64u);
  // 8193 is one byte more than the largest frame. The refusal must leave no record in the ring and
  // no block taken, which the next two checks confirm.
  EXPECT_EQ(code_of(ring.send_frame(p, pattern(8193, 3))), RingError::Code::PayloadTooLarge);
  EXPECT_EQ(code_of(ring.recv_frame(c, out)), RingError::Code::Empty);
  EXPECT_EQ(free_blocks(*ring.frames()), 64u);
}

TEST(RingFrames, RefusalsGiveTheBlockBack) {
  // The ring full: the block taken for the record is free again.
  Pair full = spsc(16);
  // Sixteen 3-byte frames fill all 16 slots inline, so no region exists yet. The 100-byte send
  // that follows needs a block, makes the region, and only then finds the ring full.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(full.ring->send_frame(full.producer, pattern(3, i)));
  EXPECT_EQ(code_of(full.ring->send_frame(full.producer, pattern(100, 0))), RingError::Code::Full);
  ASSERT_NE(full.ring->frames(), nullptr);
  EXPECT_EQ(free_blocks(*full.ring->frames()), 16u);

  // Every block in use (two producers' rings hold more records than 16 blocks).
  auto made = AdaptiveRing::new_anonymous(2, 1, 16);
  ASSERT_TRUE(made);
  AdaptiveRing& ring = **made;
  const auto p0 = *ring.register_producer();
  const auto p1 = *ring.register_producer();
  const auto c = *ring.register_consumer();
  ASSERT_EQ(ring.shape(), RingShape::Mpsc);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(ring.send_frame(p0, pattern(200, i)));
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(ring.send_frame(p1, pattern(200, 10 + i)));
  // p1's own ring holds 6 of its 16 records, so this Full comes from the blocks: 10 + 6 = 16 are
  // in use.
  EXPECT_EQ(code_of(ring.send_frame(p1, pattern(200, 99))), RingError::Code::Full);
  EXPECT_EQ(free_blocks(*ring.frames()), 0u);
  EXPECT_TRUE(ring.send_frame(p1, pattern(51, 0)));  // inline frames need no block
  std::vector<std::byte> out;
  ASSERT_TRUE(ring.recv_frame(c, out));
  // Receiving one frame freed its block. The count gives that block back, so the next large send
  // can still take it.
  EXPECT_EQ(free_blocks(*ring.frames()), 1u);
  EXPECT_TRUE(ring.send_frame(p1, pattern(200, 98)));
}

TEST(RingFrames, ForgedRecordsAreRefusedAndTheNextFrameArrives) {
  Pair r = spsc(16);
  AdaptiveRing& ring = *r.ring;
  ASSERT_TRUE(ring.send_frame(r.producer, pattern(300, 1)));  // makes the region
  std::vector<std::byte> out;
  ASSERT_TRUE(ring.recv_frame(r.consumer, out));
  const std::uint64_t token = ring.frames()->token();
  // The zeroed first byte marks an inline record. Its length field claims 60 bytes while only 51
  // follow, so believing it would read past the record.
  std::vector<std::byte> inline60(5 + 51);
  store_le(reinterpret_cast<std::uint8_t*>(&inline60[1]), std::uint32_t{60});
  const std::vector<std::byte> plain = {std::byte{'h'}, std::byte{'e'}, std::byte{'l'}, std::byte{'l'},
                                        std::byte{'o'}};
  struct Case {
    const char* what;
    std::vector<std::byte> record;
    RingError expected;
  };
  const RingError invalid = RingError::io(IoErrorKind::InvalidData);
  // Valid indices are 0 to 15 in this 16-block region, so 16 is the first bad one. Flipping the
  // token's lowest bit guarantees a mismatch, and that case has an error of its own, NotFound,
  // while malformed records give InvalidData.
  const Case cases[] = {
      {"index at the count", block_record(10, 16, token), invalid},
      {"index far beyond", block_record(10, 0xFFFFFFFF, token), invalid},
      {"length 8193", block_record(8193, 0, token), invalid},
      {"length 2^32 - 1", block_record(0xFFFFFFFF, 0, token), invalid},
      {"inline length 60", inline60, invalid},
      {"a plain send", plain, invalid},
      {"another region's token", block_record(10, 0, token ^ 1), RingError::io(IoErrorKind::NotFound)},
  };
  for (const Case& c : cases) {
    // The plain send puts the bytes in the ring as they are, without the framing that send_frame
    // adds, which is how a forged record gets to recv_frame.
    ASSERT_TRUE(ring.send(r.producer, c.record)) << c.what;
    auto got = ring.recv_frame(r.consumer, out);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.expected) << c.what;
    const auto sent = pattern(1000, 5);
    // A refused record must still be consumed. If it stayed at the head of the ring, the receive
    // below would meet it again instead of this frame.
    ASSERT_TRUE(ring.send_frame(r.producer, sent)) << c.what;
    ASSERT_TRUE(ring.recv_frame(r.consumer, out)) << c.what;
    EXPECT_EQ(out, sent) << c.what;
  }
  // Some forged records named block 0 without owning it; after all the refusals the count must
  // still be the full 16.
  EXPECT_EQ(free_blocks(*ring.frames()), 16u);
}

TEST(RingFrames, ThreadsShareTheRegion) {
  // Four producers, one consumer; every payload arrives whole, once.
  auto made = AdaptiveRing::new_anonymous(4, 1, 64);
  ASSERT_TRUE(made);
  SharedAdaptiveRing ring = *made;
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(*ring->register_producer());
  const auto c = *ring->register_consumer();
  constexpr int kEach = 2000;
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach;) {
        // Sizes run from 52 to 651, so every frame needs a block and the four producers compete
        // for the same 64.
        auto payload = pattern(52 + static_cast<std::size_t>(i % 600), static_cast<unsigned>(t));
        // The tag holds the producer in the top byte and the sequence number in the low 24 bits: t
        // = 2, i = 5 gives 0x02000005. kEach must stay below 2^24 or the two would overlap.
        store_le(reinterpret_cast<std::uint8_t*>(payload.data()), static_cast<std::uint32_t>(t << 24 | i));
        // i advances only on success, so a refused frame is built and sent again under the same
        // number and the sequence has no gaps.
        if (ring->send_frame(ids[t], payload)) ++i;
        else std::this_thread::yield();
      }
    });
  }
  std::vector<int> next(4, 0);
  std::vector<std::byte> out;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (int got = 0; got < 4 * kEach && std::chrono::steady_clock::now() < deadline;) {
    if (!ring->recv_frame(c, out)) {
      std::this_thread::yield();
      continue;
    }
    const std::uint32_t tag = load_le<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(out.data()));
    const int t = static_cast<int>(tag >> 24), i = static_cast<int>(tag & 0xFFFFFF);
    // Checked before t indexes next, since a damaged tag could name a producer that does not
    // exist.
    ASSERT_LT(t, 4);
    // Each producer's frames must arrive in the order sent; a lost, repeated or reordered one
    // breaks the sequence here.
    ASSERT_EQ(i, next[t]);
    auto expected = pattern(52 + static_cast<std::size_t>(i % 600), static_cast<unsigned>(t));
    store_le(reinterpret_cast<std::uint8_t*>(expected.data()), tag);
    ASSERT_EQ(out, expected);
    ++next[t];
    ++got;
  }
  for (auto& th : producers) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(next[t], kEach);
}

TEST(RingFrames, AProcessThatNeverSentOpensTheRegion) {
  qt::ScratchDir dir;
  const std::string base = dir.file("x");
  auto made = AdaptiveRing::create_files(base, 1, 1, 16);
  ASSERT_TRUE(made);
  const auto c = *(*made)->register_consumer();
  pid_t child = qt::fork_child([&] {
    auto ring = AdaptiveRing::attach_files(base, 1, 1, 16);
    if (!ring) return 1;
    auto p = (*ring)->register_producer();
    if (!p) return 2;
    for (std::size_t n : {0u, 51u, 52u, 8192u}) {
      if (!(*ring)->send_frame(*p, pattern(n, 9))) return 3;
    }
    return 0;
  });
  int status = 0;
  // The child has exited before the first receive, so its four records and the region must outlive
  // it. They fit in the 16 slots, so the child never needs a reader. Its exit codes 1 to 3 tell
  // which step failed.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::vector<std::byte> out;
  for (std::size_t n : {0u, 51u, 52u, 8192u}) {
    ASSERT_TRUE((*made)->recv_frame(c, out)) << n;
    EXPECT_EQ(out, pattern(n, 9)) << n;
  }
}

TEST(RingFrames, SharedMemoryHandlesOpenTheRegionAnotherMade) {
  const std::string prefix = "qtframes_" + std::to_string(::getpid());
  {
    auto a = AdaptiveRing::create_shm(prefix, 1, 1, 16);
    ASSERT_TRUE(a);
    auto b = AdaptiveRing::attach_shm(prefix, 1, 1, 16);
    ASSERT_TRUE(b);
    const auto p = *(*a)->register_producer();
    const auto c = *(*b)->register_consumer();
    ASSERT_TRUE((*a)->send_frame(p, pattern(500, 4)));
    // b resynchronises at its receive (the region's making stepped the
    // generation) and has the region before it meets the record.
    std::vector<std::byte> out;
    ASSERT_TRUE((*b)->recv_frame(c, out));
    EXPECT_EQ(out, pattern(500, 4));
    ASSERT_NE((*b)->frames(), nullptr);
    // Equal tokens show that b opened the region a made and did not make one of its own.
    EXPECT_EQ((*b)->frames()->token(), (*a)->frames()->token());
  }
  // Dropping the handles removed no name.
  EXPECT_TRUE(std::filesystem::exists("/dev/shm/quenlor_" + prefix + "_frames"));
  RemovalReport report;
  remove_ring_shm_names(report, prefix, 1);
  EXPECT_FALSE(report.first_failure);
}

TEST(ShapeSidecar, MovesTheHandleAtMostOncePerSpacingAndCountsIt) {
  auto made = AdaptiveRing::new_anonymous(2, 2, 16);
  ASSERT_TRUE(made);
  SharedAdaptiveRing ring = *made;
  ring->set_auto_shape(false);  // the rule stays out of it: only the thread moves the shape
  ASSERT_TRUE(ring->register_producer());
  ASSERT_TRUE(ring->register_producer());
  ASSERT_TRUE(ring->register_consumer());
  // Two producers are registered, yet the shape is still Spsc because the automatic rule is off.
  ASSERT_EQ(ring->shape(), RingShape::Spsc);
  const auto started = std::chrono::steady_clock::now();
  auto sidecar = ShapeSidecar::start(ring, 200us);
  ASSERT_TRUE(sidecar);
  // The shape moves inside the thread's pass, before the pass is counted.
  auto wait_for = [&](RingShape s, std::uint64_t morphs) {
    // Both conditions are needed: the shape can already be the new one while the count still lags
    // behind it.
    auto reached = [&] { return ring->shape() == s && (*sidecar)->morphs() >= morphs; };
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!reached() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(100us);
    return reached();
  };
  ASSERT_TRUE(wait_for(RingShape::Mpsc, 1));
  // The spacing is judged on the thread's own clock readings: the test's view
  // of a change can lag it by a time slice on a loaded machine.
  const auto first = (*sidecar)->last_morph_at();
  // started was read before the thread existed, so a slow start can only lengthen this interval,
  // never shorten it.
  EXPECT_GE(first - started, ShapeSidecar::kMorphSpacing);  // none within 100 ms of the start
  EXPECT_EQ((*sidecar)->morphs(), 1u);
  ASSERT_TRUE(ring->register_consumer());
  ASSERT_TRUE(wait_for(RingShape::Mpmc, 2));
  EXPECT_GE((*sidecar)->last_morph_at() - first, ShapeSidecar::kMorphSpacing);
  EXPECT_EQ((*sidecar)->morphs(), 2u);
  (*sidecar)->stop();
}

TEST(ShapeSidecar, StopEndsALongSleepAtOnce) {
  auto made = AdaptiveRing::new_anonymous(1, 1, 16);
  ASSERT_TRUE(made);
  auto sidecar = ShapeSidecar::start(*made, std::chrono::microseconds(std::chrono::hours(1)));
  ASSERT_TRUE(sidecar);
  // Gives the thread time to enter its hour-long sleep, so that the drop has to interrupt it.
  std::this_thread::sleep_for(5ms);
  const auto t0 = std::chrono::steady_clock::now();
  // This is the smart pointer's reset, not a call on the sidecar: destroying the object has to
  // wake the thread and end it.
  sidecar->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // an hour's sleep was not waited out
}

TEST(ShapeSidecar, AMoveMadeAtItsOwnResyncIsCounted) {
  // The idle managed handle follows another handle's registrations through its
  // thread's resynchronisation, which the shape rule moves.
  auto made = AdaptiveRing::new_anonymous(2, 1, 16);
  ASSERT_TRUE(made);
  SharedAdaptiveRing ring = *made;
  ASSERT_TRUE(ring->register_consumer());
  ASSERT_TRUE(ring->register_producer());
  auto sidecar = ShapeSidecar::start(ring, 200us);
  ASSERT_TRUE(sidecar);
  // A second producer registered as another process would: straight in the table.
  const PeerTable& t = ring->peers();
  t.producer_count().fetch_add(1);
  // The value 2 is bit 1, the slot of producer 1, matching the pid entry set next.
  t.producer_bits(0).fetch_or(2);
  t.producer_pid(1).store(static_cast<std::uint32_t>(::getpid()));
  // The generation is stepped last, so a handle that resynchronises on the change finds the count,
  // bit and pid already in place.
  t.step_generation();
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (ring->shape() != RingShape::Mpsc && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(100us);
  }
  EXPECT_EQ(ring->shape(), RingShape::Mpsc);
  EXPECT_EQ((*sidecar)->morphs(), 1u);
}

TEST(ShapeSidecar, AThreadThatPanickedIsReportedAtTheStop) {
  auto made = AdaptiveRing::new_anonymous(1, 1, 16);
  ASSERT_TRUE(made);
  // The hook's lambda captures nothing, so the flag must be static for it to be reached. A static
  // also keeps its value between repeated runs, hence the reset below.
  static std::atomic<bool> pass_began;
  pass_began.store(false);
  ShapeSidecar::pass_hook_for_tests = [] {
    pass_began.store(true);
    throw std::logic_error("AdaptiveRing shape_tag corrupted: 9");
  };
  ::testing::internal::CaptureStderr();
  // Declared outside the block because it is read after the sidecar is gone. The block's end drops
  // the sidecar, and the message must be written before the captured text is fetched.
  bool began = false;
  {
    auto sidecar = ShapeSidecar::start(*made, 100us);
    ASSERT_TRUE(sidecar);
    // A stop that comes before the thread's first pass rightly ends it with no panic,
    // so the drop waits until a pass has begun (a loaded machine may start it late).
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!(began = pass_began.load()) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(100us);
    }
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  // The hook is shared by all sidecars, so it is cleared once this thread has ended and before the
  // assertions, which could return early and leave it set for later tests.
  ShapeSidecar::pass_hook_for_tests = nullptr;
  ASSERT_TRUE(began);
  // The comparison is with the whole text, so nothing else may reach stderr, the exception's own
  // message included.
  EXPECT_EQ(said, "quenlor: the adaptive ring sidecar's scanner ended by panic\n");
}
