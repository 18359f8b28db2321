/*
 * Runs a doubly linked list whose nodes are slots of a shared region and whose links are slot
 * indices, with slot 0 closing the ring. Both factories attach the region and pass it through
 * with_sentinel, so the other operations can count on slot 0 being taken. A push validates its
 * input and the end link, takes a slot, fills it and then links it in. A pop or unlink copies the
 * element out, joins the neighbours and gives the slot back last. The links are relaxed atomics
 * with no lock around them, so calls that change the list must not overlap.
 */
#include "vrel/containers/shared_linked_list.hpp"

#include "vrel/files/file_kinds.hpp"
#include "vrel/files/seqlock.hpp"

namespace quenlor {

std::string ListError::debug() const {
  switch (code) {
    case Code::Region: return "Region(" + region.debug() + ")";
    case Code::InvalidHandle: return "InvalidHandle";
    case Code::LayoutMismatch: return "LayoutMismatch";
    case Code::IoError: return io_error_debug(kind);
  }
  // Reached only when code holds a value outside the enumerators.
  return "LayoutMismatch";
}

std::uint64_t NodeGeometry::link_offset_for(std::uint64_t element_size) noexcept {
  // Keeps the two 32-bit links aligned, as atomic_ref requires: a 5-byte element puts them at
  // offset 8, an 8-byte one also at 8.
  return file_kinds::roundup(element_size, 4);
}

namespace {

std::unexpected<ListError> region_error(RegionError::Code c) { return std::unexpected(ListError::of(RegionError{c})); }

// The allocator's answer in list terms: a free list that names no slot is a broken link.
ListError taken_error(const RegionError& e) {
  return ListError::of(e.code == RegionError::Code::LayoutMismatch ? RegionError::invalid_ptr() : e);
}

}  // namespace

std::expected<NodeList, ListError> NodeList::with_sentinel(SharedRegion region, const NodeGeometry& g, bool claim) {
  NodeList list(std::move(region), g);
  // The sentinel is slot 0, the first slot ever handed out, and is never given
  // back: it is taken once anything was. (Counting the slots in use instead
  // walks a free list other users may be changing, and can read none.)
  if (list.region_.fresh_taken() != 0) return list;
  // Plain open passes claim as false and must not alter the region, so a missing sentinel is an
  // error there.
  if (!claim) return region_error(RegionError::Code::LayoutMismatch);
  // Only a file another implementation made (or an empty one) comes here: ours are
  // published with the sentinel already taken.
  auto taken = list.region_.take_slot();
  if (!taken) return std::unexpected(taken_error(taken.error()));
  // The list code addresses the sentinel as index 0 throughout, so no other slot can serve.
  if (*taken != 0) return region_error(RegionError::Code::LayoutMismatch);
  // Both links naming slot 0 make the sentinel its own neighbour, which is the empty ring.
  list.next(0).store(kNone, std::memory_order_relaxed);
  list.prev(0).store(kNone, std::memory_order_relaxed);
  return list;
}

std::expected<NodeList, ListError> NodeList::create_or_attach(std::string_view path, const NodeGeometry& g,
                                                              std::uint64_t slots, std::uint64_t alignment,
                                                              std::uint64_t tag) {
  // The sentinel uses one of the slots, so a region of 8 holds at most 7 elements.
  auto region = SharedRegion::create_or_attach(path, RegionLayout{slots, g.node_size, alignment, tag},
                                               /*taken_at_creation=*/1);
  if (!region) return std::unexpected(ListError::of(region.error()));
  return with_sentinel(std::move(*region), g, true);
}

std::expected<NodeList, ListError> NodeList::open(std::string_view path, const NodeGeometry& g, std::uint64_t slots,
                                                  std::uint64_t alignment, std::uint64_t tag) {
  auto region = SharedRegion::open(path, RegionLayout{slots, g.node_size, alignment, tag});
  if (!region) return std::unexpected(ListError::of(region.error()));
  return with_sentinel(std::move(*region), g, false);
}

void NodeList::copy_out(std::uint32_t i, std::span<std::byte> out) const noexcept {
  // Copies element_size bytes without checking out, so callers must have checked its size first.
  seqlock_copy_out(node(i), out.data(), geometry_.element_size);
}

std::expected<std::uint32_t, ListError> NodeList::take(std::span<const std::byte> element) noexcept {
  auto taken = region_.take_slot();
  if (!taken) return std::unexpected(taken_error(taken.error()));
  // The slot now holds the element but belongs to no ring; the caller still has to write its links
  // and those of its neighbours.
  seqlock_copy_in(node(*taken), element.data(), geometry_.element_size);
  return *taken;
}

std::expected<std::uint32_t, ListError> NodeList::push_front(std::span<const std::byte> element) noexcept {
  if (element.size() != geometry_.element_size) return region_error(RegionError::Code::PayloadTooLarge);
  const std::uint32_t f = next(0).load(std::memory_order_relaxed);
  // Checked before a slot is taken, so a broken link costs no slot.
  if (!valid_link(f)) return region_error(RegionError::Code::InvalidPtr);
  auto c = take(element);
  if (!c) return c;
  // With front 3 and new slot 5, the stores give next(5)=3, prev(5)=0, prev(3)=5 and next(0)=5. On
  // an empty list f is 0, so the third store makes 5 the back as well.
  next(*c).store(f, std::memory_order_relaxed);
  prev(*c).store(kNone, std::memory_order_relaxed);
  prev(f).store(*c, std::memory_order_relaxed);  // node 0 is the sentinel: no special case
  next(0).store(*c, std::memory_order_relaxed);
  return c;
}

std::expected<std::uint32_t, ListError> NodeList::push_back(std::span<const std::byte> element) noexcept {
  if (element.size() != geometry_.element_size) return region_error(RegionError::Code::PayloadTooLarge);
  const std::uint32_t l = prev(0).load(std::memory_order_relaxed);
  if (!valid_link(l)) return region_error(RegionError::Code::InvalidPtr);
  auto c = take(element);
  if (!c) return c;
  next(*c).store(kNone, std::memory_order_relaxed);
  prev(*c).store(l, std::memory_order_relaxed);
  // On an empty list l is 0, so this store sets the front.
  next(l).store(*c, std::memory_order_relaxed);
  prev(0).store(*c, std::memory_order_relaxed);
  return c;
}

bool NodeList::linked(std::uint64_t index) const noexcept {
  // Tested at 64 bits, before the narrowing below could turn 2^32 + 3 into a plausible 3.
  if (index == 0 || index >= slots()) return false;
  const auto d = static_cast<std::uint32_t>(index);
  const std::uint32_t p = prev(d).load(std::memory_order_relaxed), n = next(d).load(std::memory_order_relaxed);
  // The range tests come first because next(p) and prev(n) would otherwise address memory beyond
  // the slots.
  return valid_link(p) && valid_link(n) && next(p).load(std::memory_order_relaxed) == d &&
         prev(n).load(std::memory_order_relaxed) == d;
}

// Unlinks node d and gives its slot back. A node whose neighbours do not point back at
// it is not in the list (removed already, or never pushed): refused, list untouched.
std::expected<void, ListError> NodeList::unlink_linked(std::uint32_t d) noexcept {
  const std::uint32_t p = prev(d).load(std::memory_order_relaxed), n = next(d).load(std::memory_order_relaxed);
  if (!valid_link(p) || !valid_link(n)) return region_error(RegionError::Code::InvalidPtr);
  if (next(p).load(std::memory_order_relaxed) != d || prev(n).load(std::memory_order_relaxed) != d) {
    return std::unexpected(ListError::invalid_handle());
  }
  // For the only node p and n are both 0, so these two stores restore the empty ring.
  next(p).store(n, std::memory_order_relaxed);
  prev(n).store(p, std::memory_order_relaxed);
  // Given back only after the neighbours stop naming it; otherwise a new push could reuse a slot
  // still reachable from the ring.
  region_.give_back(d);
  return {};
}

std::expected<void, ListError> NodeList::unlink(std::uint64_t index, std::span<std::byte> out) noexcept {
  if (index == 0 || index >= slots()) return std::unexpected(ListError::invalid_handle());
  if (out.size() < geometry_.element_size) return region_error(RegionError::Code::PayloadTooLarge);
  const auto d = static_cast<std::uint32_t>(index);
  if (!linked(d)) {
    // The links are read again only to choose the error: an out-of-range link is InvalidPtr, a
    // node its neighbours do not name is InvalidHandle. Either way out is left untouched.
    const std::uint32_t p = prev(d).load(std::memory_order_relaxed), n = next(d).load(std::memory_order_relaxed);
    if (!valid_link(p) || !valid_link(n)) return region_error(RegionError::Code::InvalidPtr);
    return std::unexpected(ListError::invalid_handle());
  }
  // Copied while the slot is still held, since once freed it can be taken and overwritten.
  copy_out(d, out);
  return unlink_linked(d);
}

std::expected<bool, ListError> NodeList::pop_front(std::span<std::byte> out) noexcept {
  if (out.size() < geometry_.element_size) return region_error(RegionError::Code::PayloadTooLarge);
  const std::uint32_t f = next(0).load(std::memory_order_relaxed);
  if (f == kNone) return false;
  if (!valid_link(f)) return region_error(RegionError::Code::InvalidPtr);
  copy_out(f, out);
  if (auto done = unlink_linked(f); !done) return std::unexpected(done.error());
  return true;
}

std::expected<bool, ListError> NodeList::pop_back(std::span<std::byte> out) noexcept {
  if (out.size() < geometry_.element_size) return region_error(RegionError::Code::PayloadTooLarge);
  auto b = back();
  if (!b) return std::unexpected(b.error());
  // back() reports an empty list as index 0, not as an error.
  if (*b == kNone) return false;
  copy_out(*b, out);
  if (auto done = unlink_linked(*b); !done) return std::unexpected(done.error());
  return true;
}

std::expected<std::uint32_t, ListError> NodeList::back() const noexcept {
  const std::uint32_t b = prev(0).load(std::memory_order_relaxed);
  if (!valid_link(b)) return region_error(RegionError::Code::InvalidPtr);
  return b;
}

std::expected<void, ListError> NodeList::get(std::uint64_t index, std::span<std::byte> out) const noexcept {
  if (index == 0 || index >= slots()) return std::unexpected(ListError::invalid_handle());
  if (out.size() < geometry_.element_size) return region_error(RegionError::Code::PayloadTooLarge);
  // Only the range is checked, so the caller must know whether the node is still linked.
  copy_out(static_cast<std::uint32_t>(index), out);
  return {};
}

std::uint64_t NodeList::len() const noexcept {
  const std::uint64_t live = region_.used();
  // The sentinel is not an element, so 4 used slots mean a length of 3; the zero case keeps the
  // unsigned subtraction from wrapping.
  return live == 0 ? 0 : live - 1;
}

}  // namespace quenlor
