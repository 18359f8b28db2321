/*
 * Maps a file of equal-sized slots and hands them out by index to every process that has it
 * mapped. The create and open calls check the layout, attach the file and yield an object that
 * holds only the mapping and its geometry, while the bump counter, free list and links stay in the
 * file as shared state. Taking a slot tries the free list first and the bump counter second, and
 * giving one back pushes it onto that list. Slot bytes are copied with plain memcpy, so callers
 * must order their own reads and writes of a slot.
 */
#include "vrel/files/shared_region.hpp"

#include <atomic>
#include <cstring>

#include "vrel/files/file_kinds.hpp"

namespace quenlor {

namespace {

constexpr std::size_t kBumpOffset = 16;
constexpr std::size_t kHeadOffset = 24;
constexpr std::size_t kLinksOffset = SharedRegion::kLinksOffset;

// What the format can hold. The data offset is a u32 in the header too: a region
// whose link array pushes it past 4 GiB could be built but never attached.
bool layout_fits(const RegionLayout& l) {
  // At alignment 64 the last usable data offset is 0xFFFFFFC0, so the capacity may reach
  // (4294967232 - 64) / 4 = 1073741792 slots, well below the general limit.
  return SharedRegion::kSlotSize.check(l.slot_size) && SharedRegion::kAlignment.check(l.alignment) &&
         SharedRegion::capacity_range(l.alignment).check(l.capacity);
}

// The offset must leave the word aligned for a 64-bit atomic, as 16 does.
std::atomic_ref<std::uint64_t> word_at(std::byte* base, std::size_t offset) {
  return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(base + offset));
}

}  // namespace

std::string RegionError::debug() const {
  switch (code) {
    case Code::Full: return "Full";
    case Code::InvalidPtr: return "InvalidPtr";
    case Code::PayloadTooLarge: return "PayloadTooLarge";
    case Code::LayoutMismatch: return "LayoutMismatch";
    case Code::IoError: break;
  }
  return io_error_debug(kind);
}

// The casts keep the whole number only when capacity and slot size are below 2^32. layout_fits
// ensures that for create_or_attach and open; callers of the _at forms must bring such a layout
// themselves.
SharedRegion::SharedRegion(MappedFile file, const RegionLayout& layout, std::uint64_t data_offset)
    : file_(std::move(file)),
      capacity_(static_cast<std::uint32_t>(layout.capacity)),
      slot_size_(static_cast<std::uint32_t>(layout.slot_size)),
      data_offset_(data_offset) {}

std::expected<SharedRegion, RegionError> SharedRegion::create_or_attach(std::string_view path,
                                                                        const RegionLayout& layout,
                                                                        std::uint32_t taken_at_creation) {
  // Taking every slot at creation is allowed: the region then answers Full until one is given
  // back.
  if (!layout_fits(layout) || taken_at_creation > layout.capacity) return std::unexpected(RegionError::layout_mismatch());
  // With 10 slots at alignment 64 the links end at 64 + 40 = 104, so slot 0 lies at 128.
  return create_or_attach_at(path, file_kinds::region(layout.capacity, layout.slot_size, layout.alignment, layout.tag),
                             layout, file_kinds::region_data_offset(layout.capacity, layout.alignment), taken_at_creation);
}

std::expected<SharedRegion, RegionError> SharedRegion::open(std::string_view path, const RegionLayout& layout) {
  if (!layout_fits(layout)) return std::unexpected(RegionError::layout_mismatch());
  return open_at(path, file_kinds::region(layout.capacity, layout.slot_size, layout.alignment, layout.tag), layout,
                 file_kinds::region_data_offset(layout.capacity, layout.alignment));
}

std::expected<SharedRegion, RegionError> SharedRegion::create_or_attach_at(std::string_view path, const FileKind& kind,
                                                                           const RegionLayout& layout,
                                                                           std::uint64_t data_offset,
                                                                           std::uint32_t taken_at_creation) {
  auto mapped = create_or_attach_checked(path, kind, [&](std::span<std::byte> m) {
    store_u32(m, 4, static_cast<std::uint32_t>(layout.capacity));
    store_u32(m, 8, static_cast<std::uint32_t>(layout.slot_size));
    // Starting the counter here keeps the creator's slots from being handed out as fresh: with 1
    // taken, the first fresh index is 1.
    store_u64(m, kBumpOffset, taken_at_creation);
    store_u64(m, kHeadOffset, TaggedIndexList::kEmptyHead);
    store_u32(m, 32, static_cast<std::uint32_t>(data_offset));
    store_u32(m, 36, static_cast<std::uint32_t>(layout.alignment));
    store_u64(m, 40, layout.tag);
  });
  if (!mapped) return std::unexpected(attach_error_as<RegionError>(mapped.error()));
  return SharedRegion(std::move(*mapped), layout, data_offset);
}

