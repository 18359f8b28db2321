// What every blocking wait asks just before it parks: how long and how to spin
// first (a ParkSpin). The answer combines the environment (read once), the
// processor's monitor instruction (detected once) and, once the calibration
// thread has published it, the spin calibrated for the caller's core class,
// the machine's load band and the kind of waker table. Any gap answers the
// environment-derived default; the lookup never fails, takes no lock and
// allocates nothing once the process-wide records exist, except in the one
// call a second that reads the machine's load for the calibration.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vrel/waits/park_spin.hpp"

namespace quenlor {

// The environment variables, read once per process.
struct WaitSettings {
  std::optional<std::uint64_t> monitor_wait_cycles;  // QUENLOR_MONITOR_WAIT_CYCLES
  std::optional<std::uint32_t> pre_park_spin;        // QUENLOR_PRE_PARK_SPIN
  bool no_monitor_wait = false;                      // QUENLOR_NO_MONITOR_WAIT
  // (variable, text) for each value that could not be used; kept for inspection.
  std::vector<std::pair<std::string, std::string>> complaints;
  bool calibration = true;  // QUENLOR_WAIT_CALIBRATION
};

// Raw value of an environment variable (bytes, not necessarily UTF-8).
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

WaitSettings read_wait_settings(const EnvLookup& env);
const WaitSettings& wait_settings();

enum class MonitorInstruction : std::uint8_t { None, Monitorx, Waitpkg };

inline constexpr std::uint64_t kDefaultMonitorWaitCycles = 90000;

struct HostMonitor {
  std::uint64_t default_budget_cycles = kDefaultMonitorWaitCycles;
  MonitorInstruction instruction = MonitorInstruction::None;
};

// What the processor offers by its CPUID bits (WAITPKG first).
MonitorInstruction processor_monitor_instruction();
// `processor` is asked only when QUENLOR_NO_MONITOR_WAIT does not rule it out.
HostMonitor detect_host_monitor(const EnvLookup& env, MonitorInstruction (*processor)());
const HostMonitor& host_monitor();

ParkSpin default_park_spin(const WaitSettings& settings, const HostMonitor& host);
ParkSpin default_park_spin();

// The setting for a wait about to park on a file-backed table (cross_process)
// or an anonymous one. The first call with calibration on starts the
// calibration thread.
ParkSpin calibrated_park_spin(bool cross_process);

// --- What the calibration publishes for the lookup ----------------------------

inline constexpr std::size_t kLoadBands = 4;
inline constexpr std::uint8_t kNoLoadBand = 255;

// The calibrated spins of one core class in one load band: set at most once;
// a reader sees nothing or both complete values.
class BandSpin {
 public:
  // True when this call set the cell (the first one wins).
  bool set(const ParkSpin& local, const ParkSpin& cross_process) noexcept;
  bool is_set() const noexcept { return state_.load(std::memory_order_acquire) == kSet; }
  // The value for one kind of waker table, or null while the cell is unset.
  const ParkSpin* get(bool cross_process) const noexcept {
    if (!is_set()) return nullptr;
    return cross_process ? &cross_process_ : &local_;
  }

 private:
  static constexpr std::uint8_t kUnset = 0, kWriting = 1, kSet = 2;
  std::atomic<std::uint8_t> state_{kUnset};
  ParkSpin local_;
  ParkSpin cross_process_;
};

struct CpuClassEntry {
  bool in_class = false;
  std::uint64_t class_index = 0;
};

// The part of the calibration table every wait reads. Its shape (classes,
// map) is fixed before it is published; afterwards only the band byte and the
// set-once cells change.
struct SpinTable {
  explicit SpinTable(std::size_t classes) : class_spins(classes) {}
  std::vector<std::array<BandSpin, kLoadBands>> class_spins;  // one row per core class
  std::vector<CpuClassEntry> cpu_to_class;                     // by logical processor; empty for one class
  std::atomic<std::uint8_t> current_band{kNoLoadBand};         // 0 to 3, 255 before the first sample
};

// Publishes the table for the life of the process (it is never freed). Only
// the first publication takes effect; the answer says whether it was this one.
bool publish_spin_table(const SpinTable* table) noexcept;
const SpinTable* published_spin_table() noexcept;

// The calibrated entry for the caller, or none where anything is missing.
// `current_cpu` (sched_getcpu in production) is asked only when the table
// has more than one class.
std::optional<ParkSpin> park_spin_from_table(const SpinTable* table, bool cross_process, int (*current_cpu)());

// Starts the calibration thread "quenlor-wait-calibration". Called once per
// process by the first lookup with calibration on; defined by the
// calibration, which records its own failure note when the start fails.
void spawn_calibration_thread();
// Called by every lookup with calibration on: about once a second one caller
// reads the machine's load for the band (and starts the thread again when a
// band wants measuring). Defined by the calibration; never blocks.
void follow_calibrated_load() noexcept;

}  // namespace quenlor
