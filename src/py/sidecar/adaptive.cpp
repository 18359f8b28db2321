// Adaptive: an observable object of the caller's own making, a strategy tag
// and a ring that Python code records its operations into.
#include "py/bind/module.hpp"
#include "py/sidecar/observe.hpp"

namespace quenlor::py {
namespace {

// The accessor observed() is what add_observe builds on: the shared observe method calls it to
// reach the tag and the ring. Both sit behind the pointer `state`, so moving an AdaptiveValue
// leaves their address alone, and that address is what the registration code uses as its key.
struct AdaptiveValue {
  ObservedPtr state = make_observed();
  Observed& observed() { return *state; }
};

AdaptiveValue adaptive_new() { return {}; }
// Relaxed order is enough while the tag stands by itself. A reader that sees a new tag may
// conclude nothing about other memory written before it was stored.
std::uint32_t adaptive_tag(AdaptiveValue& a) { return a.state->tag.load(std::memory_order_relaxed); }
void adaptive_set_tag(AdaptiveValue& a, std::uint32_t tag) { a.state->tag.store(tag, std::memory_order_relaxed); }

bool adaptive_record(AdaptiveValue& a, std::uint16_t op_kind, std::uint64_t latency_ticks, bool contended,
                     bool empty) {
  // The count is not this object's own: once it is above zero the call goes on to the ring below,
  // whichever object raised it. At zero, nothing is built or written.
  if (registered_ring_count.load(std::memory_order_relaxed) == 0) return false;
  // Each condition sets its own bit: contended without empty gives kObservedContended alone, both
  // give the two combined, neither gives 0. The conditional yields an int, hence the cast back to
  // 16 bits.
  const auto flags =
      static_cast<std::uint16_t>((contended ? kObservedContended : 0) | (empty ? kObservedEmpty : 0));
  return record_observation(a.state->ring, Observation{op_kind, flags, latency_ticks, 0});
}

std::string adaptive_repr(AdaptiveValue& a) { return "<quenlor.Adaptive tag=" + std::to_string(adaptive_tag(a)) + ">"; }

}  // namespace

struct AdaptiveClass {
  using Value = AdaptiveValue;
  static constexpr const char* name = "Adaptive";
  static constexpr bool frozen = true;
  static constexpr bool thread_bound = false;

  static void define(ClassBuilder<AdaptiveClass>& c) {
    c.doc(
        "Adaptive()\n--\n\n"
        "An adaptive object of the caller's own: a strategy tag, and a ring the\n"
        "caller records its operations into. Observed with a policy, it has the\n"
        "process's sidecar drain the ring into stats after each scan and move\n"
        "the tag to whatever the policy answers, and the caller's code reads\n"
        "`tag` to choose how it works. It is the Python-side counterpart of a\n"
        "native `AdaptiveInstance` and, like the sidecar, lives in this process.");
    c.constructor<&adaptive_new>();
    c.getter<&adaptive_tag>("tag", "The strategy tag, which a policy's answer moves.");
    c.method<&adaptive_set_tag>("set_tag($self, tag)\n--\n\nMove the tag from the caller's own code.");
    // The defaults 0, False and False stand in this signature text; the C++ function declares none
    // for its parameters.
    c.method<&adaptive_record>(
        "record($self, op_kind, latency_ticks=0, contended=False, empty=False)\n--\n\n"
        "Record one operation of kind `op_kind` that took `latency_ticks`,\n"
        "in whatever unit the policy reads. Kinds 1 to 6 are counted apart,\n"
        "7 and above share one count, and 0 is unspecified. `contended`\n"
        "marks an operation that took a slow path, which is what\n"
        "`contention_rate` counts, and `empty` one that found nothing.\n"
        "False when the ring did not take it: before the object is\n"
        "observed, or while the ring is full.");
    add_observe(c);
    c.repr<&adaptive_repr>();
  }
};

}  // namespace quenlor::py

QUENLOR_CLASS(Adaptive, quenlor::py::AdaptiveClass)
