// Small byte values (at most 44 bytes) in 64-byte slots of one mapped file,
// reached through handles that go stale when their value is removed: a handle
// is generation << 32 | index, and a slot's generation steps when it is taken
// and when it is given back (odd while live), so a handle never reaches a later
// occupant of its slot.
//
//   0   u64  magic "ZRMFSTBL" (written last)   8  u32 capacity   12 u32 payload size 48
//   16  u64  free head: index (low 32, 0xFFFFFFFF none) | change counter (high 32)
//   24  u64  live count
//   64 + 64 i  slot: u32 generation, u32 live, u32 next free, u32 reserved, u32 length, 44 value bytes
//
// Generation and live share one 64-bit word, so a release claims the slot only
// while it still holds the handle's generation: a stale release never makes the
// current value read as absent. A file whose free list points past the capacity
// is refused, never followed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sidecar/observation_ring.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/files/mmf_attach.hpp"
#include "vrel/files/size_range.hpp"

namespace quenlor {

struct HandleTableError {
  enum class Code : std::uint8_t { LayoutMismatch, PayloadTooLarge, Full, IoError };
  Code code = Code::LayoutMismatch;
  IoErrorKind kind = IoErrorKind::Other;

  static HandleTableError of(Code c) { return {c, IoErrorKind::Other}; }
  static HandleTableError layout_mismatch() { return of(Code::LayoutMismatch); }
  static HandleTableError io(IoErrorKind k) { return {Code::IoError, k}; }
  bool operator==(const HandleTableError&) const = default;
  std::string debug() const;
};

class SharedHandleTable {
 public:
  static constexpr std::uint64_t kMaxCapacity = 0xFFFFFFFE;
  static constexpr SizeRange kCapacity{"capacity", 1, kMaxCapacity, "slots"};
  static constexpr std::size_t kMaxValue = 44;
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  enum Op : std::uint16_t { kTake = 1, kRemove = 2, kGet = 3 };

  static std::expected<SharedHandleTable, HandleTableError> create_or_attach(std::string_view path,
                                                                             std::uint64_t capacity);
  static std::expected<SharedHandleTable, HandleTableError> open(std::string_view path, std::uint64_t capacity);
  // Empties the table. A file that already holds a table of this capacity is
  // rebuilt where it stands (its holders read the empty table, and never fault);
  // any other file at the path is replaced by a new one, which the old holders
  // do not see (a link or a file that is not a table is refused and left alone).
  // The ambient interrupt (base/interrupt.hpp) may stop either: a new file is then
  // not made, and a rebuild where it stands stops between two slots, the entries
  // before it removed and those after it kept (empty_in_place); IoError(Interrupted).
  static std::expected<SharedHandleTable, HandleTableError> reset(std::string_view path, std::uint64_t capacity);

  // The new value's handle; Full when no slot is free, PayloadTooLarge past 44
  // bytes, LayoutMismatch when the free list points outside the table.
  std::expected<std::uint64_t, HandleTableError> take(std::span<const std::uint8_t> value) noexcept;
  std::optional<std::vector<std::uint8_t>> get(std::uint64_t handle) noexcept;
  bool contains(std::uint64_t handle) const noexcept;
  std::optional<std::vector<std::uint8_t>> remove(std::uint64_t handle) noexcept;

  std::uint64_t capacity() const noexcept { return capacity_; }
  std::uint64_t len() const noexcept;
  const MappedFile& mapping() const noexcept { return file_; }
  Observed& observed() const noexcept { return *observed_; }

 private:
  SharedHandleTable(MappedFile file, std::uint64_t capacity)
      : observed_(make_observed()), file_(std::move(file)), capacity_(capacity) {}
  static std::expected<SharedHandleTable, HandleTableError> checked(MappedFile file, std::uint64_t capacity);
  // Rewrites every slot empty, or, stopped by the ambient interrupt, those up to a
  // slot (false then): see the reset.
  bool empty_in_place();
  std::byte* slot(std::uint64_t i) const noexcept { return file_.base() + 64 + 64 * i; }
  template <typename T>
  static std::atomic_ref<T> at(std::byte* p) noexcept {
    return std::atomic_ref<T>(*reinterpret_cast<T*>(p));
  }
  std::atomic_ref<std::uint64_t> free_head() const noexcept { return at<std::uint64_t>(file_.base() + 16); }
  std::atomic_ref<std::uint64_t> live_count() const noexcept { return at<std::uint64_t>(file_.base() + 24); }
  // A slot's generation (low 32 bits) and live flag (high 32 bits) as one word.
  std::atomic_ref<std::uint64_t> state(std::uint64_t i) const noexcept { return at<std::uint64_t>(slot(i)); }
  std::atomic_ref<std::uint32_t> next_free(std::uint64_t i) const noexcept { return at<std::uint32_t>(slot(i) + 8); }
  // Copies the length and value out with atomic word loads (a writer may race).
  std::vector<std::uint8_t> copy_value(std::uint64_t i) const noexcept;

  ObservedPtr observed_;  // freed last: the mapping goes before its ring
  MappedFile file_;
  std::uint64_t capacity_;
};

}  // namespace quenlor
