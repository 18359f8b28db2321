#include "vrel/files/shared_holder_table.hpp"

#include <unistd.h>

#include <optional>
#include <stdexcept>

#include "vrel/files/file_kinds.hpp"
#include "vrel/files/size_range.hpp"

namespace quenlor {

namespace {
constexpr std::size_t kHeaderBytes = 64;
constexpr SizeRange kCapacity = counted_in_file("capacity", 1, kHeaderBytes, sizeof(HolderSlot), "slots");

// A capacity no file can hold, or none at all, refused before anything is touched: a
// table longer than a file can be is no layout at all (the creator reports the length
// it cannot make, InvalidInput); an attacher finds no file that long.
std::optional<HolderTableError> capacity_refused(std::uint64_t capacity, bool create) noexcept {
  if (kCapacity.check(capacity)) return std::nullopt;
  if (capacity == 0) return HolderTableError::empty_capacity();
  return create ? HolderTableError::io(IoErrorKind::InvalidInput) : HolderTableError::layout_mismatch();
}
}  // namespace

std::string HolderTableError::debug() const {
  switch (code) {
    case Code::LayoutMismatch: return "LayoutMismatch";
    case Code::EmptyCapacity: return "EmptyCapacity";
    case Code::IoError: break;
  }
  return io_error_debug(kind);
}

SharedHolderTable::SharedHolderTable(MappedFile file) noexcept
    : file_(std::move(file)),
      slots_(holder_slots(file_.base() + kHeaderBytes, (file_.len() - kHeaderBytes) / sizeof(HolderSlot))) {}

std::expected<SharedHolderTable, HolderTableError> SharedHolderTable::create(std::string_view path,
                                                                             std::uint64_t capacity) {
  if (auto refused = capacity_refused(capacity, true)) return std::unexpected(*refused);
  const FileKind kind = file_kinds::holder_table(capacity);
  auto mapped = map_in_place(path, kind.length, kind.magic);
  if (!mapped) return std::unexpected(attach_error_as<HolderTableError>(mapped.error()));
  // Only the header is written: the claim word is swapped from 0 only in a file this
  // call made and reserved, or in one found all zeros under it (map_in_place), so every
  // slot already reads empty. Clearing them again cost seconds for a large table.
  const InPlaceOutcome outcome = init_or_wait(mapped->bytes(), kind.magic, kHolderTableWait,
                                              [&](std::span<std::byte> m) { store_u64(m, 8, capacity); });
  if (outcome == InPlaceOutcome::TimedOut) return std::unexpected(HolderTableError::io(IoErrorKind::TimedOut));
  auto checked = check_header(std::move(*mapped), kind);
  if (!checked) return std::unexpected(attach_error_as<HolderTableError>(checked.error()));
  return SharedHolderTable(std::move(*checked));
}

std::expected<SharedHolderTable, HolderTableError> SharedHolderTable::open(std::string_view path,
                                                                           std::uint64_t capacity) {
  if (auto refused = capacity_refused(capacity, false)) return std::unexpected(*refused);
  auto mapped = open_existing(path, file_kinds::holder_table(capacity));
  if (!mapped) return std::unexpected(attach_error_as<HolderTableError>(mapped.error()));
  return SharedHolderTable(std::move(*mapped));
}

HolderSlot& SharedHolderTable::at(std::size_t slot) const {
  if (slot >= slots_.size()) throw std::out_of_range("holder slot " + std::to_string(slot) + " out of range");
  return slots_[slot];
}

std::optional<std::size_t> SharedHolderTable::claim(std::uint64_t payload) {
  // Refused before anything is taken, so a bad payload cannot leave a slot behind.
  if (holders_payload_reserved(payload)) throw std::logic_error(holders_reserved_payload_message(payload));
  auto slot = holders_take(slots_, ::getpid());
  if (slot) holders_publish(slots_[*slot], payload);
  return slot;
}

std::optional<std::size_t> SharedHolderTable::reserve() noexcept { return holders_take(slots_, ::getpid()); }

void SharedHolderTable::publish(std::size_t slot, std::uint64_t payload) { holders_publish(at(slot), payload); }

std::optional<std::uint64_t> SharedHolderTable::payload(std::size_t slot) const {
  const std::uint64_t v = at(slot).value.load(std::memory_order_acquire);
  if (holders_payload_reserved(v)) return std::nullopt;
  return v;
}

void SharedHolderTable::release(std::size_t slot) { holders_release(at(slot)); }

std::uint64_t SharedHolderTable::live() const noexcept {
  std::uint64_t n = 0;
  for (const HolderSlot& s : slots_) n += s.value.load(std::memory_order_acquire) != kHolderFree;
  return n;
}

}  // namespace quenlor
