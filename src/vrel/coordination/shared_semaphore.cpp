#include "vrel/coordination/shared_semaphore.hpp"

#include <algorithm>

#include "vrel/base/own_claims.hpp"
#include "vrel/coordination/backoff.hpp"

namespace quenlor {

std::string SemaphoreError::debug() const {
  switch (code) {
    case Code::Atomic: return "Atomic(" + attach.debug() + ")";
    case Code::WouldBlock: return "WouldBlock";
    case Code::ReleaseOverflow: return "ReleaseOverflow";
  }
  return "WouldBlock";
}

std::expected<SemaphoreCellPaths, SemaphoreError> semaphore_cell_paths(std::string_view path) {
  SemaphoreCellPaths cells;
  for (auto [field, suffix] : {std::pair{&cells.count, ".count.bin"}, std::pair{&cells.wakeup, ".wakeup.bin"},
                               std::pair{&cells.waiters, ".waiters.bin"}, std::pair{&cells.holders, ".holders.bin"}}) {
    auto named = sibling_path(path, suffix);
    if (!named) return std::unexpected(SemaphoreError::atomic(AttachError::io(named.error().kind())));
    *field = std::move(*named);
  }
  return cells;
}

using semaphore_detail::kCountHalf;
using semaphore_detail::grown_in_place;

namespace {

// Permits moved between the count and one slot's ledger, as the count's upper half
// names them (0: none):
//   bits 24-31  the slot + 1
//   bit  23     a reclaim: the ledger's permits, all of them, went back to the count
//   bits 16-22  the move's number in the ledger (modulo 128)
//   bits 8-15   how often the move grew since it was named
//   bits 0-7    the permits it moved to the ledger so far (signed: gives are negative)
// A process's takes and gives grow the move its slot already has named (one swap of
// the count); a move of another slot is followed in its ledger before it is replaced.
struct Move {
  std::uint32_t slot = 0, number = 0, grown = 0;
  std::int32_t moved = 0;
  bool reclaim = false;

  static std::optional<Move> of(std::uint32_t m) noexcept {
    if (m == 0) return std::nullopt;
    return Move{(m >> 24) - 1, (m >> 16) & 0x7F, (m >> 8) & 0xFF, static_cast<std::int8_t>(m & 0xFF),
                ((m >> 23) & 1) != 0};
  }
  std::uint32_t word() const noexcept {
    return (slot + 1) << 24 | std::uint32_t{reclaim} << 23 | (number & 0x7F) << 16 | grown << 8 |
           static_cast<std::uint8_t>(static_cast<std::int8_t>(moved));
  }
  // The same move, one permit more (+1) or fewer (-1) on the ledger; nullopt once it
  // cannot grow (a reclaim, or a field full).
  std::optional<Move> grown_by(std::int32_t permits) const noexcept {
    if (reclaim || grown == 0xFF || moved + permits > 127 || moved + permits < -127) return std::nullopt;
    Move next = *this;
    ++next.grown;
    next.moved += permits;
    return next;
  }
};
static_assert(kProcessSlotCount <= 255, "a move names its slot in 8 bits");

// A ledger: the permits its process holds as far as followed (bits 0-31), and the
// move followed last: its number (bits 32-38), growth (bits 40-47) and permits moved
// (bits 48-55, signed); bits 56-63 count the laps of the number (modulo 256), so a
// ledger word comes back only after 32,768 moves and a follower's swap keyed by one
// read earlier never lands on a later lap.
struct Ledger {
  std::uint32_t held = 0, number = 0, grown = 0;
  std::int32_t moved = 0;
  std::uint32_t laps = 0;

