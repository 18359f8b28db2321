#include "vrel/coordination/shared_rw_lock.hpp"

#include <algorithm>
#include <chrono>

#include "vrel/base/interrupt.hpp"
#include "vrel/base/own_claims.hpp"
#include "vrel/base/process_id.hpp"
#include "vrel/base/wait_backoff.hpp"
#include "vrel/coordination/backoff.hpp"
#include "vrel/files/file_kinds.hpp"

namespace quenlor {

namespace {

constexpr auto kCreatorPatience = std::chrono::seconds(5);

// A reader counted in the word may enter while no writer holds or waits and the
// count has room; one counted in its slot, while no writer holds or waits.
bool word_readers_may_enter(std::uint64_t word) noexcept {
  return (word & ~kRwReaders) == 0 && (word & kRwReaders) != kRwReaders;
}
bool readers_may_enter(std::uint64_t word) noexcept { return (word & ~kRwReaders) == 0; }
bool nobody_holds(std::uint64_t word) noexcept { return (word & (kRwWriter | kRwReaders)) == 0; }
bool waiting_writers_full(std::uint64_t word) noexcept { return (word & kRwWaitingWriters) == kRwWaitingWriters; }
std::int32_t writer_of(std::uint64_t word) noexcept { return static_cast<std::int32_t>(static_cast<std::uint32_t>(word)); }
std::uint64_t me() noexcept { return static_cast<std::uint32_t>(this_process_id()); }

std::uint16_t contended_if(bool refused) noexcept { return refused ? kObservedContended : 0; }

// A slot's read holds and waiting writers.
std::uint64_t read_holds(std::uint64_t value) noexcept {
  return value == kHolderFree || value == kHolderTaking ? 0 : value - 1;
}
std::atomic_ref<std::uint64_t> waiting_of(HolderSlot& s) noexcept { return slot_word(s, 0); }
bool slot_idle(HolderSlot& s) noexcept {
  return s.value.load(std::memory_order_acquire) == 1 && waiting_of(s).load(std::memory_order_acquire) == 0;
}

}  // namespace

std::expected<SharedRwLock, SharedRwLockError> SharedRwLock::create_or_attach(std::string_view lock_path,
                                                                               std::string_view slots_path) {
  // The bytes after the magic are zero in a new file: the word starts unheld.
  auto made = create_in_place_exclusive(lock_path, file_kinds::rw_lock(), [](std::span<std::byte>) {});
  std::expected<MappedFile, SharedRwLockError> file = std::unexpected(SharedRwLockError{});
  if (made) {
    file = std::move(*made);
  } else if (made.error().kind() != IoErrorKind::AlreadyExists) {
    return std::unexpected(SharedRwLockError::io(made.error().kind()));
  } else {
    // Another process made it: wait for its magic while it builds (it holds the
    // file's build lock until then). An empty file nobody builds is ours to build;
    // anything else answers at once: a link, a directory or a FIFO, or content that
    // is no lock. A creator stopped (not dead) inside its build answers after 5 s,
    // and the caller's ambient interrupt (Ctrl-C in a constructor) ends the wait early.
    const auto deadline = std::chrono::steady_clock::now() + kCreatorPatience;
    WaitBackoff backoff(ambient_interrupt());
    for (;;) {
      file = open_existing(lock_path, file_kinds::rw_lock());
      if (file) break;
      if (file.error().code == AttachError::Code::IoError && file.error().kind != IoErrorKind::NotFound) break;
      if (file.error().code == AttachError::Code::LayoutMismatch) {
        auto built = build_in_empty_file(lock_path, file_kinds::rw_lock(), [](std::span<std::byte>) {});
        if (built && *built) {
          file = check_header(std::move(**built), file_kinds::rw_lock());
          break;
        }
        if (!built && built.error().kind() != IoErrorKind::NotFound) {
          file = std::unexpected(attach_error_from_io<SharedRwLockError>(built.error()));
          break;
        }
      }
      if (std::chrono::steady_clock::now() >= deadline || backoff.stop_requested()) break;
      backoff.refused();
    }
    if (!file) return std::unexpected(file.error());
  }
  auto slots = ProcessSlots::create_or_attach(slots_path, &slot_idle);
  if (!slots) return std::unexpected(slots.error());
  return SharedRwLock(std::move(*file), std::move(*slots));
}

std::expected<SharedRwLock, SharedRwLockError> SharedRwLock::attach(std::string_view lock_path,
                                                                     std::string_view slots_path) {
  auto mapped = open_existing(lock_path, file_kinds::rw_lock());
  if (!mapped) return std::unexpected(mapped.error());
  auto slots = ProcessSlots::attach_if_present(slots_path, &slot_idle);
  if (!slots) return std::unexpected(slots.error());
  return SharedRwLock(std::move(*mapped), std::move(*slots));
}

HolderSlot* SharedRwLock::own_slot() noexcept {
  if (!slots_) return nullptr;
  if (const std::uint32_t number = slots_->own_number(); number != 0) return slot_base_ + (number - 1);
  return slots_->own([](HolderSlot& s) { waiting_of(s).store(0, std::memory_order_relaxed); },
                     [&] { sweep_ended(true); });
}

// The word's changes and the slots' counts are all read-modify-writes with
// sequential consistency: a reader's count against a writer's bit, and the
// blocking layer's release (word or slot, then wake sequence) against its
// waiters (slot, fence, then word), rely on that order.
SharedRwLock::Try SharedRwLock::attempt_read(HolderSlot* slot) noexcept {
  auto w = lock_word();
  std::uint64_t word = w.load(std::memory_order_acquire);
  if (slot == nullptr) {
    while (word_readers_may_enter(word)) {
      if (w.compare_exchange_weak(word, word + 1, std::memory_order_seq_cst, std::memory_order_acquire)) {
        return Try::Taken;
      }
    }
    return Try::Refused;
  }
  if (!readers_may_enter(word)) return Try::Refused;
  slot->value.fetch_add(1, std::memory_order_seq_cst);
  if (readers_may_enter(w.load(std::memory_order_seq_cst))) return Try::Taken;
  // A writer came in between: step back. It may have seen our count and stepped
  // back itself.
  slot->value.fetch_sub(1, std::memory_order_seq_cst);
  return Try::SteppedBack;
}

bool SharedRwLock::readers_in_slots() const noexcept {
  if (high_water_ == nullptr) return false;
  // Sequentially consistent, as the slots' counts: a slot is below the high water
  // before its process counts in it (process_slots.cpp).
  const std::uint32_t water =
      std::min(std::atomic_ref<std::uint32_t>(*high_water_).load(std::memory_order_seq_cst), kProcessSlotCount);
  for (std::uint32_t i = 0; i < water; ++i) {
    if (read_holds(slot_base_[i].value.load(std::memory_order_seq_cst)) != 0) return true;
  }
  return false;
}

void SharedRwLock::noted_writer() noexcept {
  writer_start().store(this_process_start(), std::memory_order_relaxed);
}

void SharedRwLock::step_back_writer() noexcept {
  // The start goes before the bit: a start in the file always names the writer the
  // word names (or none).
  writer_start().store(0, std::memory_order_relaxed);
  lock_word().fetch_and(kRwWaitingWriters, std::memory_order_seq_cst);
  own_claim_dropped(write_claim());
}

// The writer bit taken for this process from `word`, recorded as a claim of ours before
// our pid can stand in the word (so a thread of ours that finds it there never takes
// the hold for a dead namesake's), and the record dropped when the swap fails.
[[gnu::always_inline]] inline bool SharedRwLock::swap_in_writer(std::uint64_t& word, std::uint64_t desired) noexcept {
  own_claim_taking(write_claim());
  if (lock_word().compare_exchange_strong(word, desired, std::memory_order_seq_cst, std::memory_order_acquire))
      [[likely]] {
    return true;
  }
  own_claim_take_failed(write_claim());
  return false;
}

[[gnu::always_inline]] inline SharedRwLock::Try SharedRwLock::attempt_write() noexcept {
  auto w = lock_word();
  std::uint64_t word = w.load(std::memory_order_acquire);
  // Readers seen before the bit refuse at once: the bit, taken and given back, would
  // turn away readers coming meanwhile.
  if (!nobody_holds(word) || readers_in_slots()) return Try::Refused;
  if (!swap_in_writer(word, (word & kRwWaitingWriters) | kRwWriter | me())) [[unlikely]] {
    return attempt_write_raced(word);
  }
  return writer_bit_taken();
}

SharedRwLock::Try SharedRwLock::attempt_write_raced(std::uint64_t word) noexcept {
  for (;;) {
    if (!nobody_holds(word)) return Try::Refused;
    if (swap_in_writer(word, (word & kRwWaitingWriters) | kRwWriter | me())) return writer_bit_taken();
  }
}

SharedRwLock::Try SharedRwLock::writer_bit_taken() noexcept {
  noted_writer();
  if (!readers_in_slots()) [[likely]] return Try::Taken;
  step_back_writer();
  return Try::SteppedBack;
}

bool SharedRwLock::try_acquire_read(WakeOthers wake) noexcept {
  const Try t = attempt_read(own_slot());
  if (t == Try::Taken) [[likely]] {
    observed_->record(kAttemptRead);
    return true;
  }
  return attempt_refused(HoldMode::Read, t, wake);
}

bool SharedRwLock::try_acquire_write(WakeOthers wake) noexcept {
  const Try t = attempt_write();
  if (t == Try::Taken) [[likely]] {
    observed_->record(kAttemptWrite);
    return true;
  }
  return attempt_refused(HoldMode::Write, t, wake);
}

bool SharedRwLock::attempt_refused(HoldMode mode, Try t, WakeOthers wake) noexcept {
  auto attempt = [&] { return mode == HoldMode::Read ? attempt_read(own_slot()) : attempt_write(); };
  if (t == Try::SteppedBack) wake();
  if (gate_->due() && recover(mode)) {
    wake();
    t = attempt();
    if (t == Try::SteppedBack) wake();
  }
  observed_->record(mode == HoldMode::Read ? kAttemptRead : kAttemptWrite, 0, contended_if(t != Try::Taken));
  return t == Try::Taken;
}

bool SharedRwLock::acquire_read(const Interrupt& stop, WakeOthers wake) noexcept {
  HolderSlot* slot = own_slot();
  // A free lock is taken before any of the waiting's state is made.
  Try t = attempt_read(slot);
  if (t == Try::Taken) {
    observed_->record(kAcquireRead);
    return true;
  }
  if (t == Try::SteppedBack) wake();
  RefusalBackoff backoff(stop);
  HolderCheckPacer check(16);
  if (backoff.stop_requested()) return false;
  backoff.refused();
  for (;;) {
    const Try t = attempt_read(slot);
    if (t == Try::Taken) break;
    if (t == Try::SteppedBack) wake();
    if (backoff.stop_requested()) return false;
    if (check.due() && recover(HoldMode::Read)) {
      wake();
      continue;
    }
    backoff.refused();
  }
  observed_->record(kAcquireRead, 0, contended_if(backoff.ever_refused()));
  return true;
}

void SharedRwLock::withdraw_waiting(HolderSlot* slot) noexcept {
  // The count may have been cleared meanwhile (by a reader that found no live
  // writer waiting behind it): never below zero.
  auto w = lock_word();
  std::uint64_t word = w.load(std::memory_order_acquire);
  while ((word & kRwWaitingWriters) != 0 &&
         !w.compare_exchange_weak(word, word - kRwWaitingWriter, std::memory_order_seq_cst, std::memory_order_acquire)) {
  }
  if (slot != nullptr) waiting_of(*slot).fetch_sub(1, std::memory_order_seq_cst);
}

bool SharedRwLock::acquire_write(const Interrupt& stop, WakeOthers wake) noexcept {
  auto w = lock_word();
  RefusalBackoff backoff(stop);
  HolderCheckPacer check(16);
  HolderSlot* slot = own_slot();
  // Count this writer as waiting, in its slot first (so a reader that judges the
  // count finds it behind), then in the word; a full count waits for room rather
  // than spilling into the writer bit.
  if (slot != nullptr) waiting_of(*slot).fetch_add(1, std::memory_order_seq_cst);
  std::uint64_t word = w.load(std::memory_order_acquire);
  for (;;) {
    if (!waiting_writers_full(word)) {
      if (w.compare_exchange_weak(word, word + kRwWaitingWriter, std::memory_order_seq_cst,
                                  std::memory_order_acquire)) {
        word += kRwWaitingWriter;
        break;
      }
      continue;
    }
    if (backoff.stop_requested()) {
      if (slot != nullptr) waiting_of(*slot).fetch_sub(1, std::memory_order_seq_cst);
      return false;
    }
    backoff.refused();
    word = w.load(std::memory_order_acquire);
  }
  // Withdraw the waiting count and take the writer bit in one step.
  for (;;) {
    if (nobody_holds(word)) {
      const std::uint64_t waiting = word & kRwWaitingWriters;
      const std::uint64_t left = waiting == 0 ? 0 : waiting - kRwWaitingWriter;
      if (swap_in_writer(word, left | kRwWriter | me())) break;
      continue;
    }
    if (backoff.stop_requested()) {
      withdraw_waiting(slot);
      wake();  // readers shut out by our count may enter now
      return false;
    }
    if (check.due() && recover(HoldMode::Write)) wake();
    else backoff.refused();
    word = w.load(std::memory_order_acquire);
  }
  if (slot != nullptr) waiting_of(*slot).fetch_sub(1, std::memory_order_seq_cst);
  noted_writer();
  // Readers counted in their slots before our bit leave one by one; new ones step
  // back from it.
  while (readers_in_slots()) {
    if (backoff.stop_requested()) {
      step_back_writer();
      wake();
      return false;
    }
    if (!(check.due() && recover(HoldMode::Write))) backoff.refused();
  }
  observed_->record(kAcquireWrite, 0, contended_if(backoff.ever_refused()));
  return true;
}

void SharedRwLock::release_write() noexcept {
  auto w = lock_word();
  std::uint64_t word = w.load(std::memory_order_acquire);
  const std::int32_t pid = writer_of(word);
  // A child after fork holds a copy of its parent's hold, not the hold: it leaves it.
  if ((word & kRwWriter) == 0 || (pid != 0 && pid != this_process_id())) return;
  // Ours: nobody else clears it while we live, so one step does.
  writer_start().store(0, std::memory_order_relaxed);
  w.fetch_and(kRwWaitingWriters, std::memory_order_seq_cst);
  own_claim_dropped(write_claim());
}

void SharedRwLock::release_read() noexcept {
  if (slots_) {
    if (const std::uint32_t number = slots_->own_number(); number != 0) {
      HolderSlot* s = slot_base_ + (number - 1);
      std::uint64_t v = s->value.load(std::memory_order_relaxed);
      while (read_holds(v) != 0 &&
             !s->value.compare_exchange_weak(v, v - 1, std::memory_order_seq_cst, std::memory_order_relaxed)) {
      }
      return;
    }
    // A process that never counted here (a child after fork) holds nothing here.
    if (!slots_->without_slot_here()) return;
  }
  auto w = lock_word();
  std::uint64_t word = w.load(std::memory_order_relaxed);
  while ((word & kRwWriter) == 0 && (word & kRwReaders) != 0) {
    if (w.compare_exchange_weak(word, word - 1, std::memory_order_seq_cst, std::memory_order_relaxed)) return;
  }
}

std::uint32_t SharedRwLock::readers() const noexcept {
  const std::uint64_t word = this->word();
  std::uint64_t n = (word & kRwWriter) != 0 ? 0 : word & kRwReaders;
  if (slots_) {
    for (HolderSlot& s : slots_->in_use()) n += read_holds(s.value.load(std::memory_order_acquire));
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, kRwReaders));
}

