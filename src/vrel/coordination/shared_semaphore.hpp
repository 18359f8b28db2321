// The counting semaphore shared by the processes of one host: three atomic
// cells beside the caller's path P, named from P's last component.
//
//   <last>.count.bin    width 4: the permits free now
//   <last>.wakeup.bin   width 8: the wake sequence, stepped by releases that find waiters
//   <last>.waiters.bin  width 4: threads (in all processes) inside a wait
//
// A permit is taken only by compare-and-swap from a non-zero count, and given
// back only by compare-and-swap below this process's limit (`max_permits`,
// held here and never in a file), so the count never leaves 0..limit and no
// taker ever sees a permit that is not there. The semaphore keeps no owner: a
// permit a dead process took stays out.
//
// A waiter raises the waiters count before it reads the wake sequence and
// looks at the count after that read; a releaser raises the count before it
// reads the waiters count and steps the sequence only after that read. So a
// waiter either finds the permit, or sees the sequence move.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "sidecar/observation_ring.hpp"
#include "vrel/coordination/shared_rw_lock.hpp"
#include "vrel/files/atomic_cell.hpp"

namespace quenlor {

struct SemaphoreError {
  enum class Code : std::uint8_t { Atomic, WouldBlock, ReleaseOverflow };
  Code code = Code::WouldBlock;
  AttachError attach{};  // Atomic only

  static SemaphoreError atomic(AttachError e) { return {Code::Atomic, e}; }
  static SemaphoreError would_block() { return {Code::WouldBlock}; }
  static SemaphoreError release_overflow() { return {Code::ReleaseOverflow}; }
  bool operator==(const SemaphoreError&) const = default;

  // "Atomic(IoError(NotFound))", "Atomic(LayoutMismatch)", "WouldBlock", "ReleaseOverflow".
  std::string debug() const;
};

// The three cell files of the semaphore at `path`; a path with no last
// component names none (Atomic(IoError(InvalidInput))).
struct SemaphoreCellPaths {
  std::string count, wakeup, waiters;
};
std::expected<SemaphoreCellPaths, SemaphoreError> semaphore_cell_paths(std::string_view path);

class SharedSemaphore {
 public:
  enum OpKind : std::uint16_t { kAcquire = 1, kRelease = 2, kAttempt = 3 };

  // The three cells created or attached in order (a cell that exists keeps its
  // value: `initial` seeds only a count file this call makes).
  static std::expected<SharedSemaphore, SemaphoreError> create_or_attach(const SemaphoreCellPaths& cells,
                                                                         std::uint32_t initial,
                                                                         std::uint32_t max_permits);
  // Attaches the three cells, without creating or waiting.
  static std::expected<SharedSemaphore, SemaphoreError> attach(const SemaphoreCellPaths& cells,
                                                               std::uint32_t max_permits);

  // One attempt (a lost race retries); recorded as kind 3, contended when no permit was free.
  bool try_acquire() noexcept;
  // Waits for a permit, polling with the one backoff; no parking, no deadline.
  // False only when `stop` gave the wait up. Recorded as kind 1, contended when
  // it had to announce itself as a waiter.
  bool acquire_backoff(const Interrupt& stop = {}) noexcept;
  // Gives a permit back, refusing one that would lift the count past the
  // limit (ReleaseOverflow, count unchanged). Steps the wake sequence when
  // waiters are announced, and answers whether it did; wakes nobody.
  // Recorded as kind 2.
  std::expected<bool, SemaphoreError> release() noexcept;

  std::uint32_t available() const noexcept { return count_.u32().load(std::memory_order_seq_cst); }
  std::uint32_t waiters() const noexcept { return waiters_.u32().load(std::memory_order_seq_cst); }
  std::uint64_t wake_sequence() const noexcept { return wakeup_.u64().load(std::memory_order_seq_cst); }
  std::uint32_t max_permits() const noexcept { return max_permits_; }
  Observed& observed() const noexcept { return *observed_; }

  // The waiters count, raised and lowered around each wait.
  void announce_waiter() noexcept { waiters_.u32().fetch_add(1, std::memory_order_seq_cst); }
  void withdraw_waiter() noexcept { waiters_.u32().fetch_sub(1, std::memory_order_seq_cst); }

 private:
  SharedSemaphore(AtomicCell count, AtomicCell wakeup, AtomicCell waiters, std::uint32_t max_permits)
      : observed_(make_observed()),
        count_(std::move(count)),
        wakeup_(std::move(wakeup)),
        waiters_(std::move(waiters)),
        max_permits_(max_permits) {}

  ObservedPtr observed_;  // freed last: the mappings go before their ring
  AtomicCell count_;
  AtomicCell wakeup_;
  AtomicCell waiters_;
  std::uint32_t max_permits_;
};

}  // namespace quenlor
