/*
 * Keeps sixteen versioned values in a mapped file that several handles can read and write at once
 * without a lock. Three header words carry the protocol: `claimed` gives a place to one writer,
 * `taken` shows it to readers, and the removals count tells readers that a place may have been
 * reused under their copy. Insert sets claimed, fills, then sets taken; remove undoes this in the
 * opposite order, with the count moved in between. Both read paths, look and at, copy first and
 * keep the result only if the count did not move.
 */
#include "vrel/versioned/time_point_tile.hpp"

#include <algorithm>
#include <atomic>
#include <bit>

#include "vrel/base/cpu_pause.hpp"
#include "vrel/files/file_kinds.hpp"
#include "vrel/files/seqlock.hpp"
#include "vrel/versioned/tile_compare.hpp"

namespace quenlor {

namespace {

constexpr std::size_t kTaken = 16, kClaimed = 20, kRemovals = 24, kPlacesStart = 64;
// Only the low sixteen bits of the taken and claimed words stand for places. The mask matters
// after a complement: ~0x0000FFFF is 0xFFFF0000, which would otherwise look like free places.
constexpr std::uint32_t kAllPlaces = 0xFFFF;

// Views shared bytes as an atomic T. The address must be aligned for T: the header words sit at
// multiples of 4, and each place starts at a multiple of 64, so its version is aligned for 8
// bytes.
template <class T>
std::atomic_ref<T> word(std::byte* p) noexcept {
  return std::atomic_ref<T>(*reinterpret_cast<T*>(p));
}

// The header fields and empty places, with atomic stores: a reset rewrites a tile
// other handles may be reading. The taken word goes first, so they see nothing at
// once, and the removals count moves on, so a copy under way is thrown away.
void write_empty(std::byte* m) noexcept {
  word<std::uint32_t>(m + kTaken).store(0, std::memory_order_release);
  word<std::uint32_t>(m + kRemovals).fetch_add(1, std::memory_order_acq_rel);
  for (std::size_t at = kPlacesStart; at < SharedTimePointTile::kFileLength; at += 8) {
    word<std::uint64_t>(m + at).store(0, std::memory_order_relaxed);
  }
  for (std::size_t at = 28; at < kPlacesStart; at += 4) word<std::uint32_t>(m + at).store(0, std::memory_order_relaxed);
  word<std::uint32_t>(m + 8).store(kTilePlaces, std::memory_order_relaxed);
  word<std::uint32_t>(m + 12).store(56, std::memory_order_relaxed);
  // Claims are cleared last, with release order, so an insert that claims a place from this value
  // on fills it after the zeros are written, not before.
  word<std::uint32_t>(m + kClaimed).store(0, std::memory_order_release);
}

TileError fold(const AttachError& e) { return attach_error_as<TileError>(e); }

}  // namespace

std::string TileError::debug() const {
  switch (code) {
    case Code::LayoutMismatch: return "LayoutMismatch";
    case Code::Full: return "Full";
    case Code::IoError: break;
  }
  return io_error_debug(kind);
}

std::expected<SharedTimePointTile, TileError> SharedTimePointTile::create_or_attach(std::string_view path) {
  auto mapped = create_or_attach_checked(path, file_kinds::time_point_tile(), [](std::span<std::byte> m) {
    store_u32(m, 8, kTilePlaces);
    store_u32(m, 12, 56);
  });
  if (!mapped) return std::unexpected(fold(mapped.error()));
  return SharedTimePointTile(std::move(*mapped));
}

std::expected<SharedTimePointTile, TileError> SharedTimePointTile::open(std::string_view path) {
  auto mapped = open_existing(path, file_kinds::time_point_tile());
  if (!mapped) return std::unexpected(fold(mapped.error()));
  return SharedTimePointTile(std::move(*mapped));
}

std::expected<SharedTimePointTile, TileError> SharedTimePointTile::reset(std::string_view path) {
  const FileKind kind = file_kinds::time_point_tile();
  auto mapped = map_for_reset(path, kind);
  if (!mapped) return std::unexpected(fold(mapped.error()));
  write_empty(mapped->base());
  // The magic is published only once the fields and places are in order, and the header is then
  // checked before a handle is given out.
  kind.magic.publish(mapped->base());
  auto checked = check_header(std::move(*mapped), kind);
  if (!checked) return std::unexpected(fold(checked.error()));
  return SharedTimePointTile(std::move(*checked));
}

std::expected<std::uint32_t, TileError> SharedTimePointTile::insert(std::uint64_t version,
                                                                   std::span<const std::byte> value) {
  std::byte* base = file_.base();
  auto claimed = word<std::uint32_t>(base + kClaimed);
  std::uint32_t seen = claimed.load(std::memory_order_relaxed);
  std::uint32_t lane = 0;
  for (;;) {
    // The lowest free place is taken: with places 0, 1 and 2 claimed, `seen` is 0b0111 and the
    // lane is 3. A failed exchange reloads `seen`, so each round chooses from the current word.
    const std::uint32_t free = ~seen & kAllPlaces;
    if (free == 0) {
      observed_->record(kInsert, 0, kObservedContended);
      return std::unexpected(TileError{TileError::Code::Full});
    }
    lane = static_cast<std::uint32_t>(std::countr_zero(free));
    // Acquire: a remove that freed the place (and counted itself) comes before our fill.
    if (claimed.compare_exchange_weak(seen, seen | (1u << lane), std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
      break;
    }
    cpu_pause();
  }
  // Keeps the fill behind the claim for a reader that reads it: its check of the
  // removals count then sees the remove that freed the place.
  std::atomic_thread_fence(std::memory_order_release);
  // Lane 3 starts at 64 + 64 * 3 = 256. Within a place the version is at 0, the length at 8 and
  // the value at 12.
  std::byte* place = base + kPlacesStart + 64 * lane;
  // All 52 bytes are written, so no tail of an earlier, longer value stays in the place. A value
  // longer than that would overrun this array.
  std::array<std::byte, kTileValueBytes> padded{};
  std::copy(value.begin(), value.end(), padded.begin());
  word<std::uint32_t>(place + 8).store(static_cast<std::uint32_t>(value.size()), std::memory_order_relaxed);
  seqlock_copy_in(place + 12, padded.data(), padded.size());
  word<std::uint64_t>(place).store(version, std::memory_order_release);
  if (publish_pause_for_tests) [[unlikely]] publish_pause_for_tests();
  // Release order pairs with the acquire load of `taken` in look and at: a reader that sees the
  // bit also sees the whole fill.
  word<std::uint32_t>(base + kTaken).fetch_or(1u << lane, std::memory_order_release);
  observed_->record(kInsert);
  return lane;
}

void SharedTimePointTile::remove(std::uint32_t lane) noexcept {
  std::byte* base = file_.base();
  const std::uint32_t bit = 1u << lane;
  // The order protects readers. If the claim were freed before the count moved, another insert
  // could refill the place while a reader still took its copy for whole.
  word<std::uint32_t>(base + kTaken).fetch_and(~bit, std::memory_order_acq_rel);
  word<std::uint32_t>(base + kRemovals).fetch_add(1, std::memory_order_acq_rel);
  // Pairs with the acquire exchange in insert, so the next owner's fill comes after this bit was
  // cleared and the count moved.
  word<std::uint32_t>(base + kClaimed).fetch_and(~bit, std::memory_order_release);
}

std::uint16_t SharedTimePointTile::look(std::uint64_t version, TilePlace* places) const noexcept {
  std::byte* base = file_.base();
  auto removals = word<std::uint32_t>(base + kRemovals);
  const TileCompare form = tile_compare_choice();
  for (;;) {
    const std::uint32_t before = removals.load(std::memory_order_acquire);
    const std::uint32_t taken = word<std::uint32_t>(base + kTaken).load(std::memory_order_acquire) & kAllPlaces;
    // No second reading of the count is needed here, as nothing was copied.
    if (taken == 0) return 0;
    // The versions are loaded one by one as atomics into a local array, because the vector loads
    // are not atomic. The mask and the copies below then use the same version values.
    alignas(64) std::uint64_t versions[kTilePlaces];
    for (std::uint32_t i = 0; i < kTilePlaces; ++i) {
      versions[i] = word<std::uint64_t>(base + kPlacesStart + 64 * i).load(std::memory_order_relaxed);
    }
    // Places not taken can hold 0 or an old version and pass the compare, so `taken` filters them.
    // With versions 5, 0, 9 in places 0 to 2, only 0 and 2 taken and a reader at 7, the answer is
    // 0b0001.
    const std::uint16_t mask = tile_versions_at_or_below(form, versions, version) & taken;
    // Only places in the mask are written, and a repeated pass may leave copies from the one
    // before, so the caller must go by the returned mask.
    if (places) {
      for (std::uint32_t m = mask; m != 0; m &= m - 1) {
        const auto i = static_cast<std::uint32_t>(std::countr_zero(m));
        std::byte* place = base + kPlacesStart + 64 * i;
        places[i].version = versions[i];
        // The length may be read while the place is being refilled, or be wrong in the file; the
        // limit keeps the copy inside the 52 bytes.
        places[i].length = std::min<std::uint32_t>(word<std::uint32_t>(place + 8).load(std::memory_order_relaxed),
                                                   kTileValueBytes);
        seqlock_copy_out(place + 12, places[i].bytes.data(), places[i].length);
      }
    }
    // Keeps the relaxed reads above from moving past the second reading of the count, which would
    // then prove nothing about them.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (removals.load(std::memory_order_relaxed) == before) return mask;
    cpu_pause();  // a place was freed meanwhile, and may have been filled again
  }
}

std::optional<TilePlace> SharedTimePointTile::at(std::uint32_t lane) const {
  std::byte* base = file_.base();
  auto removals = word<std::uint32_t>(base + kRemovals);
  std::byte* place = base + kPlacesStart + 64 * lane;
  for (;;) {
    // The same check as in look, for one place. The count covers the whole tile, so a remove in
    // another lane also causes a new round.
    const std::uint32_t before = removals.load(std::memory_order_acquire);
    if ((word<std::uint32_t>(base + kTaken).load(std::memory_order_acquire) & (1u << lane)) == 0) {
      observed_->record(kAt, 0, kObservedEmpty);
      return std::nullopt;
    }
    TilePlace p;
    p.version = word<std::uint64_t>(place).load(std::memory_order_relaxed);
    p.length = std::min<std::uint32_t>(word<std::uint32_t>(place + 8).load(std::memory_order_relaxed), kTileValueBytes);
    seqlock_copy_out(place + 12, p.bytes.data(), p.length);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (removals.load(std::memory_order_relaxed) == before) {
      observed_->record(kAt);
      return p;
    }
    cpu_pause();
  }
}

std::uint16_t SharedTimePointTile::visible_mask(std::uint64_t version) const {
  const std::uint16_t mask = look(version, nullptr);
  // The empty mark is about the tile, not the answer: a reader older than every version gets mask
  // 0 without it. taken() is a new reading, made after the look.
  observed_->record(kVisible, 0, taken() == 0 ? kObservedEmpty : 0);
  return mask;
}

std::vector<TilePlace> SharedTimePointTile::visible(std::uint64_t version) const {
  std::array<TilePlace, kTilePlaces> places;
  const std::uint16_t mask = look(version, places.data());
  observed_->record(kVisible, 0, taken() == 0 ? kObservedEmpty : 0);
  std::vector<TilePlace> out;
  out.reserve(static_cast<std::size_t>(std::popcount(mask)));
  // Places come out in lane order, not version order; each step clears the lowest set bit, so
  // 0b1010 gives lane 1, then lane 3.
  for (std::uint32_t m = mask; m != 0; m &= m - 1) {
    const auto i = static_cast<std::uint32_t>(std::countr_zero(m));
    observed_->record(kAt);
    out.push_back(places[i]);
  }
  return out;
}

std::uint16_t SharedTimePointTile::taken() const noexcept {
  return static_cast<std::uint16_t>(word<std::uint32_t>(file_.base() + kTaken).load(std::memory_order_acquire));
}

bool SharedTimePointTile::full() const noexcept {
  // Goes by `claimed` rather than `taken`, since a place still being filled is no longer free. The
  // answer can be out of date as soon as another handle removes or inserts.
  return (word<std::uint32_t>(file_.base() + kClaimed).load(std::memory_order_acquire) & kAllPlaces) == kAllPlaces;
}

}  // namespace quenlor