// ---- holders whose process ended ----------------------------------------------------

bool SharedRwLock::recover(HoldMode mode) noexcept {
  bool freed = recover_writer();
  if (mode == HoldMode::Read) freed = recover_waiting() || freed;
  else freed = sweep_ended(false) || freed;
  return freed;
}

bool SharedRwLock::recover_writer() noexcept {
  auto w = lock_word();
  std::uint64_t word = w.load(std::memory_order_acquire);
  const std::int32_t pid = writer_of(word);
  // A writer that named nobody cannot be judged.
  if ((word & kRwWriter) == 0 || pid == 0) return false;
  std::uint64_t start = writer_start().load(std::memory_order_acquire);
  auto clear = [&] {
    if (start != 0) writer_start().compare_exchange_strong(start, 0, std::memory_order_relaxed);
    while ((word & kRwWriter) != 0 && writer_of(word) == pid) {
      if (w.compare_exchange_weak(word, word & kRwWaitingWriters, std::memory_order_seq_cst,
                                  std::memory_order_acquire)) {
        return true;
      }
    }
    return false;
  };
  if (pid == this_process_id() && (start == 0 || start == this_process_start())) {
    // Our own pid: a writer of ours while a thread of ours holds the bit, else a dead
    // predecessor that bore our pid and started in our clock tick (or wrote no start).
    // Judged and cleared with our takes of the bit held off.
    return own_claim_settle(write_claim(), clear);
  }
  if (!process_ended(pid, start)) return false;
  return clear();
}

