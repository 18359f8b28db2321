// The one way a binding runs a slot operation of the raw slab file (VersionedSlab,
// Slab): writer_waiting over the slot's version word.
#pragma once

#include <utility>

#include "py/bind/module.hpp"
#include "py/bind/writer_waiting.hpp"
#include "vrel/versioned/shared_versioned_slab.hpp"

namespace quenlor::py {

inline bool slab_busy(const SlabError& e) { return e.code == SlabError::Code::Busy; }
inline bool slab_busy(const VersionedSlabError& e) {
  return e.code == VersionedSlabError::Code::Slab && slab_busy(e.slab);
}

// Runs `op` as writer_waiting does, for the slot operations of the raw slab.
template <class Op>
auto slab_waiting(Op&& op) -> PyResult<decltype(op(SlabWait{}))> {
  return writer_waiting(std::forward<Op>(op), [](const auto& e) { return slab_busy(e); });
}

}  // namespace quenlor::py
