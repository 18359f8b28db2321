// Python face of the shared token bucket: `RateLimiter`.
#include <string>

#include "py/bind/module.hpp"
#include "py/sidecar/observe.hpp"
#include "vrel/coordination/rate_limiter.hpp"

namespace quenlor::py {
namespace {

// Describes the Python class to the binding layer. `Value` is the shared bucket itself, so the
// plain functions below take a `SharedRateLimiter&` and forward to it, while the two ways of
// making one, `limiter_new` and `limiter_open`, turn a failed result into an `OSError`. `define()`
// is only declared here because it names those functions, which come later.
struct RateLimiterClass {
  using Value = SharedRateLimiter;
  static constexpr const char* name = "RateLimiter";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<RateLimiterClass>& c);
};

using Capacity = Counted<std::uint32_t, SharedRateLimiter::kCapacity>;
using Refill = Counted<std::uint32_t, SharedRateLimiter::kRefill>;

// Both counts are checked before `create_or_attach`, so a refused zero never reaches the path.
// Capacity is looked at first: with capacity 0 and refill 0 the refusal names the capacity, with
// 10 and 0 it names the refill rate.
PyResult<SharedRateLimiter> limiter_new(FsPath path, Capacity capacity, Refill refill_per_second) {
  constexpr const char* kNone = "capacity and refill_per_second must both be at least one";
  if (capacity == 0) return count_refused(kNone, SharedRateLimiter::kCapacity, 0);
  if (refill_per_second == 0) return count_refused(kNone, SharedRateLimiter::kRefill, 0);
  auto made = SharedRateLimiter::create_or_attach(path.text, capacity, refill_per_second);
  if (!made) return os_error("opening the limiter", made.error());
  // Moves the bucket out of the local result; the constructor answers the bare value, whereas the
  // static `limiter_open` has to wrap it in an `Instance` itself.
  return std::move(*made);
}

PyResult<Instance<RateLimiterClass>> limiter_open(FsPath path, Capacity capacity, Refill refill_per_second) {
  auto made = SharedRateLimiter::open(path.text, capacity, refill_per_second);
  if (!made) return os_error("attaching to the limiter", made.error());
  return Instance<RateLimiterClass>{std::move(*made)};
}

bool limiter_try_acquire(SharedRateLimiter& l, std::uint32_t n) { return l.try_acquire(n); }
std::uint32_t limiter_available(SharedRateLimiter& l) { return l.available(); }
void limiter_reset(SharedRateLimiter& l) { l.reset(); }
std::uint32_t limiter_capacity(SharedRateLimiter& l) { return l.capacity(); }
std::uint32_t limiter_refill_per_second(SharedRateLimiter& l) { return l.refill_per_second(); }

// Reads the bucket without taking from it. With 3 tokens left of 10 and a refill of 5 it gives
// `<quenlor.RateLimiter 3 of 10 tokens, 5/s>`; other processes may change the count right after it
// was read.
std::string limiter_repr(SharedRateLimiter& l) {
  return "<quenlor.RateLimiter " + std::to_string(l.available()) + " of " + std::to_string(l.capacity()) +
         " tokens, " + std::to_string(l.refill_per_second()) + "/s>";
}

void RateLimiterClass::define(ClassBuilder<RateLimiterClass>& c) {
  c.doc("RateLimiter(path, capacity, refill_per_second)\n--\n\n"
        "A token bucket in a file, so that one rate holds across every process that\n"
        "opens the same path: at most `capacity` tokens, `refill_per_second` added per\n"
        "second of wall-clock time. A take is one compare-and-swap; nothing waits.");
  c.constructor<&limiter_new>();
  c.static_method<&limiter_open>(
      "open(path, capacity, refill_per_second)\n--\n\n"
      "Attach to a limiter that already exists; `capacity` and `refill_per_second` must\n"
      "be the ones it was made with.");
  c.method<&limiter_try_acquire>(
      "try_acquire($self, n=1)\n--\n\n"
      "Take `n` tokens: True when they were there, False (an answer, not a failure)\n"
      "when they were not.");
  c.getter<&limiter_available>("available", "The tokens the bucket could give right now; it takes none.");
  c.method<&limiter_reset>(
      "reset($self)\n--\n\n"
      "Refill the bucket to full. The name notwithstanding, it hands out capacity\n"
      "rather than taking it away.");
  c.flush_member();
  c.getter<&limiter_capacity>("capacity", "The most tokens the bucket holds.");
  c.getter<&limiter_refill_per_second>("refill_per_second", "Tokens added per second.");
  add_observe(c);
  c.repr<&limiter_repr>();
}

}  // namespace
}  // namespace quenlor::py

// Stands outside the namespaces, hence the qualified name; the unnamed namespace around the class
// is still reachable from here because it is the same translation unit.
QUENLOR_CLASS(RateLimiter, quenlor::py::RateLimiterClass)
