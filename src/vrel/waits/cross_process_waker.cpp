#include "vrel/waits/cross_process_waker.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <stdexcept>

#include "vrel/files/file_kinds.hpp"
#include "vrel/waits/futex.hpp"
#include "vrel/waits/monitor_wait.hpp"
#include "vrel/base/own_claims.hpp"
#include "vrel/base/process_id.hpp"

namespace quenlor {
namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;

std::atomic_ref<std::uint32_t> state_of(WakerSlot& s) noexcept { return std::atomic_ref<std::uint32_t>(s.state); }
std::atomic_ref<std::int32_t> pid_of(WakerSlot& s) noexcept { return std::atomic_ref<std::int32_t>(s.pid); }
std::atomic_ref<std::uint64_t> key_of(WakerSlot& s) noexcept { return std::atomic_ref<std::uint64_t>(s.key); }
std::atomic_ref<std::uint32_t> tag_of(WakerSlot& s) noexcept { return std::atomic_ref<std::uint32_t>(s.tag); }
std::atomic_ref<std::uint32_t> sleeping_of(WakerSlot& s) noexcept { return std::atomic_ref<std::uint32_t>(s.sleeping); }
std::atomic_ref<std::uint64_t> start_of(WakerSlot& s) noexcept { return std::atomic_ref<std::uint64_t>(s.start); }
std::atomic_ref<std::int64_t> parked_at_of(WakerSlot& s) noexcept { return std::atomic_ref<std::int64_t>(s.parked_at); }
std::atomic_ref<std::uint64_t> occupancy_of(const WakerTable& t) noexcept {
  return std::atomic_ref<std::uint64_t>(t.header().occupancy);
}

// A slot's state and its waiter's pid, side by side in its first eight bytes, change
// as one word wherever a name comes or goes (a claim, a take-over, a free): a slot that
// is not free names the process that holds it from its first instant to its last, so
// a process killed anywhere between its claim and its free leaves its name behind.
// (The word is reached through a type that may alias the two halves' own, which stay
// ordinary 32-bit atomics for every other access, the futex's included.)
static_assert(std::endian::native == std::endian::little && offsetof(WakerSlot, pid) == 4);
class NameWord {
 public:
  explicit NameWord(WakerSlot& s) noexcept : word_(reinterpret_cast<Aliased*>(&s.state)) {}
  std::uint64_t load(std::memory_order order) const noexcept { return __atomic_load_n(word_, int(order)); }
  std::uint64_t exchange(std::uint64_t to, std::memory_order order) noexcept {
    return __atomic_exchange_n(word_, to, int(order));
  }
  bool compare_exchange_weak(std::uint64_t& expected, std::uint64_t to, std::memory_order order) noexcept {
    return __atomic_compare_exchange_n(word_, &expected, to, true, int(order), __ATOMIC_ACQUIRE);
  }

 private:
  using Aliased [[gnu::may_alias]] = std::uint64_t;
  Aliased* word_;
};
NameWord name_word_of(WakerSlot& s) noexcept { return NameWord(s); }
constexpr std::uint64_t name_word(std::uint32_t state, std::int32_t pid) noexcept {
  return std::uint64_t{static_cast<std::uint32_t>(pid)} << 32 | state;
}
constexpr std::uint32_t state_in(std::uint64_t word) noexcept { return static_cast<std::uint32_t>(word); }
constexpr std::int32_t pid_in(std::uint64_t word) noexcept { return static_cast<std::int32_t>(word >> 32); }

std::uint64_t slot_bit(std::uint32_t slot) noexcept { return std::uint64_t{1} << slot; }

// Runs `visit(index, more)` over the slots a wake must look at, lowest first,
// until it answers true; `more` says whether others follow. Tables of up to 64
// slots walk only the set occupancy bits.
template <class Visit>
void for_each_candidate(const WakerTable& t, Visit&& visit) noexcept {
  const std::uint32_t capacity = t.capacity();
  if (capacity <= 64) {
    std::uint64_t mask = occupancy_of(t).load(std::memory_order_acquire);
    while (mask != 0) {
      const auto i = static_cast<std::uint32_t>(std::countr_zero(mask));
      mask &= mask - 1;
      if (i < capacity && visit(i, mask != 0)) return;
    }
    return;
  }
  for (std::uint32_t i = 0; i < capacity; ++i)
    if (visit(i, i + 1 < capacity)) return;
}

// Who parked in a slot, as a wake reads it before moving the slot: once moved,
// the slot may pass to another waiter at any moment.
struct Parker {
  std::int32_t pid;
  std::uint64_t start;
  std::int64_t parked_at;
  bool sleeping;

