// The MPSC pool: several producers feed one consumer without any shared
// counter. Each producer owns an SPSC ring file of its own beside the path
// ("<path>.0.bin", "<path>.1.bin", ...), and the consumer drains the rings in
// strict rotation. There is no pool file: the producer count is what each
// caller passes, the capacity is compared with each ring's header.
//
//   auto rings = build_ring_set("/dev/shm/jobs", 4, 1024);   // rings 0..3, made or attached
//   RingScanner consumer(*rings);                               // drains all four
//   (*rings)[2]->try_push(item);                                // producer 2
//   consumer.try_pop(out);
//
// The MPMC grid (mpmc_ring.hpp) deals the same rings out among its consumers.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "vrel/rings/spsc_ring.hpp"

namespace quenlor {

// "<path>.{index}.bin": the path's text with the suffix appended.
std::string ring_path(std::string_view path, std::uint64_t index);

// Makes or attaches rings 0 .. count - 1 in order (count >= 1). The first
// failure drops the handles made so far (their files stay) and answers its
// error. A count whose list of handles cannot be allocated is refused with
// IoError(OutOfMemory) before any ring is made. The capacity precondition is
// SpscRingHandle's (checked before any file is touched).
// A set holds one ring for each producer, as many as a u64 counts.
inline constexpr SizeRange kRingSetProducers{"producers", 1, std::numeric_limits<std::uint64_t>::max(), "producers"};

std::expected<std::vector<SharedSpscRing>, RingError> build_ring_set(std::string_view path, std::uint64_t count,
                                                                     std::uint64_t capacity);
// The same over rings that must already exist; never creates. Rings with an
// index of count or more are not touched.
std::expected<std::vector<SharedSpscRing>, RingError> attach_ring_set(std::string_view path, std::uint64_t count,
                                                                      std::uint64_t capacity);

// A consumer draining a list of rings in turn. The cursor is private to the
// scanner: after an item from ring k the next scan begins at ring k + 1, so
// when every ring holds items it takes one from each in turn.
class RingScanner {
 public:
  explicit RingScanner(std::vector<SharedSpscRing> rings) : rings_(std::move(rings)) {}

  // The next item (64 bytes into out) from the first non-empty ring at or
  // after the cursor; false when every ring is empty (cursor unchanged).
  bool try_pop(void* out) noexcept;
  // Up to max_items items into out, 64 bytes each, in the same rotation.
  std::uint64_t pop_into(std::byte* out, std::uint64_t max_items) noexcept;
  // Whether any ring has an item waiting.
  bool has_waiting() noexcept;
  // Items waiting in all the rings, read without stopping anyone.
  std::uint64_t approx_len() const noexcept;
  std::size_t ring_count() const noexcept { return rings_.size(); }
  std::size_t cursor() const noexcept { return cursor_; }

 private:
  std::vector<SharedSpscRing> rings_;
  std::size_t cursor_ = 0;
};

}  // namespace quenlor
