// The parking reader-writer lock: the lock word of SharedRwLock, plus a wake
// sequence and a waker table beside it, so that a timed acquire sleeps on a
// futex instead of spinning and every release wakes the sleepers.
//
// Files of the lock at path P (P itself is never made):
//   P + ".rwlock.bin"  the lock word (SharedRwLock, made in place)
//   P + ".holders.bin" the per-process slots of SharedRwLock
//   P + ".waker.bin"   the waker table, 32 slots
//   P + ".wakeup.bin"  magic "BWRLWBK0", u64 wake sequence at offset 8
//
// A release changes the word, then, when a waiter may be parked (the table's
// occupancy), steps the wake sequence and wakes every parked waiter whose key
// the new value reaches; a waiter reads the sequence,
// publishes its slot with key = sequence + 1, fences, and tries once more
// before it parks. So a release is never missed: either the waiter's last try
// sees it, or the releaser's scan sees the waiter. A parked waiter also looks
// again every check period, for a holder whose process ended gives nothing back
// and wakes nobody; whoever takes such a hold back wakes the others.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vrel/coordination/shared_rw_lock.hpp"
#include "vrel/waits/cross_process_waker.hpp"

namespace quenlor {

struct BlockingRwLockError {
  // Interrupted: the caller asked the wait to stop; nothing was taken.
  enum class Code : std::uint8_t { Lock, Waker, Timeout, LayoutMismatch, Io, Interrupted };
  Code code = Code::Timeout;
  SharedRwLockError lock{};  // Lock only
  WakerError waker{};        // Waker only
  IoErrorKind kind = IoErrorKind::Other;  // Io only

  static BlockingRwLockError of_lock(SharedRwLockError e) { return {Code::Lock, e}; }
  // A waker Timeout is the lock's own Timeout; everything else stays a waker failure.
  static BlockingRwLockError of_waker(WakerError e) {
    if (e.code == WakerError::Code::Timeout) return timeout();
    if (e.code == WakerError::Code::Interrupted) return {Code::Interrupted};
    return {Code::Waker, {}, e};
  }
  static BlockingRwLockError timeout() { return {Code::Timeout}; }
  static BlockingRwLockError layout_mismatch() { return {Code::LayoutMismatch}; }
  static BlockingRwLockError io(IoErrorKind k) { return {Code::Io, {}, {}, k}; }
  bool operator==(const BlockingRwLockError&) const = default;

  // "Lock(LayoutMismatch)", "Waker(Full)", "Timeout", "LayoutMismatch", "Io(NotFound)".
  std::string debug() const;
};

class BlockingRwLock {
 public:
  // Creates or attaches the four files, in the order above.
  static std::expected<BlockingRwLock, BlockingRwLockError> create_or_attach(std::string_view path);
  // Attaches the files, without creating or waiting (a lock made before its
  // slots were kept is attached without them).
  static std::expected<BlockingRwLock, BlockingRwLockError> attach(std::string_view path);

  // The spinning acquire (never parks, never times out). False only when
  // `stop` gave the wait up; nothing is then held. Once it has gone on, it takes
  // back what ended holders left in its way.
  bool acquire(HoldMode mode, const Interrupt& stop = {}) noexcept;
  // One attempt (refused, it looks for ended holders at most once per check period).
  bool try_acquire(HoldMode mode) noexcept;
  // The timed acquire: attempts, spinning attempts, then parks until a
  // release or the deadline (Timeout). Never counts itself as a waiting
  // writer. Waker(Full) when all 32 slots of the table are taken.
  std::expected<void, BlockingRwLockError> acquire_until(HoldMode mode, MonotonicTime deadline,
                                                         const Interrupt& stop = {}) noexcept;
  // Gives a hold back and wakes the parked waiters.
  void release(HoldMode mode) noexcept;

  std::uint32_t readers() const noexcept { return lock_.readers(); }
  std::uint64_t wake_sequence() const noexcept { return sequence().load(std::memory_order_seq_cst); }
  const SharedRwLock& lock() const noexcept { return lock_; }
  SharedRwLock& lock() noexcept { return lock_; }
  const WakerTable& wakers() const noexcept { return wakers_; }
  Observed& observed() const noexcept { return lock_.observed(); }

 private:
  struct Openers;
  static std::expected<BlockingRwLock, BlockingRwLockError> assemble(std::string_view path, const Openers& open);
  BlockingRwLock(SharedRwLock lock, WakerTable wakers, MappedFile wakeup)
      : lock_(std::move(lock)), wakers_(std::move(wakers)), wakeup_(std::move(wakeup)) {}
  std::atomic_ref<std::uint64_t> sequence() const noexcept {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(wakeup_.base() + 8));
  }
  void wake_all() noexcept;

  SharedRwLock lock_;
  WakerTable wakers_;
  MappedFile wakeup_;
};

// The file names of the lock at `path`.
std::string rw_lock_file_path(std::string_view path);
std::string rw_lock_holders_path(std::string_view path);
std::string rw_lock_waker_path(std::string_view path);
std::string rw_lock_wakeup_path(std::string_view path);

}  // namespace quenlor
