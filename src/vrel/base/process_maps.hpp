// Whether another process maps a file this one maps: the question that tells a writer
// named by its pid alone (or by a few bits of its start time) from a stranger that was
// handed the pid after the writer died. A process inside a write to a mapped file maps
// that file for as long as it is inside, so one that does not map it is not the writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quenlor {

// Whether process `pid` maps the file that this process maps at `address` (as its
// /proc maps show both: the same device and inode). nullopt when that cannot be told:
// `address` lies in no mapping of a file here (a heap or a stack), or the other
// process's maps cannot be read (another user's process, or one gone meanwhile).
// Reads /proc twice: for a wait that has gone on, never for a fast path.
std::optional<bool> process_maps_file_at(std::int32_t pid, const void* address) noexcept;

// The index of the first of `others` (this process's addresses) that is the very byte
// of the very file `address` is, through another mapping of it (the same device,
// inode and offset in the file); others.size() when none is, or when that cannot be
// told (`address` lies in no mapping of a file, or our maps cannot be read). Only the
// first 64 of `others` are looked at. Reads /proc once: never for a fast path.
std::size_t find_same_file_bytes(const void* address, std::span<const void* const> others) noexcept;

}  // namespace quenlor
