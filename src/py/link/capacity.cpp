// Python face of the capacity estimator: `Capacity`.
#include "py/bind/module.hpp"
#include "py/link/estimator_args.hpp"
#include "vrel/link/capacity_estimator.hpp"

namespace quenlor::py {
namespace {

// Shared by both feeds, so a bad time is refused in the same words: "an arrival is a number of
// microseconds that is not negative".
constexpr const char* kArrival = "an arrival";

// The ranges the constructor's counts take; past their width, an OverflowError says so.
constexpr SizeRange kProbeBytes{"probe_bytes", 1, std::numeric_limits<std::uint64_t>::max(), "bytes"};
using ProbeBytes = Counted<std::uint64_t, kProbeBytes>;

PyResult<CapacitySensor> capacity_new(ProbeBytes probe_bytes) {
  // A zero length is stopped before a sensor exists, so no CapacitySensor made here starts with
  // probes of no bytes.
  if (probe_bytes == 0) return count_refused("a probe is at least one byte", kProbeBytes, 0);
  return CapacitySensor(probe_bytes);
}

PyResult<void> capacity_observe_pair(CapacitySensor& self, std::uint8_t index, double arrived_microseconds) {
  // NaN, infinities and negative times are turned away before the sensor is touched, so a refused
  // arrival leaves the earlier samples as they were.
  if (auto ok = check_microseconds(arrived_microseconds, kArrival); !ok) return ok;
  self.observe_pair(index, arrived_microseconds);
  return {};
}

// Unlike a pair's arrival, a train's carries no index: the sensor learns nothing but the time, so
// the caller's order of calls is all that tells the probes apart.
PyResult<void> capacity_observe_train(CapacitySensor& self, double arrived_microseconds) {
  if (auto ok = check_microseconds(arrived_microseconds, kArrival); !ok) return ok;
  self.observe_train(arrived_microseconds);
  return {};
}

// An empty optional becomes None in Python, so "not enough yet" stays distinct from a measured
// rate of 0.0. The two getters below answer in the same way.
std::optional<double> capacity_link_capacity(CapacitySensor& self) { return self.link_capacity(); }
std::optional<double> capacity_train_rate(CapacitySensor& self) { return self.train_rate(); }
std::optional<double> capacity_available(CapacitySensor& self) { return self.available(); }

std::tuple<std::uint64_t, std::uint32_t> capacity_samples(CapacitySensor& self) {
  // The two numbers count different things: the first is the dispersions kept from pairs, the
  // second is single train probes. An answer of (5, 40) means five dispersions and forty probes.
  return {self.pairs.dispersions_us.size(), self.train_probes};
}

void capacity_reset(CapacitySensor& self) { self.reset(); }

std::string capacity_repr(CapacitySensor& self) {
  // Read once and kept, so the test for None and the number printed come from the same estimate.
  const auto available = self.available();
  if (!available) return "<quenlor.Capacity not enough yet>";
  // No decimals are shown: an estimate of 12345678.9 prints as "12345679 bits a second free".
  return "<quenlor.Capacity " + fixed_decimals(*available, 0) + " bits a second free>";
}

struct CapacityClass {
  using Value = CapacitySensor;
  static constexpr const char* name = "Capacity";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<CapacityClass>& c) {
    // The default of 1400 is written only in this signature text; capacity_new itself has none, so
    // the text is more than documentation to a reader looking for it.
    c.doc("Capacity(probe_bytes=1400)\n--\n\n"
          "How much of the path's capacity is free, worked out from probes sent in pairs\n"
          "and in trains.\n\n"
          "Two probes sent back to back arrive spread apart by the narrowest link on the\n"
          "path, which gives its capacity; a longer train arrives spread by what is left\n"
          "after the traffic already there, which gives what is available. Every probe\n"
          "is `probe_bytes` long; rates are in bits a second.");
    c.constructor<&capacity_new>();
    // The three methods that change the sensor name Borrow::Exclusive, and the getters do not. A
    // new method that writes to the sensor belongs with the first group.
    c.method<&capacity_observe_pair, Borrow::Exclusive>(
        "observe_pair($self, index, arrived_microseconds)\n--\n\n"
        "Feed the arrival of one probe of a pair, numbered within the pair, in microseconds.");
    c.method<&capacity_observe_train, Borrow::Exclusive>(
        "observe_train($self, arrived_microseconds)\n--\n\n"
        "Feed the arrival of one probe of a train, in microseconds.");
    c.getter<&capacity_link_capacity>(
        "link_capacity", "The narrowest link's capacity, in bits a second, or None before there is enough to say.");
    c.getter<&capacity_train_rate>("train_rate", "The rate the train arrived at, in bits a second.");
    c.getter<&capacity_available>(
        "available",
        "What is left after the traffic already on the path, in bits a second, or None before there is enough to say.");
    c.getter<&capacity_samples>("samples", "How many pairs and how many train probes have been fed.");
    c.method<&capacity_reset, Borrow::Exclusive>(
        "reset($self)\n--\n\n"
        "Forget everything and start again, which is what a caller does when the path may have changed.");
    c.repr<&capacity_repr>();
  }
};

}  // namespace
}  // namespace quenlor::py

QUENLOR_CLASS(Capacity, quenlor::py::CapacityClass)