bool SharedRwLock::sweep_ended(bool idle_too) noexcept {
  if (!slots_) return false;
  bool freed = false;
  for (HolderSlot& s : slots_->in_use()) {
    const std::uint64_t v = s.value.load(std::memory_order_acquire);
    if (v == kHolderFree) continue;
    const bool holds = read_holds(v) != 0 || waiting_of(s).load(std::memory_order_relaxed) != 0;
    if (!holds && !idle_too) continue;
    const std::uint64_t owner = s.owner.load(std::memory_order_acquire);
    if (!ProcessSlots::holder_ended(s)) continue;
    // Its read holds go with the slot, in one step.
    if (holders_reclaim_exact(s, v, owner) && holds) freed = true;
  }
  return freed;
}

bool SharedRwLock::recover_waiting() noexcept {
  auto w = lock_word();
  std::uint64_t word = w.load(std::memory_order_seq_cst);
  if ((word & kRwWriter) != 0 || (word & kRwWaitingWriters) == 0 || !slots_) return false;
  // A waiting writer counts in its slot before the word and leaves the word first:
  // while one that lives waits, its slot shows it. Read after the word, so a writer
  // that counted after our look at the word moved it, and our swap fails.
  for (HolderSlot& s : slots_->in_use()) {
    const std::uint64_t v = s.value.load(std::memory_order_seq_cst);
    if (v == kHolderFree || v == kHolderTaking) continue;
    if (waiting_of(s).load(std::memory_order_seq_cst) != 0 && !ProcessSlots::holder_ended(s)) return false;
  }
  return w.compare_exchange_strong(word, word & ~kRwWaitingWriters, std::memory_order_seq_cst);
}

}  // namespace quenlor
