// Python faces of the owner lease: `OwnerLease` and the `LeaseHold` its `hold` hands out.
#include <cstring>
#include <string>

#include "py/bind/interruptible.hpp"
#include "py/bind/module.hpp"
#include "py/bind/writer_waiting.hpp"
#include "py/coordination/acting_pid.hpp"
#include "py/coordination/grace_epochs.hpp"
#include "py/sidecar/observe.hpp"
#include "vrel/base/claim_taker.hpp"
#include "vrel/coordination/owner_lease.hpp"

namespace quenlor::py {
namespace {

std::span<const std::byte> as_bytes(const BytesRef& b) { return std::as_bytes(b.data); }

PyResult<void> check_value(std::size_t len) {
  if (len > SharedOwnerLease::kMaxValue) {
    return value_error("a value here is at most " + std::to_string(SharedOwnerLease::kMaxValue) + " bytes, got " +
                       std::to_string(len));
  }
  return {};
}

// A sound lease made with another shape is the caller's to mend (ValueError, with a note
// of its sizes and this build's); anything else standing at the path, a truncated or
// damaged lease included, is refused as every class refuses it (OSError LayoutMismatch,
// with a note of what stands there).
std::unexpected<PendingError> lease_error(std::string_view context, const AttachError& e, std::string_view path) {
  if (e.code == AttachError::Code::LayoutMismatch) {
    if (auto shape = SharedOwnerLease::another_shape_at(path)) {
      auto err = value_error(std::string(context) + ": the file is a lease of another shape");
      note_path(err.error(), path, *shape, path);
      return err;
    }
  }
  return os_error(context, e);
}

Bytes to_bytes(const LeaseValue& v) {
  Bytes out;
  out.data.resize(v.len);
  std::memcpy(out.data.data(), v.bytes.data(), v.len);
  return out;
}

// ---- the hold's value -------------------------------------------------------------------------

// A lease held for a `with` block. It keeps its lease object alive and gives the lease
// back (if its pid still owns it) on release, at the block's end or when dropped, in the
// process that took it: a forked child's copy gives nothing back, whatever pid it names.
class LeaseHoldValue {
 public:
  LeaseHoldValue(HeldRef lease, std::uint32_t pid) : lease_(std::move(lease)), pid_(pid) {}
  LeaseHoldValue(LeaseHoldValue&& other) noexcept
      : lease_(std::move(other.lease_)), pid_(other.pid_), taker_(other.taker_), released_(other.released_) {
    other.released_ = true;  // the moved-from shell gives nothing back
  }
  LeaseHoldValue& operator=(LeaseHoldValue&&) = delete;
  ~LeaseHoldValue() { release(); }

  SharedOwnerLease& lease() const;
  std::uint32_t pid() const noexcept { return pid_; }
  bool held() const noexcept { return !released_; }

  // Never raises: a hold whose lease changed hands simply ends released.
  void release() noexcept {
    if (released_) return;
    released_ = true;
    if (!taker_.here()) return;
    // A drop may run on a thread the interpreter does not know at that moment.
    // The release itself reads the lease through a reference held here, so it
    // goes ahead also where the exiting interpreter is not entered.
    const AttachedHere attached;
    lease().release(pid_);  // records the contended flag when the lease had moved on
  }

