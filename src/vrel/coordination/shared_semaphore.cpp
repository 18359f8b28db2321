#include "vrel/coordination/shared_semaphore.hpp"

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

namespace {

// A move of permits between the count and a ledger, as the count's upper half names
// it: its kind (bits 30-31), the slot (bits 23-29) and the number the move gets in
// that slot's ledger (bits 0-22, modulo 2^23). 0 names none.
constexpr std::uint32_t kTakeMove = 1, kGiveMove = 2, kReclaimMove = 3;
constexpr std::uint32_t kMoveNumberMask = (1u << 23) - 1;
static_assert(kProcessSlotCount <= 128, "a move names its slot in 7 bits");

constexpr std::uint32_t named_move(std::uint32_t kind, std::uint32_t slot, std::uint64_t number) {
  return kind << 30 | slot << 23 | static_cast<std::uint32_t>(number & kMoveNumberMask);
}
constexpr std::uint32_t move_kind(std::uint32_t m) { return m >> 30; }
constexpr std::uint32_t move_slot(std::uint32_t m) { return (m >> 23) & 0x7F; }
constexpr std::uint32_t move_number(std::uint32_t m) { return m & kMoveNumberMask; }

// A ledger: the permits its process holds (low half), the moves made on it (high half).
constexpr std::uint32_t ledger_held(std::uint64_t l) { return static_cast<std::uint32_t>(l); }
constexpr std::uint64_t ledger_moves(std::uint64_t l) { return l >> 32; }
constexpr std::uint64_t ledger_after(std::uint64_t l, std::uint32_t kind) {
  std::uint32_t held = ledger_held(l);
  if (kind == kTakeMove) ++held;
  else if (kind == kGiveMove) held -= held != 0;
  else held = 0;
  return (ledger_moves(l) + 1) << 32 | held;
}
std::atomic_ref<std::uint64_t> ledger(HolderSlot& s) noexcept { return slot_word(s, 0); }
bool ledger_empty(HolderSlot& s) noexcept { return ledger_held(ledger(s).load(std::memory_order_acquire)) == 0; }

constexpr std::uint64_t kCountHalf = 0xFFFF'FFFFull;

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

HolderSlot* SharedSemaphore::own_slot() noexcept {
  if (!slots_) return nullptr;
  return slots_->own([](HolderSlot&) {}, [&] { reclaim(); });
}

void SharedSemaphore::follow(std::uint32_t m) noexcept {
  if (m == 0 || !slots_) return;
  auto l = ledger(slots_->at(move_slot(m)));
  std::uint64_t seen = l.load(std::memory_order_seq_cst);
  // Only the ledger's next move is followed, once: a ledger at the move's number
  // has followed it already (and one elsewhere names another move of a file not
  // kept by these rules, which nothing here follows).
  if (((ledger_moves(seen) + 1) & kMoveNumberMask) != move_number(m)) return;
  l.compare_exchange_strong(seen, ledger_after(seen, move_kind(m)), std::memory_order_seq_cst);
}

// Moves permits between the count and `slot`'s ledger (no slot: the count alone, the
// move named above it left as it is). `change` answers the count after the move from
// the count and the permits the ledger holds, or nullopt to make no move.
template <class Change>
bool SharedSemaphore::move(HolderSlot* slot, std::uint32_t kind, Change&& change) noexcept {
  auto w = count_word();
  std::uint64_t word = w.load(std::memory_order_seq_cst);
  for (;;) {
    const auto count = static_cast<std::uint32_t>(word & kCountHalf);
    if (slot == nullptr) {
      const std::optional<std::uint32_t> next = change(count, 0u);
      if (!next) return false;
      if (w.compare_exchange_weak(word, (word & ~kCountHalf) | *next, std::memory_order_seq_cst)) return true;
      continue;
    }
    // The move named last is followed before ours replaces it.
    const auto named = static_cast<std::uint32_t>(word >> 32);
    follow(named);
    // Our ledger changes only by a move named in the word, so it stays as read
    // until our swap below succeeds or fails.
    const std::uint64_t was = ledger(*slot).load(std::memory_order_seq_cst);
    const std::optional<std::uint32_t> next = change(count, ledger_held(was));
    if (!next) return false;
    const std::uint32_t ours = named_move(kind, slots_->index_of(*slot), ledger_moves(was) + 1);
    if (w.compare_exchange_weak(word, std::uint64_t{ours} << 32 | *next, std::memory_order_seq_cst)) {
      follow(ours);
      return true;
    }
  }
}

bool SharedSemaphore::take_one() noexcept {
  return move(own_slot(), kTakeMove, [](std::uint32_t c, std::uint32_t) -> std::optional<std::uint32_t> {
    if (c == 0) return std::nullopt;
    return c - 1;
  });
}

bool SharedSemaphore::try_acquire(WakeOthers wake) noexcept {
  bool taken = take_one();
  if (!taken && gate_->due() && reclaim() != 0) {
    wake();
    taken = take_one();
  }
  observed_->record(kAttempt, 0, taken ? 0 : kObservedContended);
  return taken;
}

bool SharedSemaphore::acquire_backoff(const Interrupt& stop, WakeOthers wake) noexcept {
  auto count = count_.u32();
  auto wakeup = wakeup_.u64();
  bool waited = false;
  HolderCheckPacer check(16);
  for (;;) {
    if (take_one()) {
      observed_->record(kAcquire, 0, waited ? kObservedContended : 0);
      return true;
    }
    announce_waiter();
    waited = true;
    const std::uint64_t seen = wakeup.load(std::memory_order_seq_cst);
    if (count.load(std::memory_order_seq_cst) == 0) {
      RefusalBackoff backoff(stop);  // one per poll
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
  }
}

std::expected<bool, SemaphoreError> SharedSemaphore::release(std::int32_t taker) noexcept {
  // A permit taken here comes off this process's ledger; one taken elsewhere (a
  // parent's, given back in a child after fork) goes to the count alone.
  HolderSlot* slot = taker == this_process_id() && slots_ ? slots_->own_if_taken() : nullptr;
  if (slot != nullptr && ledger_held(ledger(*slot).load(std::memory_order_acquire)) == 0) slot = nullptr;
  bool overflow = false;
  move(slot, kGiveMove, [&](std::uint32_t c, std::uint32_t) -> std::optional<std::uint32_t> {
    overflow = c >= max_permits_;
    // Past the limit the count stays, and a permit on the ledger is no longer held.
    if (overflow) return slot != nullptr ? std::optional<std::uint32_t>(c) : std::nullopt;
    return c + 1;
  });
  if (overflow) {
    observed_->record(kRelease, 0, kObservedContended);
    return std::unexpected(SemaphoreError::release_overflow());
  }
  const bool announced = waiters_.u32().load(std::memory_order_seq_cst) != 0;
  if (announced) wakeup_.u64().fetch_add(1, std::memory_order_seq_cst);
  observed_->record(kRelease);
  return announced;
}

std::uint32_t SharedSemaphore::reclaim() noexcept {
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
    if (!ProcessSlots::holder_ended(s)) continue;
    if (ledger_empty(s)) {
      holders_free_exact(s, v, owner);
      continue;
    }
    // The slot becomes ours, so of several survivors one gives its permits back; one
    // that dies doing so leaves it to the next, who finds the ledger as far as it got.
    std::uint64_t expected = owner;
    const std::uint64_t me = (owner & ~kCountHalf) | static_cast<std::uint32_t>(this_process_id());
    if (!s.owner.compare_exchange_strong(expected, me, std::memory_order_acq_rel)) continue;
    std::uint32_t back = 0;
    move(&s, kReclaimMove, [&](std::uint32_t c, std::uint32_t held) -> std::optional<std::uint32_t> {
      back = std::min<std::uint32_t>(held, 0xFFFF'FFFFu - c);
      return c + back;
    });
    holders_release(s);
    returned += back;
  }
  if (returned != 0 && waiters_.u32().load(std::memory_order_seq_cst) != 0) {
    wakeup_.u64().fetch_add(1, std::memory_order_seq_cst);
  }
  return returned;
}

std::uint32_t SharedSemaphore::held_here() const noexcept {
  if (!slots_) return 0;
  HolderSlot* s = slots_->own_if_taken();
  return s == nullptr ? 0 : ledger_held(ledger(*s).load(std::memory_order_acquire));
}

}  // namespace quenlor
