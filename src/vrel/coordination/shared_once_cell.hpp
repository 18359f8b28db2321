// The compute-once value: a value of 1 to 56 bytes in a 128-byte mapped file,
// computed by whichever process claims it first and read by every other.
//
//   0   u32  magic "ONCF"
//   4   u32  value_bytes (1..56)
//   8   u8   state: 0 empty, 1 claimed, 2 ready (only ever moves forward)
//   9   u8   publishing (set by earlier builds while a publisher copied; now 0)
//   10  u16  the low 16 bits of the claimant's start time (0: unknown)
//   12  u32  claimer: the claimant's pid while claimed (0 once published)
//   16  value_bytes bytes: the value
//   120 u64  publisher: the process copying the value in (0: none), its pid in the
//            low half and the low half of its start time above it
//
// claim (state 0 -> 1 with its claimer) is one compare-and-swap of the word at 8, so
// a claim never stands unnamed. A claim whose claimant's process ended is taken over
// by the next claim the same way (unless a live publisher is copying for it): a dead
// claimant never refuses every later claim. The claimant is named by pid and the part
// of its start time the word has room for, so a claimant whose pid was handed on to
// another process counts as ended while the stranger runs (unless their start times
// agree in those 16 bits, one chance in 65,536), the stranger included. A publish names the claimant's pid; of
// several publishers naming it (two threads, or a stand-in for a dead claimant) only
// the one that names its own process in the publisher word copies, and one whose
// process ended mid-copy is replaced, so no reader ever sees a value mixed from two
// publishers. The value is copied before the state becomes 2 (release) and read only
// after seeing 2 (acquire).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "vrel/base/interrupt.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/files/mmf_attach.hpp"
#include "vrel/files/size_range.hpp"
#include "vrel/waits/deadline.hpp"

namespace quenlor {

struct LazyValueError {
  enum class Code : std::uint8_t { LayoutMismatch, PayloadTooLarge, IoError };
  Code code = Code::LayoutMismatch;
  IoErrorKind kind = IoErrorKind::Other;  // IoError only

  static LazyValueError layout_mismatch() { return {Code::LayoutMismatch, IoErrorKind::Other}; }
  static LazyValueError payload_too_large() { return {Code::PayloadTooLarge, IoErrorKind::Other}; }
  static LazyValueError io(IoErrorKind k) { return {Code::IoError, k}; }
  bool operator==(const LazyValueError&) const = default;
  std::string debug() const;
};

// Why a wait for the value gave up.
// Interrupted: the caller's Interrupt asked the wait to stop.
enum class LazyWaitOutcome : std::uint8_t { TimedOut, ClaimantGone, Interrupted };
std::string_view lazy_wait_outcome_name(LazyWaitOutcome outcome) noexcept;

class SharedOnceCell {
 public:
  static constexpr std::uint64_t kFileLength = 128;
  static constexpr std::uint32_t kMaxValue = 56;
  static constexpr SizeRange kValueBytes{"value_bytes", 1, SharedOnceCell::kMaxValue, "bytes"};
  static constexpr std::size_t kValueOffset = 16;

  // value_bytes above 56 (or 0) is PayloadTooLarge, before any file work.
  static std::expected<SharedOnceCell, LazyValueError> create_or_attach(std::string_view path,
                                                                        std::uint64_t value_bytes);
  static std::expected<SharedOnceCell, LazyValueError> open(std::string_view path, std::uint64_t value_bytes);

  std::uint32_t value_bytes() const noexcept { return value_bytes_; }
  bool ready() const noexcept;
  // Copies the value (value_bytes bytes) into `out` when it is published.
  bool get(std::span<std::byte> out) const noexcept;
  // True when this caller won the right to compute and must publish: nobody had
  // claimed, or the claimant's process ended without publishing.
  bool claim(std::uint32_t pid) noexcept;
  // True when the value (exactly value_bytes bytes; the caller checked) was published
  // by this call; false when it was not `pid`'s to publish, or another publisher
  // naming the same pid got there first.
  bool publish(std::uint32_t pid, std::span<const std::byte> value) noexcept;

  // One look of a wait: Ready (the value copied to `out`), or the claimant is gone
  // (asked only when `judge_claimant`), or keep waiting (nobody claimed, a claimant
  // of 0, or a live claimant).
  enum class Look : std::uint8_t { Ready, ClaimantGone, KeepWaiting };
  Look look(std::span<std::byte> out, bool judge_claimant) const noexcept;

  // Waits until the value is published (copied to `out`), looking again with the one
  // backoff of waits that do not park; gives up at `deadline` (none: never) or when
  // the claimant's process is gone, or when `stop` asks it to. An empty file and a
  // claimant of 0 are waited on.
  std::expected<void, LazyWaitOutcome> wait(std::span<std::byte> out, std::optional<MonotonicTime> deadline,
                                            const Interrupt& stop = {}) const;

  const MappedFile& mapping() const noexcept { return file_; }

 private:
  SharedOnceCell(MappedFile file, std::uint32_t value_bytes) : file_(std::move(file)), value_bytes_(value_bytes) {}

  MappedFile file_;
  std::uint32_t value_bytes_;
};

}  // namespace quenlor
