// Test hooks into the wait calibration of the process: a steady stand-in load
// before the calibration starts, a read-out of its state, and the spin the
// waits get. Never installed.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

namespace quenlor::py::testbind {

using SpinTuple = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, double, std::uint64_t, std::uint64_t,
                             std::uint64_t>;

bool calibration_steady_load(double busy_fraction, std::uint32_t processors);
std::string calibration_state();
SpinTuple park_spin(bool cross_process);
SpinTuple default_spin();

}  // namespace quenlor::py::testbind
