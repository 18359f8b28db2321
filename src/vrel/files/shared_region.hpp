// The region file: a fixed number of equal-sized slots with a lock-free allocator
// in its header, shared by every process that maps it.
//
//   0  u32 magic "ZRRG"      4 u32 capacity        8 u32 slot size
//  16  u64 bump counter (next never-used slot)
//  24  u64 free-list head: low half first free slot (0xFFFFFFFF: none), high half a
//      change tag that guards the compare-and-swap against a head taken and given back
//  32  u32 data offset       36 u32 alignment      40 u64 tag (must match on attach)
//  64  u32 x capacity link array (next free slot of each free slot)
//  data offset = roundup(64 + 4 x capacity, alignment): the slots, back to back
//
// Slot contents are not synchronised: coordinating access to a slot is the caller's.
// Behind Region (which only takes slots) and the structures that also give slots back.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "vrel/base/io_failure.hpp"
#include "vrel/base/tagged_index_list.hpp"
#include "vrel/files/mmf_attach.hpp"
#include "vrel/files/size_range.hpp"

namespace quenlor {

struct RegionError {
  enum class Code : std::uint8_t { Full, InvalidPtr, PayloadTooLarge, LayoutMismatch, IoError };
  Code code = Code::LayoutMismatch;
  IoErrorKind kind = IoErrorKind::Other;  // IoError only

  static RegionError io(IoErrorKind k) { return {Code::IoError, k}; }
  static RegionError layout_mismatch() { return {Code::LayoutMismatch}; }
  static RegionError full() { return {Code::Full}; }
  static RegionError invalid_ptr() { return {Code::InvalidPtr}; }
  static RegionError payload_too_large() { return {Code::PayloadTooLarge}; }
  bool operator==(const RegionError&) const = default;
  std::string debug() const;
};

struct RegionLayout {
  std::uint64_t capacity = 0;   // 1 to 0xFFFFFFFE slots
  std::uint64_t slot_size = 0;  // 1 to 0xFFFFFFFF bytes
  std::uint64_t alignment = 1;  // a power of two below 2^32; aligns the slot area only
  std::uint64_t tag = 0;        // the owner's number, compared on attach
};

class SharedRegion {
 public:
  static constexpr std::uint32_t kNoSlot = TaggedIndexList::kNoIndex;

  // The geometry a region file can hold, as a layout outside it is refused
  // (LayoutMismatch), and as the structures over a region refuse their own arguments.
  static constexpr SizeRange kCapacity{"capacity", 1, 0xFFFF'FFFE, "slots"};  // less at a wide alignment
  static constexpr SizeRange kSlotSize{"slot_size", 1, 0xFFFF'FFFF, "bytes"};
  static constexpr SizeRange kAlignment = powers_of_two("alignment", 1, std::uint64_t{1} << 31);
  static constexpr std::uint64_t kLinksOffset = 64;  // where the link array begins
  // The slot counts a region of this alignment holds (of alignment 1, for one it refuses):
  // the slots begin at 64 + 4 x capacity rounded up to the alignment, within 32 bits.
  static constexpr SizeRange capacity_range(std::uint64_t alignment) noexcept {
    if (!kAlignment.admits(alignment)) alignment = 1;
    const std::uint64_t data_end = 0xFFFF'FFFF / alignment * alignment;
    return kCapacity.at_most((data_end - kLinksOffset) / 4);
  }

  // Creates or attaches the region file and warms it. A layout the format cannot hold
  // is LayoutMismatch before anything on disk is touched. A creator hands out slots
  // 0 .. taken_at_creation - 1 before the file is published (a list's sentinel), so
  // no two racing constructors can both take them.
  static std::expected<SharedRegion, RegionError> create_or_attach(std::string_view path, const RegionLayout& layout,
                                                                   std::uint32_t taken_at_creation = 0);
  // Attaches an existing region file only (also warmed).
  static std::expected<SharedRegion, RegionError> open(std::string_view path, const RegionLayout& layout);

  // A region whose slots start somewhere the general rule does not put them (the graph's
  // files keep slot 0 right after the link array, whatever their alignment field says):
  // `kind` is the owner's attach check and `data_offset` where slot 0 lies. The layout's
  // alignment is what the header's alignment field records.
  static std::expected<SharedRegion, RegionError> create_or_attach_at(std::string_view path, const FileKind& kind,
                                                                      const RegionLayout& layout,
                                                                      std::uint64_t data_offset,
                                                                      std::uint32_t taken_at_creation = 0);
  static std::expected<SharedRegion, RegionError> open_at(std::string_view path, const FileKind& kind,
                                                          const RegionLayout& layout, std::uint64_t data_offset);

  std::uint32_t capacity() const noexcept { return capacity_; }
  std::uint32_t slot_size() const noexcept { return slot_size_; }
  std::uint64_t data_offset() const noexcept { return data_offset_; }
  const MappedFile& mapping() const noexcept { return file_; }
  // The whole slot area, capacity x slot size bytes.
  std::span<std::byte> slots() const noexcept;
  // Slot `index`, or InvalidPtr when it is not a slot.
  std::expected<std::span<std::byte>, RegionError> slot(std::uint64_t index) const noexcept;

  // Takes a slot (from the free list, else a never-used one): its index, or Full.
  std::expected<std::uint32_t, RegionError> take_slot() noexcept;
  // Gives a taken slot back to the free list. The index must be a slot now taken.
  void give_back(std::uint32_t index) noexcept;

  // Takes a slot and copies `value` (exactly slot size bytes) into it.
  std::expected<std::uint32_t, RegionError> allocate(std::span<const std::byte> value) noexcept;
  std::expected<void, RegionError> get(std::uint64_t index, std::span<std::byte> out) const noexcept;
  std::expected<void, RegionError> set(std::uint64_t index, std::span<const std::byte> value) noexcept;

  // Slots in use: taken never-used slots minus the free list's length. A sighting:
  // a free list that changes while it is walked may be counted long.
  std::uint64_t used() const noexcept;
  // Slots ever handed out fresh (0 .. fresh_taken() - 1): one word, exact whatever
  // others take and give back meanwhile, and it never goes down.
  std::uint64_t fresh_taken() const noexcept;

 private:
  SharedRegion(MappedFile file, const RegionLayout& layout, std::uint64_t data_offset);
  TaggedIndexList free_list() const noexcept;

  MappedFile file_;
  std::uint32_t capacity_;
  std::uint32_t slot_size_;
  std::uint64_t data_offset_;
};

}  // namespace quenlor