  static Parker of(WakerSlot& s) noexcept {
    return {pid_of(s).load(std::memory_order_relaxed), start_of(s).load(std::memory_order_relaxed),
            parked_at_of(s).load(std::memory_order_relaxed), sleeping_of(s).load(std::memory_order_relaxed) != 0};
  }

  // Whether a waiter the futex did not find asleep may have ended, so that it is
  // worth asking. One of this process runs as this thread does; one of another
  // process that is not asleep is on its way from publishing to its sleep, which
  // takes microseconds, unless it was killed on the way: asked when it went to
  // sleep after all, has been on its way for long, or when `others_wait` (another
  // waiter would miss the wake if this one were dead).
  bool worth_asking(bool others_wait) const noexcept {
    return sleeping || others_wait ||
           coarse_monotonic_ns() - parked_at >= std::chrono::nanoseconds(kWakerRunningGrace).count();
  }
};

// Whether the waiter of a slot just moved to woken shows within moments that it
// runs: one caught between marking itself asleep and its futex wait (which then
// returns at once) clears the mark, and one still spinning gives the slot back
// (as does a reclaimer that took the slot). A dead waiter does neither.
bool stirs(WakerSlot& s, const Parker& seen) noexcept {
  for (int i = 0; i < 64; ++i) {
    if (seen.sleeping && sleeping_of(s).load(std::memory_order_acquire) == 0) return true;
    if (state_of(s).load(std::memory_order_acquire) != kSlotWoken) return true;
    cpu_pause();
  }
  return false;
}

// Puts our name into slot i in place of the waiter (`pid`, `start`) a judgement found
// ended, the slot claimed: ours to publish or to free. Only while the slot still holds
// what the judgement read, its start first. A start is cleared before its slot can pass
// to another waiter (a free clears it, a take-over too), so one that still reads the
// same has not passed on meanwhile; clearing it decides between two processes taking
// the slot over at once, and keeps anyone from judging our pid by the ended one's
// start. False when the slot is somebody else's now.
bool take_name(WakerSlot& s, std::int32_t pid, std::uint64_t start, std::int32_t self) noexcept {
  if (!start_of(s).compare_exchange_strong(start, 0, std::memory_order_acq_rel)) return false;
  auto word = name_word_of(s);
  std::uint64_t seen = word.load(std::memory_order_acquire);
  while (state_in(seen) != kSlotFree && pid_in(seen) == pid) {
    if (word.compare_exchange_weak(seen, name_word(kSlotClaimed, self), std::memory_order_acq_rel)) return true;
  }
  return false;
}

// The one take-over of a slot whose waiter ended, for a wake that frees it and a claim
// that finds the table full alike. A slot under our own pid is a dead namesake's only
// while no thread of ours holds it (own_claims.hpp), which each records before its name
// stands in the slot: one between its claim and its park is never taken.
bool take_over(const WakerTable& t, std::uint32_t i, std::int32_t pid, std::uint64_t start) noexcept {
  WakerSlot& s = t.slot(i);
  const std::int32_t self = this_process_id();
  auto take = [&] { return take_name(s, pid, start, self); };
  if (pid == self) return own_claim_settle(&s, take, true);
  own_claim_taking(&s);  // ours from before our pid stands in it
  if (take()) return true;
  own_claim_dropped(&s);
  return false;
}

enum class Woken : std::uint8_t { None, Live, Ended };

// Moves a parked slot whose key the bound has reached (and whose tag the
// filter takes) to woken and wakes its futex; answers whether it woke a live
// waiter or freed the slot of an ended one (waker_wake_up_to says when it
// asks; `others_wait` as for Parker::worth_asking). The state is read
// (sequentially consistent) before the key, tag and waiter, which the waiter
// wrote before its release store of "parked".
Woken wake_slot(const WakerTable& t, std::uint32_t i, std::uint64_t bound, WakeFilter filter,
                bool others_wait = false) noexcept {
  WakerSlot& s = t.slot(i);
  auto state = state_of(s);
  if (state.load(std::memory_order_seq_cst) != kSlotParked) return Woken::None;
  if (bound < key_of(s).load(std::memory_order_relaxed)) return Woken::None;
  if (!filter.any && tag_of(s).load(std::memory_order_relaxed) != filter.tag) return Woken::None;
  const Parker parker = Parker::of(s);
  std::uint32_t expected = kSlotParked;
  if (!state.compare_exchange_strong(expected, kSlotWoken, std::memory_order_seq_cst)) return Woken::None;
  // A sleeper the futex woke is alive; so, for all it costs to tell, is most
  // of what it did not find asleep.
  if (futex_wake_shared(&s.state, 1) > 0) return Woken::Live;
  // Ours without asking the kernel while a thread of ours parked here; a dead
  // namesake's slot is taken over with our parks held off (take_over).
  if (parker.pid == this_process_id()) {
    if (own_claim_held(&s)) return Woken::Live;
  } else if (!parker.worth_asking(others_wait) || stirs(s, parker) ||
             !process_ended(parker.pid, parker.start)) {
    return Woken::Live;
  }
  // Ended: its slot is free again. A waiter that reclaimed it meanwhile took
  // this wake, and lives.
  if (!take_over(t, i, parker.pid, parker.start)) return Woken::Live;
  waker_free_slot(t, i);
  return Woken::Ended;
}

// Takes over a slot whose waiter's process is gone, wherever that process was
// killed: claimed, parked, woken or on its way to free it, its name still stands
// in the slot. A slot that names nobody is of a waiter that keeps no name (a
// table built to the bare layout): never judged.
bool reclaim_dead_slot(const WakerTable& t, std::uint32_t i) noexcept {
  WakerSlot& s = t.slot(i);
  const std::uint64_t word = name_word_of(s).load(std::memory_order_acquire);
  const std::int32_t pid = pid_in(word);
  if (state_in(word) == kSlotFree || pid == 0) return false;
  const std::uint64_t start = start_of(s).load(std::memory_order_acquire);
  if (pid != this_process_id() && !process_ended(pid, start)) return false;
  return take_over(t, i, pid, start);
}

// Fills in a slot claimed under our name and parks it. The start goes first:
// until it is written the slot's start reads 0 (unknown), never another's.
void publish(const WakerTable& t, std::uint32_t i, std::uint64_t key, std::uint32_t tag) noexcept {
  WakerSlot& s = t.slot(i);
  start_of(s).store(this_process_start(), std::memory_order_relaxed);
  parked_at_of(s).store(coarse_monotonic_ns(), std::memory_order_relaxed);
  sleeping_of(s).store(0, std::memory_order_relaxed);
  key_of(s).store(key, std::memory_order_relaxed);
  tag_of(s).store(tag, std::memory_order_relaxed);
  state_of(s).store(kSlotParked, std::memory_order_release);
  if (i < 64) occupancy_of(t).fetch_or(slot_bit(i), std::memory_order_seq_cst);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

bool still_parked(WakerSlot& s) noexcept { return state_of(s).load(std::memory_order_acquire) == kSlotParked; }

// The futex wait of a parked slot, marked in the slot for a wake that finds
// nobody asleep on its futex: a waiter killed in its sleep leaves the mark.
bool sleep_on(WakerSlot& s, std::optional<nanoseconds> timeout) noexcept {
  sleeping_of(s).store(1, std::memory_order_relaxed);
  const bool signalled = futex_wait_shared(&s.state, kSlotParked, timeout);
  sleeping_of(s).store(0, std::memory_order_relaxed);
  return signalled;
}

}  // namespace

std::string WakerError::debug() const {
  switch (code) {
    case Code::Full: return "Full";
    case Code::Timeout: return "Timeout";
    case Code::LayoutMismatch: return "LayoutMismatch";
    case Code::IoError: return io_error_debug(kind);
    case Code::Interrupted: return "Interrupted";
  }
  return io_error_debug(IoErrorKind::Other);
}

namespace {

// The header's capacity, read once and never beyond what the mapping holds:
// another process may rewrite the file at any time.
std::uint32_t capacity_within(const std::byte* base, std::uint64_t len) noexcept {
  if (base == nullptr || len < kWakerHeaderBytes) return 0;
  const std::uint64_t fits = (len - kWakerHeaderBytes) / kWakerSlotBytes;
  const std::uint32_t stated = reinterpret_cast<const WakerHeader*>(base)->capacity;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(stated, fits));
}

}  // namespace

