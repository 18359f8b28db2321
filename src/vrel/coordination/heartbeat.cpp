#include "vrel/coordination/heartbeat.hpp"

#include <expected>
#include <optional>
#include <utility>

#include "vrel/base/process_id.hpp"
#include "vrel/files/file_kinds.hpp"
#include "vrel/files/seqlock.hpp"

namespace quenlor {
namespace {

constexpr std::uint32_t pid_of(std::uint64_t claim) { return static_cast<std::uint32_t>(claim); }
constexpr bool writing(std::uint64_t claim) { return (claim >> 32) & 1; }
// The claim whose version is `claim`'s and whose pid half names this process as the
// writer of the section (its pid and a code of its start time, as a seqlock holder is
// named), so that a process later handed the pid is never taken for it.
std::uint64_t writer_claim(std::uint64_t claim) { return (claim >> 32) << 32 | seqlock_own_name(); }
// The claim of a write section entered from `claim`: the version odd, and the pid half
// naming the writer until the section ends.
std::uint64_t entering(std::uint64_t claim) { return writer_claim(claim + (std::uint64_t{1} << 32)); }
// Whether the writer a claim whose version is odd names still runs.
bool writer_lives(const HeartbeatSlot& s, std::uint64_t claim) { return seqlock_writer_lives(pid_of(claim), &s.claim); }

// The version half of a claim word: what a wait watches for a writer that stays inside.
constexpr std::uint32_t version_of(std::uint64_t claim) { return static_cast<std::uint32_t>(claim >> 32); }

// One consistent copy of a slot (the claim word read equal and even around it), or
// nullopt while a writer is inside or moved the word meanwhile.
std::optional<HeartbeatEntry> try_copy(const HeartbeatSlot& s) noexcept {
  const std::uint64_t before = s.claim.load(std::memory_order_acquire);
  if (writing(before)) return std::nullopt;
  HeartbeatEntry e{pid_of(before), s.last_seen_epoch.load(std::memory_order_relaxed),
                   s.in_flight.load(std::memory_order_relaxed), s.role.load(std::memory_order_relaxed)};
  // Pairs with the writer's release fence after it made the version odd: a copy
  // that saw any of its stores sees the claim word moved.
  std::atomic_thread_fence(std::memory_order_acquire);
  if (s.claim.load(std::memory_order_relaxed) != before) return std::nullopt;
  return e;
}

// The slot's held entry, or nullopt when it is free; a write left open for the stall
// limit (its writer ended there, or does not run) reads as free, without asking which.
std::expected<std::optional<HeartbeatEntry>, SeqlockWaitEnd> read_slot(const HeartbeatSlot& s, SeqlockWait wait) {
  auto copy = seqlock_attempt_or_wait([&] { return version_of(s.claim.load(std::memory_order_relaxed)); }, wait,
                                      [&] { return try_copy(s); });
  if (!copy) {
    if (copy.error() == SeqlockWaitEnd::Stalled) return std::nullopt;
    return std::unexpected(copy.error());
  }
  if (copy->pid == 0) return std::nullopt;
  return *copy;
}

// After the compare-and-swap that made the version odd: the stores of the
// section may not be seen before it.
void entered() noexcept { std::atomic_thread_fence(std::memory_order_release); }

}  // namespace

std::string HeartbeatError::debug() const {
  switch (code) {
    case Code::TableFull: return "TableFull";
    case Code::LayoutMismatch: return "LayoutMismatch";
    case Code::IoError: break;
  }
  return io_error_debug(kind);
}

std::shared_ptr<HeartbeatTable> HeartbeatTable::adopt(MappedFile file, std::uint64_t capacity) {
  return std::shared_ptr<HeartbeatTable>(new HeartbeatTable(std::move(file), capacity));
}

std::expected<std::shared_ptr<HeartbeatTable>, HeartbeatError> HeartbeatTable::create_or_attach(
    std::string_view path, std::uint64_t capacity) {
  auto made = create_or_attach_checked(path, file_kinds::heartbeat(capacity),
                                       [&](std::span<std::byte> m) { store_u64(m, 8, capacity); });
  if (!made) return std::unexpected(attach_error_as<HeartbeatError>(made.error()));
  return adopt(std::move(*made), capacity);
}

std::expected<std::shared_ptr<HeartbeatTable>, HeartbeatError> HeartbeatTable::open(std::string_view path,
                                                                                   std::uint64_t capacity) {
  auto opened = open_existing(path, file_kinds::heartbeat(capacity));
  if (!opened) return std::unexpected(attach_error_as<HeartbeatError>(opened.error()));
  return adopt(std::move(*opened), capacity);
}

std::uint64_t HeartbeatTable::tick_global_epoch() noexcept {
  std::uint64_t now = epoch().fetch_add(1, std::memory_order_acq_rel) + 1;
  observed_->record(kTick);
  return now;
}

std::expected<std::uint64_t, HeartbeatError> HeartbeatTable::register_pid(std::uint32_t pid) noexcept {
  // Inside the section (the version odd, this process named): the slot's fields
  // afresh, then the registered pid with the version's return to even.
  auto fill = [&](HeartbeatSlot& s, std::uint64_t odd) {
    entered();
    s.last_seen_epoch.store(global_epoch(), std::memory_order_relaxed);
    s.in_flight.store(0, std::memory_order_relaxed);
    s.role.store(0, std::memory_order_relaxed);
    s.claim.store(((odd >> 32) + 1) << 32 | pid, std::memory_order_release);
    observed_->record(kRegister);
  };
  for (std::uint64_t i = 0; i < capacity_; ++i) {
    HeartbeatSlot& s = slot(i);
    std::uint64_t seen = s.claim.load(std::memory_order_relaxed);
    // A failed swap that still finds the slot free and settled (the version
    // moved under it) tries again; a held or busy slot is skipped.
    while (pid_of(seen) == 0 && !writing(seen)) {
      const std::uint64_t mine = entering(seen);
      if (!s.claim.compare_exchange_weak(seen, mine, std::memory_order_acquire, std::memory_order_relaxed)) continue;
      fill(s, mine);
      return i;
    }
  }
  // No slot free: one whose register or unregister was left open by a writer whose
  // process ended is finished as a registration of ours (its fields all written
  // afresh), rather than lost to every later register.
  for (std::uint64_t i = 0; i < capacity_; ++i) {
    HeartbeatSlot& s = slot(i);
    std::uint64_t seen = s.claim.load(std::memory_order_acquire);
    if (!writing(seen) || writer_lives(s, seen)) continue;
    const std::uint64_t mine = writer_claim(seen);
    if (!s.claim.compare_exchange_strong(seen, mine, std::memory_order_acquire, std::memory_order_relaxed)) continue;
    fill(s, mine);
    return i;
  }
  observed_->record(kRegister, 0, kObservedContended);
  return std::unexpected(HeartbeatError::table_full());
}

void HeartbeatTable::beat(std::uint64_t i) noexcept {
  slot(i).last_seen_epoch.store(global_epoch(), std::memory_order_relaxed);
  observed_->record(kBeat);
}

std::expected<void, SeqlockWaitEnd> HeartbeatTable::unregister(std::uint64_t i, SeqlockWait wait) noexcept {
  HeartbeatSlot& s = slot(i);
  std::optional<std::uint64_t> taken;  // a section taken over at a stall, for the next attempt
  auto odd = seqlock_attempt_or_wait(
      [&] { return version_of(s.claim.load(std::memory_order_relaxed)); }, wait,
      [&]() -> std::optional<std::uint64_t> {
        if (taken) return std::exchange(taken, std::nullopt);
        std::uint64_t seen = s.claim.load(std::memory_order_relaxed);
        if (writing(seen)) return std::nullopt;
        const std::uint64_t mine = entering(seen);
        if (!s.claim.compare_exchange_strong(seen, mine, std::memory_order_acquire, std::memory_order_relaxed)) {
          return std::nullopt;
        }
        return mine;
      },
      [&] {
        // A writer whose process ended inside: finish the slot in its place, named as
        // the writer now so that one unregister alone takes it over. A live one,
        // however long it does not run, is waited for.
        std::uint64_t seen = s.claim.load(std::memory_order_acquire);
        if (writing(seen) && !writer_lives(s, seen) &&
            s.claim.compare_exchange_strong(seen, writer_claim(seen), std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
          taken = writer_claim(seen);
        }
        return true;
      },
      kSeqlockLivenessProbe);
  if (!odd) return std::unexpected(odd.error());
  entered();
  s.in_flight.store(0, std::memory_order_relaxed);
  // The pid goes with the version's return to even, in one store: the slot is
  // never free while the version is odd.
  s.claim.store(((*odd >> 32) + 1) << 32, std::memory_order_release);
  return {};
}

std::expected<std::optional<HeartbeatEntry>, SeqlockWaitEnd> HeartbeatTable::snapshot(std::uint64_t i,
                                                                                     SeqlockWait wait) const {
  return read_slot(slot(i), wait);
}

std::expected<std::uint64_t, SeqlockWaitEnd> HeartbeatTable::live_count(std::uint64_t grace_epochs,
                                                                        SeqlockWait wait) const {
  const std::uint64_t now = global_epoch();
  std::uint64_t live = 0;
  for (std::uint64_t i = 0; i < capacity_; ++i) {
    auto entry = read_slot(slot(i), wait);
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) continue;
    const std::uint64_t last = (*entry)->last_seen_epoch;
    const std::uint64_t behind = last > now ? 0 : now - last;
    live += behind <= grace_epochs;
  }
  return live;
}

}  // namespace quenlor
