/*
 * Opens a numbered set of ring files and drains such a set through one scanner. Both set builders
 * run the same loop in make_ring_set and pass it the call that opens each ring. The scanner's
 * batched pop repeats the single pop, so both move one cursor and keep one rotation.
 */
#include "vrel/rings/mpsc_ring.hpp"

#include <cstdint>
#include <new>
#include <stdexcept>

#include "vrel/base/interrupt.hpp"

namespace quenlor {

std::string ring_path(std::string_view path, std::uint64_t index) {
  std::string out(path);
  out += '.';
  out += std::to_string(index);
  out += ".bin";
  return out;
}

namespace {

using MakeRing = std::expected<SpscRingHandle, RingError> (*)(std::string_view, std::uint64_t);

std::expected<std::vector<SharedSpscRing>, RingError> make_ring_set(std::string_view path, std::uint64_t count,
                                                                    std::uint64_t capacity, MakeRing make) {
  std::vector<SharedSpscRing> rings;
  try {
    // A count past the vector's max_size throws length_error, and a failed allocation throws
    // bad_alloc; both become the same error.
    rings.reserve(count);
  } catch (const std::length_error&) {
    return std::unexpected(RingError::io(IoErrorKind::OutOfMemory));
  } catch (const std::bad_alloc&) {
    return std::unexpected(RingError::io(IoErrorKind::OutOfMemory));
  }
  // A set of many rings is as long as its count: Ctrl-C is looked for between two.
  InterruptPacer pacer(ambient_interrupt());
  for (std::uint64_t i = 0; i < count; ++i) {
    auto ring = make(ring_path(path, i), capacity);
    if (!ring) return std::unexpected(ring.error());
    rings.push_back(std::make_shared<SpscRingHandle>(std::move(*ring)));
    // Looked at after the push, so a stop seen after the last ring still answers Interrupted, not
    // the finished set.
    if (pacer.stop_now()) [[unlikely]] return std::unexpected(RingError::io(IoErrorKind::Interrupted));
  }
  return rings;
}

}  // namespace

std::expected<std::vector<SharedSpscRing>, RingError> build_ring_set(std::string_view path, std::uint64_t count,
                                                                     std::uint64_t capacity) {
  if (!SpscRingLayout::capacity_valid(capacity)) throw std::invalid_argument(kRingCapacityMessage);
  return make_ring_set(path, count, capacity, &SpscRingHandle::create_or_attach_file);
}

std::expected<std::vector<SharedSpscRing>, RingError> attach_ring_set(std::string_view path, std::uint64_t count,
                                                                      std::uint64_t capacity) {
  return make_ring_set(path, count, capacity, &SpscRingHandle::attach_existing_file);
}

bool RingScanner::try_pop(void* out) noexcept {
  const std::size_t n = rings_.size();
  if (n == 0) return false;
  const std::size_t start = cursor_ % n;
  for (std::size_t step = 0; step < n; ++step) {
    // k stays below 2n, so one subtraction wraps it: with n = 4 and start = 3 the scan visits 3,
    // 0, 1, 2.
    std::size_t k = start + step;
    if (k >= n) k -= n;
    if (rings_[k]->try_pop(out)) {
      cursor_ = k + 1 == n ? 0 : k + 1;
      return true;
    }
  }
  return false;
}

std::uint64_t RingScanner::pop_into(std::byte* out, std::uint64_t max_items) noexcept {
  // Ends early once a whole scan finds no item; out needs room for max_items slots.
  std::uint64_t taken = 0;
  while (taken < max_items && try_pop(out + taken * SpscRingLayout::kSlotBytes)) ++taken;
  return taken;
}

// Leaves the cursor alone, so asking does not change whose turn is next.
bool RingScanner::has_waiting() noexcept {
  for (const SharedSpscRing& ring : rings_) {
    if (ring->has_waiting()) return true;
  }
  return false;
}

std::uint64_t RingScanner::approx_len() const noexcept {
  std::uint64_t sum = 0;
  for (const SharedSpscRing& ring : rings_) {
    const std::uint64_t n = ring->approx_len();
    // Compares with the room left before adding, because the unsigned sum would otherwise wrap
    // round to a small count.
    sum = n > UINT64_MAX - sum ? UINT64_MAX : sum + n;  // rings of absurd sizes saturate
  }
  return sum;
}

}  // namespace quenlor
