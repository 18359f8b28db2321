#include "vrel/versioned/shared_epochs.hpp"

#include <stdexcept>

#include "vrel/base/process_id.hpp"
#include "vrel/files/file_kinds.hpp"

namespace quenlor {

std::string EpochsError::text() const {
  switch (code) {
    case Code::PinsExhausted: return "every pin slot is held";
    case Code::TicketsExhausted: return "every ticket slot is held";
    case Code::LayoutMismatch: return "epoch table layout mismatch";
    case Code::SlotOutOfRange:
      return "slot " + std::to_string(slot) + " is beyond the table's " + std::to_string(capacity) + " slots";
    case Code::Busy: return "a slot is being claimed";
    case Code::Interrupted: return "interrupted";
    case Code::IoError: break;
  }
  // The kind's description, as every text form of the versioned structures says one
  // ("versioned map io error: too many open files"); its name is the debug form's.
  return "epoch table io error: " + std::string(io_error_kind_description(kind));
}

std::string EpochsError::debug() const {
  switch (code) {
    case Code::PinsExhausted: return "PinsExhausted";
    case Code::TicketsExhausted: return "TicketsExhausted";
    case Code::LayoutMismatch: return "LayoutMismatch";
    case Code::SlotOutOfRange: return "SlotOutOfRange(" + std::to_string(slot) + ")";
    case Code::Busy: return "Busy";
    case Code::Interrupted: return "Interrupted";
    case Code::IoError: break;
  }
  return io_error_debug(kind);
}

SharedEpochs::SharedEpochs(MappedFile file, std::uint64_t capacity) noexcept
    : file_(std::move(file)),
      capacity_(capacity),
      pins_(holder_slots(file_.base() + kHeaderBytes, capacity)),
      tickets_(holder_slots(file_.base() + kHeaderBytes + sizeof(HolderSlot) * capacity, capacity)) {}

std::expected<SharedEpochs, EpochsError> SharedEpochs::create_or_attach(std::string_view path, std::uint64_t capacity,
                                                                        const char* argument) {
  if (!capacity_fits(capacity, argument)) return std::unexpected(EpochsError::io(IoErrorKind::InvalidInput));
  // The builder finds the mapping zeroed: the epoch and every slot start at 0.
  auto mapped = create_or_attach_checked(path, file_kinds::epochs(capacity),
                                         [&](std::span<std::byte> m) { store_u64(m, 8, capacity); });
  if (!mapped) return std::unexpected(attach_error_as<EpochsError>(mapped.error()));
  return SharedEpochs(std::move(*mapped), capacity);
}

std::expected<SharedEpochs, EpochsError> SharedEpochs::attach(std::string_view path, std::uint64_t capacity,
                                                              const char* argument) {
  if (!capacity_fits(capacity, argument)) return std::unexpected(EpochsError::layout_mismatch());
  auto mapped = open_existing(path, file_kinds::epochs(capacity));
  if (!mapped) return std::unexpected(attach_error_as<EpochsError>(mapped.error()));
  return SharedEpochs(std::move(*mapped), capacity);
}

std::expected<std::uint64_t, SeqlockWaitEnd> SharedEpochs::now(SeqlockWait wait) const {
  return holders_min_pinned(global(), tickets_, wait);
}

std::uint64_t SharedEpochs::advance() noexcept {
  auto& epoch = const_cast<std::atomic<std::uint64_t>&>(global());
  return epoch.fetch_add(1, std::memory_order_seq_cst) + 1;
}

std::expected<std::pair<std::size_t, std::uint64_t>, EpochsError> SharedEpochs::holders_pin(SeqlockWait wait) {
  // While the slot reads "taking", every horizon walk waits, so the horizon cannot
  // pass `now` between reading it and publishing it as the pin.
  auto pinned = quenlor::holders_pin(global(), pins_, tickets_, wait);
  if (pinned) return *pinned;
  if (pinned.error().refused) return std::unexpected(EpochsError::pins_exhausted());
  return std::unexpected(EpochsError::of(pinned.error().wait_end));
}

std::expected<void, EpochsError> SharedEpochs::holders_unpin(std::size_t slot) {
  if (slot >= pins_.size()) return std::unexpected(EpochsError::slot_out_of_range(slot, capacity_));
  holders_release(pins_[slot]);
  return {};
}

std::expected<std::uint64_t, SeqlockWaitEnd> SharedEpochs::holders_reclaim_horizon(SeqlockWait wait) const {
  if (pins_.empty()) return now(wait);
  return holders_floor(pins_, 1, [&] { return now(wait); }, wait);
}

bool SharedEpochs::free_dead_pins() noexcept { return holders_sweep_dead(pins_) > 0; }

std::expected<std::uint64_t, SeqlockWaitEnd> SharedEpochs::horizon_of_live_pins(SeqlockWait wait) {
  auto horizon = holders_reclaim_horizon(wait);
  if (!horizon) return horizon;
  auto published = now(wait);
  if (!published) return published;
  // Only a pin can hold the horizon below `now`; only then is anyone asked whether it lives.
  if (*horizon < *published && free_dead_pins()) return holders_reclaim_horizon(wait);
  return horizon;
}

std::expected<std::pair<std::size_t, std::uint64_t>, EpochsError> SharedEpochs::claim_ticket() {
  // No sweep here: a dead holder's ticket is freed only on request (free_dead_ticket).
  auto taken = holders_take(tickets_, this_process_id());
  if (!taken) return std::unexpected(EpochsError::tickets_exhausted());
  HolderSlot& slot = tickets_[*taken];
  // `now` waits on the taking slot from here, so no reader can be handed this epoch
  // before the ticket holds it back.
  auto& epoch = const_cast<std::atomic<std::uint64_t>&>(global());
  const std::uint64_t g = epoch.fetch_add(1, std::memory_order_seq_cst);
  if (holders_payload_reserved(g + 2)) {
    holders_release(slot);  // never leave a slot "taking": every `now` would wait on it
    throw std::logic_error(holders_reserved_payload_message(g + 2));
  }
  holders_publish(slot, g + 2);
  return std::pair{*taken, g + 1};
}

std::expected<void, EpochsError> SharedEpochs::publish_ticket(std::size_t slot) {
  if (slot >= tickets_.size()) return std::unexpected(EpochsError::slot_out_of_range(slot, capacity_));
  holders_release(tickets_[slot]);
  return {};
}

std::vector<std::uint64_t> SharedEpochs::holders_dead_tickets() const {
  std::vector<std::uint64_t> dead;
  for (const HolderSlot& slot : tickets_) {
    const std::uint64_t word = slot.value.load(std::memory_order_acquire);
    if (holders_payload_reserved(word)) continue;
    const std::uint64_t owner = slot.owner.load(std::memory_order_acquire);
    if (holder_slot_ended(slot, owner)) dead.push_back(word - 1);
  }
  return dead;
}

bool SharedEpochs::free_dead_ticket(std::uint64_t epoch) {
  // epoch + 1 reserved would match a free slot (whose stale pid may be dead) or one
  // being claimed: neither is a ticket of that epoch.
  const std::uint64_t word = epoch + 1;
  if (holders_payload_reserved(word)) return false;
  for (HolderSlot& slot : tickets_) {
    if (slot.value.load(std::memory_order_acquire) != word) continue;
    const std::uint64_t owner = slot.owner.load(std::memory_order_acquire);
    if (!holder_slot_ended(slot, owner)) return false;
    // Ticket epochs are unique, so the word alone names this ticket; the dead pid stays.
    return holders_reclaim_exact(slot, word, owner);
  }
  return false;
}

std::uint64_t SharedEpochs::open_tickets() const noexcept {
  std::uint64_t open = 0;
  for (const HolderSlot& slot : tickets_) open += slot.value.load(std::memory_order_acquire) != kHolderFree;
  return open;
}

}  // namespace quenlor
