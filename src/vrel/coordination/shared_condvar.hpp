// A condition variable shared between processes. It has no mutex: the waiter
// hands over a check of its own (in Python, the predicate) that the wait
// calls at fixed points, so a notify landing between a check and the park is
// never lost.
//
// Files of the condition at path P (P itself is never made):
//   P + ".waker.bin"  the waker table, 32 slots (shared with an RWLock or a
//                     Semaphore at the same path)
//   P + ".gen.bin"    magic "CONDVAR0", u64 generation at offset 8
//
// A waiter reads the generation G, claims a slot with key G + 1 and its own
// tag, fences, and checks once more before it parks; a notifier (after making
// the check true) steps the generation and wakes the condition's own waiters
// whose key the old value + 1 reaches. The tag keeps a notify from spending
// itself on a lock's or a semaphore's waiter parked in the same table.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vrel/base/function_ref.hpp"
#include "vrel/waits/cross_process_waker.hpp"

namespace quenlor {

// The tag a condition's waiters write into their waker slots ("CVWT").
inline constexpr std::uint32_t kCondvarWaiterTag = 0x43565754;

struct CondvarError {
  // Interrupted: the caller asked the wait to stop.
  enum class Code : std::uint8_t { WakerFull, Timeout, LayoutMismatch, Io, Interrupted };
  Code code = Code::Timeout;
  IoErrorKind kind = IoErrorKind::Other;  // Io only

  static CondvarError waker_full() { return {Code::WakerFull}; }
  static CondvarError timeout() { return {Code::Timeout}; }
  static CondvarError layout_mismatch() { return {Code::LayoutMismatch}; }
  static CondvarError io(IoErrorKind k) { return {Code::Io, k}; }
  static CondvarError of_waker(WakerError e);
  static CondvarError of_attach(AttachError e);
  bool operator==(const CondvarError&) const = default;

  // "WakerFull", "Timeout", "LayoutMismatch", "Io(NotFound)".
  std::string debug() const;
};

class SharedCondvar {
 public:
  static std::expected<SharedCondvar, CondvarError> create_or_attach(std::string_view path);
  static std::expected<SharedCondvar, CondvarError> attach(std::string_view path);

  // Waits until `check` answers true (true), or until the deadline passes with
  // it still false (false, after one last check). `check` runs before a slot
  // is claimed, after claiming it, at the start of each pass after a wake, and
  // once after a timed park ran out. No slot stays claimed on any way out.
  std::expected<bool, CondvarError> wait(FunctionRef<bool()> check, std::optional<MonotonicTime> deadline,
                                         const Interrupt& stop = {}) noexcept;

  // Steps the generation and wakes every parked waiter of this condition that
  // read it before; answers how many.
  std::uint64_t notify_all() noexcept;
  // Steps the generation and wakes at most one such waiter; answers 1 or 0.
  std::uint64_t notify_one() noexcept;

  std::uint64_t generation() const noexcept { return generation_word().load(std::memory_order_seq_cst); }
  const WakerTable& wakers() const noexcept { return wakers_; }

 private:
  struct Openers;
  static std::expected<SharedCondvar, CondvarError> assemble(std::string_view path, const Openers& open);
  SharedCondvar(WakerTable wakers, MappedFile generation)
      : wakers_(std::move(wakers)), generation_(std::move(generation)) {}
  std::atomic_ref<std::uint64_t> generation_word() const noexcept {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(generation_.base() + 8));
  }

  WakerTable wakers_;
  MappedFile generation_;
};

std::string condvar_waker_path(std::string_view path);
std::string condvar_generation_path(std::string_view path);

}  // namespace quenlor
