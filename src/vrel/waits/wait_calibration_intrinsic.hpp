// The facts of one core class that do not depend on the machine's load: the
// time-stamp counter's rate and tick, the cost of a pause hint, and the timers
// of each monitor-wait rest state. Measured once per class and cached in
// "wait-{class}-intrinsic.txt".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vrel/waits/wait_calibration_files.hpp"
#include "vrel/waits/wait_calibration_machine.hpp"
#include "vrel/waits/wait_calibration_window.hpp"

namespace quenlor {

// A monitor-wait rest state: `kind` and `state` as ParkSpin's `monitor` and
// `monitor_state`.
struct MonitorState {
  std::uint8_t kind = 0;
  std::uint8_t state = 0;

  bool is_wfe() const noexcept { return kind == 2; }
  // Every "wfe" is one state, whatever its second byte.
  bool same_as(const MonitorState& other) const noexcept {
    return is_wfe() ? other.is_wfe() : kind == other.kind && state == other.state;
  }
  // "mwaitx-c0", "mwaitx-c1", "umwait-c0.1", "umwait-c0.2", "wfe".
  std::string_view name() const noexcept;
};

std::expected<MonitorState, std::string> parse_monitor_state(std::string_view name);

// The states this host measures: "umwait-c0.1" with WAITPKG, "mwaitx-c0" then
// "mwaitx-c1" with MONITORX, none without either.
std::vector<MonitorState> monitor_states_to_measure();

struct MonitorTimer {
  MonitorState state;
  Window timer;  // the shortest timed wait, counter cycles
  Window guard;  // the longest stay of a wait that asked for less, counter cycles
  Window unit;   // counter cycles per monitor-timer unit
};

struct IntrinsicRecord {
  Window rate;   // counter cycles per microsecond
  Window tick;   // counter cycles
  Window pause;  // counter cycles per pause hint
  std::vector<MonitorTimer> timers;
  std::vector<std::string> notes;  // states whose timers could not be measured; never written

  const MonitorTimer* timer_of(const MonitorState& state) const noexcept;
};

// The body lines of the cache file, and reading them back.
std::vector<std::string> intrinsic_record_lines(const IntrinsicRecord& record);
std::expected<IntrinsicRecord, std::string> parse_intrinsic_record(const RecordLines& lines);

// The bounds of a record read back, busy readings within 0 to `processors`.
std::expected<void, std::string> check_intrinsic_record(const IntrinsicRecord& record, std::uint32_t processors);
std::expected<void, std::string> check_timer_bounds(const MonitorTimer& timer, double rate);
std::expected<void, std::string> check_spin_hint(double cycles_per_pause);

// The counter's tick from back-to-back reads: the most frequent nonzero step
// between readings that did not advance by exactly one (ties: the smaller).
std::expected<double, std::string> tick_of_reads(std::span<const std::uint64_t> reads);

// The timer and guard floors of one window from the median lengths of the 22
// requests of 2^k cycles.
struct TimerFloors {
  double timer = 0;
  double guard = 0;
};
std::expected<TimerFloors, std::string> timer_floors(std::span<const std::uint64_t, 22> medians);

// Measures on the calling thread; `sources` gives the busy readings.
std::expected<IntrinsicRecord, std::string> measure_intrinsics(const MachineSources& sources);

// Pins to `cpu` (as "measuring thread") and measures.
std::expected<IntrinsicRecord, std::string> measuring_thread_main(const MachineSources& sources, std::uint32_t cpu);

}  // namespace quenlor
