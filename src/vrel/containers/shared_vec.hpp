// The shared vector file ("ZRVV"): equal-sized elements in seqlocked slots that any
// process appends to, up to a capacity fixed at creation.
//
//   0   u32  magic "ZRVV"          4   u32  slot room (stride - element offset)
//   8   u64  capacity              16  u64  len (published length)
//   24  u64  reserved (slots handed out to appenders, published or not)
//   32  u32  stride                36  u32  element offset     40  u32  element size
//   44  u32  alignment (never compared)                        48  u64  tag
//   56  u32  tail writer: the process whose push, pop or clear holds the tail, 0: none
//   60  u32  tail turn: odd while one does, +2 per turn
//   data start: capacity slots of `stride` bytes, a u32 seqlock word at 0, a u32 writer
//   at 4 (the process inside the slot's write, 0: none) and the element at the element
//   offset
//
// The geometry is file_kinds' element rule, which the slab file shares. The list form
// (behind a set's list backing) is this file with 8-byte elements, alignment 8, tag 0
// and slot room 52.
//
// Pushes, pops and clears take turns at the tail: each names its process in the tail
// writer word and makes the turn word odd (SeqlockHolderGuard, in the header's spare
// word), then works on the slot at `len` (a push writes it and raises len; a pop copies
// the one below and lowers len) and hands the turn on. `reserved` equals len whenever no
// turn is under way; a holder that finds it otherwise (left by a process that died in
// its turn, or by an older writer that raised it first) sets it back to len. So a
// reader that sees len n sees n whole elements, an element is never both popped and
// kept, and a turn whose process ended is taken over within milliseconds by the next
// push, pop or clear, which goes on from len as it stands. A live holder, however slow
// or stopped, is waited for; the waits stop on the caller's Interrupt, having taken
// nothing.
//
// Only the one store that raises len publishes a push (its slot already whole), and
// only the one that lowers it takes a pop's element; no repair moves len (it moves
// `reserved` to len, never len to `reserved`). So a push or pop its process's death
// cut short, wherever, happened once or not at all: a slot written but not published
// is written over by the next push at len (taking over the write of a dead writer
// inside it), and an element copied but not taken stays.
//
// Reads (get, read_range) take no turn: they read len and copy slots under their
// seqlocks. Overwrites (set, write_range) take a turn at the tail too, so len holds
// still while they check it and write: an overwrite of the last element lands before
// its pop or is refused, never lost on a popped slot or written over a later push.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vrel/base/interrupt.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/files/mmf_attach.hpp"
#include "vrel/versioned/shared_versioned_slab.hpp"

namespace quenlor {

struct SharedVecError {
  enum class Code : std::uint8_t {
    Full, OutOfBounds, LayoutMismatch, PayloadTooLarge, ReadOnly, IoError,
    WriterStalled,  // a writer of the slot died inside its write; what it left may be torn
    Interrupted,    // the caller's Interrupt stopped a wait
    Damaged,        // the header's length passes its capacity (index, capacity below)
  };
  Code code = Code::LayoutMismatch;
  IoErrorKind kind = IoErrorKind::Other;  // IoError only
  std::uint64_t index = 0, capacity = 0;  // Damaged only

  static SharedVecError layout_mismatch() { return {Code::LayoutMismatch}; }
  static SharedVecError io(IoErrorKind k) { return {Code::IoError, k}; }
  static SharedVecError of(Code c) { return {c}; }
  bool operator==(const SharedVecError&) const = default;

  // "OutOfBounds", "IoError(NotFound)", ...; Damaged reads "slot index {} out of
  // bounds for capacity {}".
  std::string debug() const;
};

// The vector's geometry is the slab file's: one element rule for both files.
using VecLayout = SlabLayout;

class SharedVec {
 public:
  static constexpr VecLayout list_layout(std::uint64_t capacity) { return {capacity, 8, 8, 0}; }

