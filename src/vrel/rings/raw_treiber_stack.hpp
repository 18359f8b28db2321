// A last-in first-out stack of fixed-size elements in a file that any number of
// processes push to and pop from at once, without locks and without waiting: a
// Treiber stack whose nodes are array indices, so the file works at any mapping
// address. Free nodes sit on a second such list in the same file; nodes never used
// yet are handed out by a counter.
//
// File "ZRST" (little-endian), (element_size + 4) x capacity + 64 bytes:
//    0 u32 magic          4 u32 capacity        8 u32 element size
//   16 u64 top: the stack's head word (low half the top node, 0xFFFFFFFF empty;
//          high half a change tag)
//   24 u64 free: the free list's head word, the same form
//   32 u32 allocated: nodes taken from the never-used pool (never past capacity)
//   40 u64 tag           48 u32 alignment (labels compared on attach; they move nothing)
//   64 u32 x capacity: next[i], the node below node i on whichever list holds it
//   64 + 4 x capacity + element_size x i: element of node i
//
// Every node is on the stack, on the free list, in the never-used pool, or in the
// hands of one push or pop that took it off a list; an element is written or read
// only while its node is in such hands (peek excepted: it reads a snapshot).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vrel/base/io_failure.hpp"
#include "vrel/base/tagged_index_list.hpp"
#include "vrel/files/mmf_attach.hpp"
#include "vrel/files/size_range.hpp"

namespace quenlor {

struct StackError {
  enum class Code : std::uint8_t { Full, LayoutMismatch, IoError };
  Code code = Code::LayoutMismatch;
  IoErrorKind kind = IoErrorKind::Other;  // IoError only

  static StackError io(IoErrorKind k) { return {Code::IoError, k}; }
  static StackError layout_mismatch() { return {Code::LayoutMismatch}; }
  bool operator==(const StackError&) const = default;
  std::string debug() const;  // the variant's name; IoError(kind)
};

struct StackLayout {
  std::uint64_t capacity = 0;      // 1 to kMaxCapacity nodes
  std::uint64_t element_size = 0;  // 1 to 2^32 - 1 bytes
  std::uint64_t alignment = 1;     // a power of two below 2^32
  std::uint64_t tag = 0;
};

class TreiberStack {
 public:
  // One below the empty index, which no node may have.
  static constexpr std::uint64_t kMaxCapacity = TaggedIndexList::kNoIndex - 1;
  static constexpr SizeRange kCapacity{"capacity", 1, TreiberStack::kMaxCapacity, "items"};
  static constexpr SizeRange kElementSize{"element_size", 1, 0xFFFF'FFFF, "bytes"};
  static constexpr SizeRange kAlignment = powers_of_two("alignment", 1, 0x8000'0000);

  // (element_size + 4) x capacity + 64, or nothing when that does not fit a signed
  // 64-bit file length (or overflows on the way).
  static std::optional<std::uint64_t> file_length(std::uint64_t capacity, std::uint64_t element_size) noexcept;

  // Creates the file or attaches to the one at `path`; its header must match the
  // layout. A layout the format cannot hold is LayoutMismatch and a length no file
  // can have IoError(InvalidInput), both before anything on disk is touched.
  static std::expected<TreiberStack, StackError> create_or_attach(std::string_view path, const StackLayout& layout);
  // Attaches only; a missing file is IoError(NotFound), any other difference
  // (an impossible length included) LayoutMismatch.
  static std::expected<TreiberStack, StackError> open(std::string_view path, const StackLayout& layout);

  // Pushes an item of at most element_size bytes (zero-filled to the element): true,
  // or false when every node is in use. A longer item, or a free list whose head names
  // no node (a damaged file), is LayoutMismatch and changes nothing.
  std::expected<bool, StackError> push(std::span<const std::byte> item) noexcept;
  // Pops the top element into `out` (element_size bytes): true, or false when empty.
  // A top that names no node (a damaged file) is LayoutMismatch.
  std::expected<bool, StackError> pop(std::span<std::byte> out) noexcept;
  // Copies the top element into `out` without taking it: false when empty. A snapshot:
  // a concurrent pop and push may change the bytes while they are copied.
  bool peek(std::span<std::byte> out) const noexcept;

  bool is_empty() const noexcept { return stack().first() == TaggedIndexList::kNoIndex; }
  // The nodes reachable from the top, at most capacity: a sighting. A walk of a very
  // large stack stops early when `stop` asks.
  std::uint64_t approx_len(const Interrupt& stop = {}) const { return stack().length(stop); }

  std::uint64_t capacity() const noexcept { return capacity_; }
  std::uint64_t element_size() const noexcept { return element_size_; }
  const MappedFile& mapping() const noexcept { return file_; }

 private:
  TreiberStack(MappedFile file, const StackLayout& layout) noexcept;
  TaggedIndexList stack() const noexcept;
  TaggedIndexList free_nodes() const noexcept;
  std::byte* element(std::uint32_t node) const noexcept { return elements_ + std::uint64_t{node} * element_size_; }

  MappedFile file_;
  std::uint32_t capacity_;
  std::uint64_t element_size_;
  std::byte* elements_;
};

}  // namespace quenlor
