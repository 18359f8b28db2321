/*
 * Stores values in a bottom region and reaches them through chains of u32 links held in the
 * regions above it, links_[0] being the top. create_or_attach and open check the sizes, then
 * gather the regions bottom first. append and insert_at_top share one route: store_value fills a
 * bottom place, link_down wires the levels between, and the top link is stored last. get replays a
 * path from the top and copies the value out. The object holds just the regions; the caller keeps
 * the paths, where path[i] is a place on level i.
 */
#include "vrel/containers/raw_k_tower.hpp"

#include <algorithm>
#include <atomic>

#include "vrel/files/file_kinds.hpp"
#include "vrel/files/seqlock.hpp"

namespace quenlor {

std::string TowerError::debug() const {
  switch (code) {
    case Code::WrongSize:
      return "WrongSize { expected: " + std::to_string(expected) + ", found: " + std::to_string(found) + " }";
    case Code::NilAtLevel: return "NilAtLevel(" + std::to_string(level) + ")";
    case Code::BrokenAtLevel: return "BrokenAtLevel(" + std::to_string(level) + ")";
    case Code::Region: break;
  }
  return "Region(" + region.debug() + ")";
}

namespace {

// Creating and opening both take their layouts from these two helpers, so the two cannot disagree
// on a slot size or a tag.
RegionLayout bottom_layout(std::uint64_t capacity, std::uint64_t value_size) {
  return {capacity, value_size, 8, file_kinds::tag8("KTWORLEA")};
}
RegionLayout link_layout(std::uint64_t capacity) { return {capacity, 4, 8, file_kinds::tag8("KTWORLNK")}; }

// A value of no bytes: refused in the tower's own words, its note the range of value_size.
std::unexpected<TowerError> refused_empty_value() {
  SharedRegion::kSlotSize.named("value_size").refuse(0);
  return std::unexpected(TowerError::wrong_size(1, 0));
}

// The regions' ranges, under the tower's names: refused before any file is touched.
bool geometry_fits(std::uint64_t capacity, std::uint64_t value_size, std::span<const TowerLevel> levels) {
  const SizeRange slots = SharedRegion::capacity_range(8);
  if (!slots.check(capacity) || !SharedRegion::kSlotSize.named("value_size").check(value_size)) return false;
  const SizeRange links = slots.named("level capacity");
  // With no levels this is true, so a tower made of the bottom alone passes.
  return std::ranges::all_of(levels, [&](const TowerLevel& l) { return links.check(l.capacity); });
}

// Does no bounds check: the place must come from take_slot or have been compared with the
// capacity. It is widened before the multiplication, since 4 x 0x40000000 would wrap to 0 in 32
// bits.
std::atomic_ref<std::uint32_t> link_at(const SharedRegion& level, std::uint32_t place) noexcept {
  return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(level.slots().data() + 4 * std::size_t{place}));
}

}  // namespace

std::expected<RawKTower, TowerError> RawKTower::create_or_attach(std::string_view path, std::uint64_t capacity,
                                                                 std::uint64_t value_size,
                                                                 std::span<const TowerLevel> levels) {
  // Asked ahead of geometry_fits because a zero value size answers WrongSize, while the other
  // sizes out of range answer a layout mismatch.
  if (value_size == 0) return refused_empty_value();
  if (!geometry_fits(capacity, value_size, levels)) {
    return std::unexpected(TowerError::of(RegionError::layout_mismatch()));
  }
  auto bottom = SharedRegion::create_or_attach(path, bottom_layout(capacity, value_size));
  if (!bottom) return std::unexpected(TowerError::of(bottom.error()));
  std::vector<SharedRegion> links;
  links.reserve(levels.size());
  for (const TowerLevel& level : levels) {
    auto made = SharedRegion::create_or_attach(level.path, link_layout(level.capacity));
    if (!made) return std::unexpected(TowerError::of(made.error()));  // the levels made so far are released
    links.push_back(std::move(*made));
  }
  return RawKTower(std::move(*bottom), std::move(links));
}

// Same checks and order as create_or_attach, but through SharedRegion::open; one level that fails
// to open fails the whole tower.
std::expected<RawKTower, TowerError> RawKTower::open(std::string_view path, std::uint64_t capacity,
                                                     std::uint64_t value_size, std::span<const TowerLevel> levels) {
  if (value_size == 0) return refused_empty_value();
  if (!geometry_fits(capacity, value_size, levels)) {
    return std::unexpected(TowerError::of(RegionError::layout_mismatch()));
  }
  auto bottom = SharedRegion::open(path, bottom_layout(capacity, value_size));
  if (!bottom) return std::unexpected(TowerError::of(bottom.error()));
  std::vector<SharedRegion> links;
  links.reserve(levels.size());
  for (const TowerLevel& level : levels) {
    auto made = SharedRegion::open(level.path, link_layout(level.capacity));
    if (!made) return std::unexpected(TowerError::of(made.error()));
    links.push_back(std::move(*made));
  }
  return RawKTower(std::move(*bottom), std::move(links));
}

