// A doubly linked list of fixed-size nodes in a region file, shared by every process
// that maps it. A node is a region slot named by its index, valid while it is linked;
// slot 0 is the sentinel that closes the list into a ring (its next is the front, its
// prev the back, 0 meaning "no node"). Nodes come from and go back to the region's
// own lock-free allocator.
//
//   node i at data offset + i x node size: element (E bytes), then at the link
//   offset L = E rounded up to 4: u32 next (towards the back), u32 prev (towards
//   the front)
//
// The creator takes the sentinel inside the file's initialiser, before the file is
// published, so constructors racing on a fresh list never take two. Every index read
// from the file (links, the free list) is checked against the slot count before it is
// followed. Unlinking checks that the node's neighbours point back at it, so a node
// already removed is refused instead of going onto the free list twice.
//
// Links are aligned 32-bit words, read and written atomically (relaxed), but the list
// takes no lock: one mutating operation at a time per list, across all processes, is
// the caller's duty. Two pushes, pops or removes that overlap can lose a node or break
// the ring; a broken link then answers Region(InvalidPtr).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "vrel/files/shared_region.hpp"

namespace quenlor {

struct ListError {
  enum class Code : std::uint8_t { Region, InvalidHandle, LayoutMismatch, IoError };
  Code code = Code::Region;
  RegionError region{};                   // Region only
  IoErrorKind kind = IoErrorKind::Other;  // IoError only

  static ListError of(RegionError e) { return {Code::Region, e}; }
  static ListError invalid_handle() { return {Code::InvalidHandle}; }
  bool is_region(RegionError::Code c) const noexcept { return code == Code::Region && region.code == c; }
  bool operator==(const ListError&) const = default;
  std::string debug() const;  // Region(Full), InvalidHandle, ...
};

// Where a node keeps its element and links.
struct NodeGeometry {
  std::uint64_t element_size = 0;
  std::uint64_t link_offset = 0;  // element size rounded up to 4
  std::uint64_t node_size = 0;    // at least link offset + 8, a multiple of 4

  static std::uint64_t link_offset_for(std::uint64_t element_size) noexcept;
};

class NodeList {
 public:
  static constexpr std::uint32_t kNone = 0;  // a link to the sentinel: no node
  static constexpr std::uint32_t kBroken = 0xFFFFFFFF;

  // Creates the region (its sentinel taken by the creator) or attaches it; an attached
  // region with no live slot is given its sentinel now. `slots` counts the sentinel.
  static std::expected<NodeList, ListError> create_or_attach(std::string_view path, const NodeGeometry& g,
                                                             std::uint64_t slots, std::uint64_t alignment,
                                                             std::uint64_t tag);
  // Attaches only; a region whose sentinel was never taken is Region(LayoutMismatch).
  static std::expected<NodeList, ListError> open(std::string_view path, const NodeGeometry& g, std::uint64_t slots,
                                                 std::uint64_t alignment, std::uint64_t tag);

  std::expected<std::uint32_t, ListError> push_front(std::span<const std::byte> element) noexcept;
  std::expected<std::uint32_t, ListError> push_back(std::span<const std::byte> element) noexcept;
  // False when the list is empty; else the element copied into out.
  std::expected<bool, ListError> pop_front(std::span<std::byte> out) noexcept;
  std::expected<bool, ListError> pop_back(std::span<std::byte> out) noexcept;
  // The node's element, then the node unlinked and freed. InvalidHandle for an index
  // outside 1..slots-1 or a node that is not linked now.
  std::expected<void, ListError> unlink(std::uint64_t index, std::span<std::byte> out) noexcept;
  // The node's element, linked or not (a freed node reads as it was left).
  std::expected<void, ListError> get(std::uint64_t index, std::span<std::byte> out) const noexcept;
  // Whether `index` names a node that is linked now.
  bool linked(std::uint64_t index) const noexcept;
  // The back node's index (0 when the list is empty), or Region(InvalidPtr).
  std::expected<std::uint32_t, ListError> back() const noexcept;

  std::uint64_t len() const noexcept;
  std::uint32_t slots() const noexcept { return region_.capacity(); }
  const NodeGeometry& geometry() const noexcept { return geometry_; }

 private:
  NodeList(SharedRegion region, const NodeGeometry& g) : region_(std::move(region)), geometry_(g) {}
  static std::expected<NodeList, ListError> with_sentinel(SharedRegion region, const NodeGeometry& g, bool claim);

  std::byte* node(std::uint32_t i) const noexcept { return region_.slots().data() + std::size_t{i} * geometry_.node_size; }
  std::atomic_ref<std::uint32_t> next(std::uint32_t i) const noexcept {
    return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(node(i) + geometry_.link_offset));
  }
  std::atomic_ref<std::uint32_t> prev(std::uint32_t i) const noexcept {
    return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(node(i) + geometry_.link_offset + 4));
  }
  bool valid_link(std::uint32_t link) const noexcept { return link < slots(); }
  std::expected<std::uint32_t, ListError> take(std::span<const std::byte> element) noexcept;
  std::expected<void, ListError> unlink_linked(std::uint32_t d) noexcept;
  void copy_out(std::uint32_t i, std::span<std::byte> out) const noexcept;

  SharedRegion region_;
  NodeGeometry geometry_;
};

}  // namespace quenlor
