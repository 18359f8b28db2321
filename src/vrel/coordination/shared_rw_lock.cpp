#include "vrel/coordination/shared_rw_lock.hpp"

#include <sched.h>

#include <chrono>

#include "vrel/base/interrupt.hpp"
#include "vrel/coordination/backoff.hpp"
#include "vrel/files/file_kinds.hpp"

namespace quenlor {

namespace {

constexpr auto kCreatorPatience = std::chrono::seconds(5);

// A reader may enter while no writer holds or waits and the count has room.
bool readers_may_enter(std::uint64_t word) noexcept {
  return (word & ~kRwReaders) == 0 && (word & kRwReaders) != kRwReaders;
}
bool nobody_holds(std::uint64_t word) noexcept { return (word & (kRwWriter | kRwReaders)) == 0; }
bool waiting_writers_full(std::uint64_t word) noexcept { return (word & kRwWaitingWriters) == kRwWaitingWriters; }

std::uint16_t contended_if(bool refused) noexcept { return refused ? kObservedContended : 0; }

}  // namespace

std::expected<SharedRwLock, SharedRwLockError> SharedRwLock::create_or_attach(std::string_view lock_path) {
  // The bytes after the magic are zero in a new file: the word starts unheld.
  auto made = create_in_place_exclusive(lock_path, file_kinds::rw_lock(), [](std::span<std::byte>) {});
  if (made) return SharedRwLock(std::move(*made));
  if (made.error().kind() != IoErrorKind::AlreadyExists) {
    return std::unexpected(SharedRwLockError::io(made.error().kind()));
  }
  // Another process made it: wait for its magic. A creator that stopped before
  // the magic leaves a file that stays unfinished, which answers after 5 s. What
  // no waiting can mend (a link, a directory) answers at once, and the caller's
  // ambient interrupt (Ctrl-C in a constructor) ends the wait early.
  const auto deadline = std::chrono::steady_clock::now() + kCreatorPatience;
  InterruptPacer pacer(ambient_interrupt(), 64);
  for (;;) {
    auto attached = attach(lock_path);
    if (attached || std::chrono::steady_clock::now() >= deadline || pacer.stop_now()) return attached;
    if (attached.error().code == AttachError::Code::IoError && attached.error().kind != IoErrorKind::NotFound) {
      return attached;
    }
    sched_yield();
  }
}

std::expected<SharedRwLock, SharedRwLockError> SharedRwLock::attach(std::string_view lock_path) {
  auto mapped = open_existing(lock_path, file_kinds::rw_lock());
  if (!mapped) return std::unexpected(mapped.error());
  return SharedRwLock(std::move(*mapped));
}

// The word's changes are all read-modify-writes with sequential consistency:
// the blocking layer's release (word, then wake sequence) and its waiters
// (slot, fence, then word) rely on that order.
bool SharedRwLock::acquire_read(const Interrupt& stop) noexcept {
  auto w = lock_word();
  RefusalBackoff backoff(stop);
  std::uint64_t word = w.load(std::memory_order_acquire);
  for (;;) {
    if (readers_may_enter(word)) {
      if (w.compare_exchange_weak(word, word + 1, std::memory_order_seq_cst, std::memory_order_acquire)) break;
      continue;  // a lost race is not a refusal
    }
    if (backoff.stop_requested()) return false;
    backoff.refused();
    word = w.load(std::memory_order_acquire);
  }
  observed_->record(kAcquireRead, 0, contended_if(backoff.ever_refused()));
  return true;
}

bool SharedRwLock::acquire_write(const Interrupt& stop) noexcept {
  auto w = lock_word();
  RefusalBackoff backoff(stop);
  // Count this writer as waiting; a full count waits for room rather than
  // spilling into the writer bit.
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
    if (backoff.stop_requested()) return false;
    backoff.refused();
    word = w.load(std::memory_order_acquire);
  }
  // Withdraw the waiting count and take the writer bit in one step.
  for (;;) {
    if (nobody_holds(word)) {
      if (w.compare_exchange_weak(word, (word - kRwWaitingWriter) | kRwWriter, std::memory_order_seq_cst,
                                  std::memory_order_acquire)) {
        break;
      }
      continue;
    }
    if (backoff.stop_requested()) {
      w.fetch_sub(kRwWaitingWriter, std::memory_order_seq_cst);
      return false;
    }
    backoff.refused();
    word = w.load(std::memory_order_acquire);
  }
  observed_->record(kAcquireWrite, 0, contended_if(backoff.ever_refused()));
  return true;
}

bool SharedRwLock::try_acquire_read() noexcept {
  auto w = lock_word();
  std::uint64_t word = w.load(std::memory_order_acquire);
  bool taken = false;
  while (readers_may_enter(word)) {
    if (w.compare_exchange_weak(word, word + 1, std::memory_order_seq_cst, std::memory_order_acquire)) {
      taken = true;
      break;
    }
  }
  observed_->record(kAttemptRead, 0, contended_if(!taken));
  return taken;
}

bool SharedRwLock::try_acquire_write() noexcept {
  auto w = lock_word();
  std::uint64_t word = w.load(std::memory_order_acquire);
  bool taken = false;
  while (nobody_holds(word)) {
    if (w.compare_exchange_weak(word, word | kRwWriter, std::memory_order_seq_cst, std::memory_order_acquire)) {
      taken = true;
      break;
    }
  }
  observed_->record(kAttemptWrite, 0, contended_if(!taken));
  return taken;
}

void SharedRwLock::release_write() noexcept { lock_word().fetch_and(~kRwWriter, std::memory_order_seq_cst); }

void SharedRwLock::release_read() noexcept {
  auto w = lock_word();
  std::uint64_t word = w.load(std::memory_order_relaxed);
  while ((word & kRwReaders) != 0) {
    if (w.compare_exchange_weak(word, word - 1, std::memory_order_seq_cst, std::memory_order_relaxed)) return;
  }
}

}  // namespace quenlor