// With two link levels and the path {3, 7, 5}, link 3 of level 0 must hold 7 and link 7 of level 1
// must hold 5; then bottom place 5 is copied. The copy's length is the slot's, so out must have
// room for value_size bytes.
std::expected<void, TowerError> RawKTower::get(std::span<const std::uint32_t> path, std::span<std::byte> out) const {
  const std::uint64_t n = links_.size();
  if (path.size() != n + 1) return std::unexpected(TowerError::wrong_size(n + 1, path.size()));
  // The whole path is searched for nil before a link is loaded, so a nil low down is reported even
  // when a link higher up is broken.
  for (std::uint64_t i = 0; i <= n; ++i) {
    if (path[i] == kNil) return std::unexpected(TowerError::at_level(TowerError::Code::NilAtLevel, i));
  }
  for (std::uint64_t i = 1; i <= n; ++i) {
    const SharedRegion& above = links_[i - 1];
    // The numbers come from the caller, and link_at would index past the mapping with one out of
    // range.
    if (path[i - 1] >= above.capacity()) return std::unexpected(TowerError::of(RegionError::invalid_ptr()));
    if (link_at(above, path[i - 1]).load(std::memory_order_acquire) != path[i]) {
      return std::unexpected(TowerError::at_level(TowerError::Code::BrokenAtLevel, i));
    }
  }
  auto place = bottom_.slot(path[n]);
  if (!place) return std::unexpected(TowerError::of(place.error()));
  // Word copies: a guessed path may name a place another process is writing right now.
  seqlock_copy_out(place->data(), out.data(), place->size());
  return {};
}

// Expects a value of exactly value_size bytes, which insert_at_top has checked. The place stays
// unreachable until a link names it.
std::expected<std::uint32_t, TowerError> RawKTower::store_value(std::span<const std::byte> value) noexcept {
  auto place = bottom_.take_slot();
  if (!place) return std::unexpected(TowerError::of(place.error()));
  seqlock_copy_in(bottom_.slot(*place)->data(), value.data(), value.size());
  return *place;
}

// Needs path.back() set and at least one link level: with none, size() - 1 would wrap. With three
// link levels and bottom place 9 in path[3], it links a place on level 2 to 9, then one on level 1
// to that. With a single link level the loop does not run and path[1] is already the bottom place.
// path[0] is left to the caller.
std::expected<void, TowerError> RawKTower::link_down(std::vector<std::uint32_t>& path) noexcept {
  for (std::uint64_t i = links_.size() - 1; i >= 1; --i) {
    auto place = links_[i].take_slot();
    if (!place) return std::unexpected(TowerError::of(place.error()));
    link_at(links_[i], *place).store(path[i + 1], std::memory_order_release);
    path[i] = *place;
  }
  return {};
}

std::expected<std::vector<std::uint32_t>, TowerError> RawKTower::insert_at_top(std::uint32_t top,
                                                                                std::span<const std::byte> value) noexcept {
  if (value.size() != value_size()) return std::unexpected(TowerError::wrong_size(value_size(), value.size()));
  auto bottom = store_value(value);
  if (!bottom) return std::unexpected(bottom.error());
  std::vector<std::uint32_t> path(depth());
  path.back() = *bottom;
  if (links_.empty()) return path;
  if (auto linked = link_down(path); !linked) return std::unexpected(linked.error());
  // Checked after the lower writes, so a refused top has already used up a bottom place and one on
  // each level between.
  if (top == kNil || top >= links_[0].capacity()) return std::unexpected(TowerError::of(RegionError::invalid_ptr()));
  // A path returned earlier for the same top now fails in get with BrokenAtLevel(1), since its
  // second number no longer matches.
  link_at(links_[0], top).store(path[1], std::memory_order_release);  // the last write: publishes the path
  path[0] = top;
  return path;
}

std::expected<std::vector<std::uint32_t>, TowerError> RawKTower::append(std::span<const std::byte> value) noexcept {
  // Checked here as well as in insert_at_top, so that a value of the wrong size does not use up a
  // top place.
  if (value.size() != value_size()) return std::unexpected(TowerError::wrong_size(value_size(), value.size()));
  if (links_.empty()) return insert_at_top(kNil, value);
  auto top = links_[0].take_slot();
  if (!top) return std::unexpected(TowerError::of(top.error()));
  // Zero is a valid place number, so an unset link could pass for a real one. Nil matches no path,
  // as get refuses nil numbers first; it also stays behind if the insert fails.
  link_at(links_[0], *top).store(kNil, std::memory_order_relaxed);
  return insert_at_top(*top, value);
}

// Stops at the first region that fails, leaving those after it unflushed by this call.
std::expected<void, TowerError> RawKTower::flush() const {
  if (auto done = bottom_.mapping().flush(FlushMode::Sync); !done) {
    return std::unexpected(TowerError::of(RegionError::io(done.error().kind())));
  }
  for (const SharedRegion& level : links_) {
    if (auto done = level.mapping().flush(FlushMode::Sync); !done) {
      return std::unexpected(TowerError::of(RegionError::io(done.error().kind())));
    }
  }
  return {};
}

}  // namespace quenlor
