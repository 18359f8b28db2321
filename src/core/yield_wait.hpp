// Waiting for another thread to finish something short, without a lock to
// sleep on: the shared backoff (pauses, a little yielding, then naps of up to a
// millisecond), so a long wait (a Python policy that sleeps) does not keep a
// processor busy.
#pragma once

#include "vrel/base/wait_backoff.hpp"

namespace quenlor {

template <class Done>
void yield_until(Done&& done) {
  WaitBackoff backoff;
  while (!done()) backoff.refused();
}

}  // namespace quenlor
