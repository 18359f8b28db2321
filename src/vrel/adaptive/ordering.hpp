// The ordering region of a stamped adaptive ring: the mode in force, the stamp
// source, the shared stamp counter, the drainer lease and one stamp entry per
// producer, in memory every process using the ring maps.
//
//   0     u64  magic "ORDR" version 1 (bytes 01 00 00 00 52 44 52 4F)
//   8     u32  mode: 0 unordered, 1 merge_by_stamp, 2 merge_strict
//   12    u32  stamp kind: 0 tsc, 1 counter, 2 monotonic (fixed at creation)
//   16    u64  inversions    24 u64 stamp counter   32 u64 drainer token
//   40    u64  lease mark    48 u64 progress        64 u64 takeovers
//   the drainer token: pid << 32 | the low 24 bits of the holder's start time
//   << 8 | consumer id (below 256); 0 unleased
//   128 + 64 p  producer p's entry: u64 taken, u64 settled
//
// A producer's `taken` differs from its `settled` while it is between taking
// a stamp and finishing the send: an item with that stamp may still arrive.
// Each handle keeps its own consumer marks beside the mapping.
//
// The region is outside input, as every file another process writes: an
// attach refuses a header whose mode or kind no ring writes (LayoutMismatch,
// saying what it found), and a mode damaged under a handle makes the calls
// that read it answer LayoutMismatch.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vrel/adaptive/ring_errors.hpp"
#include "vrel/files/mmf_attach.hpp"
#include "vrel/files/shm_file.hpp"
#include "vrel/rings/spsc_ring.hpp"
#include "vrel/waits/cpu_identity.hpp"
#include "vrel/waits/tsc.hpp"

