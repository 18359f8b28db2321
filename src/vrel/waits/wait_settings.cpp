/*
 * Decides how a thread spins before it parks. A lookup goes through calibrated_park_spin, which
 * starts the calibration if it is on, tries the published table for the caller's core class and
 * the current load band, and falls back to a default built from the environment and the
 * processor's monitor instruction. Settings and host facts sit in function-local statics, so each
 * is worked out on first use and then kept. The functions beneath them take the environment, the
 * processor query or the CPU query as arguments and can be run on made-up values.
 */
#include "vrel/waits/wait_settings.hpp"

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <limits>
#include <string_view>

#include "vrel/waits/cpu_identity.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/base/text_words.hpp"
#include "vrel/base/utf8.hpp"

namespace quenlor {
namespace {

constexpr const char* kMonitorWaitCyclesVar = "QUENLOR_MONITOR_WAIT_CYCLES";
constexpr const char* kPreParkSpinVar = "QUENLOR_PRE_PARK_SPIN";
constexpr const char* kCalibrationVar = "QUENLOR_WAIT_CALIBRATION";
constexpr const char* kNoMonitorWaitVar = "QUENLOR_NO_MONITOR_WAIT";

// The value in quotes with escapes; bytes that are not UTF-8 as \xNN.
std::string quote_value(std::string_view raw) {
  std::string out = "\"";
  for (std::size_t i = 0; i < raw.size();) {
    std::size_t len = utf8_sequence_length(raw, i);
    if (len == 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(raw[i]));
      out += buf;
      ++i;
      continue;
    }
    std::string quoted = debug_quote(raw.substr(i, len));
    // debug_quote wraps its result in quotes of its own; copying from index 1 for size - 2
    // characters drops them, since the outer pair is added once for the whole value.
    out.append(quoted, 1, quoted.size() - 2);
    i += len;
  }
  out += '"';
  return out;
}

// An unset variable gives nullopt without a complaint, while an unusable one gives nullopt and a
// complaint, so callers treat both as unset and only the complaints tell them apart.
template <class T>
std::optional<T> read_number(const EnvLookup& env, const char* name, WaitSettings& into) {
  std::optional<std::string> raw = env(name);
  if (!raw) return std::nullopt;
  if (!utf8_valid(*raw)) {
    into.complaints.emplace_back(name, "environment variable was not valid unicode: " + quote_value(*raw));
    return std::nullopt;
  }
  auto parsed = parse_unsigned<T>(trim_blanks(*raw));
  if (parsed) return *parsed;
  into.complaints.emplace_back(name, quote_value(*raw) + ": " + parsed.error());
  return std::nullopt;
}

// Only "off" turns calibration off. The match is case-sensitive, so "OFF" adds a complaint and
// leaves calibration on.
bool read_calibration(const EnvLookup& env, WaitSettings& into) {
  std::optional<std::string> raw = env(kCalibrationVar);
  if (!raw) return true;
  if (!utf8_valid(*raw)) {
    into.complaints.emplace_back(kCalibrationVar, "environment variable was not valid unicode: " + quote_value(*raw));
    return true;
  }
  std::string_view value = trim_blanks(*raw);
  if (value == "off") return false;
  if (value != "on") into.complaints.emplace_back(kCalibrationVar, quote_value(*raw) + " is neither on nor off");
  return true;
}

// Exactly "1" counts, with no trimming and no complaint: "true" or " 1" leaves the monitor
// instruction in use.
bool no_monitor_wait(const EnvLookup& env) {
  std::optional<std::string> raw = env(kNoMonitorWaitVar);
  return raw && *raw == "1";
}

void start_calibration_once() {
  // Attempted once per process whatever its outcome; late-comers wait for it.
  static const bool started = [] {
    // An exception leaving this initializer would leave the static uninitialized, and the next
    // lookup would try again; swallowing it keeps to one attempt.
    try {
      spawn_calibration_thread();
    } catch (...) {
    }
    return true;
  }();
  (void)started;
}

std::atomic<const SpinTable*> g_spin_table{nullptr};

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

WaitSettings read_wait_settings(const EnvLookup& env) {
  WaitSettings s;
  s.monitor_wait_cycles = read_number<std::uint64_t>(env, kMonitorWaitCyclesVar, s);
  s.pre_park_spin = read_number<std::uint32_t>(env, kPreParkSpinVar, s);
  s.calibration = read_calibration(env, s);
  s.no_monitor_wait = no_monitor_wait(env);
  return s;
}

const WaitSettings& wait_settings() {
  static const WaitSettings settings = read_wait_settings(&process_env);
  return settings;
}

MonitorInstruction processor_monitor_instruction() {
  const CpuIdentity& id = cpu_identity();
  if (id.waitpkg) return MonitorInstruction::Waitpkg;
  if (id.monitorx) return MonitorInstruction::Monitorx;
  return MonitorInstruction::None;
}

HostMonitor detect_host_monitor(const EnvLookup& env, MonitorInstruction (*processor)()) {
  HostMonitor host;
  if (std::optional<std::string> raw = env(kMonitorWaitCyclesVar); raw && utf8_valid(*raw)) {
    // An unparsable value leaves the 90000-cycle default in place without a complaint here;
    // read_number records one for the same variable.
    if (auto budget = parse_unsigned<std::uint64_t>(*raw)) host.default_budget_cycles = *budget;
  }
  host.instruction = no_monitor_wait(env) ? MonitorInstruction::None : processor();
  return host;
}

const HostMonitor& host_monitor() {
  static const HostMonitor host = detect_host_monitor(&process_env, &processor_monitor_instruction);
  return host;
}

ParkSpin default_park_spin(const WaitSettings& settings, const HostMonitor& host) {
  ParkSpin s;
  s.cycle_scale = 1.0;
  s.rounds = settings.pre_park_spin.value_or(kDefaultPreParkRounds);
  s.budget_cycles = host.default_budget_cycles;
  MonitorInstruction monitor = settings.no_monitor_wait ? MonitorInstruction::None : host.instruction;
  switch (monitor) {
    case MonitorInstruction::Monitorx:
      s.monitor = kMonitorMwaitx;
      s.monitor_state = 1;  // "mwaitx-c1"
      break;
    case MonitorInstruction::Waitpkg:
      s.monitor = kMonitorUmwait;
      s.monitor_state = 0;  // "umwait-c0.1"
      break;
    case MonitorInstruction::None:
      s.monitor = kMonitorNone;
      s.monitor_state = 1;
      // Without a monitor instruction the early return keeps the host's budget, so
      // settings.monitor_wait_cycles is not consulted on this path.
      s.mode = kSpinParkAtOnce;
      return s;
  }
  s.mode = kSpinMonitor;
  s.budget_cycles = settings.monitor_wait_cycles.value_or(host.default_budget_cycles);
  return s;
}

ParkSpin default_park_spin() { return default_park_spin(wait_settings(), host_monitor()); }

bool BandSpin::set(const ParkSpin& local, const ParkSpin& cross_process) noexcept {
  std::uint8_t expected = kUnset;
  // The exchange from kUnset to kWriting picks one writer. A loser gets false at once, perhaps
  // before the winner has finished, so false does not mean that get() already returns a value.
  if (!state_.compare_exchange_strong(expected, kWriting, std::memory_order_acquire)) return false;
  local_ = local;
  cross_process_ = cross_process;
  // This release store pairs with the acquire load in is_set(), so a reader that sees kSet also
  // sees both spins whole.
  state_.store(kSet, std::memory_order_release);
  return true;
}

bool publish_spin_table(const SpinTable* table) noexcept {
  const SpinTable* expected = nullptr;
  // The release half makes the filled table visible to whoever loads the pointer with acquire. A
  // second caller finds a non-null pointer and gets false, and its table stays unpublished.
  return g_spin_table.compare_exchange_strong(expected, table, std::memory_order_acq_rel);
}

const SpinTable* published_spin_table() noexcept { return g_spin_table.load(std::memory_order_acquire); }

std::optional<ParkSpin> park_spin_from_table(const SpinTable* table, bool cross_process, int (*current_cpu)()) {
  if (table == nullptr || table->class_spins.empty()) return std::nullopt;
  std::size_t cls = 0;
  if (table->class_spins.size() > 1) {
    int cpu = current_cpu();
    // sched_getcpu returns -1 on failure, so the sign is tested before the cast to an unsigned
    // index.
    if (cpu < 0 || static_cast<std::size_t>(cpu) >= table->cpu_to_class.size()) return std::nullopt;
    const CpuClassEntry& entry = table->cpu_to_class[static_cast<std::size_t>(cpu)];
    if (!entry.in_class || entry.class_index >= table->class_spins.size()) return std::nullopt;
    cls = static_cast<std::size_t>(entry.class_index);
  }
  // Relaxed is enough because the band is only an index; the cell it selects does its own acquire.
  // The check below also turns away 255, the value before the first sample.
  std::uint8_t band = table->current_band.load(std::memory_order_relaxed);
  if (band >= kLoadBands) return std::nullopt;
  const ParkSpin* spin = table->class_spins[cls][band].get(cross_process);
  if (spin == nullptr || spin->mode == kSpinNoEntry) return std::nullopt;
  return *spin;
}

ParkSpin calibrated_park_spin(bool cross_process) {
  if (wait_settings().calibration) {
    start_calibration_once();
    follow_calibrated_load();
  }
  if (auto spin = park_spin_from_table(published_spin_table(), cross_process, &sched_getcpu)) return *spin;
  return default_park_spin();
}

}  // namespace quenlor
