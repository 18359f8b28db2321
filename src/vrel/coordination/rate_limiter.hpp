// A token bucket in a 64-byte mapped file, shared by every process that opens it, so
// one rate holds across all of them.
//
//   0   u64  magic "ZRRFLMTR"
//   8   u32  capacity            12  u32  refill_per_second
//   16  u64  state: tokens (bits 0-31), stamp (bits 32-63: wall-clock microseconds of
//            the refill the tokens are counted from, modulo 2^32)
//   24  40 bytes reserved
//
// Tokens and stamp share one word, so a take is one compare-and-swap. Every take
// refills first, and the stamp moves only by the time the whole tokens it added stand
// for, so the part of a token that has accrued is kept for the next take; a bucket
// that reached its capacity stamps the present instead, so time spent full is never
// counted twice. Over any t seconds the grants stay within capacity + rate x t.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "sidecar/observation_ring.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/files/mmf_attach.hpp"
#include "vrel/files/size_range.hpp"

namespace quenlor {

struct Bucket {
  std::uint32_t tokens = 0;
  std::uint32_t stamp = 0;

  static Bucket unpack(std::uint64_t word) noexcept {
    return {static_cast<std::uint32_t>(word), static_cast<std::uint32_t>(word >> 32)};
  }
  std::uint64_t pack() const noexcept { return std::uint64_t{stamp} << 32 | tokens; }
  bool operator==(const Bucket&) const = default;
};

// The bucket brought up to `now` (microseconds modulo 2^32): never above the capacity,
// stamped at `now` once full, else at the instant up to which whole tokens were added.
Bucket bucket_refilled(Bucket b, std::uint32_t now, std::uint32_t capacity, std::uint32_t refill_per_second) noexcept;

// The wall clock in microseconds since the Unix epoch, modulo 2^32 (0 before the epoch).
std::uint32_t limiter_clock_now() noexcept;

class SharedRateLimiter {
 public:
  static constexpr std::uint64_t kFileLength = 64;
  // What the header's u32 fields hold; the tokens of a full bucket fit the state word's u32.
  static constexpr SizeRange kCapacity{"capacity", 1, 0xFFFF'FFFF, "tokens"};
  static constexpr SizeRange kRefill{"refill_per_second", 1, 0xFFFF'FFFF, "tokens"};
  enum Op : std::uint16_t { kTryAcquire = 1, kAvailable = 2 };

  // Created full, or attached; a file of another capacity or rate is LayoutMismatch.
  static std::expected<SharedRateLimiter, AttachError> create_or_attach(std::string_view path, std::uint32_t capacity,
                                                                        std::uint32_t refill_per_second);
  static std::expected<SharedRateLimiter, AttachError> open(std::string_view path, std::uint64_t capacity,
                                                            std::uint64_t refill_per_second);

  // Takes n tokens when the bucket (refilled to now) holds them; n 0 always succeeds.
  bool try_acquire(std::uint32_t n) noexcept;
  // What the bucket could give now, refill included; writes nothing.
  std::uint32_t available() noexcept;
  // Fills the bucket: tokens = capacity, stamp = now.
  void reset() noexcept;

  std::uint32_t capacity() const noexcept { return capacity_; }
  std::uint32_t refill_per_second() const noexcept { return rate_; }
  const MappedFile& mapping() const noexcept { return file_; }
  Observed& observed() const noexcept { return *observed_; }

 private:
  SharedRateLimiter(MappedFile file, std::uint32_t capacity, std::uint32_t rate)
      : observed_(make_observed()), file_(std::move(file)), capacity_(capacity), rate_(rate) {}
  std::atomic_ref<std::uint64_t> state() const noexcept {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(file_.base() + 16));
  }

  ObservedPtr observed_;  // freed last: the mapping goes before its ring
  MappedFile file_;
  std::uint32_t capacity_;
  std::uint32_t rate_;
};

}  // namespace quenlor
