/*
 * Builds a condition variable from two mapped files, a waker table and a generation counter, and
 * turns the errors of both into one error type. Creating and attaching share one assembly routine
 * and differ only in the pair of openers they pass. Waiting and notifying then meet through the
 * counter: a wait hands its reader to the waker table, and a notify steps it before waking,
 * passing the stepped value as the limit.
 */
#include "vrel/coordination/shared_condvar.hpp"

#include "vrel/files/file_kinds.hpp"

namespace quenlor {

CondvarError CondvarError::of_waker(WakerError e) {
  switch (e.code) {
    case WakerError::Code::Full: return waker_full();
    case WakerError::Code::Timeout: return timeout();
    case WakerError::Code::LayoutMismatch: return layout_mismatch();
    case WakerError::Code::IoError: break;
    case WakerError::Code::Interrupted: return {Code::Interrupted};
  }
  // IoError breaks out of the switch to reach this return, so the waker's I/O kind is carried
  // over.
  return io(e.kind);
}

CondvarError CondvarError::of_attach(AttachError e) {
  return e.code == AttachError::Code::LayoutMismatch ? layout_mismatch() : io(e.kind);
}

std::string CondvarError::debug() const {
  switch (code) {
    case Code::WakerFull: return "WakerFull";
    case Code::Timeout: return "Timeout";
    case Code::LayoutMismatch: return "LayoutMismatch";
    case Code::Io: break;
    case Code::Interrupted: return "Interrupted";
  }
  return "Io(" + std::string(io_error_kind_name(kind)) + ")";
}

std::string condvar_waker_path(std::string_view path) { return std::string(path) + ".waker.bin"; }
std::string condvar_generation_path(std::string_view path) { return std::string(path) + ".gen.bin"; }

struct SharedCondvar::Openers {
  std::expected<WakerTable, WakerError> (*wakers)(std::string_view);
  std::expected<MappedFile, AttachError> (*generation)(std::string_view);
};

// Wakers come first; if the generation file then fails, the opened table is dropped with its
// local, and nothing here removes a file from disk.
std::expected<SharedCondvar, CondvarError> SharedCondvar::assemble(std::string_view path, const Openers& open) {
  auto wakers = open.wakers(condvar_waker_path(path));
  if (!wakers) return std::unexpected(CondvarError::of_waker(wakers.error()));
  auto generation = open.generation(condvar_generation_path(path));
  if (!generation) return std::unexpected(CondvarError::of_attach(generation.error()));
  return SharedCondvar(std::move(*wakers), std::move(*generation));
}

std::expected<SharedCondvar, CondvarError> SharedCondvar::create_or_attach(std::string_view path) {
  return assemble(path, {&create_or_attach_waker, [](std::string_view p) {
                           // A new file is zero after its magic: generation 0.
                           return create_or_attach_checked(p, file_kinds::condvar(), [](std::span<std::byte>) {});
                         }});
}

std::expected<SharedCondvar, CondvarError> SharedCondvar::attach(std::string_view path) {
  return assemble(path, {&open_waker, [](std::string_view p) { return open_existing(p, file_kinds::condvar()); }});
}

std::expected<bool, CondvarError> SharedCondvar::wait(FunctionRef<bool()> check,
                                                       std::optional<MonotonicTime> deadline,
                                                       const Interrupt& stop) noexcept {
  // The generation goes in as a callable, so it is read when the wait asks for it, not once on
  // entry.
  auto waited = waker_wait(wakers_, check, [&] { return generation(); }, deadline,
                           WaitStyle::untimed_attempts(kCondvarWaiterTag).interruptible_by(stop));
  if (waited) return true;
  // A condition that came true right at the deadline still answers true, so a timeout leaves here
  // as a bool and not as an error.
  if (waited.error().code == WakerError::Code::Timeout) return check();
  return std::unexpected(CondvarError::of_waker(waited.error()));
}

std::uint64_t SharedCondvar::notify_all() noexcept {
  // fetch_add gives the old value: at generation 7 the limit is 8, which reaches a waiter that
  // read 7 (key 8) but not one that reads 8 after the step (key 9).
  const std::uint64_t g = generation_word().fetch_add(1, std::memory_order_seq_cst);
  return waker_wake_up_to(wakers_, g + 1, WakeFilter::tagged(kCondvarWaiterTag));
}

std::uint64_t SharedCondvar::notify_one() noexcept {
  const std::uint64_t g = generation_word().fetch_add(1, std::memory_order_seq_cst);
  return waker_wake_one(wakers_, g + 1, WakeFilter::tagged(kCondvarWaiterTag)) ? 1 : 0;
}

}  // namespace quenlor
