// Waiting for another thread to finish something short, without a lock to
// sleep on: yield the processor between looks, and after a while sleep a
// little between them, so a long wait (a Python policy that sleeps) does not
// keep a processor busy.
#pragma once

#include <sched.h>
#include <time.h>

namespace quenlor {

template <class Done>
void yield_until(Done&& done) {
  for (unsigned looks = 0; !done(); ++looks) {
    if (looks < 1000) {
      sched_yield();
    } else {
      timespec pause{0, 50'000};
      nanosleep(&pause, nullptr);
    }
  }
}

}  // namespace quenlor