namespace quenlor {

enum class StampKind : std::uint32_t { Tsc = 0, Counter = 1, Monotonic = 2 };
enum class OrderingMode : std::uint32_t { Unordered = 0, MergeByStamp = 1, MergeStrict = 2 };

// "tsc", "counter", "monotonic"; and back (exact words only).
std::string_view stamp_kind_name(StampKind kind);
std::optional<StampKind> parse_stamp_kind(std::string_view word) noexcept;

// The kind a creator picks when asked to choose: tsc when the processor says
// its time-stamp counter is invariant (CPUID 0x80000007, EDX bit 8), else
// counter (also where there is no CPUID). Never monotonic.
StampKind automatic_stamp_kind(CpuidSource source = &cpuid) noexcept;

// CLOCK_MONOTONIC in nanoseconds; a clock that fails stops with
// "clock_gettime(CLOCK_MONOTONIC) failed".
std::uint64_t monotonic_now_ns();

struct OrderingLayout {
  static constexpr std::uint64_t kEntries = 4096;
  static constexpr std::uint64_t kHeaderBytes = 128;
  static constexpr std::uint64_t kEntryBytes = 64;
  static constexpr std::uint64_t kBytes = kHeaderBytes + kEntryBytes * kEntries;  // 262,272
  static constexpr Magic kMagic = Magic::versioned("ORDR", 1);
  static constexpr std::size_t kModeAt = 8, kKindAt = 12, kInversionsAt = 16, kCounterAt = 24, kDrainerAt = 32,
                               kLeaseMarkAt = 40, kProgressAt = 48, kTakeoversAt = 64;
  static constexpr std::uint64_t kConsumers = 256;
};
static_assert(OrderingLayout::kBytes == 262'272);

// What one handle knows of one consumer, on a line of its own.
struct alignas(64) ConsumerMark {
  std::atomic<std::uint64_t> last_delivered{0};             // the stamp last handed to it
  std::atomic<std::uint64_t> takeovers_seen{~std::uint64_t{0}};  // `takeovers` when it last confirmed its lease
  std::atomic<std::uint32_t> mode_seen{0};                  // the mode it last received under
};
static_assert(sizeof(ConsumerMark) == 64);

class OrderingRegion {
 public:
  using L = OrderingLayout;
  using Backing = std::variant<AnonymousMapping, MappedFile, ShmFile>;
  using Word = std::atomic_ref<std::uint64_t>;

  // Where the region lives follows the ring: anonymous (private to the
  // process), the file base + ".ordering.bin", or the shared-memory object
  // prefix + "_ordering". `kind` of none chooses (creating) or accepts any
  // (attaching). A creator writes the header afresh in place (never truncating
  // what others map); an attacher checks magic, size, kind and mode
  // (LayoutMismatch, with what was found where the header is damaged).
  static std::expected<std::shared_ptr<OrderingRegion>, RingRefusal> make_anonymous(std::optional<StampKind> kind);
  static std::expected<std::shared_ptr<OrderingRegion>, RingRefusal> at_file(std::string_view base, bool create,
                                                                             std::optional<StampKind> kind);
  static std::expected<std::shared_ptr<OrderingRegion>, RingRefusal> at_shm(std::string_view prefix, bool create,
                                                                            std::optional<StampKind> kind);

  StampKind kind() const noexcept { return kind_; }
  // OrderingHeader.mode as stored; none when the word names no mode (damage:
  // unsound() says what it holds).
  std::optional<OrderingMode> mode() const noexcept {
    const std::uint32_t m = raw_mode();
    if (m > kLastMode) [[unlikely]] return std::nullopt;
    return static_cast<OrderingMode>(m);
  }
  // Whether the mode is unordered: the stamped receive's fast path asks with
  // one compare, a damaged word reading as not unordered (the whole receive
  // then finds it).
  [[gnu::always_inline]] bool unordered() const noexcept {
    return raw_mode() == static_cast<std::uint32_t>(OrderingMode::Unordered);
  }
  // What the header holds that no ring writes, in words naming the region;
  // none when it is sound.
  std::optional<std::string> unsound() const;
  void set_mode(OrderingMode mode) noexcept { u32(L::kModeAt).store(static_cast<std::uint32_t>(mode), std::memory_order_release); }

  Word inversions() const noexcept { return u64(L::kInversionsAt); }
  Word stamp_counter() const noexcept { return u64(L::kCounterAt); }
  Word drainer() const noexcept { return u64(L::kDrainerAt); }
  // Where the drainer token lies: a token of ours is a lease of ours only while we
  // recorded it there (own_claims.hpp).
  const void* drainer_place() const noexcept { return base_ + L::kDrainerAt; }
  Word lease_mark() const noexcept { return u64(L::kLeaseMarkAt); }
  Word progress() const noexcept { return u64(L::kProgressAt); }
  Word takeovers() const noexcept { return u64(L::kTakeoversAt); }
  Word taken(std::uint64_t producer) const noexcept { return u64(L::kHeaderBytes + L::kEntryBytes * producer); }
  Word settled(std::uint64_t producer) const noexcept { return u64(L::kHeaderBytes + L::kEntryBytes * producer + 8); }
  ConsumerMark& mark(std::uint64_t consumer) noexcept { return marks_[consumer]; }

  // Makes producer p's next stamp (p below 4096): the lower bound goes into
  // `taken` before the source is read, then the stamp itself. Strictly above
  // the producer's previous stamp whatever the source says.
  std::uint64_t take_stamp(std::uint64_t producer) { return take_stamps(producer, 1); }
  // The first of `count` (at least 1) consecutive stamps for a run of sends,
  // with one reading of the source; `taken` then holds the last of them.
  std::uint64_t take_stamps(std::uint64_t producer, std::uint64_t count) {
    // Only this producer writes its entry.
    const std::uint64_t next = taken(producer).load(std::memory_order_relaxed) + 1;
    taken(producer).store(next, std::memory_order_release);
    std::uint64_t source = 0;
    // The counter of a host with an invariant one first, out of a jump table: every
    // send asks.
    if (kind_ == StampKind::Tsc) [[likely]] {
      source = read_tsc();
    } else if (kind_ == StampKind::Monotonic) {
      source = monotonic_now_ns();
    } else if (kind_ == StampKind::Counter) {
      // Acquire and release: a drainer that sees an item stamped after ours by
      // the counter also sees our lower bound above, and so waits for us. A
      // run reserves its whole block of the counter.
      source = stamp_counter().fetch_add(count, std::memory_order_acq_rel) + 1;
    }
    const std::uint64_t first = std::max(source, next);
    taken(producer).store(first + (count - 1), std::memory_order_release);
    return first;
  }
  // The send is finished, its slot written or refused.
  void settle(std::uint64_t producer, std::uint64_t stamp) noexcept {
    settled(producer).store(stamp, std::memory_order_release);
  }
  // The stamp source read now (no entry touched): the merge's age test.
  std::uint64_t now() const;

  // `where` names the region in what unsound() says.
  OrderingRegion(Backing backing, std::byte* base, StampKind kind, std::string where) noexcept
      : backing_(std::move(backing)), base_(base), kind_(kind), where_(std::move(where)) {}
  OrderingRegion(const OrderingRegion&) = delete;
  OrderingRegion& operator=(const OrderingRegion&) = delete;
  // What the region is mapped from (a file's descriptor says which file it is).
  const Backing& backing() const noexcept { return backing_; }

 private:
  static constexpr std::uint32_t kLastMode = static_cast<std::uint32_t>(OrderingMode::MergeStrict);
  std::uint32_t raw_mode() const noexcept { return u32(L::kModeAt).load(std::memory_order_acquire); }
  Word u64(std::size_t at) const noexcept { return Word(*reinterpret_cast<std::uint64_t*>(base_ + at)); }
  std::atomic_ref<std::uint32_t> u32(std::size_t at) const noexcept {
    return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(base_ + at));
  }

  std::array<ConsumerMark, OrderingLayout::kConsumers> marks_{};
  Backing backing_;
  std::byte* base_;
  StampKind kind_;
  std::string where_;
};

using SharedOrderingRegion = std::shared_ptr<OrderingRegion>;

}  // namespace quenlor
