/*
 * Keeps a last-in first-out stack of fixed-size elements inside a mapped file, with nodes named by
 * index instead of by pointer. Two index lists, the stack and the free nodes, share one array of
 * links, and a counter hands out nodes that were never used. A push gets a node from the free list
 * or the counter, fills its element and only then links it; a pop unlinks the top node, copies the
 * element out and only then gives the node back. Creating and opening both check the layout before
 * they touch the path.
 */
#include "vrel/rings/raw_treiber_stack.hpp"

#include <algorithm>
#include <limits>

#include "vrel/files/file_kinds.hpp"
#include "vrel/files/seqlock.hpp"
#include "vrel/files/size_range.hpp"

namespace quenlor {

namespace {

constexpr std::size_t kTopAt = 16;
constexpr std::size_t kFreeAt = 24;
constexpr std::size_t kAllocatedAt = 32;
constexpr std::size_t kTagAt = 40;
constexpr std::size_t kAlignmentAt = 48;
// The links start right after the header, so this must stay equal to the 64 that file_length adds.
constexpr std::size_t kNextAt = 64;

constexpr const SizeRange& kCapacity = TreiberStack::kCapacity;
constexpr const SizeRange& kElementSize = TreiberStack::kElementSize;
constexpr const SizeRange& kAlignment = TreiberStack::kAlignment;

// What the header can hold: every field it compares on attach keeps its full value.
bool layout_fits(const StackLayout& l) noexcept {
  // These ranges also make the later narrowing of capacity, element size and alignment to 32 bits
  // lossless.
  return kCapacity.check(l.capacity) && kElementSize.check(l.element_size) && kAlignment.check(l.alignment);
}

// ...and what one file can hold: a 4-byte link and an element for each item.
bool length_fits(const StackLayout& l) noexcept {
  return TreiberStack::file_length(l.capacity, l.element_size) ||
         counted_in_file("capacity", 1, 64, l.element_size + 4, "items").refuse(l.capacity);
}

FileKind stack_kind(const StackLayout& l) {
  return file_kinds::stack(l.capacity, l.element_size, l.alignment, l.tag);
}

}  // namespace

std::string StackError::debug() const {
  switch (code) {
    case Code::Full: return "Full";
    case Code::LayoutMismatch: return "LayoutMismatch";
    case Code::IoError: break;
  }
  return io_error_debug(kind);
}

// Each step is checked for overflow before the next uses it. For 100 items of 12 bytes: 16 per
// node, 1600 for all nodes, 1664 with the header.
std::optional<std::uint64_t> TreiberStack::file_length(std::uint64_t capacity, std::uint64_t element_size) noexcept {
  std::uint64_t per_node, nodes, total;
  if (__builtin_add_overflow(element_size, 4, &per_node) || __builtin_mul_overflow(per_node, capacity, &nodes) ||
      __builtin_add_overflow(nodes, 64, &total) ||
      total > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return total;
}

// The base is read from file_, not from the moved-from parameter, which relies on file_ being
// declared before elements_. With capacity 3 the elements start at 64 + 12 = 76.
TreiberStack::TreiberStack(MappedFile file, const StackLayout& layout) noexcept
    : file_(std::move(file)),
      capacity_(static_cast<std::uint32_t>(layout.capacity)),
      element_size_(layout.element_size),
      elements_(file_.base() + kNextAt + 4 * layout.capacity) {}

std::expected<TreiberStack, StackError> TreiberStack::create_or_attach(std::string_view path,
                                                                       const StackLayout& layout) {
  if (!layout_fits(layout)) return std::unexpected(StackError::layout_mismatch());
  if (!length_fits(layout)) return std::unexpected(StackError::io(IoErrorKind::InvalidInput));
  auto mapped = create_or_attach_checked(path, stack_kind(layout), [&](std::span<std::byte> m) {
    store_u32(m, 4, static_cast<std::uint32_t>(layout.capacity));
    store_u32(m, 8, static_cast<std::uint32_t>(layout.element_size));
    // Both heads need the explicit empty value, since a zero low half would name node 0.
    store_u64(m, kTopAt, TaggedIndexList::kEmptyHead);
    store_u64(m, kFreeAt, TaggedIndexList::kEmptyHead);
    store_u64(m, kTagAt, layout.tag);
    store_u32(m, kAlignmentAt, static_cast<std::uint32_t>(layout.alignment));
  });
  if (!mapped) return std::unexpected(attach_error_as<StackError>(mapped.error()));
  return TreiberStack(std::move(*mapped), layout);
}

std::expected<TreiberStack, StackError> TreiberStack::open(std::string_view path, const StackLayout& layout) {
  // No file on disk is longer than a signed length, so such a layout matches none.
  if (!layout_fits(layout) || !length_fits(layout)) {
    return std::unexpected(StackError::layout_mismatch());
  }
  auto mapped = open_existing(path, stack_kind(layout));
  if (!mapped) return std::unexpected(attach_error_as<StackError>(mapped.error()));
  return TreiberStack(std::move(*mapped), layout);
}

// Sharing the link array with free_nodes() works because a node is on at most one of the two lists
// at a time.
TaggedIndexList TreiberStack::stack() const noexcept {
  return TaggedIndexList(reinterpret_cast<std::uint64_t*>(file_.base() + kTopAt),
                         reinterpret_cast<std::uint32_t*>(file_.base() + kNextAt), capacity_);
}

TaggedIndexList TreiberStack::free_nodes() const noexcept {
  return TaggedIndexList(reinterpret_cast<std::uint64_t*>(file_.base() + kFreeAt),
                         reinterpret_cast<std::uint32_t*>(file_.base() + kNextAt), capacity_);
}

std::expected<bool, StackError> TreiberStack::push(std::span<const std::byte> item) noexcept {
  if (item.size() > element_size_) return std::unexpected(StackError::layout_mismatch());
  std::uint32_t node;
  const TaggedIndexList::Pop reused = free_nodes().pop();
  if (reused.outcome == TaggedIndexList::Pop::Outcome::Damaged) return std::unexpected(StackError::layout_mismatch());
  if (reused.outcome == TaggedIndexList::Pop::Outcome::Taken) {
    node = reused.index;
  } else {
    auto fresh = take_fresh_index<std::uint32_t>(reinterpret_cast<std::uint32_t*>(file_.base() + kAllocatedAt),
                                                 capacity_);
    // The counter is used up and the free list was found empty. A concurrent pop may still hold a
    // node it has not yet given back, so false can come while fewer than capacity_ items are
    // stacked.
    if (!fresh) return false;
    node = *fresh;
  }
  // The node is this call's alone until it is linked. The copies are relaxed atomics
  // only so that a concurrent peek's snapshot is not a data race.
  std::byte* e = element(node);
  seqlock_copy_in(e, item.data(), item.size());
  // A reused node still holds its previous item, and pop copies the whole element, so the tail
  // must be cleared. A 10-byte item in a 600-byte element takes chunks of 256, 256 and 78 bytes.
  static constexpr std::byte kZeros[256] = {};
  for (std::uint64_t at = item.size(); at < element_size_;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof kZeros, element_size_ - at));
    seqlock_copy_in(e + at, kZeros, n);
    at += n;
  }
  // Linking comes last, because from here another process can pop the node and read its element.
  stack().push(node);
  return true;
}

std::expected<bool, StackError> TreiberStack::pop(std::span<std::byte> out) noexcept {
  const TaggedIndexList::Pop top = stack().pop();
  if (top.outcome == TaggedIndexList::Pop::Outcome::Empty) return false;
  if (top.outcome == TaggedIndexList::Pop::Outcome::Damaged) return std::unexpected(StackError::layout_mismatch());
  // The copy must finish before the node goes on the free list, where a push could take it and
  // overwrite the element. The caller's buffer must have room for element_size_ bytes, however
  // short the pushed item was.
  seqlock_copy_out(element(top.index), out.data(), element_size_);
  free_nodes().push(top.index);
  return true;
}

bool TreiberStack::peek(std::span<std::byte> out) const noexcept {
  const std::uint32_t top = stack().first();
  if (top >= capacity_) return false;  // empty (or a head naming no node)
  seqlock_copy_out(element(top), out.data(), element_size_);
  return true;
}

}  // namespace quenlor