WakerTable::WakerTable(MappedFile file) noexcept
    : file_(std::move(file)),
      base_(file_.base()),
      capacity_(capacity_within(base_, file_.len())),
      file_backed_(true) {}

WakerTable::WakerTable(AnonymousMapping memory) noexcept
    : memory_(std::move(memory)), base_(memory_.base()), capacity_(capacity_within(base_, memory_.len())) {}

WakerTable::WakerTable(std::byte* base, std::size_t len, bool file_backed) noexcept
    : base_(base), capacity_(capacity_within(base, len)), file_backed_(file_backed) {}

WakerTable WakerTable::inside(std::span<std::byte> shared_memory) noexcept {
  return WakerTable(shared_memory.data(), shared_memory.size(), true);
}

void waker_table_format(std::span<std::byte> zeroed, std::uint32_t capacity) noexcept {
  // Zeroed memory is already every slot free, key 0, no occupancy.
  store_u64(zeroed, offsetof(WakerHeader, magic), kWakerMagic);
  store_u32(zeroed, offsetof(WakerHeader, capacity), capacity);
}

std::expected<WakerTable, WakerError> waker_table_new_anonymous(std::uint32_t capacity) {
  if (capacity == 0) throw std::invalid_argument("capacity must be >= 1");
  auto memory = AnonymousMapping::map(kWakerHeaderBytes + kWakerSlotBytes * std::size_t{capacity});
  if (!memory) return std::unexpected(WakerError::io(memory.error().kind()));
  waker_table_format({memory->base(), memory->len()}, capacity);
  return WakerTable(std::move(*memory));
}

