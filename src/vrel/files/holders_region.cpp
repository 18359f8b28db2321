#include "vrel/files/holders_region.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <stdexcept>

#include "vrel/files/owned_removal.hpp"

namespace quenlor {

namespace {

// The slots must lie inside the mapping: a geometry that does not fit is a fault of
// the region's builder, never something to read past.
HolderSlots slots_within(std::byte* base, std::uint64_t len, std::size_t offset, std::size_t count) {
  if (offset > len || count > (len - offset) / sizeof(HolderSlot)) {
    throw std::logic_error("the holders region's slots do not fit its mapping");
  }
  return holder_slots(base + offset, count);
}

}  // namespace

HoldersRegion::HoldersRegion(File file, std::size_t slots_offset, std::size_t count)
    : slots_(slots_within(file.mapping.base(), file.mapping.len(), slots_offset, count)) {
  backing_ = std::move(file);
}

HoldersRegion::HoldersRegion(ShmFile shm, std::size_t slots_offset, std::size_t count)
    : slots_(slots_within(shm.base(), shm.len(), slots_offset, count)) {
  backing_ = std::move(shm);
}

void HoldersRegion::release_backing() noexcept {
  backing_ = std::monostate{};  // unmaps and closes through the backing's own release
  slots_ = {};
}

bool holders_release_slot(HoldersRegion& region) noexcept {
  if (!region.own_slot) return false;
  holders_release(region.slots()[*region.own_slot]);
  region.own_slot.reset();
  if (region.keep) return false;
  HolderSlots slots = region.slots();
  if (slots.empty()) return true;
  holders_sweep_dead(slots);
  return std::none_of(slots.begin(), slots.end(),
                      [](const HolderSlot& s) { return s.value.load(std::memory_order_acquire) != kHolderFree; });
}

std::expected<void, HolderError> holders_region_remove(HoldersRegion& region) {
  // Our own slot goes back while the slots are still mapped.
  holders_release_slot(region);
  std::expected<void, HolderError> result;
  if (auto* shm = std::get_if<ShmFile>(&region.backing_)) {
    if (auto removed = shm->release_and_remove(); !removed) {
      result = std::unexpected(HolderError::io(removed.error().kind()));
    }
  } else if (auto* file = std::get_if<HoldersRegion::File>(&region.backing_)) {
    const std::string path = std::move(file->path);
    const std::shared_ptr<const KeptDirectory> dir = std::move(file->dir);
    const std::optional<ObjectIdentity> mapped = identity_of(file->mapping.fd());
    file->mapping.release();
    // Only the file mapped here, in the directory its owner keeps: the name may hold
    // another's since, and so may that name where the process has gone.
    const HoldingKept holding(dir);
    auto removed = mapped ? remove_owned(path, *mapped) : std::unexpected(IoFailure::from_errno(EBADF));
    if (!removed) result = std::unexpected(HolderError::io(removed.error().kind()));
  }
  region.release_backing();
  return result;
}

void holders_slot_guard_drop(std::optional<HoldersRegion>& region) noexcept {
  if (!region) return;
  holders_release_slot(*region);
  region->release_backing();
  region.reset();
}

}  // namespace quenlor
