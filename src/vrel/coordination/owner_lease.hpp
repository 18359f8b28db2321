// The owner lease: one process at a time owns a small value (at most 44 bytes) in a
// 128-byte mapped file, and another takes it over when the owner goes quiet.
//
//   0   u64  magic "ZRMFOWLS"            64  u32  value_len (0..44)
//   8   u32  layout, always 48           68  44 bytes value, zero-padded
//   12  u32  value_version (seqlock)     112 16 bytes reserved
//   16  the take-rule words (take_rule.hpp): owner, term, last_beat, epoch
//   40  u32  value writer (the process inside a value write, 0: none)
//   44  20 bytes reserved
//
// The ownership words share the first cache line; the value has the second. The value
// is guarded by value_version as a seqlock whose writer names its process in the value
// writer word (SeqlockHolderGuard), so two writers acting for one pid (two threads, or
// a former owner still writing) never copy at once, a reader retries until it has
// copied between two equal even readings, and a write is taken over only from a writer
// whose process ended, never from a slow live one. A reader waits for a live writer
// that has not moved for the stall limit no longer: it copies the value as it stands.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sidecar/observation_ring.hpp"
#include "vrel/base/interrupt.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/coordination/take_rule.hpp"
#include "vrel/files/mmf_attach.hpp"
#include "vrel/files/seqlock.hpp"

namespace quenlor {

// A value read out of a lease: up to 44 bytes.
struct LeaseValue {
  std::array<std::byte, 44> bytes{};
  std::size_t len = 0;
  std::span<const std::byte> view() const noexcept { return {bytes.data(), len}; }
};

class SharedOwnerLease {
 public:
  static constexpr std::uint64_t kFileLength = 128;
  static constexpr std::size_t kMaxValue = 44;
  static constexpr std::uint32_t kLayout = 48;

  // Observation kinds.
  enum Op : std::uint16_t { kTake = 1, kRelease = 2, kValue = 3, kBeat = 4 };

  // Creates the lease holding `value` (at most 44 bytes; the caller checked), or
  // attaches the one at `path`, whose value stays as it is.
  static std::expected<SharedOwnerLease, AttachError> create_or_attach(std::string_view path,
                                                                       std::span<const std::byte> value);
  // Attaches an existing lease only.
  static std::expected<SharedOwnerLease, AttachError> open(std::string_view path);
  // Strips the lease at `path` back to a fresh header holding `value`: no owner, term,
  // epoch and beat 0. An existing lease is rewritten in place, never truncated, so
  // processes that have it mapped keep a valid mapping and see the fresh header; a
  // missing one is created. A file that is not a lease is refused, untouched. A value
  // write under way is waited for (as write waits), until `stop` asks: IoError(Interrupted).
  static std::expected<SharedOwnerLease, AttachError> reset(std::string_view path, std::span<const std::byte> value,
                                                             const Interrupt& stop = {});
  // When the file at `path` is a sound lease made with another value area (its magic, and
  // a layout word that names a value area the file holds): words naming its sizes and
  // this build's. Nothing for anything else: a lease of this shape, a truncated or
  // damaged one, another file. What tells a lease of another shape, which its maker
  // must mend, from a damaged file.
  static std::optional<std::string> another_shape_at(std::string_view path);

  // The take rule for `pid` with `grace` epochs. pid 0 is a caller fault
  // (std::logic_error "PID 0 reserved for NO_OWNER"), refused before anything is read.
  bool take(std::uint32_t pid, std::uint64_t grace);
  bool release(std::uint32_t pid) noexcept;
  bool beat(std::uint32_t pid) noexcept;
  bool held_by(std::uint32_t pid) const noexcept;
  // read and write meet a value write under way (another thread's, or a former
  // owner's) as `wait` allows: without an Interrupt, a few quick looks and then Busy
  // (nothing done); with one, the wait, which answers Interrupted when it asks to stop.

  // The value when `pid` owns the lease, else nothing. A write left open for the
  // stall limit is closed when its writer's process ended, and read past, the value
  // as it stands, while the writer lives without running (stopped, say).
  std::expected<std::optional<LeaseValue>, SeqlockWaitEnd> read(std::uint32_t pid, SeqlockWait wait) noexcept;
  // Writes the value (at most 44 bytes; the caller checked) when `pid` owns the lease,
  // waiting for a live writer inside however long it does not run.
  std::expected<bool, SeqlockWaitEnd> write(std::uint32_t pid, std::span<const std::byte> value,
                                            SeqlockWait wait) noexcept;
  std::uint64_t tick_epoch() noexcept { return tick(words()); }
  std::uint32_t owner() const noexcept { return words().owner.load(std::memory_order_acquire); }
  std::uint32_t term() const noexcept { return words().term.load(std::memory_order_acquire); }

  const MappedFile& mapping() const noexcept { return file_; }
  Observed& observed() const noexcept { return *observed_; }

 private:
  explicit SharedOwnerLease(MappedFile file) : observed_(make_observed()), file_(std::move(file)) {}
  TakeWords& words() const noexcept { return take_words_at(file_.base() + 16); }

  // Declared first so that it is freed last: the mapping goes before its ring.
  ObservedPtr observed_;
  MappedFile file_;
};

// The seqlocked value area of a lease mapping (value_version at 12, length and bytes
// at 64), shared by the lease's reads, writes and reset; they wait as read and write do.
std::expected<LeaseValue, SeqlockWaitEnd> lease_value_read(std::byte* base, SeqlockWait wait) noexcept;
std::expected<void, SeqlockWaitEnd> lease_value_write(std::byte* base, std::span<const std::byte> value,
                                                      SeqlockWait wait) noexcept;

}  // namespace quenlor