std::expected<WakerTable, WakerError> create_or_attach_waker(std::string_view path) {
  auto mapped = create_or_attach_checked(path, file_kinds::waker_table(), [](std::span<std::byte> m) {
    store_u32(m, offsetof(WakerHeader, capacity), kWakerFileSlots);
  });
  if (!mapped) return std::unexpected(attach_error_as<WakerError>(mapped.error()));
  return WakerTable(std::move(*mapped));
}

std::expected<WakerTable, WakerError> open_waker(std::string_view path) {
  auto mapped = open_existing(path, file_kinds::waker_table());
  if (!mapped) return std::unexpected(attach_error_as<WakerError>(mapped.error()));
  return WakerTable(std::move(*mapped));
}

std::uint64_t waker_wake_up_to(const WakerTable& table, std::uint64_t bound, WakeFilter filter) noexcept {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  std::uint64_t woken = 0;
  for_each_candidate(table, [&](std::uint32_t i, bool) {
    woken += wake_slot(table, i, bound, filter) == Woken::Live ? 1 : 0;
    return false;
  });
  return woken;
}

bool waker_wake_one(const WakerTable& table, std::uint64_t bound, WakeFilter filter) noexcept {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  bool woke = false;
  // A waiter that may have just died is asked about while others wait behind it,
  // whom its death would cost the wake.
  for_each_candidate(table, [&](std::uint32_t i, bool more) {
    return woke = wake_slot(table, i, bound, filter, more) == Woken::Live;
  });
  return woke;
}

std::expected<std::uint32_t, WakerError> waker_claim(const WakerTable& table, std::uint64_t key,
                                                     std::uint32_t tag) noexcept {
  const std::int32_t self = this_process_id();
  for (std::uint32_t i = 0; i < table.capacity(); ++i) {
    WakerSlot& s = table.slot(i);
    auto word = name_word_of(s);
    std::uint64_t seen = word.load(std::memory_order_relaxed);
    if (state_in(seen) != kSlotFree) continue;
    own_claim_taking(&s);  // ours from before our pid stands in it
    do {
      // Claimed and named in one step (the state word's compare-and-swap from free).
      if (word.compare_exchange_weak(seen, name_word(kSlotClaimed, self), std::memory_order_acq_rel)) {
        publish(table, i, key, tag);
        return i;
      }
    } while (state_in(seen) == kSlotFree);
    own_claim_dropped(&s);
  }
  if (table.file_backed()) {
    for (std::uint32_t i = 0; i < table.capacity(); ++i) {
      if (reclaim_dead_slot(table, i)) {
        publish(table, i, key, tag);
        return i;
      }
    }
  }
  return std::unexpected(WakerError::full());
}