  static Ledger of(std::uint64_t l) noexcept {
    return {static_cast<std::uint32_t>(l), static_cast<std::uint32_t>(l >> 32) & 0x7F,
            static_cast<std::uint32_t>(l >> 40) & 0xFF, static_cast<std::int8_t>(l >> 48),
            static_cast<std::uint32_t>(l >> 56)};
  }
  std::uint64_t word() const noexcept {
    return std::uint64_t{laps & 0xFF} << 56 |
           std::uint64_t{static_cast<std::uint8_t>(static_cast<std::int8_t>(moved))} << 48 |
           std::uint64_t{grown} << 40 | std::uint64_t{number & 0x7F} << 32 | held;
  }
  // The ledger once it has followed `m` (a move of its slot); nullopt when there is
  // nothing to follow: followed already, or an older move seen late.
  std::optional<Ledger> following(const Move& m) const noexcept {
    std::int64_t permits;
    if (m.number == number) {
      if (m.grown <= grown) return std::nullopt;
      permits = std::int64_t{m.moved} - moved;  // the growth since it was last followed
    } else if (m.number == ((number + 1) & 0x7F)) {
      permits = m.moved;
    } else {
      return std::nullopt;
    }
    Ledger next{0, m.number, m.grown, m.moved, m.number < number ? laps + 1 : laps};
    const std::int64_t now = std::int64_t{held} + permits;
    next.held = m.reclaim ? 0 : static_cast<std::uint32_t>(std::clamp<std::int64_t>(now, 0, 0xFFFF'FFFF));
    return next;
  }
  // The permits the ledger's process holds, counting `named` if it is a move of this
  // slot not yet followed.
  std::uint32_t held_with(const std::optional<Move>& named, std::uint32_t slot) const noexcept {
    if (!named || named->slot != slot) return held;
    const auto next = following(*named);
    return next ? next->held : held;
  }
};

std::atomic_ref<std::uint64_t> ledger(HolderSlot& s) noexcept { return slot_word(s, 0); }
bool ledger_empty(HolderSlot& s) noexcept { return Ledger::of(ledger(s).load(std::memory_order_acquire)).held == 0; }

// One waiter announced (up) or withdrawn by a process with a slot, named in the waiters
// cell's upper half by the swap that changes the count (0: none named):
//   bits 24-31  the slot + 1
//   bit  23     up: an announce (+1); clear: a withdrawal (-1)
//   bits 0-22   the move's number in the slot's waiter ledger
// Whoever names a move first follows the one named into its slot's waiter ledger (a
// compare-and-swap keyed by the number, so it lands once). A process names its moves
// one at a time, so a ledger is never more than the one move named behind.
constexpr std::uint32_t kWaiterNumbers = 0x7F'FFFF;

struct WaiterMove {
  std::uint32_t slot = 0, number = 0;
  bool up = false;

  static std::optional<WaiterMove> of(std::uint32_t m) noexcept {
    if (m == 0) return std::nullopt;
    return WaiterMove{(m >> 24) - 1, m & kWaiterNumbers, ((m >> 23) & 1) != 0};
  }
  std::uint32_t word() const noexcept { return (slot + 1) << 24 | std::uint32_t{up} << 23 | (number & kWaiterNumbers); }
};

// A waiter ledger (slot word 1): the waiters its process counts in the cell as far as
// followed (bits 0-31) and the number of the move followed last (bits 32-54).
struct WaiterLedger {
  std::uint32_t waiting = 0, number = 0;

  static WaiterLedger of(std::uint64_t l) noexcept {
    return {static_cast<std::uint32_t>(l), static_cast<std::uint32_t>(l >> 32) & kWaiterNumbers};
  }
  std::uint64_t word() const noexcept { return std::uint64_t{number} << 32 | waiting; }
  // The ledger once it has followed `m` (a move of its slot); nullopt when followed
  // already or seen late.
  std::optional<WaiterLedger> following(const WaiterMove& m) const noexcept {
    if (m.number != ((number + 1) & kWaiterNumbers)) return std::nullopt;
    return WaiterLedger{m.up ? waiting + 1 : (waiting == 0 ? 0 : waiting - 1), m.number};
  }
  std::uint32_t waiting_with(const std::optional<WaiterMove>& named, std::uint32_t slot) const noexcept {
    if (!named || named->slot != slot) return waiting;
    const auto next = following(*named);
    return next ? next->waiting : waiting;
  }
  WaiterLedger next_move_number() const noexcept { return {waiting, (number + 1) & kWaiterNumbers}; }
};

std::atomic_ref<std::uint64_t> waiter_ledger(HolderSlot& s) noexcept { return slot_word(s, 1); }

using CellOpener = FunctionRef<std::expected<AtomicCell, AttachError>(const std::string&, std::uint32_t width,
                                                                       std::uint64_t init)>;

std::expected<SharedSemaphore, SemaphoreError> open_cells(const SemaphoreCellPaths& cells, std::uint32_t initial,
                                                          CellOpener open, auto make) {
  auto count = open(cells.count, 4, initial);
  if (!count) return std::unexpected(SemaphoreError::atomic(count.error()));
  auto wakeup = open(cells.wakeup, 8, 0);
  if (!wakeup) return std::unexpected(SemaphoreError::atomic(wakeup.error()));
  auto waiters = open(cells.waiters, 4, 0);
  if (!waiters) return std::unexpected(SemaphoreError::atomic(waiters.error()));
  return make(std::move(*count), std::move(*wakeup), std::move(*waiters));
}

// The slots as a constructor makes them, or as an attach finds them (a semaphore made
// before slots were kept has none).
std::expected<std::optional<ProcessSlots>, SemaphoreError> open_slots(const std::string& path, bool create) {
  if (create) {
    auto made = ProcessSlots::create_or_attach(path, &ledger_empty);
    if (!made) return std::unexpected(SemaphoreError::atomic(made.error()));
    return std::optional<ProcessSlots>(std::move(*made));
  }
  auto found = ProcessSlots::attach_if_present(path, &ledger_empty);
  if (!found) return std::unexpected(SemaphoreError::atomic(found.error()));
  return std::move(*found);
}

}  // namespace

std::expected<SharedSemaphore, SemaphoreError> SharedSemaphore::create_or_attach(const SemaphoreCellPaths& cells,
                                                                                 std::uint32_t initial,
                                                                                 std::uint32_t max_permits) {
  auto create = [](const std::string& p, std::uint32_t width, std::uint64_t init) {
    return AtomicCell::create_or_attach(p, width, init);
  };
  return open_cells(cells, initial, create,
                    [&](AtomicCell c, AtomicCell w, AtomicCell n) -> std::expected<SharedSemaphore, SemaphoreError> {
                      auto slots = open_slots(cells.holders, true);
                      if (!slots) return std::unexpected(slots.error());
                      return SharedSemaphore(std::move(c), std::move(w), std::move(n), std::move(*slots), max_permits);
                    });
}

std::expected<SharedSemaphore, SemaphoreError> SharedSemaphore::attach(const SemaphoreCellPaths& cells,
                                                                       std::uint32_t max_permits) {
  auto open = [](const std::string& p, std::uint32_t width, std::uint64_t) { return AtomicCell::open(p, width); };
  return open_cells(cells, 0, open,
                    [&](AtomicCell c, AtomicCell w, AtomicCell n) -> std::expected<SharedSemaphore, SemaphoreError> {
                      auto slots = open_slots(cells.holders, false);
                      if (!slots) return std::unexpected(slots.error());
                      return SharedSemaphore(std::move(c), std::move(w), std::move(n), std::move(*slots), max_permits);
                    });
}

SharedSemaphore::~SharedSemaphore() {
  // Unfollowed, a give named after a take that another process followed leaves the
  // ledger at a permit the process no longer holds, and the slot would stay taken for as
  // long as the process lives; a take left named would read as nothing held, and the
  // slot would go with the permit on it. (A moved-from handle has no slot.)
  if (slots_ && slots_->own_number() != 0) {
    follow(static_cast<std::uint32_t>(count_word().load(std::memory_order_seq_cst) >> 32));
  }
}

HolderSlot* SharedSemaphore::own_slot() noexcept {
  if (!slots_) return nullptr;
  return slots_->own([](HolderSlot&) {}, [&] { reclaim(); });
}

void SharedSemaphore::follow(std::uint32_t named) noexcept {
  const auto m = Move::of(named);
  if (!m || !slots_ || m->slot >= kProcessSlotCount) return;
  if (follow_pause_for_tests) [[unlikely]] follow_pause_for_tests();
  auto l = ledger(slots_->at(m->slot));
  std::uint64_t seen = l.load(std::memory_order_seq_cst);
  // Of several that follow one move, one changes the ledger; the others find it
  // followed. A move seen late changes nothing: it is followed only while the count
  // still names it as read. One replaced since was followed by whoever replaced it,
  // and a follower that read it and stalled while its slot named 127 more would find
  // the ledger at its number again (numbers wrap at 128) and count it twice: a permit
  // on a ledger whose process never took it, given back twice once that process ends.
  // The ledger, loaded before the look at the count, changes only by a swap keyed by
  // it; a later change makes ours fail and look again.
  while (const auto next = Ledger::of(seen).following(*m)) {
    if (static_cast<std::uint32_t>(count_word().load(std::memory_order_seq_cst) >> 32) != named) return;
    if (l.compare_exchange_weak(seen, next->word(), std::memory_order_seq_cst)) return;
  }
}

// Moves `permits` (+1 a take, -1 a give, 0 a reclaim of all it holds) between the
// count and `slot`'s ledger; no slot: the count alone, the named move left as it is.
// `change` answers the count after the move from the count and a reader of the permits
// the ledger holds (the named move counted), or nullopt to make no move.
template <class Change>
bool SharedSemaphore::move(HolderSlot* slot, std::int32_t permits, Change&& change) noexcept {
  auto w = count_word();
  std::uint64_t word = w.load(std::memory_order_seq_cst);
  for (;;) {
    const auto count = static_cast<std::uint32_t>(word & kCountHalf);
    const auto named = Move::of(static_cast<std::uint32_t>(word >> 32));
    if (slot == nullptr) {
      const std::optional<std::uint32_t> next = change(count, [] { return 0u; });
      if (!next) return false;
      if (w.compare_exchange_weak(word, (word & ~kCountHalf) | *next, std::memory_order_seq_cst)) return true;
      continue;
    }
    const std::uint32_t index = slots_->index_of(*slot);
    const std::optional<std::uint32_t> next = change(count, [&] {
      return Ledger::of(ledger(*slot).load(std::memory_order_seq_cst)).held_with(named, index);
    });
    if (!next) return false;
    // Our own move named last grows (one swap, nothing else written); any other is
    // followed first, and ours named afresh after what our ledger followed.
    std::optional<Move> ours;
    if (named && named->slot == index && permits != 0) ours = named->grown_by(permits);
    if (!ours) {
      if (named) follow(static_cast<std::uint32_t>(word >> 32));
      const Ledger now = Ledger::of(ledger(*slot).load(std::memory_order_seq_cst));
      ours = Move{index, (now.number + 1) & 0x7F, 0, permits, permits == 0};
    }
    if (w.compare_exchange_weak(word, std::uint64_t{ours->word()} << 32 | *next, std::memory_order_seq_cst)) {
      if (ours->reclaim) follow(ours->word());
      return true;
    }
  }
}

bool SharedSemaphore::ledger_holds(std::uint32_t index, std::uint32_t named) const noexcept {
  return Ledger::of(ledger(slots_->at(index)).load(std::memory_order_acquire)).held_with(Move::of(named), index) != 0;
}

bool SharedSemaphore::take_moving() noexcept {
  return move(own_slot(), +1, [](std::uint32_t c, auto) -> std::optional<std::uint32_t> {
    if (c == 0) return std::nullopt;
    return c - 1;
  });
}

bool SharedSemaphore::attempt_refused(WakeOthers wake) noexcept {
  bool taken = false;
  if (gate_->due() && reclaim() != 0) {
    wake();
    taken = take_one();
  }
  observed_->record(kAttempt, 0, taken ? 0 : kObservedContended);
  return taken;
}

bool SharedSemaphore::acquire_backoff(const Interrupt& stop, WakeOthers wake) noexcept {
  if (take_one()) [[likely]] {
    observed_->record(kAcquire);
    return true;
  }
  auto count = count_.u32();
  auto wakeup = wakeup_.u64();
  HolderCheckPacer check(16);
  // The looks start afresh with each poll; the interrupt's pace runs across them, so
  // a semaphore whose permits keep coming and going under this waiter still answers
  // Ctrl-C.
  RefusalBackoff backoff(stop);
  do {
    announce_waiter();
    const std::uint64_t seen = wakeup.load(std::memory_order_seq_cst);
    if (count.load(std::memory_order_seq_cst) == 0) {
      backoff.restart();
      while (count.load(std::memory_order_seq_cst) == 0 && wakeup.load(std::memory_order_seq_cst) == seen) {
        if (backoff.stop_requested()) {
          withdraw_waiter();
          return false;
        }
        if (check.due() && reclaim() != 0) {
          wake();
          break;
        }
        backoff.refused();
      }
    }
    withdraw_waiter();
  } while (!take_one());
  observed_->record(kAcquire, 0, kObservedContended);
  return true;
}

std::expected<bool, SemaphoreError> SharedSemaphore::release(std::int32_t taker) noexcept {
  // A permit taken here comes off this process's ledger; one taken elsewhere (a
  // parent's, given back in a child after fork), or one the ledger does not hold, goes
  // to the count alone.
  const std::uint32_t number = taker == this_process_id() && slots_ ? slots_->own_number() : 0;
  if (number != 0 && give_in_place(number - 1)) [[likely]] return given();
  return give_moving(number);
}

std::expected<bool, SemaphoreError> SharedSemaphore::give_moving(std::uint32_t number) noexcept {
  HolderSlot* slot = number != 0 ? &slots_->at(number - 1) : nullptr;
  bool overflow = false, off_ledger = false;
  auto give = [&](std::uint32_t c, auto held) -> std::optional<std::uint32_t> {
    overflow = c >= max_permits_;
    off_ledger = slot != nullptr && held() == 0;
    if (off_ledger) return std::nullopt;
    // Past the limit the count stays, and a permit on the ledger is no longer held.
    if (overflow) return slot != nullptr ? std::optional<std::uint32_t>(c) : std::nullopt;
    return c + 1;
  };
  if (!move(slot, -1, give) && off_ledger) {
    slot = nullptr;
    move(nullptr, -1, give);
  }
  if (overflow) {
    observed_->record(kRelease, 0, kObservedContended);
    return std::unexpected(SemaphoreError::release_overflow());
  }
  return given();
}

std::uint32_t SharedSemaphore::reclaim(bool waiters_only) noexcept {
  if (!slots_) return 0;
  std::uint32_t returned = 0;
  const HolderSlot* mine = slots_->own_if_taken();
  // A move a process died inside is followed first: its ledger then says what it held.
  follow(static_cast<std::uint32_t>(count_word().load(std::memory_order_seq_cst) >> 32));
  for (HolderSlot& s : slots_->in_use()) {
    if (&s == mine) continue;
    const std::uint64_t v = s.value.load(std::memory_order_acquire);
    if (v == kHolderFree) continue;
    const std::uint64_t owner = s.owner.load(std::memory_order_acquire);
    const std::uint64_t start = slot_start(s).load(std::memory_order_acquire);
    if (waiters_only && waiting_in(s) == 0) continue;
    if (!ProcessSlots::holder_ended(s, v, owner, start)) continue;
    // Its last move counted: one it named after our follow above, before it ended,
    // is followed by nobody yet.
    if (held_in(s) == 0 && waiting_in(s) == 0) {
      holders_reclaim_exact(s, v, owner);
      continue;
    }
    returned += reclaim_slot(s, v, owner, start);
  }
  if (returned != 0 && waiters_.u32().load(std::memory_order_seq_cst) != 0) {
    wakeup_.u64().fetch_add(1, std::memory_order_seq_cst);
  }
  return returned;
}

std::uint32_t SharedSemaphore::reclaim_slot(HolderSlot& s, std::uint64_t value, std::uint64_t owner,
                                            std::uint64_t start) noexcept {
  // The slot becomes ours, so of several survivors one takes back what it left; one
  // that dies doing so leaves it to the next, who finds the ledgers as far as it got.
  // Its start time goes first: a slot naming us beside the ended holder's start would
  // read as ended (our pid, another start) and be claimed from us again. The owner
  // word then names us whole, pid and start, as a take does.
  const std::uint64_t me = this_process_name();
  auto claim = [&] {
    std::uint64_t seen = start;
    if (start != 0 && !slot_start(s).compare_exchange_strong(seen, 0, std::memory_order_acq_rel)) return false;
    std::uint64_t expected = owner;
    return s.value.load(std::memory_order_acquire) == value &&
           s.owner.compare_exchange_strong(expected, me, std::memory_order_acq_rel);
  };
  if (holder_names_this_process(owner)) {
    // A dead predecessor's under our very name: a swap from our name to itself keeps
    // none of our own threads out, so the claim record lets one of them take it.
    if (!own_claim_settle(&s, claim, true)) return 0;
  } else {
    own_claim_taking(&s);  // our name in the slot is a claim of ours from here on
    if (!claim()) {
      own_claim_dropped(&s);
      return 0;
    }
  }
  take_back_waiters(s);
  std::uint32_t back = 0;
  // Its last move counted: a free slot's ledger that follows it later would hold a
  // permit nobody gives back.
  if (held_in(s) != 0) {
    // Never past our limit, whatever the ledger says (a forged one says anything):
    // what does not fit is dropped, as a give-back past the limit is.
    move(&s, 0, [&](std::uint32_t c, auto held) -> std::optional<std::uint32_t> {
      back = c >= max_permits_ ? 0 : std::min<std::uint32_t>(held(), max_permits_ - c);
      return c + back;
    });
  }
  // Value and owner freed in one swap: a release's two stores, cut by a death between
  // them, would leave the slot held by nobody, a slot no survivor ever frees.
  holders_release_exact(s, value, me);
  return back;
}

void SharedSemaphore::follow_waiter(std::uint32_t named) noexcept {
  const auto m = WaiterMove::of(named);
  if (!m || !slots_ || m->slot >= kProcessSlotCount) return;
  auto l = waiter_ledger(slots_->at(m->slot));
  std::uint64_t seen = l.load(std::memory_order_seq_cst);
  // Only while the cell still names it, as follow() does for permits.
  while (const auto next = WaiterLedger::of(seen).following(*m)) {
    if (static_cast<std::uint32_t>(waiters_.u64().load(std::memory_order_seq_cst) >> 32) != named) return;
    if (l.compare_exchange_weak(seen, next->word(), std::memory_order_seq_cst)) return;
  }
}

void SharedSemaphore::change_waiters(bool up) noexcept {
  HolderSlot* slot = own_slot();
  auto w = waiters_.u64();
  std::uint64_t word = w.load(std::memory_order_seq_cst);
  for (;;) {
    const auto count = static_cast<std::uint32_t>(word & kCountHalf);
    // Never below zero (a count an older build or a damaged file left lower).
    const std::uint32_t next = up ? count + 1 : (count == 0 ? 0 : count - 1);
    auto named = static_cast<std::uint32_t>(word >> 32);
    if (slot != nullptr) {
      // The move named is followed before ours replaces it; ours takes the number
      // after the last our ledger followed (our previous move, followed by now).
      follow_waiter(named);
      const auto ledger = WaiterLedger::of(waiter_ledger(*slot).load(std::memory_order_seq_cst));
      named = WaiterMove{slots_->index_of(*slot), ledger.next_move_number().number, up}.word();
    }
    // Sequentially consistent: see given().
    if (w.compare_exchange_weak(word, std::uint64_t{named} << 32 | next, std::memory_order_seq_cst)) return;
  }
}

std::uint32_t SharedSemaphore::waiting_in(HolderSlot& s) const noexcept {
  const auto named = WaiterMove::of(static_cast<std::uint32_t>(waiters_.u64().load(std::memory_order_seq_cst) >> 32));
  return WaiterLedger::of(waiter_ledger(s).load(std::memory_order_seq_cst)).waiting_with(named, slots_->index_of(s));
}

// On a slot claimed from a holder that ended: nothing else moves its waiter ledger now
// but the following of its last move, if that is still named.
void SharedSemaphore::take_back_waiters(HolderSlot& s) noexcept {
  const std::uint32_t index = slots_->index_of(s);
  auto w = waiters_.u64();
  std::uint64_t word = w.load(std::memory_order_seq_cst);
  for (;;) {
    follow_waiter(static_cast<std::uint32_t>(word >> 32));
    const auto ledger = WaiterLedger::of(waiter_ledger(s).load(std::memory_order_seq_cst));
    const auto named = WaiterMove::of(static_cast<std::uint32_t>(word >> 32));
    const bool names_it = named && named->slot == index;
    if (ledger.waiting == 0 && !names_it) return;
    const auto count = static_cast<std::uint32_t>(word & kCountHalf);
    const std::uint32_t back = std::min(ledger.waiting, count);
    // Its move named no more: the slot goes to a new holder, whose moves go on from
    // the number its ledger keeps.
    const std::uint64_t keep = names_it ? 0 : word & ~kCountHalf;
    if (w.compare_exchange_weak(word, keep | (count - back), std::memory_order_seq_cst)) {
      waiter_ledger(s).store(WaiterLedger{0, ledger.number}.word(), std::memory_order_seq_cst);
      return;
    }
  }
}

std::uint32_t SharedSemaphore::held_here() const noexcept {
  if (!slots_) return 0;
  HolderSlot* s = slots_->own_if_taken();
  return s == nullptr ? 0 : held_in(*s);
}

std::uint32_t SharedSemaphore::held_in(HolderSlot& s) const noexcept {
  const auto named = Move::of(static_cast<std::uint32_t>(count_word().load(std::memory_order_seq_cst) >> 32));
  return Ledger::of(ledger(s).load(std::memory_order_seq_cst)).held_with(named, slots_->index_of(s));
}

}  // namespace quenlor
