// The reader-writer lock shared between processes: one 64-bit word in a
// 64-byte file, taken and given back by compare-and-swap.
//
//   offset 0  u64  magic "ZRRWLOCK"
//   offset 8  u64  the lock word:
//                    bits 0-31   readers holding it
//                    bits 32-62  blocking writers waiting for it
//                    bit  63     a writer holds it
//
// Writer preference: a reader enters only while bits 32-63 are all clear, so
// a waiting blocking writer shuts new readers out; a writer enters whenever
// nobody holds the lock, whatever the waiting count says. Only the blocking
// write acquire counts itself as waiting.
//
// The word keeps no owner: a hold left behind by a process that died stays
// in the word for good (a dead writer keeps everybody out, a dead reader keeps
// writers out). This layer never parks; BlockingRwLock adds the parked waits
// and the wake-ups.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string_view>

#include "sidecar/observation_ring.hpp"
#include "vrel/base/interrupt.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/files/mmf_attach.hpp"

namespace quenlor {

inline constexpr std::uint64_t kRwReaders = 0xFFFF'FFFFull;
inline constexpr std::uint64_t kRwWaitingWriter = 1ull << 32;
inline constexpr std::uint64_t kRwWaitingWriters = 0x7FFF'FFFFull << 32;
inline constexpr std::uint64_t kRwWriter = 1ull << 63;
inline constexpr std::uint64_t kRwLockFileBytes = 64;
inline constexpr std::size_t kRwWordOffset = 8;

// The failures of the lock file: IoError(kind) or LayoutMismatch. A busy lock
// is never an error.
using SharedRwLockError = AttachError;

class SharedRwLock {
 public:
  // Operation numbers of the observation records.
  enum OpKind : std::uint16_t { kAcquireRead = 1, kAcquireWrite = 2, kAttemptRead = 3, kAttemptWrite = 4 };

  // Creates the file in place (exclusive create, the magic stored last) or,
  // when it exists, waits up to 5 seconds for its magic to appear.
  static std::expected<SharedRwLock, SharedRwLockError> create_or_attach(std::string_view lock_path);
  // Attaches a complete lock file, without waiting.
  static std::expected<SharedRwLock, SharedRwLockError> attach(std::string_view lock_path);

  // Wait, with the one backoff, until the hold is taken: true. False only when
  // `stop` asked to give up (consulted every few milliseconds), with nothing
  // taken and nothing left counted. Recorded as kinds 1 and 2, contended when
  // they backed off at all.
  bool acquire_read(const Interrupt& stop = {}) noexcept;
  bool acquire_write(const Interrupt& stop = {}) noexcept;

  // One attempt each (a lost race retries and is not a refusal); recorded as
  // kinds 3 and 4, contended when refused.
  bool try_acquire_read() noexcept;
  bool try_acquire_write() noexcept;

  // Give a hold back. They wake nobody; a read release on a word with no
  // readers leaves it alone.
  void release_read() noexcept;
  void release_write() noexcept;

  std::uint64_t word() const noexcept { return lock_word().load(std::memory_order_acquire); }
  Observed& observed() const noexcept { return *observed_; }

 private:
  explicit SharedRwLock(MappedFile file) : observed_(make_observed()), file_(std::move(file)) {}
  std::atomic_ref<std::uint64_t> lock_word() const noexcept {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(file_.base() + kRwWordOffset));
  }
  bool attempt_read() noexcept;
  bool attempt_write() noexcept;

  ObservedPtr observed_;  // declared first, freed last: the mapping goes before its ring
  MappedFile file_;
};

}  // namespace quenlor
