// Semaphore and PermitHold: the counting semaphore shared between processes,
// and the permit it hands out.
#include <cstdio>
#include <string>
#include <utility>

#include "py/bind/interruptible.hpp"
#include "py/bind/module.hpp"
#include "py/coordination/premade_hold.hpp"
#include "py/bind/timeouts.hpp"
#include "py/sidecar/observe.hpp"
#include "vrel/base/claim_taker.hpp"
#include "vrel/base/process_id.hpp"
#include "vrel/coordination/blocking_semaphore.hpp"

namespace quenlor::py {
namespace {

// A permit keeps its semaphore's Python object alive, so the cells and the
// waker table stay mapped for as long as the permit may be given back.
class PermitValue {
 public:
  // `owner`: the semaphore's object, a reference to which the permit takes.
  PermitValue(PyObject* owner, BlockingSemaphore& semaphore)
      : owner_(HeldRef::adopt(Py_NewRef(owner))), semaphore_(&semaphore), taker_(this_process_id()) {}
  // Given back already until armed with the permit just taken (PremadeHold).
  explicit PermitValue(HeldRef owner) : owner_(std::move(owner)), semaphore_(nullptr), taker_(this_process_id()) {}
  void arm(BlockingSemaphore& semaphore) noexcept { semaphore_ = &semaphore; }
  PermitValue(PermitValue&& other) noexcept
      : owner_(std::move(other.owner_)),
        semaphore_(std::exchange(other.semaphore_, nullptr)),
        taker_(other.taker_),
        taken_in_(other.taken_in_) {}
  PermitValue& operator=(PermitValue&&) = delete;
  // A permit given back already (the common drop, after release() or its `with`
  // block) has nothing to look at beyond the pointer.
  ~PermitValue() {
    if (semaphore_ != nullptr) give_back_on_drop();
  }

  // Counts as given back whatever happens, also when the give-back fails. A child
  // after fork holds a copy of its parent's permit, not the permit: it gives nothing.
  std::expected<void, BlockingSemaphoreError> give_back() noexcept {
    BlockingSemaphore* semaphore = take_semaphore();
    if (semaphore == nullptr) return {};
    return semaphore->release_and_wake(taker_);
  }
  // The same from a call on an attached thread, which also lets go of the
  // semaphore's object now: the drop that follows then finds nothing to hand
  // back and need not ask whether its thread is attached. False with the
  // OSError raised when the give-back failed. The usual give-back is inline and
  // answers no error at all: an answer that can hold one would wait in memory.
  [[gnu::always_inline]] bool give_back_attached() noexcept {
    bool given = true;
    if (BlockingSemaphore* semaphore = take_semaphore(); semaphore != nullptr && !semaphore->release_in_place())
        [[unlikely]] {
      given = release_the_other_way(*semaphore, taker_);
    }
    if (PyObject* owner = owner_.release()) Py_DECREF(owner);  // frees nothing that looks at the raised error
    return given;
  }
  bool held() const noexcept { return semaphore_ != nullptr; }

 private:
  // The semaphore a give-back goes to, taken from the permit, which then counts as
  // given back; null when there is nothing to give (given back already, or a
  // child's copy of its parent's permit after fork). A permit it answers for is
  // this process's own.
  BlockingSemaphore* take_semaphore() noexcept {
    BlockingSemaphore* semaphore = std::exchange(semaphore_, nullptr);
    return semaphore != nullptr && taken_in_.here() ? semaphore : nullptr;
  }
  [[gnu::cold, gnu::noinline]] static bool release_the_other_way(BlockingSemaphore& semaphore, std::int32_t taker) {
    auto given = semaphore.release_and_wake(taker);
    if (given) return true;
    raise(os_error("releasing the permit", given.error()).error());
    return false;
  }
  [[gnu::noinline]] void give_back_on_drop() noexcept {
    if (auto given = give_back(); !given) {
      std::fprintf(stderr, "quenlor: releasing a permit on drop failed: %s\n", given.error().debug().c_str());
    }
  }

