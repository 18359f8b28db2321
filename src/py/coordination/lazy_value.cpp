// Python face of the compute-once value: `LazyValue`.
#include <array>
#include <string>

#include "py/bind/interruptible.hpp"
#include "py/bind/module.hpp"
#include "py/coordination/acting_pid.hpp"
#include "py/bind/timeouts.hpp"
#include "py/bind/width_notes.hpp"
#include "vrel/coordination/shared_once_cell.hpp"

namespace quenlor::py {
namespace {

using ValueBytes = Counted<std::uint64_t, SharedOnceCell::kValueBytes>;

// The class is declared before the functions because lazy_open names it in its return type, and
// define is only declared because it takes the addresses of functions that follow. The cell itself
// is the Python object's value, so the functions below work on it directly and add argument
// checks, buffers and error mapping.
struct LazyValueClass {
  using Value = SharedOnceCell;
  static constexpr const char* name = "LazyValue";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<LazyValueClass>& c);
};

PyResult<SharedOnceCell> lazy_new(FsPath path, ValueBytes value_bytes) {
  // Zero is refused before create_or_attach is reached, so a bad size leaves no file behind.
  if (value_bytes == 0) return count_refused("value_bytes must be at least one", SharedOnceCell::kValueBytes, 0);
  auto made = SharedOnceCell::create_or_attach(path.text, value_bytes);
  if (!made) return os_error("opening the lazy value", made.error());
  return std::move(*made);
}

PyResult<Instance<LazyValueClass>> lazy_open(FsPath path, ValueBytes value_bytes) {
  auto made = SharedOnceCell::open(path.text, value_bytes);
  if (!made) return os_error("attaching to the lazy value", made.error());
  return Instance<LazyValueClass>{std::move(*made)};
}

// The size comes from the cell and not from the caller, so lazy_get and lazy_wait hand over a
// destination of exactly one value.
Bytes value_buffer(const SharedOnceCell& cell) {
  Bytes out;
  out.data.resize(cell.value_bytes());
  return out;
}

std::optional<Bytes> lazy_get(SharedOnceCell& cell) {
  Bytes out = value_buffer(cell);
  // One call both asks and copies. When nothing is published yet the buffer is dropped and the
  // caller gets None, so unfilled bytes are never returned.
  if (!cell.get(std::as_writable_bytes(std::span(out.data)))) return std::nullopt;
  return out;
}

bool lazy_ready(SharedOnceCell& cell) { return cell.ready(); }
std::uint32_t lazy_value_size(SharedOnceCell& cell) { return cell.value_bytes(); }
// True is a duty as well as an answer: the others wait for this pid to publish, and the same pid
// has to be passed to lazy_publish.
bool lazy_claim(SharedOnceCell& cell, PidArg pid) { return cell.claim(acting_pid(pid)); }

PyResult<bool> lazy_publish(SharedOnceCell& cell, BytesRef value, PidArg pid) {
  // The length must match exactly; nothing is padded or cut. With 8-byte values, 5 bytes raise
  // ValueError before the cell is touched, so a claim already won still stands and the caller can
  // publish again with the right length.
  if (value.size() != cell.value_bytes()) {
    return with_width_notes(value_error("the value must be exactly " + std::to_string(cell.value_bytes()) + " bytes"),
                            {{{"value", "this LazyValue's values", cell.value_bytes()}, value.size()}});
  }
  return cell.publish(acting_pid(pid), std::as_bytes(value.data));
}

PyResult<Bytes> lazy_wait(SharedOnceCell& cell, double timeout) {
  auto deadline = positive_timeout_deadline(timeout);
  if (!deadline) return std::unexpected(deadline.error());
  // The buffer is allocated before the interpreter is released. The lambda runs while other
  // threads use the interpreter, so it may touch only the cell and this C++ memory, no Python
  // objects.
  Bytes out = value_buffer(cell);
  auto waited = interruptible([&](const Interrupt& stop) {
    return cell.wait(std::as_writable_bytes(std::span(out.data)), *deadline, stop);
  });
  if (!waited) return std::unexpected(waited.error());  // a signal handler raised
  if (!*waited) {
    // A wait that ran out is a TimeoutError, as the interpreter's own are.
    const LazyWaitOutcome outcome = waited->error();
    // The outcome's name is the error's code either way. Only a timeout also carries an
    // IoErrorKind, which is what selects TimeoutError; a claimant that died gives a plain OSError.
    return os_error_in("waiting for the value", std::string(lazy_wait_outcome_name(outcome)),
                       outcome == LazyWaitOutcome::TimedOut ? std::optional(IoErrorKind::TimedOut) : std::nullopt);
  }
  return out;
}

std::string lazy_repr(SharedOnceCell& cell) {
  return std::string("<quenlor.LazyValue ") + (cell.ready() ? "ready" : "not yet published") + " of " +
         std::to_string(cell.value_bytes()) + " bytes>";
}

void LazyValueClass::define(ClassBuilder<LazyValueClass>& c) {
  c.doc("LazyValue(path, value_bytes)\n--\n\n"
        "A value of `value_bytes` bytes (1 to 56), computed once by whichever process\n"
        "gets there first and read by every other. A process claims the right to\n"
        "compute (`claim`), computes, and publishes (`publish`); the others read (`get`,\n"
        "`ready`) or wait (`wait`), which notices a claimant that died. Once published,\n"
        "the value stays.");
  c.constructor<&lazy_new>();
  c.static_method<&lazy_open>(
      "open(path, value_bytes)\n--\n\n"
      "Attach to a lazy value that already exists. Attaching says nothing about\n"
      "whether anything has been published; `ready` answers that.");
  c.method<&lazy_get>("get($self)\n--\n\nThe value once published, else None.");
  c.getter<&lazy_ready>("ready", "Whether the value has been published.");
  c.getter<&lazy_value_size>("value_size", "The size of the value in bytes.");
  c.method<&lazy_claim>(
      "claim($self, pid=None)\n--\n\n"
      "True when this caller won the right to compute and must publish; False when\n"
      "somebody else claimed first or the value is already published: wait instead.\n"
      "A claim whose claimant's process ended without publishing is taken over.");
  c.method<&lazy_publish>(
      "publish($self, value, pid=None)\n--\n\n"
      "Publish the value (exactly `value_size` bytes); False when it was not this\n"
      "caller's to publish.");
  // This is the one method of the class that goes through interruptible; the others return without
  // a deadline or a stop signal.
  c.method<&lazy_wait>(
      "wait($self, timeout=30.0)\n--\n\n"
      "Wait, with the interpreter free for other threads, until the value is published\n"
      "and answer it; `TimeoutError` (an `OSError`) with TimedOut when the time runs out,\n"
      "or `OSError` with ClaimantGone when the claimant's process died without\n"
      "publishing.");
  c.repr<&lazy_repr>();
}

}  // namespace
}  // namespace quenlor::py

QUENLOR_CLASS(LazyValue, quenlor::py::LazyValueClass)
