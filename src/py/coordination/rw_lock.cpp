// RWLock and Hold: the reader-writer lock shared between processes, and the
// hold it hands out.
#include <functional>
#include <string>
#include <utility>

#include "py/bind/interruptible.hpp"
#include "py/bind/module.hpp"
#include "py/coordination/premade_hold.hpp"
#include "py/bind/timeouts.hpp"
#include "py/sidecar/observe.hpp"
#include "vrel/base/claim_taker.hpp"
#include "vrel/coordination/blocking_rw_lock.hpp"

namespace quenlor::py {
namespace {

// A hold keeps its lock's Python object alive, so the lock's files stay
// mapped for as long as the hold may give them back. It belongs to the process
// that took it: a child after fork that drops its copy gives nothing back.
class HoldValue {
 public:
  // For a hold that was already taken: `lock_` is set from the start, so merely destroying the
  // value releases the lock. Build it only after an acquire in the same `mode` succeeded.
  HoldValue(HeldRef owner, BlockingRwLock& lock, HoldMode mode)
      : owner_(std::move(owner)), lock_(&lock), mode_(mode) {}
  // Given back already until armed with the hold just taken (PremadeHold).
  HoldValue(HeldRef owner, HoldMode mode) : owner_(std::move(owner)), lock_(nullptr), mode_(mode) {}
  // Call this only once the lock was taken in `mode_`, and with the lock that `owner_` keeps
  // alive. From here on the destructor owes a release; the owner, mode and taker were all settled
  // at construction.
  void arm(BlockingRwLock& lock) noexcept { lock_ = &lock; }
  // The source is left with a null `lock_`, so its destructor gives nothing back and one taken
  // hold leads to one release. `taker_` is copied rather than made anew, which keeps the hold tied
  // to the process that took it.
  HoldValue(HoldValue&& other) noexcept
      : owner_(std::move(other.owner_)), lock_(std::exchange(other.lock_, nullptr)), mode_(other.mode_),
        taker_(other.taker_) {}
  HoldValue& operator=(HoldValue&&) = delete;
  // Runs before the members are destroyed, so `owner_` still keeps the lock's object alive during
  // the release.
  ~HoldValue() { give_back(); }

  // The pointer is cleared before the release, so a second call, or the destructor after an
  // explicit release, returns at the null check. In a forked child the pointer is cleared too, and
  // the copy then reads as released, but `release` is not called because the parent still owns the
  // hold.
  void give_back() noexcept {
    if (lock_ == nullptr) return;
    BlockingRwLock* lock = std::exchange(lock_, nullptr);
    if (taker_.here()) lock->release(mode_);
  }
  bool held() const noexcept { return lock_ != nullptr; }
  HoldMode mode() const noexcept { return mode_; }

