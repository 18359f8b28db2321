// The comparison at the heart of a time-point tile: which of sixteen versions are at
// or below a reader's version (unsigned), as sixteen bits. Made in vector registers,
// with the widest compare the processor offers (512, 256 or 128 bits), each form
// compiled for its own instruction set and chosen at run time, so a machine without
// the wide registers runs the narrower form; every form gives the scalar form's mask.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quenlor {

enum class TileCompare : std::uint8_t { Wide512, Wide256, Wide128, Scalar };
inline constexpr std::size_t kTileCompareCount = 4;

// Whether this processor (and the system, which must save the wide registers) can
// run the form.
bool tile_compare_supported(TileCompare form) noexcept;
// The widest supported form, chosen once per process (or the form a test forced).
TileCompare tile_compare_choice() noexcept;
std::string_view tile_compare_name(TileCompare form) noexcept;

// Bit i set when versions[i] <= reader. The form must be supported.
std::uint16_t tile_versions_at_or_below(TileCompare form, const std::uint64_t* versions,
                                        std::uint64_t reader) noexcept;

// Test-only: every tile in the process uses `form` (it must be supported) until
// called with nullopt, which goes back to the widest.
void tile_compare_force_for_tests(std::optional<TileCompare> form) noexcept;

}  // namespace quenlor
