// Registration, and the one body behind every observe(policy=None).
#include <memory>

#include "py/bind/module.hpp"
#include "py/sidecar/observe.hpp"
#include "py/sidecar/python_policy.hpp"
#include "sidecar/observed_registry.hpp"
#include "sidecar/sidecar.hpp"

namespace quenlor::py {
namespace {

using sidecar::ObservedRegistry;
using sidecar::Sidecar;

// One object's registration with the sidecar. Holds the object itself, so
// the object, its tag and its ring outlive the registration.
struct RegistrationValue {
  Sidecar* sidecar = nullptr;
  // Points into the Python object that `object` keeps alive. Null marks a moved-from value, whose
  // destructor then has nothing to unregister.
  Observed* instance = nullptr;
  // Shared with the PythonPolicy, if there is one, so the error count and last exception can still
  // be read after the sidecar has dropped the policy.
  std::shared_ptr<PolicyState> policy_state;
  HeldRef object;
  std::uint32_t id = 0;
  // Set by the first caller of unregister, through an atomic exchange, and never cleared:
  // observing the object again makes a new registration.
  std::atomic<bool> closed{false};

  RegistrationValue(Sidecar* sc, Observed* inst, std::shared_ptr<PolicyState> state, HeldRef obj, std::uint32_t id)
      : sidecar(sc), instance(inst), policy_state(std::move(state)), object(std::move(obj)), id(id) {}
  // Written by hand because an atomic cannot be moved. Clearing the source's `instance` matters:
  // observe_object passes a temporary to make_instance, and without this the temporary's
  // destructor would unregister the object that had just been registered.
  RegistrationValue(RegistrationValue&& o) noexcept
      : sidecar(o.sidecar),
        instance(std::exchange(o.instance, nullptr)),
        policy_state(std::move(o.policy_state)),
        object(std::move(o.object)),
        id(o.id),
        closed(o.closed.load()) {}
  // Collection unregisters first, then lets the object go.
  ~RegistrationValue() {
    if (instance) unregister();
  }

  // Unregister once, whichever of close, __exit__ and collection comes first.
  void unregister() {
    if (closed.exchange(true, std::memory_order_acq_rel)) return;
    // The scan may be running a Python policy that needs the interpreter to
    // finish: wait for it detached, where detaching is possible.
    if (compat::attached_thread_state() && !compat::interpreter_finalizing()) {
      Detached detached;
      sidecar->unregister(id);
    } else {
      sidecar->unregister(id);
    }
    // Comes after the sidecar has let go. With the claim removed first, another observe could
    // register the same ring while the old scan was still draining it, giving the ring two
    // readers.
    sidecar::observed_registry().remove(&instance->ring);
  }
};

// Guards `tag` and `stats` only. The id, the closed flag, the error count and the last error are
// answered after closing as well.
PyResult<void> check_open(RegistrationValue& r) {
  if (r.closed.load(std::memory_order_acquire)) return value_error("the registration is closed");
  return {};
}

std::uint64_t reg_id(RegistrationValue& r) { return r.id; }
bool reg_closed(RegistrationValue& r) { return r.closed.load(std::memory_order_acquire); }
std::uint64_t reg_policy_errors(RegistrationValue& r) {
  return r.policy_state->policy_errors.load(std::memory_order_acquire);
}
PyResult<std::uint32_t> reg_tag(RegistrationValue& r) {
  if (auto open = check_open(r); !open) return std::unexpected(open.error());
  return r.instance->tag.load(std::memory_order_relaxed);
}
// The guard holds the stored exception while a new reference to it is taken, since a policy
// failing at the same moment may replace it.
NewRef reg_last_policy_error(RegistrationValue& r) {
  auto last = r.policy_state->last_policy_error.guard();
  return NewRef{Py_NewRef(last ? last->get() : Py_None)};
}
// Closing can fall between the check and the lookup. The first case raises ValueError, the second
// finds no entry under the id and raises RuntimeError.
PyResult<NewRef> reg_stats(RegistrationValue& r) {
  if (auto open = check_open(r); !open) return std::unexpected(open.error());
  auto stats = r.sidecar->stats_of(r.id);
  if (!stats) return fail(Exc::RuntimeError, "the sidecar holds no registration " + std::to_string(r.id));
  PyObject* obj = new_instance_stats(*stats);
  if (!obj) return already_raised();
  return NewRef{obj};
}
void reg_close(RegistrationValue& r) { r.unregister(); }
bool reg_exit(RegistrationValue& r) {
  r.unregister();
  return false;
}
// Works on a closed registration too: id 3 prints as <quenlor.Registration id=3 closed>.
std::string reg_repr(RegistrationValue& r) {
  return "<quenlor.Registration id=" + std::to_string(r.id) + (reg_closed(r) ? " closed>" : ">");
}

}  // namespace

struct RegistrationClass {
  using Value = RegistrationValue;
  static constexpr const char* name = "Registration";
  static constexpr bool frozen = true;
  static constexpr bool thread_bound = false;

