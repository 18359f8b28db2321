// The tower: values of one fixed size in a bottom region file ("KTWORLEA"), each reached
// through a path of one place per level, from the top level down. Every level above the
// bottom is a region file of u32 links ("KTWORLNK"), each naming a place on the level
// below (0xFFFFFFFF: nil, leads nowhere yet).
//
// A read checks the path as it goes down: the place named at each level must still link
// to the path's next number, and the first level where it does not is named in the
// refusal (BrokenAtLevel). Only a top link is ever overwritten (insert_at_top), and a
// stored value never changes: every store takes a fresh bottom place. A store writes the
// value, then the lower links, then the top link last with release ordering; readers
// load links with acquire, so a walk never reaches a place whose value is not yet written.
//
// Places are never given back: the bottom's count is the number of values ever stored,
// including those of calls that later failed at a higher level.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vrel/files/shared_region.hpp"

namespace quenlor {

struct TowerError {
  enum class Code : std::uint8_t { WrongSize, NilAtLevel, BrokenAtLevel, Region };
  Code code = Code::Region;
  std::uint64_t expected = 0, found = 0;  // WrongSize
  std::uint64_t level = 0;                // NilAtLevel, BrokenAtLevel
  RegionError region{};                   // Region

  static TowerError wrong_size(std::uint64_t expected, std::uint64_t found) {
    return {Code::WrongSize, expected, found};
  }
  static TowerError at_level(Code c, std::uint64_t level) { return {c, 0, 0, level}; }
  static TowerError of(RegionError e) { return {Code::Region, 0, 0, 0, e}; }
  bool operator==(const TowerError&) const = default;
  // "WrongSize { expected: 3, found: 2 }", "NilAtLevel(2)", "BrokenAtLevel(1)", "Region(Full)"
  std::string debug() const;
};

struct TowerLevel {
  std::string path;
  std::uint64_t capacity = 0;
};

class RawKTower {
 public:
  static constexpr std::uint32_t kNil = 0xFFFFFFFFu;

  // The bottom at `path` first, then the link levels (top first). value_size 0 is
  // WrongSize (expected 1, found 0) before any file.
  static std::expected<RawKTower, TowerError> create_or_attach(std::string_view path, std::uint64_t capacity,
                                                               std::uint64_t value_size,
                                                               std::span<const TowerLevel> levels);
  static std::expected<RawKTower, TowerError> open(std::string_view path, std::uint64_t capacity,
                                                   std::uint64_t value_size, std::span<const TowerLevel> levels);

  // The value the path reaches, into `out` (value_size bytes).
  std::expected<void, TowerError> get(std::span<const std::uint32_t> path, std::span<std::byte> out) const;
  std::expected<std::vector<std::uint32_t>, TowerError> append(std::span<const std::byte> value) noexcept;
  // In a tower without link levels the top level is the bottom: the value takes a fresh
  // bottom place and the answer is that place's path, whatever `top` says.
  std::expected<std::vector<std::uint32_t>, TowerError> insert_at_top(std::uint32_t top,
                                                                      std::span<const std::byte> value) noexcept;
  std::expected<void, TowerError> flush() const;

  std::uint64_t len() const noexcept { return bottom_.used(); }
  std::uint64_t depth() const noexcept { return links_.size() + 1; }
  std::uint64_t value_size() const noexcept { return bottom_.slot_size(); }

 private:
  RawKTower(SharedRegion bottom, std::vector<SharedRegion> links)
      : bottom_(std::move(bottom)), links_(std::move(links)) {}
  std::expected<std::uint32_t, TowerError> store_value(std::span<const std::byte> value) noexcept;
  // Takes places on levels n - 1 down to 1, each linking to the one below: the path from
  // level 1 down, or the level's Full.
  std::expected<void, TowerError> link_down(std::vector<std::uint32_t>& path) noexcept;

  SharedRegion bottom_;
  std::vector<SharedRegion> links_;  // level 0 (top) first
};

}  // namespace quenlor
