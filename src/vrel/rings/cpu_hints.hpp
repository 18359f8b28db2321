// Processor hints for cache lines handed between cores (the pause of spin
// loops is cpu_pause.hpp's). Each is a hint only: on a processor without the
// instruction it does nothing (CLDEMOTE and PREFETCHW sit in the hint-NOP
// space of older processors).
#pragma once

#include "vrel/base/cpu_pause.hpp"

namespace quenlor {

// Fetch a line we are about to write (PREFETCHW), so the compare-and-swap that
// follows does not first take the line shared and then upgrade it.
inline void prefetch_for_write(const void* p) noexcept {
#if defined(__x86_64__)
  asm volatile("prefetchw (%0)" ::"r"(p));
#else
  __builtin_prefetch(p, 1, 3);
#endif
}

// Push a line we have just written out of this core's private cache towards
// the shared one (CLDEMOTE), where the next reader on another core finds it.
// Measure before using it: it depends on who reads the line next. Demoting
// each slot of the MPMC ring after its hand-off doubled the cost of an item
// passed between two cores (168 ns against 82) and made a send and receive on
// one core twelve times dearer, so that ring does not use it. The SPSC ring,
// whose slots and counters each have one writer, does: there it cut the time
// for 10^7 items between two processes from about 3.5 s to 1 s.
inline void cache_line_demote(const void* p) noexcept {
#if defined(__x86_64__)
  // Encoded by hand: assemblers that predate the mnemonic still build it, and
  // processors that predate the instruction execute it as a NOP. It reads the
  // line as far as the compiler knows, so the writes to it come first, and
  // nothing else: what the caller holds in registers stays there.
  asm volatile(".byte 0x0f, 0x1c, 0x07" ::"D"(p), "m"(*static_cast<const char(*)[64]>(p)));
#else
  (void)p;
#endif
}

}  // namespace quenlor