 private:
  HeldRef lease_;
  std::uint32_t pid_;
  ClaimTaker taker_;
  bool released_ = false;
};

struct OwnerLeaseClass {
  using Value = SharedOwnerLease;
  static constexpr const char* name = "OwnerLease";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<OwnerLeaseClass>& c);
};

struct LeaseHoldClass {
  using Value = LeaseHoldValue;
  static constexpr const char* name = "LeaseHold";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = true;
  static void define(ClassBuilder<LeaseHoldClass>& c);
};

// ---- OwnerLease ----------------------------------------------------------------------

PyResult<SharedOwnerLease> lease_new(FsPath path, std::optional<BytesRef> value) {
  const std::span<const std::byte> v = value ? as_bytes(*value) : std::span<const std::byte>{};
  if (auto ok = check_value(v.size()); !ok) return std::unexpected(ok.error());
  auto made = SharedOwnerLease::create_or_attach(path.text, v);
  if (!made) return lease_error("opening the lease", made.error(), path.text);
  return std::move(*made);
}

PyResult<Instance<OwnerLeaseClass>> lease_open(FsPath path) {
  auto made = SharedOwnerLease::open(path.text);
  if (!made) return lease_error("attaching to the lease", made.error(), path.text);
  return Instance<OwnerLeaseClass>{std::move(*made)};
}

PyResult<Instance<OwnerLeaseClass>> lease_reset(FsPath path, std::optional<BytesRef> value) {
  const std::span<const std::byte> v = value ? as_bytes(*value) : std::span<const std::byte>{};
  if (auto ok = check_value(v.size()); !ok) return std::unexpected(ok.error());
  // Waits detached for a value write under way (and for another creator of the file);
  // Ctrl-C ends the wait.
  auto reset = interruptible([&](const Interrupt& stop) {
    const AmbientInterrupt ambient(stop);
    return SharedOwnerLease::reset(path.text, v, stop);
  });
  if (!reset) return std::unexpected(reset.error());
  auto& made = *reset;
  if (!made) return lease_error("resetting the lease", made.error(), path.text);
  return Instance<OwnerLeaseClass>{std::move(*made)};
}

bool lease_try_acquire(SharedOwnerLease& lease, GraceEpochs grace_epochs, PidArg pid) {
  return lease.take(acting_pid(pid), grace_epochs);
}

bool lease_release(SharedOwnerLease& lease, PidArg pid) { return lease.release(acting_pid(pid)); }
bool lease_beat(SharedOwnerLease& lease, PidArg pid) { return lease.beat(acting_pid(pid)); }
bool lease_held_by_me(SharedOwnerLease& lease, PidArg pid) { return lease.held_by(acting_pid(pid)); }
std::uint64_t lease_tick_epoch(SharedOwnerLease& lease) { return lease.tick_epoch(); }
std::uint32_t lease_term(SharedOwnerLease& lease) { return lease.term(); }

std::optional<std::uint32_t> lease_owner(SharedOwnerLease& lease) {
  const std::uint32_t owner = lease.owner();
  return owner == 0 ? std::nullopt : std::optional(owner);
}

// The value for `pid`, waiting detached for a value write under way (Ctrl-C ends the wait).
PyResult<std::optional<Bytes>> read_value(SharedOwnerLease& lease, std::uint32_t pid) {
  auto v = seqlock_waiting([&](SeqlockWait w) { return lease.read(pid, w); });
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::nullopt;
  return to_bytes(**v);
}

// Writes `value` for `pid`, waiting detached for a value write under way (Ctrl-C ends the wait).
PyResult<bool> write_value(SharedOwnerLease& lease, BytesRef value, std::uint32_t pid) {
  if (auto ok = check_value(value.size()); !ok) return std::unexpected(ok.error());
  return seqlock_waiting([&](SeqlockWait w) { return lease.write(pid, as_bytes(value), w); });
}

PyResult<std::optional<Bytes>> lease_read(SharedOwnerLease& lease, PidArg pid) { return read_value(lease, acting_pid(pid)); }

PyResult<bool> lease_write(SharedOwnerLease& lease, BytesRef value, PidArg pid) {
  return write_value(lease, value, acting_pid(pid));
}

std::string lease_repr(SharedOwnerLease& lease) {
  const std::uint32_t owner = lease.owner();
  if (owner == 0) return "<quenlor.OwnerLease unheld>";
  return "<quenlor.OwnerLease held by " + std::to_string(owner) + " term=" + std::to_string(lease.term()) + ">";
}

PyResult<Instance<LeaseHoldClass>> lease_hold(This<OwnerLeaseClass> self, GraceEpochs grace_epochs, PidArg pid) {
  const std::uint32_t p = acting_pid(pid);
  if (!self.value.take(p, grace_epochs)) {
    const std::uint32_t owner = self.value.owner();
    if (owner == 0) return fail(Exc::Contended, "the lease could not be taken");
    return fail(Exc::Contended, "process " + std::to_string(owner) + " holds this lease");
  }
  // Should the hold object not be made, dropping this value gives the lease back.
  return Instance<LeaseHoldClass>{LeaseHoldValue(HeldRef::take(self.obj), p)};
}

PyResult<std::optional<Bytes>> hold_read(LeaseHoldValue& h) { return read_value(h.lease(), h.pid()); }
PyResult<bool> hold_write(LeaseHoldValue& h, BytesRef value) { return write_value(h.lease(), value, h.pid()); }

bool hold_beat(LeaseHoldValue& h) { return h.lease().beat(h.pid()); }
void hold_release(LeaseHoldValue& h) { h.release(); }
bool hold_exit(LeaseHoldValue& h) {
  h.release();
  return false;
}
bool hold_held(LeaseHoldValue& h) { return h.held(); }

std::string hold_repr(LeaseHoldValue& h) {
  return "<quenlor.LeaseHold pid=" + std::to_string(h.pid()) + (h.held() ? " held>" : " released>");
}

void OwnerLeaseClass::define(ClassBuilder<OwnerLeaseClass>& c) {
  c.doc("OwnerLease(path, value=None)\n--\n\n"
        "One owner at a time for a small shared value (at most 44 bytes), taken\n"
        "over when the owner dies or goes quiet; not a lock.\n\n"
        "A lower process id takes the lease from a higher one at once; a higher one\n"
        "takes it only from an owner whose last beat lies more than the grace behind\n"
        "the epoch, which only `tick_epoch` steps. The constructor creates the file\n"
        "holding `value`, or attaches to the lease already at `path` and leaves its\n"
        "value alone.\n\n"
        "A lease says which process does a job; it does not keep two processes out of\n"
        "one section. For that, lock with `RWLock.write()` or a `Semaphore` of one\n"
        "permit.");
  c.constructor<&lease_new>();
  c.static_method<&lease_open>(
      "open(path)\n--\n\nAttach to a lease that already exists; `OSError` when there is none.");
  c.static_method<&lease_reset>(
      "reset(path, value=None)\n--\n\n"
      "Strip the lease at `path` back to no owner and `value`, and answer a new object.\n\n"
      "It throws away a claim another process may still believe it has: it is for a\n"
      "lease known to be wedged, not for ordinary use. Objects already open on the\n"
      "path see the fresh header. A value write under way is waited for as `write`\n"
      "waits (Ctrl-C stops the wait).");
  c.method<&lease_try_acquire>(
      "try_acquire($self, grace_epochs=0, pid=None)\n--\n\n"
      "Take the lease for `pid` (this process by default); False when a lower id\n"
      "owns it and has beaten within `grace_epochs` epochs.");
  c.method<&lease_hold>(
      "hold($self, grace_epochs=0, pid=None)\n--\n\n"
      "Take the lease as `try_acquire` does and answer a `LeaseHold` for a `with`\n"
      "block; raises `Contended` naming the owner when it is refused.\n\n"
      "A hold is not mutual exclusion: a process with a lower id takes the lease at\n"
      "once, and the block goes on without a word. `held_by_me()` (or a `beat()` or\n"
      "`write()` answering False) tells the holder it lost the lease. To keep two\n"
      "processes out of one section, lock with `RWLock.write()` or a `Semaphore` of\n"
      "one permit instead.");
  c.method<&lease_release>(
      "release($self, pid=None)\n--\n\nGive the lease up; False when `pid` did not own it.");
  c.method<&lease_read>(
      "read($self, pid=None)\n--\n\n"
      "The value, for the owner only; None for anyone else.\n\n"
      "A write that has stood unfinished for a second (its writer killed or stopped\n"
      "inside) is read past: the value as it stands.");
  c.method<&lease_write>(
      "write($self, value, pid=None)\n--\n\n"
      "Replace the value when `pid` owns the lease, else answer False.\n\n"
      "A write under way by a process that lives (a former owner, stopped say) is\n"
      "waited for, detached from the interpreter; Ctrl-C stops the wait.");
  c.method<&lease_beat>(
      "beat($self, pid=None)\n--\n\n"
      "Say the owner is still here, so its claim does not lapse; False once `pid`\n"
      "is no longer the owner.");
  c.method<&lease_held_by_me>("held_by_me($self, pid=None)\n--\n\nWhether `pid` owns the lease.");
  c.method<&lease_tick_epoch>(
      "tick_epoch($self)\n--\n\nStep the epoch every owner's grace is measured in; answer the epoch reached.");
  c.getter<&lease_owner>("owner", "The owner's process id, None when nobody owns the lease.");
  c.getter<&lease_term>("term",
                        "Steps every time the lease changes hands, so a holder can tell a takeover\n"
                        "from an uninterrupted claim.");
  c.flush_members();
  add_observe(c);
  c.class_attr("max_value_bytes", static_cast<long>(SharedOwnerLease::kMaxValue));
  c.repr<&lease_repr>();
}

void LeaseHoldClass::define(ClassBuilder<LeaseHoldClass>& c) {
  c.doc("A lease held for the length of a `with` block, given back when the block\n"
        "ends (also on an exception) or when the hold is dropped. Made only by\n"
        "`OwnerLease.hold`, and usable only on the thread that took it.\n\n"
        "Not a lock: a lower process id may take the lease during the block, which\n"
        "goes on; `beat()` and `write()` then answer False.");
  c.method<&hold_read>("read($self)\n--\n\nThe value, read with the hold's pid.");
  c.method<&hold_write>("write($self, value)\n--\n\nReplace the value with the hold's pid.");
  c.method<&hold_beat>(
      "beat($self)\n--\n\nRenew the claim, so it does not lapse during a long block.");
  c.method<&hold_release, Borrow::Exclusive, ForkedCopy::Answers>(
      "release($self)\n--\n\nGive the lease back now rather than at the end of the block; harmless twice.");
  c.getter<&hold_held, ForkedCopy::Answers>("held", "True until this hold has released.");
  c.enter();
  c.method<&hold_exit, Borrow::Exclusive, ForkedCopy::Answers>(
      "__exit__($self, *_args)\n--\n\nGive the lease back and let an exception through.");
  c.repr<&hold_repr>();
}


SharedOwnerLease& LeaseHoldValue::lease() const { return Object<OwnerLeaseClass>::from(lease_.get())->value(); }

}  // namespace
}  // namespace quenlor::py

QUENLOR_CLASS(OwnerLease, quenlor::py::OwnerLeaseClass)
QUENLOR_CLASS(LeaseHold, quenlor::py::LeaseHoldClass)
