// The epoch table: the clock and reclamation ledger that every versioned structure
// shares between processes, in one mapped file.
//
//   0    u64  magic "EPOCHS_2"
//   8    u64  capacity (pin slots, and as many ticket slots)
//   16   u64  global epoch, only ever raised by one
//   24   40 bytes reserved
//   64   capacity pin slots of 64 bytes (holder_table.hpp), word = pinned epoch + 1
//   64 + 64 x capacity: capacity ticket slots, word = the ticket's epoch + 1
//
// A reader pins the published epoch `now`; a writer stamps with `advance`, or for a
// change that spans several writes claims a ticket, which reserves the next epoch and
// holds `now` one below it until published. The reclaim horizon is the newest epoch
// no pin can see past: min(now, every pinned epoch).
//
// Slots are taken through the shared holder-slot operations, whose one 16-byte
// compare-and-swap writes the taking marker together with the taker's pid. A slot
// is therefore never seen half claimed without its claimer, so a sweep can always
// judge it: a claimer killed right after winning a slot is swept like any dead
// holder, and a live claimer's slot is never taken from it.
//
// `now`, the horizon and a pin wait while a slot is being claimed, which takes
// nanoseconds unless the claimer is stopped (SIGSTOP, a debugger). Each takes a
// SeqlockWait, as the versioned structures' calls do: without an Interrupt a few tries
// and then Busy (the caller waits detached from its interpreter and comes back with
// one); with one, a wait for the claimer as long as it takes, which stops when the
// Interrupt says so (Interrupted).
//
// A pin whose process ended holds the horizon at its epoch until its slot is swept.
// The table sweeps only with a full pin row or a half-made claim, so the structures
// also sweep the pin row themselves where a pin holding the horizon back refused or
// kept something (free_dead_pins, write_past_dead_pins).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vrel/base/io_failure.hpp"
#include "vrel/files/holder_table.hpp"
#include "vrel/files/mmf_attach.hpp"
#include "vrel/files/seqlock.hpp"
#include "vrel/files/size_range.hpp"

namespace quenlor {

struct EpochsError {
  enum class Code : std::uint8_t {
    PinsExhausted, TicketsExhausted, LayoutMismatch, IoError, SlotOutOfRange,
    Busy,         // quick tries only: a slot is being claimed (the caller waits)
    Interrupted,  // the wait was told to stop; nothing is held
  };
  Code code = Code::LayoutMismatch;
  IoErrorKind kind = IoErrorKind::Other;  // IoError only
  std::uint64_t slot = 0;                 // SlotOutOfRange only
  std::uint64_t capacity = 0;             // SlotOutOfRange only

  static EpochsError pins_exhausted() { return {Code::PinsExhausted}; }
  static EpochsError tickets_exhausted() { return {Code::TicketsExhausted}; }
  static EpochsError layout_mismatch() { return {Code::LayoutMismatch}; }
  static EpochsError io(IoErrorKind k) { return {Code::IoError, k}; }
  static EpochsError slot_out_of_range(std::uint64_t slot, std::uint64_t capacity) {
    return {Code::SlotOutOfRange, IoErrorKind::Other, slot, capacity};
  }
  static EpochsError of(SeqlockWaitEnd end) {
    return {end == SeqlockWaitEnd::Interrupted ? Code::Interrupted : Code::Busy};
  }
  // How a wait ended, for the errors that are a wait's end (Busy, Interrupted).
  std::optional<SeqlockWaitEnd> wait_end() const noexcept {
    if (code == Code::Busy) return SeqlockWaitEnd::Busy;
    if (code == Code::Interrupted) return SeqlockWaitEnd::Interrupted;
    return std::nullopt;
  }
  bool operator==(const EpochsError&) const = default;

  // "every pin slot is held", "epoch table io error: {kind}", ...: what an error
  // that wraps this one shows.
  std::string text() const;
  // The variant form: "PinsExhausted", "IoError(NotFound)", ...
  std::string debug() const;
};

class SharedEpochs {
 public:
  static constexpr std::uint64_t kHeaderBytes = 64;
  static constexpr std::uint64_t kDefaultCapacity = 16;
  // A pin slot and a ticket slot of 64 bytes each for every unit of capacity (a table
  // of none is one no reader can pin).
  static constexpr SizeRange kCapacity = counted_in_file("capacity", 0, kHeaderBytes, 128, "slots");
  // kCapacity admits `capacity`; when not, the refusal states the range from 1, the
  // tables a caller means (every class refuses a table no reader can pin).
  static constexpr SizeRange kStatedCapacity = kCapacity.at_least(1);
  static bool capacity_fits(std::uint64_t capacity, const char* argument) noexcept {
    return kCapacity.admits(capacity) || kStatedCapacity.named(argument).refuse(capacity);
  }