  static std::expected<SharedVec, SharedVecError> create_or_attach(std::string_view path, const VecLayout& layout);
  static std::expected<SharedVec, SharedVecError> attach(std::string_view path, const VecLayout& layout);
  // The list form: its own header check (stride, offset and element size may read 0).
  static std::expected<SharedVec, SharedVecError> create_or_attach_list(std::string_view path, std::uint64_t capacity);
  // The list form, attach only; its geometry is the list constants whatever the file's
  // zero fields say.
  static std::expected<SharedVec, SharedVecError> open_list(std::string_view path, std::uint64_t capacity);
  // A new, empty list form renamed over what is at `path` (a list, or nothing): holders
  // of the old file keep it, whole.
  static std::expected<SharedVec, SharedVecError> create_replacing_list(std::string_view path, std::uint64_t capacity);

  const VecLayout& layout() const noexcept { return layout_; }
  const MappedFile& mapping() const noexcept { return file_; }
  std::uint64_t len() const noexcept;

  // The slot the value landed in, or nullopt when the vector is full.
  std::expected<std::optional<std::uint64_t>, SharedVecError> push(std::span<const std::byte> value,
                                                                    const Interrupt& stop = {});
  // The last element into `out` (element_size bytes): true, or false when empty.
  std::expected<bool, SharedVecError> pop(std::span<std::byte> out, const Interrupt& stop = {});
  // Element `index` into `out`: true, or false when it is not live.
  std::expected<bool, SharedVecError> get(std::uint64_t index, std::span<std::byte> out,
                                          const Interrupt& stop = {}) const;
  std::expected<void, SharedVecError> set(std::uint64_t index, std::span<const std::byte> value,
                                          const Interrupt& stop = {});
  std::expected<void, SharedVecError> clear(const Interrupt& stop = {});
  // Live elements from `start` into `out`, at most out.size() / element_size of them;
  // how many were read.
  std::expected<std::uint64_t, SharedVecError> read_range(std::uint64_t start, std::span<std::byte> out,
                                                          const Interrupt& stop = {}) const;
  // Overwrites live elements from `start` with `data` (whole elements), stopping at len;
  // how many were written. `written`, where given, is told how many whatever the
  // answer (stopped by `stop`, Interrupted: the elements before it written).
  std::expected<std::uint64_t, SharedVecError> write_range(std::uint64_t start, std::span<const std::byte> data,
                                                           const Interrupt& stop = {},
                                                           std::uint64_t* written = nullptr);
  std::expected<void, SharedVecError> flush() const;
  // The list form: every live u64 value in slot order.
  std::expected<std::vector<std::uint64_t>, SharedVecError> collect(const Interrupt& stop = {}) const;

  // Test-only: run inside a push after it wrote its slot and before it raises len, and
  // inside a pop after it copied the element and before it lowers len.
  static inline void (*push_pause_for_tests)() = nullptr;
  static inline void (*pop_pause_for_tests)() = nullptr;
  std::uint64_t reserved_for_tests() const noexcept;

 private:
  SharedVec(MappedFile file, const VecLayout& layout) noexcept : file_(std::move(file)), layout_(layout) {}
  static std::expected<SharedVec, SharedVecError> checked(std::expected<MappedFile, AttachError> mapped,
                                                          const VecLayout& layout);
  class Tail;  // the turn at the tail, held
  std::expected<Tail, SharedVecError> take_tail(const Interrupt& stop);
  std::byte* slot_at(std::uint64_t index) const noexcept;
  std::expected<void, SharedVecError> read_slot(std::uint64_t index, std::byte* out, std::uint64_t n,
                                                std::uint64_t offset, const Interrupt& stop) const;
  std::expected<void, SharedVecError> write_slot(std::uint64_t index, std::span<const std::byte> value,
                                                 const Interrupt& stop) noexcept;

  MappedFile file_;
  VecLayout layout_;
  bool read_only_ = false;  // no constructor makes a read-only vector yet
};

}  // namespace quenlor
