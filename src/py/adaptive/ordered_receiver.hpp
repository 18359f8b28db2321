// Making an OrderedReceiver, which only a Ring does.
#pragma once

#include "py/bind/module.hpp"
#include "vrel/adaptive/adaptive_ring.hpp"

namespace quenlor::py {

// A new OrderedReceiver reading `ring` as `consumer`; it keeps `ring_object`
// (the Ring that holds the ring) alive. The ring must be stamped.
PyResult<NewRef> new_ordered_receiver(PyObject* ring_object, SharedAdaptiveRing ring, std::uint64_t consumer);

}  // namespace quenlor::py