  // Has no constructor, because a registration is made only by observe_object, after the claim and
  // the sidecar's entry exist.
  static void define(ClassBuilder<RegistrationClass>& c) {
    c.doc(
        "One object registered with the process's sidecar. The sidecar drains\n"
        "what the object records into its stats, and when `observe` was given a\n"
        "policy it asks that policy after every scan that drained something new\n"
        "which tag the object should run at.\n"
        "\n"
        "`close`, the end of a `with` block, or collection unregisters it, and\n"
        "the object can then be observed again. An object has one registration\n"
        "at a time, because the sidecar drains its ring from one thread.\n"
        "\n"
        "A policy runs on the sidecar's own thread with the interpreter taken,\n"
        "so a policy that never returns stalls the sidecar, and the interpreter\n"
        "waits for the policies under way as it exits.");
    c.getter<&reg_id>("id", "The sidecar's id for this registration.");
    c.getter<&reg_closed>("closed", "Whether `close` has run.");
    c.getter<&reg_tag>("tag", "The strategy tag the object runs at, which a policy's answer sets.");
    c.getter<&reg_policy_errors>("policy_errors",
                                 "Times the policy raised, or answered something other than a tag\n"
                                 "or None. Each such scan left the tag where it was.");
    c.getter<&reg_last_policy_error>("last_policy_error",
                                     "The last such failure as the exception itself, traceback\n"
                                     "included; an answer of the wrong type is a TypeError naming it.\n"
                                     "None before the first. The traceback is the exception's own\n"
                                     "`__traceback__` (Python before 3.12 kept it beside the exception).");
    c.method<&reg_stats>(
        "stats($self)\n--\n\n"
        "What the sidecar has drained from the object so far, as its last\n"
        "scan left it. `quenlor.sidecar.scan_now()` drains what is waiting.");
    c.method<&reg_close>(
        "close($self)\n--\n\n"
        "Unregister from the sidecar. Returns once no scan is inside the\n"
        "registration, and the object can then be observed again.");
    c.enter();
    c.method<&reg_exit>("__exit__($self, *_args)\n--\n\nUnregister as the block ends, and let an exception through.");
    c.repr<&reg_repr>();
  }
};

// Runs in a fixed order: check the policy, claim the ring, start or find the sidecar, register,
// record the id, then make the Python object. A bad policy is refused before the claim, so it
// leaves nothing to undo.
PyResult<NewRef> observe_object(PyObject* self, Observed& observed, PyObject* policy) {
  auto state = std::make_shared<PolicyState>();
  if (policy != Py_None && !PyCallable_Check(policy)) {
    PyObject* type_name = PyType_GetName(Py_TYPE(policy));
    if (!type_name) return already_raised();
    // `text` points into `type_name`, so the message is built before that reference is released.
    const char* text = PyUnicode_AsUTF8(type_name);
    std::string message = std::string("a policy is a callable taking (stats, tag); got ") + (text ? text : "?");
    Py_DECREF(type_name);
    return type_error(std::move(message));
  }
  // Without a callable the object is still registered and drained; the policy state exists all the
  // same, with a count of 0 and no last error.
  sidecar::SidecarPolicyPtr chosen;
  if (policy == Py_None) chosen = std::make_unique<sidecar::KeepTagPolicy>();
  else chosen = std::make_unique<PythonPolicy>(HeldRef::take(policy), state);

  ObservedRegistry& registry = sidecar::observed_registry();
  // The ring's address identifies the object, and unregister must remove this same address or the
  // object could never be observed again.
  const void* key = &observed.ring;
  // Of two simultaneous calls on one object, one gets the claim. The other is told BeingClaimed
  // until `set` below records the id, and Registered with that id afterwards.
  const ObservedRegistry::Claim claim = registry.claim(key);
  if (claim.outcome == ObservedRegistry::Outcome::Registered)
    return value_error("this object is already observed by registration " + std::to_string(claim.id) +
                       "; close that one first");
  if (claim.outcome == ObservedRegistry::Outcome::BeingClaimed)
    return value_error("this object is being observed by another call right now");

  // From here a failure gives the claim back before it propagates.
  struct ClaimGuard {
    ObservedRegistry& registry;
    const void* key;
    bool keep = false;
    // Covers every early return below, so a sidecar that cannot start or is full leaves the object
    // free to be observed later.
    ~ClaimGuard() {
      if (!keep) registry.remove(key);
    }
  } claim_guard{registry, key};

  auto process = Sidecar::process();
  if (!process) return thread_refused("starting the sidecar", process.error());
  // The first star unwraps the expected result, the second follows the pointer inside it.
  Sidecar& sc = **process;
  const std::uint64_t cap = sc.max_instances();
  if (sc.instance_count() >= cap) return fail(Exc::RuntimeError, sidecar::instance_cap_message(cap));
  auto id = sc.register_instance(observed, std::move(chosen));
  // A concurrent observe took the last place between the check and here.
  if (!id) return fail(Exc::RuntimeError, sidecar::instance_cap_message(id.error().cap));
  registry.set(key, *id);
  // The duty to undo passes here from the guard to the RegistrationValue, whose unregister drops
  // both the sidecar's entry and the claim. Were the guard to act as well, the claim would vanish
  // while the registration was live, and a second observe could attach to the same ring.
  claim_guard.keep = true;

  // Should making the object fail, the value is dropped at once, which
  // unregisters exactly as close would.
  PyObject* reg = make_instance<RegistrationClass>(
      RegistrationValue(&sc, &observed, std::move(state), HeldRef::take(self), *id));
  if (!reg) return already_raised();
  return NewRef{reg};
}

}  // namespace quenlor::py

QUENLOR_CLASS(Registration, quenlor::py::RegistrationClass)