 private:
  HeldRef owner_;
  BlockingRwLock* lock_;  // null once given back
  // Kept after the give-back as well: the release must name the mode that was taken, and the repr
  // still shows it afterwards.
  HoldMode mode_;
  ClaimTaker taker_;
};

void hold_release(HoldValue& self) { self.give_back(); }
// Python reads a false answer from `__exit__` as "do not swallow the exception", so an error
// raised in the `with` block carries on after the hold is given back.
bool hold_exit(HoldValue& self) {
  self.give_back();
  return false;
}
bool hold_held(HoldValue& self) { return self.held(); }
// The mode outlives the hold, so a read hold prints `<quenlor.Hold read held>` and, once given
// back, `<quenlor.Hold read released>`.
std::string hold_repr(HoldValue& self) {
  return std::string("<quenlor.Hold ") + (self.mode() == HoldMode::Read ? "read " : "write ") +
         (self.held() ? "held>" : "released>");
}

// Registers no constructor: holds come from the `RWLock` methods, which build the value around a
// lock they have taken or are about to wait for.
struct HoldClass {
  using Value = HoldValue;
  static constexpr const char* name = "Hold";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = true;
  static void define(ClassBuilder<HoldClass>& c) {
    c.doc("A hold on a lock, given back when its `with` block ends.\n\n"
          "Handed out by `RWLock`; it belongs to the thread that took it.");
    // `ForkedCopy::Answers` goes with the taker check in `give_back()`: on a child's copy the call
    // only marks that copy as released and leaves the parent's hold alone.
    c.method<&hold_release, Borrow::Shared, ForkedCopy::Answers>(
        "release($self)\n--\n\n"
        "Give the hold back now rather than at the end of a block. Calling it twice is harmless.");
    c.enter();
    c.method<&hold_exit, Borrow::Shared, ForkedCopy::Answers>(
        "__exit__($self, *_args)\n--\n\nGive the hold back if it is still held; an exception passes through.");
    c.getter<&hold_held, ForkedCopy::Answers>("held", "True until the hold has been given back.");
    c.repr<&hold_repr>();
  }
};

struct RwLockClass {
  using Value = BlockingRwLock;
  static constexpr const char* name = "RWLock";
  static constexpr bool frozen = true;  // holds reach it from their destructors
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<RwLockClass>& c);
};

// Wraps a hold just taken, made in place in its object; if the object cannot be made,
// the value made to drop gives the hold back.
using HoldOf = InstanceOf<HoldClass, HeldRef, std::reference_wrapper<BlockingRwLock>, HoldMode>;
// Call only after a successful acquire in `mode`. The arguments are kept until the value is built
// in its object, so the lock travels as a `reference_wrapper`, which converts back to the
// reference `HoldValue` expects, and the owner as a reference of its own.
[[gnu::always_inline]] inline HoldOf hold_of(This<RwLockClass> self, HoldMode mode) {
  return instance_of<HoldClass>(HeldRef::take(self.obj), std::ref(self.value), mode);
}

PyResult<BlockingRwLock> rw_lock_new(FsPath path) {
  auto made = BlockingRwLock::create_or_attach(path);
  if (!made) return os_error("opening the lock", made.error());
  return std::move(*made);
}

// Declared ahead because `define()` takes its address before the definition at the end of the
// file.
PyResult<Instance<RwLockClass>> rw_lock_open(FsPath path);

const char* taking_context(HoldMode mode) {
  return mode == HoldMode::Read ? "taking the read hold" : "taking the write hold";
}

// The mode is a template parameter so that each mode gives a separate function whose address
// `define()` can register: `read` and `write` are two instances of this one.
template <HoldMode Mode>
PyResult<HoldOf> rw_lock_acquire(This<RwLockClass> self) {
  // It gives up only when Ctrl-C (a signal handler) raised, which is then what the call raises.
  auto taken = interruptible([&](const Interrupt& stop) { return self.value.acquire(Mode, stop); });
  if (!taken) return std::unexpected(taken.error());
  return hold_of(self, Mode);
}

// An empty optional reaches Python as None. The hold object is made only after the lock was taken,
// since there is no sleep here for `PremadeHold` to prepare for.
template <HoldMode Mode>
std::optional<HoldOf> rw_lock_try(This<RwLockClass> self) {
  if (!self.value.try_acquire(Mode)) return std::nullopt;
  return hold_of(self, Mode);
}

template <HoldMode Mode>
PyResult<std::optional<NewRef>> rw_lock_acquire_for(This<RwLockClass> self, double timeout) {
  // Comes first so that a refused timeout returns before any object is made or the lock is
  // touched.
  auto deadline = latency_deadline(timeout);
  if (!deadline) return std::unexpected(deadline.error());
  // Unarmed, so every early return below can simply drop it without releasing a lock that was
  // never taken.
  PremadeHold<HoldClass> hold(HoldValue(HeldRef::take(self.obj), Mode));
  if (!hold.made()) return already_raised();
  auto waited = interruptible([&](const Interrupt& stop) { return self.value.acquire_until(Mode, *deadline, stop); });
  // There are two layers of result. This outer one fails when a signal handler raised during the
  // wait; the inner one, `taken`, is the lock's own answer.
  if (!waited) return std::unexpected(waited.error());
  const auto& taken = *waited;
  if (!taken) {
    // Running out of time is an ordinary answer, None; any other code becomes an `OSError` that
    // names the mode.
    if (taken.error().code == BlockingRwLockError::Code::Timeout) return std::nullopt;
    return os_error(taking_context(Mode), taken.error());
  }
  // Arming has to come before `hand_out()`, which empties the holder that `value()` reads from.
  // Nothing between the successful wait and this line can return early, so a taken lock is not
  // left without a hold.
  hold.value().arm(self.value);
  return hold.hand_out();
}

std::uint32_t rw_lock_readers(BlockingRwLock& self) { return self.readers(); }
std::string rw_lock_repr(BlockingRwLock& self) { return "<quenlor.RWLock readers=" + std::to_string(self.readers()) + ">"; }

void RwLockClass::define(ClassBuilder<RwLockClass>& c) {
    c.doc("RWLock(path)\n--\n\n"
          "A reader-writer lock in a mapped file, held across processes.\n\n"
          "Any number of readers may hold it at once; a writer holds it alone. A\n"
          "`write()` waiting behind readers shuts new readers out until it has had\n"
          "its turn. Holds are `Hold` objects, given back when their `with` block\n"
          "ends. The files beside `path` (\".rwlock.bin\", \".holders.bin\",\n"
          "\".waker.bin\", \".wakeup.bin\") stay on disk. A hold whose process dies\n"
          "is taken back once another process has waited for the lock about 10 ms; a\n"
          "stopped process is alive and keeps its holds.");
    c.constructor<&rw_lock_new>();
    c.static_method<&rw_lock_open>(
        "open(path)\n--\n\nAttach to a lock that already exists, raising `OSError` when it does not.");
    c.method<&rw_lock_acquire<HoldMode::Read>>(
        "read($self)\n--\n\n"
        "Take a read hold, waiting as long as it takes (other Python threads run meanwhile).");
    c.method<&rw_lock_acquire<HoldMode::Write>>(
        "write($self)\n--\n\n"
        "Take the write hold, waiting as long as it takes; new readers wait behind it.");
    c.method<&rw_lock_try<HoldMode::Read>>(
        "try_read($self)\n--\n\nTake a read hold if that needs no waiting, else answer None.");
    c.method<&rw_lock_try<HoldMode::Write>>(
        "try_write($self)\n--\n\nTake the write hold if that needs no waiting, else answer None.");
    c.method<&rw_lock_acquire_for<HoldMode::Read>>(
        "read_for($self, timeout)\n--\n\n"
        "Take a read hold, sleeping until it is free or `timeout` seconds have\n"
        "passed (then None).");
    c.method<&rw_lock_acquire_for<HoldMode::Write>>(
        "write_for($self, timeout)\n--\n\n"
        "Take the write hold, sleeping until it is free or `timeout` seconds have\n"
        "passed (then None). Unlike `write()`, it does not shut new readers out\n"
        "while it waits.");
    c.getter<&rw_lock_readers>("readers", "How many readers hold it right now.");
    add_observe(c);
    c.repr<&rw_lock_repr>();
}

// Uses `attach` where the constructor uses `create_or_attach`, so a lock that does not exist yet
// is an error here rather than being made.
PyResult<Instance<RwLockClass>> rw_lock_open(FsPath path) {
  auto opened = BlockingRwLock::attach(path);
  if (!opened) return os_error("attaching to the lock", opened.error());
  return Instance<RwLockClass>{std::move(*opened)};
}

}  // namespace
}  // namespace quenlor::py

QUENLOR_CLASS(RWLock, quenlor::py::RwLockClass)
QUENLOR_CLASS(Hold, quenlor::py::HoldClass)
