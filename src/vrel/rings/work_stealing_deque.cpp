#include "vrel/rings/work_stealing_deque.hpp"

#include <algorithm>
#include <string>

#include "vrel/base/process_id.hpp"
#include "vrel/files/file_kinds.hpp"
#include "vrel/files/refusal_notes.hpp"
#include "vrel/files/size_range.hpp"

namespace quenlor {

namespace {

template <class T>
T load_header(const std::byte* base, std::size_t offset) noexcept {
  return std::atomic_ref<T>(*const_cast<T*>(reinterpret_cast<const T*>(base + offset))).load(std::memory_order_acquire);
}

// Slots of whole words (the element rounded up), and an alignment, each within 32 bits.
constexpr const SizeRange& kElementSize = DequeLayout::kElementSize;
constexpr const SizeRange& kAlignment = DequeLayout::kAlignment;

std::unexpected<TypedRingError> io_failed(const IoFailure& f) { return std::unexpected(TypedRingError::io(f)); }
std::unexpected<TypedRingError> refused(TypedRingError::Code code) {
  return std::unexpected(TypedRingError::of(code));
}

}  // namespace

std::optional<std::uint64_t> DequeLayout::bytes_for(std::uint64_t capacity, std::uint64_t slot_size) noexcept {
  return ring_file_bytes(kHeaderBytes, slot_size, capacity);
}

void DequeView::write_header(std::span<std::byte> m, std::uint64_t capacity, std::uint32_t slot_size,
                             std::uint32_t alignment, std::uint64_t tag) noexcept {
  store_u64(m, DequeLayout::kCapacityAt, capacity);
  store_u32(m, DequeLayout::kSlotSizeAt, slot_size);
  store_u32(m, DequeLayout::kAlignmentAt, alignment);
  store_u64(m, DequeLayout::kOwnerPidAt, static_cast<std::uint32_t>(this_process_id()));
  store_u64(m, DequeLayout::kTagAt, tag);
  // top, bottom and the reserved word stay 0; the file is published after them.
}

void DequeView::zero_tail(std::byte* slot, std::size_t from) const noexcept {
  static constexpr std::byte kZeros[256] = {};
  while (from < slot_size_) {
    const std::size_t n = std::min<std::size_t>(sizeof kZeros, slot_size_ - from);
    seqlock_copy_in(slot + from, kZeros, n);
    from += n;
  }
}

std::expected<WorkStealingDeque, TypedRingError> WorkStealingDeque::create(std::string_view path,
                                                                           std::uint64_t capacity,
                                                                           std::uint64_t element_size,
                                                                           std::uint64_t alignment,
                                                                           std::uint64_t tag) {
  if (!DequeLayout::capacity_valid(capacity)) return refused(TypedRingError::Code::InvalidCapacity);
  // The header keeps the slot size and the alignment in 32 bits: a wider value would be
  // stored cut short, and no thief asking for the real one could ever attach.
  const std::uint64_t slot_size = DequeLayout::slot_size_for(element_size);
  if (!kElementSize.check(element_size) || !kAlignment.check(alignment)) {
    return io_failed(IoFailure::made(IoErrorKind::InvalidInput,
                                     "a deque header holds a slot size and an alignment below 2^32, got " +
                                         std::to_string(slot_size) + " and " + std::to_string(alignment)));
  }
  if (!DequeLayout::bytes_for(capacity, slot_size)) {
    DequeLayout::capacity_range(slot_size).refuse(capacity);
    return io_failed(IoFailure::made(IoErrorKind::InvalidInput, "a deque of " + std::to_string(capacity) +
                                                                    " slots of " + std::to_string(slot_size) +
                                                                    " bytes is larger than any file"));
  }
  const FileKind kind = file_kinds::deque(capacity, slot_size, alignment, tag);
  auto made = create_replacing(path, kind, [&](std::span<std::byte> m) {
    DequeView::write_header(m, capacity, static_cast<std::uint32_t>(slot_size), static_cast<std::uint32_t>(alignment),
                            tag);
  });
  if (!made) return io_failed(made.error());
  // Thieves may attach as soon as this answers: the new file is on its way to the disk.
  if (auto flushed = made->flush(FlushMode::Sync); !flushed) return io_failed(flushed.error());
  return WorkStealingDeque(std::move(*made), capacity, static_cast<std::uint32_t>(slot_size));
}

std::expected<WorkStealingDeque, TypedRingError> WorkStealingDeque::open_as_thief(std::string_view path,
                                                                                  const ThiefExpectation& expect) {
  // An alignment no header holds is no deque's.
  if (expect.alignment && !kAlignment.check(*expect.alignment)) return refused(TypedRingError::Code::InvalidMagic);
  auto mapped = open_existing_whole(path, DequeLayout::kHeaderBytes);
  if (!mapped) {
    if (is_size_mismatch(mapped.error())) return refused(TypedRingError::Code::InvalidMagic);
    return io_failed(mapped.error());
  }
  // The header is outside input: each field is read once, and the geometry is
  // checked before anything beyond the header is touched.
  const std::byte* base = mapped->base();
  if (!DequeLayout::kMagic.matches(base)) return refused(TypedRingError::Code::InvalidMagic);
  const auto file_slot_size = load_header<std::uint32_t>(base, DequeLayout::kSlotSizeAt);
  if (file_slot_size != expect.slot_size) {
    return std::unexpected(TypedRingError::slot_bytes_mismatch(file_slot_size, expect.slot_size));
  }
  const auto capacity = load_header<std::uint64_t>(base, DequeLayout::kCapacityAt);
  const auto length = DequeLayout::bytes_for(capacity, file_slot_size);
  const bool geometry_sound = DequeLayout::capacity_valid(capacity) && file_slot_size % 8 == 0 && length &&
                              *length <= mapped->len();
  const auto alignment = load_header<std::uint32_t>(base, DequeLayout::kAlignmentAt);
  const auto tag = load_header<std::uint64_t>(base, DequeLayout::kTagAt);
  if (!geometry_sound) return refused(TypedRingError::Code::InvalidMagic);
  if ((expect.alignment && alignment != *expect.alignment) || (expect.tag && tag != *expect.tag)) {
    // A sound deque made with other labels: the words say which.
    const FileKind asked = file_kinds::deque(capacity, file_slot_size, expect.alignment.value_or(alignment),
                                             expect.tag.value_or(tag));
    note_refusal(path, [&] { return refusal_words_at(path, asked); });
    return refused(TypedRingError::Code::InvalidMagic);
  }
  return WorkStealingDeque(std::move(*mapped), capacity, file_slot_size);
}

}  // namespace quenlor