  // Creates the table or attaches to the one at `path` (create-or-attach protocol).
  // Another capacity, or a shorter file, is LayoutMismatch; a capacity whose table no
  // file can hold, IoError(InvalidInput) before anything is touched.
  // `argument` is what the caller's caller calls the capacity (a versioned
  // structure's "max_pins"), for the note that names it.
  static std::expected<SharedEpochs, EpochsError> create_or_attach(std::string_view path, std::uint64_t capacity,
                                                                   const char* argument = "capacity");
  // Attaches to an existing table only; never waits for a builder. A capacity no
  // table has is LayoutMismatch.
  static std::expected<SharedEpochs, EpochsError> attach(std::string_view path, std::uint64_t capacity,
                                                         const char* argument = "capacity");

  // The published epoch: min(global epoch, epoch - 1 of every open ticket). Waits, as
  // `wait` allows, while a ticket is being claimed.
  std::expected<std::uint64_t, SeqlockWaitEnd> now(SeqlockWait wait) const;
  // Raises the global epoch by one and answers the new value.
  std::uint64_t advance() noexcept;
  // Asks for the global epoch's line, for writing, ahead of an advance(): writers of
  // every lane and process advance this one word, so its line is usually in another
  // processor's cache, and the wait for it can pass while the caller walks its tree.
  void prepare_advance() const noexcept { __builtin_prefetch(&global(), 1, 3); }
  // A pin at `now`: (slot, epoch), or PinsExhausted after one sweep of dead holders;
  // Busy or Interrupted (nothing held) when the wait for a claimer ended.
  std::expected<std::pair<std::size_t, std::uint64_t>, EpochsError> holders_pin(SeqlockWait wait);
  // Gives a pin back. A slot beyond the row is refused and nothing is written.
  std::expected<void, EpochsError> holders_unpin(std::size_t slot);
  // min(now, every pinned epoch): a version that died at or below it is seen by no pin.
  // Waits, as `wait` allows, while a pin or a ticket is being claimed.
  std::expected<std::uint64_t, SeqlockWaitEnd> holders_reclaim_horizon(SeqlockWait wait) const;
  // Frees the pins of processes that have ended: whether one was freed (the horizon
  // may have moved). For where a pin holding the horizon back refused or kept
  // something, so a dead reader never holds reclamation up for good.
  bool free_dead_pins() noexcept;
  // Runs `write` (one whole attempt at a write, answering its result) and, when
  // `refused_by_pin(result)` says a pin held it back, frees the pins of ended processes
  // and runs it once more if one went. The freeing reads each holder's process entry,
  // so it runs here, between two writes, never inside one: a writer retrying against a
  // live reader's pin would otherwise hold its structure nearly all the time, and the
  // reader, which must read that structure before it lets its pin go, never get in.
  template <class Write, class RefusedByPin>
  auto write_past_dead_pins(Write&& write, RefusedByPin&& refused_by_pin) {
    auto result = write();
    if (refused_by_pin(result) && free_dead_pins()) result = write();
    return result;
  }
  // The horizon, once the pins of ended processes are freed when a pin holds it below
  // `now`: what a sweep reclaims up to.
  std::expected<std::uint64_t, SeqlockWaitEnd> horizon_of_live_pins(SeqlockWait wait);
  // Reserves the next epoch: (slot, epoch), or TicketsExhausted (no sweep).
  std::expected<std::pair<std::size_t, std::uint64_t>, EpochsError> claim_ticket();
  // Gives a ticket slot back, whoever holds it. A slot beyond the row is refused.
  std::expected<void, EpochsError> publish_ticket(std::size_t slot);
  // The epochs of published tickets whose holders are dead, in slot order.
  std::vector<std::uint64_t> holders_dead_tickets() const;
  // Frees the ticket of `epoch` when its holder is dead; true when it did.
  bool free_dead_ticket(std::uint64_t epoch);
  // Ticket slots not free, a claim under way included.
  std::uint64_t open_tickets() const noexcept;

  std::uint64_t capacity() const noexcept { return capacity_; }
  const MappedFile& mapping() const noexcept { return file_; }

 private:
  explicit SharedEpochs(MappedFile file, std::uint64_t capacity) noexcept;
  const std::atomic<std::uint64_t>& global() const noexcept { return holders_header_word(file_.base()); }

  MappedFile file_;
  std::uint64_t capacity_;
  HolderSlots pins_;
  HolderSlots tickets_;
};

}  // namespace quenlor
