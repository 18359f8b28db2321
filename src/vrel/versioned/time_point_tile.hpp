// Sixteen small values in one mapped file of 1088 bytes ("ZRMFTPPT"), each stamped
// with the version it was written at. A reader at version r sees place i when the place
// holds a finished insert and its version is at or below r (unsigned).
//
//   0   u64  magic "ZRMFTPPT"    8   u32  places 16        12  u32  payload size 56
//   16  u32  taken: bit i = place i holds a finished insert, readers go by it
//   20  u32  claimed: bit i = place i belongs to a writer (taken, or being filled)
//   24  u32  removals: how many removes have run, so a reader can tell its copy of a
//            place was not freed and filled again under it
//   28  36 bytes reserved, zero
//   64  16 places of 64 bytes: u64 version, u32 length (0..52), 52 value bytes
//
// An insert claims the lowest clear bit of `claimed` by compare-and-swap, fills the
// place (the version last, with release order) and only then sets its bit in `taken`,
// so no reader ever sees a place whose insert has not finished (with the format's
// bare taken word a reader saw such a place with its old version: 0 for a new file,
// visible to every reader). A remove clears the taken bit, counts itself, and only
// then frees the claim; readers copy between two equal readings of the count and
// compare each version with their own, so what they answer is whole and no newer
// than they asked for. The claimed and removals words live in bytes the format keeps
// zero, so a new file needs nothing more.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sidecar/observation_ring.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/files/mmf_attach.hpp"

namespace quenlor {

struct TileError {
  enum class Code : std::uint8_t { LayoutMismatch, Full, IoError };
  Code code = Code::LayoutMismatch;
  IoErrorKind kind = IoErrorKind::Other;  // IoError only

  static TileError layout_mismatch() { return {Code::LayoutMismatch}; }
  static TileError io(IoErrorKind k) { return {Code::IoError, k}; }
  bool operator==(const TileError&) const = default;
  std::string debug() const;  // "Full", "IoError(NotFound)", ...
};

inline constexpr std::uint32_t kTilePlaces = 16;
inline constexpr std::size_t kTileValueBytes = 52;

// One place as read.
struct TilePlace {
  std::uint64_t version = 0;
  std::uint32_t length = 0;
  std::array<std::byte, kTileValueBytes> bytes{};
  std::span<const std::byte> span() const noexcept { return {bytes.data(), length}; }
};

class SharedTimePointTile {
 public:
  static constexpr std::uint64_t kFileLength = 1088;
  enum Op : std::uint16_t { kInsert = 1, kAt = 2, kVisible = 4 };

  static std::expected<SharedTimePointTile, TileError> create_or_attach(std::string_view path);
  static std::expected<SharedTimePointTile, TileError> open(std::string_view path);
  // Empties the tile at `path` where it stands (a missing or empty file is made; a
  // file of this kind rewritten; anything else is LayoutMismatch, left untouched).
  static std::expected<SharedTimePointTile, TileError> reset(std::string_view path);

  // The place the value went in; `value` at most 52 bytes (the caller checked).
  std::expected<std::uint32_t, TileError> insert(std::uint64_t version, std::span<const std::byte> value);
  // Empties place `lane` (below 16; the caller checked), taken or not.
  void remove(std::uint32_t lane) noexcept;
  std::optional<TilePlace> at(std::uint32_t lane) const;
  std::uint16_t visible_mask(std::uint64_t version) const;
  std::vector<TilePlace> visible(std::uint64_t version) const;

  std::uint16_t taken() const noexcept;
  bool full() const noexcept;  // every place claimed: an insert would answer Full
  const MappedFile& mapping() const noexcept { return file_; }
  Observed& observed() const noexcept { return *observed_; }

  // Test-only: runs inside every insert after the place is filled and before it is
  // published, so a test can hold an insert there. Null in normal use.
  static inline void (*publish_pause_for_tests)() = nullptr;

 private:
  explicit SharedTimePointTile(MappedFile file) : file_(std::move(file)), observed_(make_observed()) {}
  // The visible places and (when `places` is given) their copies, between two equal
  // readings of the removals count.
  std::uint16_t look(std::uint64_t version, TilePlace* places) const noexcept;

  MappedFile file_;
  ObservedPtr observed_;
};

}  // namespace quenlor