void waker_free_slot(const WakerTable& table, std::uint32_t slot) noexcept {
  WakerSlot& s = table.slot(slot);
  // The start goes before the name: the next waiter's pid never stands beside it.
  start_of(s).store(0, std::memory_order_relaxed);
  // The occupancy bit goes first: once the state reads free, a new waiter may
  // take the slot and set the bit again, which a late clear would erase.
  if (slot < 64) occupancy_of(table).fetch_and(~slot_bit(slot), std::memory_order_seq_cst);
  // A free slot names nobody: a waiter that publishes no pid of its own (one that
  // keeps only the key and state) is never judged by a process that left before.
  const std::uint64_t was = name_word_of(s).exchange(name_word(kSlotFree, 0), std::memory_order_release);
  if (pid_in(was) == this_process_id()) own_claim_dropped(&s);
}

namespace {

// Parks on a claimed slot until it is woken (success) or `timeout` runs out
// with the slot still parked (Timeout); with `end_on_signal`, a signal that
// reaches this thread while it sleeps ends a timed park too (Interrupted).
// Leaves the slot as it finds it.
std::expected<void, WakerError> park_on(const WakerTable& table, std::uint32_t slot,
                                        std::optional<nanoseconds> timeout, const ParkSpin& setting,
                                        bool end_on_signal = false) noexcept {
  WakerSlot& s = table.slot(slot);
  auto spin = [&] { return !setting.parks_at_once() && monitor_wait_spin(setting, &s.state, kSlotParked); };

  if (!timeout) {
    while (still_parked(s)) {
      if (spin()) continue;
      sleep_on(s, std::nullopt);
    }
    return {};
  }

  const auto start = steady_clock::now();
  // A timeout beyond the clock's range waits as long as the clock can count.
  const auto deadline = *timeout >= steady_clock::time_point::max() - start ? steady_clock::time_point::max()
                                                                            : start + *timeout;
  if (!still_parked(s)) return {};
  // The first pass parks for what is left from the reading above; each later one
  // (after a spin, or a wake that left the slot parked) reads the clock again.
  nanoseconds remaining = deadline - start;
  for (;;) {
    if (remaining <= nanoseconds::zero()) {
      if (still_parked(s)) return std::unexpected(WakerError::timeout());
      return {};  // woken in the last instant
    }
    if (spin()) {
      if (!still_parked(s)) return {};
      remaining = deadline - steady_clock::now();
      continue;
    }
    if (!setting.parks_at_once()) {
      remaining = deadline - steady_clock::now();
      if (remaining <= nanoseconds::zero()) continue;
    }
    const bool signalled = sleep_on(s, remaining);
    if (!still_parked(s)) return {};
    if (signalled && end_on_signal) return std::unexpected(WakerError::interrupted());
    remaining = deadline - steady_clock::now();
  }
}

}  // namespace

std::expected<void, WakerError> waker_park(const WakerTable& table, std::uint32_t slot,
                                           std::optional<nanoseconds> timeout, const ParkSpin& setting) noexcept {
  auto parked = park_on(table, slot, timeout, setting);
  waker_free_slot(table, slot);
  return parked;
}

std::expected<void, WakerError> waker_park_slice(const WakerTable& table, std::uint32_t slot, nanoseconds slice,
                                                 const ParkSpin& setting, bool end_on_signal) noexcept {
  auto parked = park_on(table, slot, slice, setting, end_on_signal);
  if (parked) waker_free_slot(table, slot);
  return parked;
}

std::expected<void, WakerError> waker_wait_slot_for(const WakerTable& table, std::uint32_t slot,
                                                    std::optional<MonotonicTime> deadline) noexcept {
  nanoseconds bound = kSlotWaitBound;
  if (deadline) {
    const auto now = steady_clock::now();
    if (now >= *deadline) {
      waker_free_slot(table, slot);
      return std::unexpected(WakerError::timeout());
    }
    bound = std::min<nanoseconds>(bound, *deadline - now);
  }
  (void)waker_park(table, slot, bound, calibrated_park_spin(table.file_backed()));
  return {};
}

}  // namespace quenlor
