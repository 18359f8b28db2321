#include "vrel/rings/spsc_ring.hpp"

#include <cerrno>
#include <stdexcept>

#include "vrel/files/file_kinds.hpp"

namespace quenlor {

namespace {
using L = SpscRingLayout;

void require_capacity(std::uint64_t capacity) {
  if (!L::capacity_valid(capacity)) throw std::invalid_argument(kRingCapacityMessage);
}

std::byte* base_of(const SpscRingHandle::Backing& b) {
  return std::visit([](const auto& m) { return m.base(); }, b);
}
std::uint64_t length_of(const SpscRingHandle::Backing& b) {
  return std::visit([](const auto& m) { return static_cast<std::uint64_t>(m.len()); }, b);
}

// Everything a fresh ring holds but its magic: a header of zeros but for the capacity
// and the slot size. The slots are left as they are: a slot is read only between head
// and tail, and written whole before the tail passes it, so what it held before is never
// seen (and fresh memory reads as zeros anyway). The build so costs the same at any size.
void write_body(std::span<std::byte> ring, std::uint64_t capacity) noexcept {
  std::memset(ring.data() + 8, 0, L::kHeaderBytes - 8);
  store_u64(ring, L::kCapacityAt, capacity);
  store_u64(ring, L::kSlotSizeAt, L::kSlotBytes);
}

bool header_matches(const std::byte* base, std::uint64_t capacity) noexcept {
  return file_kinds::spsc_ring(capacity).header_matches(base);
}

RingError folded(const AttachError& e) { return attach_error_as<RingError>(e); }
}  // namespace

std::string RingError::debug() const {
  switch (code) {
    case Code::IoError: return io_error_debug(kind);
    case Code::Full: return "Full";
    case Code::Empty: return "Empty";
    case Code::LayoutMismatch: return "LayoutMismatch";
    case Code::PayloadTooLarge: return "PayloadTooLarge";
    case Code::NotStamped: return "NotStamped";
    case Code::NotDrainer: return "NotDrainer";
  }
  return "LayoutMismatch";
}

SpscRingHandle::SpscRingHandle(SpscRingHandle&& other) noexcept
    : backing_(std::move(other.backing_)),
      base_(std::exchange(other.base_, nullptr)),
      mask_(other.mask_),
      seen_head_(other.seen_head_.load(std::memory_order_relaxed)),
      seen_tail_(other.seen_tail_.load(std::memory_order_relaxed)) {}

std::expected<SpscRingHandle, RingError> SpscRingHandle::new_anonymous(std::uint64_t capacity) {
  require_capacity(capacity);
  auto length = L::bytes_for(capacity);
  if (!length) return std::unexpected(RingError::io(IoErrorKind::FileTooLarge));
  auto mapping = AnonymousMapping::map(*length);  // zero-filled by the system
  if (!mapping) return std::unexpected(RingError::io(mapping.error().kind()));
  std::span<std::byte> ring(mapping->base(), *length);
  write_body(ring, capacity);
  L::kMagic.publish(ring.data());
  std::byte* base = ring.data();
  return SpscRingHandle(std::move(*mapping), base, capacity);
}

std::expected<SpscRingHandle, RingError> SpscRingHandle::init_or_wait(Backing mapping, std::uint64_t capacity) {
  require_capacity(capacity);
  auto length = L::bytes_for(capacity);
  if (!length || length_of(mapping) < *length) return std::unexpected(RingError::layout_mismatch());
  std::span<std::byte> ring(base_of(mapping), *length);
  // Settled: the word is neither 0 (untouched) nor 1 (being built). A word
  // still at 1 after 5 s belongs to a builder that died mid-way.
  InPlaceOutcome outcome = quenlor::init_or_wait(ring, L::kMagic, kSpscInPlaceWait,
                                                 [&](std::span<std::byte> m) { write_body(m, capacity); });
  if (outcome == InPlaceOutcome::TimedOut || !header_matches(ring.data(), capacity)) {
    return std::unexpected(RingError::layout_mismatch());
  }
  std::byte* base = ring.data();
  return SpscRingHandle(std::move(mapping), base, capacity);
}

std::expected<SpscRingHandle, RingError> SpscRingHandle::adopt_reset(Backing mapping, std::uint64_t capacity) {
  require_capacity(capacity);
  auto length = L::bytes_for(capacity);
  if (!length || length_of(mapping) < *length) return std::unexpected(RingError::layout_mismatch());
  std::byte* base = base_of(mapping);
  return SpscRingHandle(std::move(mapping), base, capacity);
}

std::expected<SpscRingHandle, RingError> SpscRingHandle::create_or_attach_file(std::string_view path,
                                                                               std::uint64_t capacity) {
  require_capacity(capacity);
  if (!L::kCapacity.check(capacity)) return std::unexpected(RingError::io(IoErrorKind::FileTooLarge));
  auto mapped = create_or_attach_checked(path, file_kinds::spsc_ring(capacity),
                                         [&](std::span<std::byte> m) { write_body(m, capacity); });
  if (!mapped) return std::unexpected(folded(mapped.error()));
  std::byte* base = mapped->base();
  return SpscRingHandle(std::move(*mapped), base, capacity);
}

std::expected<SpscRingHandle, RingError> SpscRingHandle::attach_existing_file(std::string_view path,
                                                                              std::uint64_t capacity) {
  // A capacity whose ring fits no file, or that no creator accepts, is not
  // what any file holds; refusing it here also keeps the slot mask sound.
  if (!L::kCapacity.check(capacity)) return std::unexpected(RingError::layout_mismatch());
  auto mapped = open_existing(path, file_kinds::spsc_ring(capacity));
  if (!mapped) return std::unexpected(folded(mapped.error()));
  std::byte* base = mapped->base();
  return SpscRingHandle(std::move(*mapped), base, capacity);
}

namespace {
// The pieces of a buffer cut every item_len bytes, as items of a run.
struct Piece {
  const std::byte* bytes;
  std::size_t length;
  const std::byte* data() const noexcept { return bytes; }
  std::size_t size() const noexcept { return length; }
};
}  // namespace

std::expected<std::uint64_t, RingError> SpscRingHandle::push_pieces(std::span<const std::byte> data,
                                                                    std::uint64_t item_len) noexcept {
  if (data.empty()) return 0;
  // Every piece but the last is item_len long, and the last is no longer:
  // only the first can be too large, before anything is pushed.
  if (std::min<std::uint64_t>(item_len, data.size()) > L::kSlotBytes) {
    return std::unexpected(RingError::of(RingError::Code::PayloadTooLarge));
  }
  const std::uint64_t count = data.size() / item_len + (data.size() % item_len != 0);
  std::uint64_t pushed = 0;
  constexpr std::uint64_t kRun = 256;  // pieces described per run
  Piece run[kRun];
  while (pushed < count) {
    const std::uint64_t k = std::min(kRun, count - pushed);
    for (std::uint64_t i = 0; i < k; ++i) {
      const std::uint64_t at = (pushed + i) * item_len;
      run[i] = Piece{data.data() + at, static_cast<std::size_t>(std::min<std::uint64_t>(item_len, data.size() - at))};
    }
    const std::uint64_t went = push_fitting_run(std::span<const Piece>(run, k));
    pushed += went;
    if (went < k) break;  // full
  }
  return pushed;
}

std::uint64_t SpscRingHandle::approx_len() const noexcept {
  const std::uint64_t tail = counter(L::kTailAt).load(std::memory_order_acquire);
  const std::uint64_t head = counter(L::kHeadAt).load(std::memory_order_acquire);
  const std::uint64_t waiting = tail - head;
  return waiting > capacity() ? 0 : waiting;
}

}  // namespace quenlor