std::expected<SharedRegion, RegionError> SharedRegion::open_at(std::string_view path, const FileKind& kind,
                                                               const RegionLayout& layout, std::uint64_t data_offset) {
  auto mapped = open_existing(path, kind);
  if (!mapped) return std::unexpected(attach_error_as<RegionError>(mapped.error()));
  return SharedRegion(std::move(*mapped), layout, data_offset);
}

std::span<std::byte> SharedRegion::slots() const noexcept {
  // Widened before multiplying, since 70000 slots of 70000 bytes already exceed 32 bits.
  return {file_.base() + data_offset_, static_cast<std::size_t>(capacity_) * slot_size_};
}

std::expected<std::span<std::byte>, RegionError> SharedRegion::slot(std::uint64_t index) const noexcept {
  if (index >= capacity_) return std::unexpected(RegionError::invalid_ptr());
  return std::span<std::byte>(file_.base() + data_offset_ + index * slot_size_, slot_size_);
}

// Built anew on each call over words in the file, so it carries no state of its own and all
// processes work on the same list.
TaggedIndexList SharedRegion::free_list() const noexcept {
  return TaggedIndexList(reinterpret_cast<std::uint64_t*>(file_.base() + kHeadOffset),
                         reinterpret_cast<std::uint32_t*>(file_.base() + kLinksOffset), capacity_);
}

std::expected<std::uint32_t, RegionError> SharedRegion::take_slot() noexcept {
  const TaggedIndexList::Pop popped = free_list().pop();
  switch (popped.outcome) {
    case TaggedIndexList::Pop::Outcome::Taken: return popped.index;
    // A damaged list ends the call here, without falling back to the bump counter.
    case TaggedIndexList::Pop::Outcome::Damaged: return std::unexpected(RegionError::layout_mismatch());
    case TaggedIndexList::Pop::Outcome::Empty: break;
  }
  auto bump = reinterpret_cast<std::uint64_t*>(file_.base() + kBumpOffset);
  // A fresh index is below the capacity, so the cast loses nothing.
  if (auto fresh = take_fresh_index<std::uint64_t>(bump, capacity_)) return static_cast<std::uint32_t>(*fresh);
  return std::unexpected(RegionError::full());
}

// The slot's bytes stay as they were, because the links have their own array; the next taker finds
// the old contents.
void SharedRegion::give_back(std::uint32_t index) noexcept { free_list().push(index); }

std::expected<std::uint32_t, RegionError> SharedRegion::allocate(std::span<const std::byte> value) noexcept {
  // Checked before a slot is taken, so a refused value uses none up. A value that is too short
  // gets the same error.
  if (value.size() != slot_size_) return std::unexpected(RegionError::payload_too_large());
  auto index = take_slot();
  if (!index) return index;
  std::memcpy(file_.base() + data_offset_ + std::size_t{*index} * slot_size_, value.data(), value.size());
  return index;
}

// Copies slot size bytes whatever the length of `out`, which must have room for them.
std::expected<void, RegionError> SharedRegion::get(std::uint64_t index, std::span<std::byte> out) const noexcept {
  auto s = slot(index);
  if (!s) return std::unexpected(s.error());
  std::memcpy(out.data(), s->data(), s->size());
  return {};
}

std::expected<void, RegionError> SharedRegion::set(std::uint64_t index, std::span<const std::byte> value) noexcept {
  auto s = slot(index);
  if (!s) return std::unexpected(s.error());
  if (value.size() != slot_size_) return std::unexpected(RegionError::payload_too_large());
  std::memcpy(s->data(), value.data(), value.size());
  return {};
}

std::uint64_t SharedRegion::fresh_taken() const noexcept {
  // The counter never passes the capacity, unless a damaged file says otherwise.
  const std::uint64_t taken = word_at(file_.base(), kBumpOffset).load(std::memory_order_seq_cst);
  return taken > capacity_ ? capacity_ : taken;
}

std::uint64_t SharedRegion::used() const noexcept {
  const std::uint64_t taken = fresh_taken();
  const std::uint64_t free = free_list().length();
  // The two counts are read at different moments. If 3 were taken at the first read and others
  // then take 2 more and give all 5 back, the list counts 5, and the unsigned difference would
  // wrap without this test.
  return taken > free ? taken - free : 0;
}

}  // namespace quenlor
