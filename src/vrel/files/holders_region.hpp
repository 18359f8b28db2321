// A holders region: an array of holder slots in a file or a shared-memory object,
// one of which this handle may hold, removed by whichever holder lets go last.
// The owner (an adaptive ring) builds and names the region and sets its own slot;
// at drop it asks holders_release_slot whether anyone is left, and when nobody is,
// removes the region with holders_region_remove.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "vrel/files/held_directory.hpp"
#include "vrel/files/holder_table.hpp"
#include "vrel/files/mmf_attach.hpp"
#include "vrel/files/shm_file.hpp"

namespace quenlor {

class HoldersRegion {
 public:
  struct File {
    std::string path;
    MappedFile mapping;
    // The directory of `path` its owner keeps (held_directory.hpp), if it keeps one:
    // the last holder removes the file there, wherever the process has gone since.
    std::shared_ptr<const KeptDirectory> dir = {};
  };

  // `slots_offset` is where slot 0 lies in the mapping; `count` slots must fit, else
  // std::logic_error (the builder's fault).
  HoldersRegion(File file, std::size_t slots_offset, std::size_t count);
  HoldersRegion(ShmFile shm, std::size_t slots_offset, std::size_t count);

  HolderSlots slots() const noexcept { return slots_; }
  std::optional<std::size_t> own_slot;  // the slot this handle holds
  bool keep = false;                    // release neither sweeps nor reports the region empty

 private:
  friend std::expected<void, HolderError> holders_region_remove(HoldersRegion& region);
  friend void holders_slot_guard_drop(std::optional<HoldersRegion>& region) noexcept;
  void release_backing() noexcept;

  std::variant<std::monostate, File, ShmFile> backing_;
  HolderSlots slots_;
};

// Gives the handle's slot back and answers whether the region is now held by nobody
// (after a sweep of dead holders). False when the handle held no slot or keeps the region.
bool holders_release_slot(HoldersRegion& region) noexcept;

// The last holder's removal: releases the mapping, then unlinks the file or the
// shared-memory name. The handle is released whether or not the removal succeeds.
std::expected<void, HolderError> holders_region_remove(HoldersRegion& region);

// Drop of an optional region: give the slot back, release the mapping. Removes nothing.
void holders_slot_guard_drop(std::optional<HoldersRegion>& region) noexcept;

}  // namespace quenlor
