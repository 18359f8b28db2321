// observe(policy=None), the same method on every observable class. A class
// whose value answers its Observed (tag and ring) through `observed()` adds it
// with one line in its define():
//
//     add_observe(c);                 // or add_observe(c, kObserveRingDoc) for Ring
#pragma once

#include "py/bind/class.hpp"
#include "sidecar/instance_stats.hpp"
#include "sidecar/observation_ring.hpp"

namespace quenlor::py {

inline constexpr const char* kObserveDoc =
    "observe($self, policy=None)\n--\n\n"
    "Register this object with the process's sidecar; see\n"
    "`Registration`.";
inline constexpr const char* kObserveRingDoc =
    "observe($self, policy=None)\n--\n\n"
    "Register this ring with the process's sidecar; see\n"
    "`Registration`.";

// Register the object `self` (whose tag and ring are `observed`) with the
// sidecar under `policy` (a callable or None) and answer its Registration.
PyResult<NewRef> observe_object(PyObject* self, Observed& observed, PyObject* policy);

// A new InstanceStats object holding a copy of `stats`, or null with an
// exception set.
PyObject* new_instance_stats(const sidecar::InstanceStats& stats);

namespace detail {
template <class C>
PyResult<NewRef> observe_entry(This<C> self, AnyObject policy) {
  return observe_object(self.obj, self.value.observed(), policy.obj);
}
}  // namespace detail

template <class C>
void add_observe(ClassBuilder<C>& c, const char* doc = kObserveDoc) {
  c.template method<&detail::observe_entry<C>>(doc);
}

}  // namespace quenlor::py