  HeldRef owner_;
  BlockingSemaphore* semaphore_;  // null once given back
  std::int32_t taker_;            // the process that took it (its ledger counts it)
  ClaimTaker taken_in_;           // that process, as a child's copy tells it apart
};

// Inline in its entry: a permit given back call by call.
[[gnu::always_inline]] inline NewRef permit_release(PermitValue& self) {
  if (!self.give_back_attached()) [[unlikely]] return NewRef{nullptr};
  return NewRef{compat::new_none()};
}
PyResult<bool> permit_exit(PermitValue& self) {
  if (!self.give_back_attached()) return already_raised();
  return false;
}
bool permit_held(PermitValue& self) { return self.held(); }
std::string permit_repr(PermitValue& self) { return self.held() ? "<quenlor.Permit held>" : "<quenlor.Permit released>"; }

struct PermitHoldClass {
  using Value = PermitValue;
  static constexpr const char* name = "PermitHold";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = true;
  static void define(ClassBuilder<PermitHoldClass>& c) {
    c.doc("A permit, given back when its `with` block ends.\n\n"
          "Handed out by `Semaphore`; it belongs to the thread that took it.");
    c.method<&permit_release, Borrow::Exclusive, ForkedCopy::Answers>(
        "release($self)\n--\n\n"
        "Give the permit back now. Calling it twice is harmless. A give-back past the\n"
        "semaphore's `max_permits` raises `OSError`: that is a fault in the caller's\n"
        "bookkeeping, not a condition to ignore (the permit counts as given back).");
    c.enter();
    c.method<&permit_exit, Borrow::Exclusive, ForkedCopy::Answers>(
        "__exit__($self, *_args)\n--\n\nGive the permit back as `release` does; an exception passes through.");
    c.getter<&permit_held, ForkedCopy::Answers>("held", "True while the permit is out, False once it was given back.");
    c.repr<&permit_repr>();
  }
};

struct SemaphoreClass {
  using Value = BlockingSemaphore;
  static constexpr const char* name = "Semaphore";
  static constexpr bool frozen = true;  // permits reach it, also while being dropped
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<SemaphoreClass>& c);
};

// Wraps a permit just taken; if the object cannot be made, the value is
// dropped and the permit given back with it.
[[gnu::always_inline]] inline Instance<PermitHoldClass> permit_of(This<SemaphoreClass> self) {
  return Instance<PermitHoldClass>{PermitValue(self.obj, self.value)};
}

using Initial = Counted<std::uint32_t, BlockingSemaphore::kInitial>;
using MaxPermits = Counted<std::uint32_t, BlockingSemaphore::kMaxPermits>;

PyResult<BlockingSemaphore> semaphore_new(FsPath path, Initial initial, std::optional<MaxPermits> max_permits) {
  const std::uint32_t limit = max_permits ? max_permits->value : initial.value;
  if (initial > limit) {
    refuse_sizes("max_permits must be at least the initial count, " + std::to_string(initial.value),
                 {{"max_permits", limit}});
    return value_error("the initial count cannot exceed max_permits");
  }
  auto made = BlockingSemaphore::create_or_attach(path.text, initial, limit);
  if (!made) return os_error("opening the semaphore", made.error());
  return std::move(*made);
}

PyResult<Instance<SemaphoreClass>> semaphore_open(FsPath path, MaxPermits max_permits) {
  auto opened = BlockingSemaphore::attach(path.text, max_permits);
  if (!opened) return os_error("attaching to the semaphore", opened.error());
  return Instance<SemaphoreClass>{std::move(*opened)};
}

PyResult<Instance<PermitHoldClass>> semaphore_acquire(This<SemaphoreClass> self) {
  // It gives up only when Ctrl-C (a signal handler) raised, which is then what the call raises.
  auto taken = interruptible([&](const Interrupt& stop) { return self.value.acquire(stop); });
  if (!taken) return std::unexpected(taken.error());
  return permit_of(self);
}

PyResult<std::optional<NewRef>> semaphore_acquire_for(This<SemaphoreClass> self, double timeout) {
  auto deadline = latency_deadline(timeout);
  if (!deadline) return std::unexpected(deadline.error());
  PremadeHold<PermitHoldClass> permit(PermitValue(HeldRef::take(self.obj)));
  if (!permit.made()) return already_raised();
  auto waited = interruptible([&](const Interrupt& stop) { return self.value.acquire_until(*deadline, stop); });
  if (!waited) return std::unexpected(waited.error());
  const auto& taken = *waited;
  if (!taken) {
    if (taken.error().code == BlockingSemaphoreError::Code::Timeout) return std::nullopt;
    return os_error("taking a permit", taken.error());
  }
  permit.value().arm(self.value);
  return permit.hand_out();
}

// Inline in its entry, with the permit's object made there around a value
// made in place.
[[gnu::always_inline]] inline NewRef semaphore_try_acquire(This<SemaphoreClass> self) {
  if (!self.value.try_acquire()) return NewRef{compat::new_none()};
  return NewRef{emplace_instance<PermitHoldClass>(self.obj, self.value)};
}

std::uint32_t semaphore_available(BlockingSemaphore& self) { return self.inner().available(); }
std::uint32_t semaphore_waiters(BlockingSemaphore& self) { return self.inner().waiters_alive(); }
std::uint32_t semaphore_max_permits(BlockingSemaphore& self) { return self.inner().max_permits(); }
std::string semaphore_repr(BlockingSemaphore& self) {
  return "<quenlor.Semaphore available=" + std::to_string(self.inner().available()) + " of " +
         std::to_string(self.inner().max_permits()) + ">";
}

void SemaphoreClass::define(ClassBuilder<SemaphoreClass>& c) {
  c.doc("Semaphore(path, initial, max_permits=None)\n--\n\n"
        "A counting semaphore in mapped files, limiting how many processes work at once.\n\n"
        "Every process that opens the same `path` shares one count. `max_permits` (None:\n"
        "`initial`) is this object's limit on give-backs; `initial` seeds only a count that\n"
        "does not exist yet. It is held through its parking form: the count's files, with\n"
        "a small one beside them carrying the wake-ups, and a waker table, so `acquire()`\n"
        "(which spins and sleeps in short steps) and `acquire_for()` (which sleeps until a\n"
        "release) wait at one semaphore. The object is frozen because a permit reaches it,\n"
        "also while the permit is being dropped. Permits held by a process that dies come\n"
        "back once another has waited for them about 10 ms (a stopped process is alive\n"
        "and keeps its permits); each process keeps its count in \".holders.bin\".");
  c.constructor<&semaphore_new>();
  c.static_method<&semaphore_open>(
      "open(path, max_permits)\n--\n\n"
      "Attach to a semaphore that already exists, raising `OSError` when it does not.\n"
      "`max_permits` must be the one it was created with; attaching takes no permit.");
  c.method<&semaphore_acquire>(
      "acquire($self)\n--\n\n"
      "Take a permit, waiting as long as it takes (other Python threads run meanwhile).");
  c.method<&semaphore_acquire_for>(
      "acquire_for($self, timeout)\n--\n\n"
      "Take a permit, sleeping until one is given back or `timeout` seconds have passed\n"
      "(then None). The wait sleeps rather than spins, so a long wait costs no processor,\n"
      "and it never waits past the deadline, even when the holders never give a permit back.");
  c.method<&semaphore_try_acquire>(
      "try_acquire($self)\n--\n\nTake a permit if one is free, else answer None.");
  c.getter<&semaphore_available>("available", "How many permits are free right now.");
  c.getter<&semaphore_waiters>("waiters", "How many threads, in all processes, are waiting right now.");
  c.getter<&semaphore_max_permits>("max_permits", "This object's limit on the count.");
  add_observe(c);
  c.repr<&semaphore_repr>();
}

}  // namespace
}  // namespace quenlor::py

QUENLOR_CLASS(Semaphore, quenlor::py::SemaphoreClass)
QUENLOR_CLASS(PermitHold, quenlor::py::PermitHoldClass)
