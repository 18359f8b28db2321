#include "vrel/coordination/blocking_rw_lock.hpp"

#include "vrel/files/file_kinds.hpp"

namespace quenlor {

namespace {

BlockingRwLockError wakeup_error(const AttachError& e) {
  return e.code == AttachError::Code::LayoutMismatch ? BlockingRwLockError::layout_mismatch()
                                                      : BlockingRwLockError::io(e.kind);
}

std::expected<MappedFile, AttachError> create_wakeup(std::string_view path) {
  // A new file is zero after its magic: the sequence starts at 0.
  return create_or_attach_checked(path, file_kinds::rwlock_blocking(), [](std::span<std::byte>) {});
}
std::expected<MappedFile, AttachError> open_wakeup(std::string_view path) {
  return open_existing(path, file_kinds::rwlock_blocking());
}

}  // namespace

std::string rw_lock_file_path(std::string_view path) { return std::string(path) + ".rwlock.bin"; }
std::string rw_lock_holders_path(std::string_view path) { return std::string(path) + ".holders.bin"; }
std::string rw_lock_waker_path(std::string_view path) { return std::string(path) + ".waker.bin"; }
std::string rw_lock_wakeup_path(std::string_view path) { return std::string(path) + ".wakeup.bin"; }

std::string BlockingRwLockError::debug() const {
  switch (code) {
    case Code::Lock: return "Lock(" + lock.debug() + ")";
    case Code::Waker: return "Waker(" + waker.debug() + ")";
    case Code::Timeout: return "Timeout";
    case Code::LayoutMismatch: return "LayoutMismatch";
    case Code::Io: return "Io(" + std::string(io_error_kind_name(kind)) + ")";
    case Code::Interrupted: return "Interrupted";
  }
  return "Timeout";
}

// How each of the three files is made: created or attached, or attached only.
struct BlockingRwLock::Openers {
  std::expected<SharedRwLock, SharedRwLockError> (*lock)(std::string_view, std::string_view);
  std::expected<WakerTable, WakerError> (*wakers)(std::string_view);
  std::expected<MappedFile, AttachError> (*wakeup)(std::string_view);
};

std::expected<BlockingRwLock, BlockingRwLockError> BlockingRwLock::assemble(std::string_view path,
                                                                            const Openers& open) {
  auto lock = open.lock(rw_lock_file_path(path), rw_lock_holders_path(path));
  if (!lock) return std::unexpected(BlockingRwLockError::of_lock(lock.error()));
  auto wakers = open.wakers(rw_lock_waker_path(path));
  if (!wakers) return std::unexpected(BlockingRwLockError::of_waker(wakers.error()));
  auto wakeup = open.wakeup(rw_lock_wakeup_path(path));
  if (!wakeup) return std::unexpected(wakeup_error(wakeup.error()));
  return BlockingRwLock(std::move(*lock), std::move(*wakers), std::move(*wakeup));
}

std::expected<BlockingRwLock, BlockingRwLockError> BlockingRwLock::create_or_attach(std::string_view path) {
  return assemble(path, {&SharedRwLock::create_or_attach, &create_or_attach_waker, &create_wakeup});
}

std::expected<BlockingRwLock, BlockingRwLockError> BlockingRwLock::attach(std::string_view path) {
  return assemble(path, {&SharedRwLock::attach, &open_waker, &open_wakeup});
}

bool BlockingRwLock::acquire(HoldMode mode, const Interrupt& stop) noexcept {
  auto wake = [this] { wake_all(); };
  return mode == HoldMode::Read ? lock_.acquire_read(stop, wake) : lock_.acquire_write(stop, wake);
}

bool BlockingRwLock::try_acquire(HoldMode mode) noexcept {
  auto wake = [this] { wake_all(); };
  return mode == HoldMode::Read ? lock_.try_acquire_read(wake) : lock_.try_acquire_write(wake);
}

std::expected<void, BlockingRwLockError> BlockingRwLock::acquire_until(HoldMode mode, MonotonicTime deadline,
                                                                        const Interrupt& stop) noexcept {
  auto waited = waker_wait(
      wakers_, LookedAttempt{[&] { return lock_.looks_free(mode); }, [&] { return try_acquire(mode); }},
      [&] { return sequence().load(std::memory_order_seq_cst); },
      deadline, WaitStyle::timed().interruptible_by(stop).rechecking_every(kHolderCheckPeriod));
  if (!waited) return std::unexpected(BlockingRwLockError::of_waker(waited.error()));
  return {};
}

void BlockingRwLock::wake_all() noexcept {
  waker_wake_parked(wakers_, [this] { return sequence().fetch_add(1, std::memory_order_seq_cst) + 1; });
}

void BlockingRwLock::release(HoldMode mode) noexcept {
  if (mode == HoldMode::Read) lock_.release_read();
  else lock_.release_write();
  // The release just changed what a waiter's re-check reads (the word, or this
  // process's slot) by a sequentially consistent read-modify-write, so the look at
  // the occupancy needs no fence of its own: either it sees a parked waiter's bit, or
  // that waiter's re-check, after its bit and fence, sees the lock given back. With
  // nobody parked, a release steps no sequence and scans nothing.
  if (waker_may_be_parked(wakers_)) {
    waker_wake_up_to(wakers_, sequence().fetch_add(1, std::memory_order_seq_cst) + 1);
  }
}

}  // namespace quenlor
