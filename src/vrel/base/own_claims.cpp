#include "vrel/base/own_claims.hpp"

#include <linux/membarrier.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <new>
#include <span>

#include "vrel/base/cpu_pause.hpp"
#include "vrel/base/process_maps.hpp"

namespace quenlor {
namespace detail {
constinit OwnClaimRecord g_no_own_claims{kOwnClaimSlots + 1};
}  // namespace detail

namespace {

using detail::kOwnClaimsBusy;
using detail::kOwnClaimSlots;
using Record = detail::OwnClaimRecord;

// Every take and drop is made by the thread in its own record, with plain stores and no
// lock. A judgement (settle, or a "not ours" answer) is rare and pays for the lot: under
// the one mutex it closes every record's gate, makes every thread of the process pass a
// full memory barrier (membarrier), and waits until no thread is inside a take or drop.
// A thread marks itself busy before it looks at its gate, with only a compiler barrier
// between: the kernel's barrier on every CPU running one of our threads orders the two,
// so either the judge sees the mark (and waits it out) or the thread sees the gate (and
// takes the mutex). Where the kernel offers no such barrier the gates stay closed, and
// each take and drop pays a full fence in its place before it looks at `g_settling`.
//
// A claim may be dropped by another thread than took it, and outlive its taker: such a
// drop empties its slot in its taker's record with the taker held off; claims past a
// thread's own slots, and the claims of a thread that ended, live in the shared spill
// under the mutex.
constexpr std::size_t kSpill = 4096;

pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<Record*> g_records{nullptr};
std::atomic<bool> g_settling{false};
// Whether the kernel's process-wide barrier stands in for the fence on the fast path;
// chosen before the first record is handed out, and never set again but by a fork.
std::atomic<bool> g_barrier{false};
bool g_barrier_chosen = false;  // under g_mutex

// Under g_mutex: the claims no thread's own record keeps. A claim that finds no room
// is counted as unrecorded, for good: from then on every name of ours counts as a live
// claim, never one that could be a live claim taken for a dead one's.
std::array<const void*, kSpill> g_spill{};
std::size_t g_spilled = 0;
std::uint64_t g_unrecorded = 0;

constinit thread_local bool t_ended = false;

// This thread's record, or null before its first claim and once it is ending.
Record* own() noexcept {
  Record* r = detail::own_claims_record();
  return r == &detail::g_no_own_claims ? nullptr : r;
}

long membarrier(int cmd) noexcept { return ::syscall(SYS_membarrier, cmd, 0, 0); }

class Locked {
 public:
  Locked() noexcept { ::pthread_mutex_lock(&g_mutex); }
  ~Locked() { ::pthread_mutex_unlock(&g_mutex); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

std::uint32_t count_of(const Record& r) noexcept {
  return r.count.load(std::memory_order_acquire) & ~kOwnClaimsBusy;
}

// The owner's side, either way the process was set up: false while a judge is at work
// (the caller then takes the mutex).
bool enter(Record& r) noexcept {
  const std::uint32_t n = r.count.load(std::memory_order_relaxed);
  if (g_barrier.load(std::memory_order_relaxed)) return detail::own_claims_enter(r, n);
  r.count.store(n | kOwnClaimsBusy, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!g_settling.load(std::memory_order_relaxed)) return true;
  r.count.store(n, std::memory_order_release);
  return false;
}
void leave(Record& r) noexcept {
  r.count.store(r.count.load(std::memory_order_relaxed) & ~kOwnClaimsBusy, std::memory_order_release);
}

// By the owner, busy or under the mutex (nobody else moves its words): the slots a
// judge emptied are closed up, the top moves into a hole, so the words in use stay
// below the count.
void close_up(Record& r, std::uint32_t busy) noexcept {
  std::uint32_t kept = 0;
  const std::uint32_t n = r.count.load(std::memory_order_relaxed) & ~kOwnClaimsBusy;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (const void* w = r.words[i].load(std::memory_order_relaxed); w != nullptr) {
      r.words[kept++].store(w, std::memory_order_relaxed);
    }
  }
  for (std::uint32_t i = kept; i < n; ++i) r.words[i].store(nullptr, std::memory_order_relaxed);
  r.count.store(kept | busy, std::memory_order_relaxed);
}
bool push(Record& r, const void* word, std::uint32_t busy) noexcept {
  std::uint32_t n = r.count.load(std::memory_order_relaxed) & ~kOwnClaimsBusy;
  if (n == kOwnClaimSlots) {
    close_up(r, busy);
    n = r.count.load(std::memory_order_relaxed) & ~kOwnClaimsBusy;
    if (n == kOwnClaimSlots) return false;
  }
  r.words[n].store(word, std::memory_order_relaxed);
  r.count.store((n + 1) | busy, std::memory_order_relaxed);
  return true;
}
bool remove(Record& r, const void* word, std::uint32_t busy) noexcept {
  const std::uint32_t n = r.count.load(std::memory_order_relaxed) & ~kOwnClaimsBusy;
  for (std::uint32_t i = n; i-- != 0;) {
    if (r.words[i].load(std::memory_order_relaxed) == word) {
      r.words[i].store(r.words[n - 1].load(std::memory_order_relaxed), std::memory_order_relaxed);
      r.words[n - 1].store(nullptr, std::memory_order_relaxed);
      r.count.store((n - 1) | busy, std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}
// By a judge, in any record with its owner held off: the slot emptied, the count left
// to its owner.
bool forget_in(Record& r, const void* word) noexcept {
  for (std::uint32_t i = count_of(r); i-- != 0;) {
    if (r.words[i].load(std::memory_order_relaxed) == word) {
      r.words[i].store(nullptr, std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}
// By anyone, racily: every slot, an empty one null.
bool has(const Record& r, const void* word) noexcept {
  for (const auto& w : r.words) {
    if (w.load(std::memory_order_relaxed) == word) return true;
  }
  return false;
}

void set_gates(std::uint8_t gated) noexcept {
  for (Record* r = g_records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    r->gated.store(gated, std::memory_order_relaxed);
  }
}

// Under g_mutex: every take and drop of every thread held off (and all they did seen)
// while it lives; a thread that comes meanwhile waits on the mutex.
class HeldOff {
 public:
  HeldOff() noexcept {
    g_settling.store(true, std::memory_order_seq_cst);
    set_gates(1);
    if (g_barrier.load(std::memory_order_relaxed)) {
      (void)membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED);
    } else {
      std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    // A take or drop under way is a few loads and stores: it ends soon, unless its
    // thread was taken off the CPU in the middle.
    for (Record* r = g_records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
      for (std::uint32_t spins = 0; (r->count.load(std::memory_order_acquire) & kOwnClaimsBusy) != 0; ++spins) {
        if (spins < 128) {
          cpu_pause();
        } else {
          ::sched_yield();
        }
      }
    }
  }
  ~HeldOff() {
    set_gates(g_barrier.load(std::memory_order_relaxed) ? 0 : 1);
    g_settling.store(false, std::memory_order_release);
  }
  HeldOff(const HeldOff&) = delete;
  HeldOff& operator=(const HeldOff&) = delete;
};

void spill_locked(const void* word) noexcept {
  if (g_spilled < kSpill) {
    g_spill[g_spilled++] = word;
  } else {
    ++g_unrecorded;
  }
}
bool spilled_locked(const void* word) noexcept {
  for (std::size_t i = 0; i < g_spilled; ++i) {
    if (g_spill[i] == word) return true;
  }
  return false;
}
bool unspill_locked(const void* word) noexcept {
  for (std::size_t i = 0; i < g_spilled; ++i) {
    if (g_spill[i] == word) {
      g_spill[i] = g_spill[--g_spilled];
      return true;
    }
  }
  return false;
}

// A thread's end hands its open claims to the spill (a claim may outlive its taker)
// and its record to the next thread that comes.
struct Lease {
  bool armed = false;
  ~Lease() {
    if (!armed) return;
    Locked lock;
    Record* r = detail::own_claims_record();
    for (std::uint32_t i = count_of(*r); i-- != 0;) {
      if (const void* word = r->words[i].exchange(nullptr, std::memory_order_relaxed); word != nullptr) {
        spill_locked(word);
      }
    }
    r->count.store(0, std::memory_order_relaxed);
    r->in_use = false;
    detail::own_claims_record_slot() = &detail::g_no_own_claims;
    t_ended = true;
  }
};
thread_local Lease t_lease;

void choose_barrier_locked() noexcept {
  if (g_barrier_chosen) return;
  g_barrier_chosen = true;
  const long offered = membarrier(MEMBARRIER_CMD_QUERY);
  const bool usable = offered > 0 && (offered & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
                      membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
  g_barrier.store(usable, std::memory_order_relaxed);
}

// Under g_mutex: this thread's record, handed out on its first claim (none once the
// thread is ending, or when no memory is left: its claims go to the spill then).
Record* own_record_locked() noexcept {
  if (own() != nullptr || t_ended) return own();
  choose_barrier_locked();
  Record* r = g_records.load(std::memory_order_relaxed);
  while (r != nullptr && r->in_use) r = r->next;
  if (r == nullptr) {
    r = new (std::nothrow) Record;
    if (r == nullptr) return nullptr;
    r->gated.store(g_barrier.load(std::memory_order_relaxed) ? 0 : 1, std::memory_order_relaxed);
    r->next = g_records.load(std::memory_order_relaxed);
    g_records.store(r, std::memory_order_release);
  }
  r->in_use = true;
  t_lease.armed = true;
  detail::own_claims_record_slot() = r;
  return r;
}

void record_locked(const void* word) noexcept {
  Record* mine = own_record_locked();
  if (mine == nullptr || !push(*mine, word, 0)) spill_locked(word);
}

// With every thread held off: whether a claim of ours is at `word`, by its address or,
// failing that, by its place in the file through another mapping. Finding the place
// costs a read of our maps: only when the address is recorded nowhere, which is rare.
struct Place {
  Record* record = nullptr;  // in a record, at `index`
  std::uint32_t index = 0;
  std::size_t spilled = kSpill;  // or in the spill
  bool found() const noexcept { return record != nullptr || spilled != kSpill; }
};
Place find_elsewhere_held_off(const void* word) noexcept {
  std::array<const void*, 64> batch;
  std::array<Place, 64> places;
  std::size_t n = 0;
  auto look = [&]() -> Place {
    const std::size_t i = find_same_file_bytes(word, std::span<const void* const>(batch.data(), n));
    const Place found = i < n ? places[i] : Place{};
    n = 0;
    return found;
  };
  auto add = [&](const void* w, Place p) -> Place {
    batch[n] = w, places[n] = p;
    return ++n == batch.size() ? look() : Place{};
  };
  for (Record* r = g_records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    for (std::uint32_t i = 0, count = count_of(*r); i < count; ++i) {
      const void* held = r->words[i].load(std::memory_order_relaxed);
      if (held == nullptr) continue;
      if (Place p = add(held, {r, i}); p.found()) return p;
    }
  }
  for (std::size_t i = 0; i < g_spilled; ++i) {
    if (Place p = add(g_spill[i], {nullptr, 0, i}); p.found()) return p;
  }
  return n == 0 ? Place{} : look();
}

bool recorded_at_address(const void* word) noexcept {
  for (Record* r = g_records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    if (has(*r, word)) return true;
  }
  return false;
}

bool held_held_off(const void* word) noexcept {
  if (g_unrecorded != 0) return true;  // cannot tell: as if ours
  if (recorded_at_address(word) || spilled_locked(word)) return true;
  return find_elsewhere_held_off(word).found();
}

void forget_place_held_off(Place p) noexcept {
  if (p.spilled != kSpill) {
    g_spill[p.spilled] = g_spill[--g_spilled];
    return;
  }
  p.record->words[p.index].store(nullptr, std::memory_order_relaxed);
}

// A forked child holds none of its parent's claims, and no lock another thread of the
// parent held at the fork. The kernel's barrier is asked for again for the new process.
void forget_all() noexcept {
  ::pthread_mutex_init(&g_mutex, nullptr);
  for (Record* r = g_records.load(std::memory_order_relaxed); r != nullptr; r = r->next) {
    for (auto& w : r->words) w.store(nullptr, std::memory_order_relaxed);
    r->count.store(0, std::memory_order_relaxed);
    r->in_use = r == detail::own_claims_record();
  }
  g_spilled = 0;
  g_unrecorded = 0;
  g_settling.store(false, std::memory_order_relaxed);
  if (g_barrier.load(std::memory_order_relaxed) && membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) != 0) {
    g_barrier.store(false, std::memory_order_relaxed);
  }
  set_gates(g_barrier.load(std::memory_order_relaxed) ? 0 : 1);
}
[[maybe_unused]] const bool g_fork_hooked = (pthread_atfork(nullptr, nullptr, &forget_all), true);

}  // namespace

namespace detail {

// The first claim of a thread, a thread past its slots, or a judge at work (or no
// kernel barrier: the fenced way).
void own_claim_taking_slow(const void* word) noexcept {
  if (Record* r = own(); r != nullptr && enter(*r)) {
    const bool kept = push(*r, word, kOwnClaimsBusy);
    leave(*r);
    if (kept) return;
  }
  Locked lock;
  record_locked(word);
}

// A claim below the top of our record (taken before another we still hold), or a judge
// at work; else one taken by another thread, given back through another mapping than it
// was taken through (a second handle of the file), or spilled.
void own_claim_dropped_slow(const void* word) noexcept {
  if (Record* r = own(); r != nullptr && enter(*r)) {
    const bool gone = remove(*r, word, kOwnClaimsBusy);
    leave(*r);
    if (gone) return;
  }
  Locked lock;
  if (Record* mine = own(); mine != nullptr && remove(*mine, word, 0)) return;
  if (unspill_locked(word)) return;
  // Never recorded (taken while the record was full) stays counted: a claim that cannot
  // be told apart keeps every name of ours live.
  HeldOff held_off;
  for (Record* r = g_records.load(std::memory_order_relaxed); r != nullptr; r = r->next) {
    if (forget_in(*r, word)) return;
  }
  if (const Place p = find_elsewhere_held_off(word); p.found()) forget_place_held_off(p);
}

}  // namespace detail

void own_claim_take_failed(const void* word) noexcept { own_claim_dropped(word); }

void own_claims_ready() noexcept {
  if (own() != nullptr) return;
  Locked lock;
  (void)own_record_locked();
}

bool own_claim_held(const void* word) noexcept {
  // Found at its address in any record, the claim was ours at that moment: the usual
  // answer (a live claim of ours), without holding anyone off. Only "not ours" needs
  // every take under way seen.
  if (recorded_at_address(word)) return true;
  Locked lock;
  if (spilled_locked(word)) return true;
  HeldOff held_off;
  return held_held_off(word);
}

bool own_claim_settle(const void* word, FunctionRef<bool()> act, bool keep) noexcept {
  // A claim of ours found at its address answers at once, as in own_claim_held: the
  // usual case, a word that names us because a thread of ours holds it.
  if (recorded_at_address(word)) return false;
  Locked lock;
  if (spilled_locked(word)) return false;
  HeldOff held_off;
  if (held_held_off(word)) return false;
  const bool acted = act();
  if (acted && keep) record_locked(word);
  return acted;
}

std::uint64_t own_claims_recorded() noexcept {
  Locked lock;
  HeldOff held_off;
  std::uint64_t n = g_spilled + g_unrecorded;
  for (Record* r = g_records.load(std::memory_order_relaxed); r != nullptr; r = r->next) {
    for (std::uint32_t i = 0, count = count_of(*r); i < count; ++i) {
      n += r->words[i].load(std::memory_order_relaxed) != nullptr;
    }
  }
  return n;
}

}  // namespace quenlor
