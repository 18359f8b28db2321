// The one way a binding runs a slot operation of the raw slab file (VersionedSlab,
// Slab): a few quick attempts attached, then, while another writer is inside the
// slot, a wait detached from the interpreter.
#pragma once

#include <utility>

#include "py/bind/interruptible.hpp"
#include "py/bind/module.hpp"
#include "vrel/versioned/shared_versioned_slab.hpp"

namespace quenlor::py {

inline bool slab_busy(const SlabError& e) { return e.code == SlabError::Code::Busy; }
inline bool slab_busy(const VersionedSlabError& e) {
  return e.code == VersionedSlabError::Code::Slab && slab_busy(e.slab);
}

// Runs `op` with a few quick attempts; when another writer is inside the slot, runs it
// again detached from the interpreter and waiting for that writer. Ctrl-C stops the
// wait; a writer that died inside its write ends it after the stall limit (one second)
// with WriterStalled. Only ops that changed nothing when they answered Busy come here
// (or that resume where they stopped), so the second run starts afresh.
template <class Op>
auto slab_waiting(Op&& op) -> PyResult<decltype(op(SlabWait{}))> {
  auto quick = op(SlabWait{});
  if (quick || !slab_busy(quick.error())) return quick;
  auto waited = interruptible([&](const Interrupt& stop) { return op(SlabWait{&stop}); });
  if (!waited) return std::unexpected(waited.error());
  return std::move(*waited);
}

}  // namespace quenlor::py
