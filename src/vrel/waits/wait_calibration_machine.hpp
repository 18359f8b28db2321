// What the wait calibration knows of the machine: its load from /proc/stat and
// the load bands, the processor topology and the core classes formed from it,
// and the cache directory. The system files and the per-processor core-type
// probe come in through `MachineSources`, so fixtures can stand in for them.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vrel/waits/cpu_identity.hpp"
#include "vrel/waits/wait_settings.hpp"

namespace quenlor {

// One reading of /proc/stat.
struct MachineLoad {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
  std::uint32_t processors = 1;
};

// The whole text of /proc/stat, read into a reading; none when the "cpu " line
// or the per-processor lines do not make one.
std::optional<MachineLoad> parse_proc_stat(std::string_view text);

// Busy processors between two readings: later processors × busy delta ÷ total
// delta; none when either is missing or the ticks did not advance consistently.
std::optional<double> busy_processors_between(const std::optional<MachineLoad>& before,
                                              const std::optional<MachineLoad>& after);

inline constexpr std::array<std::string_view, kLoadBands> kLoadBandNames = {
    "under-25", "25-to-50", "50-to-75", "75-and-over"};

// The band of a busy fraction: [0, 0.25), [0.25, 0.5), [0.5, 0.75), [0.75, ...).
std::uint8_t load_band_of(double busy_fraction) noexcept;

// The core type of one logical processor as CPUID reports it.
struct CoreType {
  enum Kind : std::uint8_t { Performance = 0, Efficiency = 1, Other = 2, Unknown = 254 };
  std::uint8_t kind = Unknown;
  std::uint8_t raw = 0;

  // Unknown matches unknown; "another type" also compares the raw code.
  bool same_as(const CoreType& other) const noexcept {
    return kind == other.kind && (kind != Other || raw == other.raw);
  }
};

struct TopologyEntry {
  std::uint32_t cpu = 0;
  std::uint16_t core_id = 0;
  std::uint16_t package_id = 0;
  std::uint16_t group = 0;
  CoreType type;
};

// The files and probes the calibration reads, replaceable by fixtures.
struct MachineSources {
  // The text of /proc/stat, or none when it cannot be read.
  std::function<std::optional<std::string>()> read_proc_stat;
  // The directory holding cpuN/topology/{core_id,physical_package_id}.
  std::string cpu_dir = "/sys/devices/system/cpu";
  // Whether the processor reports a hybrid design.
  bool hybrid = false;
  // The core type of one processor, asked only on a hybrid processor; a
  // failure text when the probe could not run at all.
  std::function<std::expected<CoreType, std::string>(std::uint32_t cpu)> core_type_of;

  // /proc/stat, /sys/devices/system/cpu and the processor's own answers.
  static MachineSources system();
};

std::optional<MachineLoad> read_machine_load(const MachineSources& sources);

// A stand-in for /proc/stat whose ticks advance with the monotonic clock at a
// steady busy fraction, so that a fixture stays in one load band.
std::function<std::optional<std::string>()> steady_load_proc_stat(double busy_fraction, std::uint32_t processors);

// A small sysfs number: the file's text without surrounding whitespace as u32.
std::optional<std::uint32_t> read_sysfs_unsigned(const std::string& path);

using Topology = std::optional<std::vector<TopologyEntry>>;

// Every cpuN with both topology files, sorted by number; none when the
// directory cannot be listed. Fails only when a core-type probe could not run.
std::expected<Topology, std::string> probe_cpu_topology(const MachineSources& sources);

// The core type CPUID reports on the processor it runs on.
CoreType read_core_type(CpuidSource source);

// The type of a processor read by CPUID from a thread pinned to it; unknown
// when the thread cannot be pinned. Fails when the thread cannot be started.
std::expected<CoreType, std::string> probe_core_type_pinned(std::uint32_t cpu);

inline constexpr std::string_view kFewCoresNote = "the class has fewer than two cores in processor group 0";

// One group of processors calibrated as one, before it gets its slots.
struct CoreClassShape {
  std::string name;
  // The waiter's and the storer's processor; none for the class "all".
  std::optional<std::array<std::uint32_t, 2>> pair;
  // Why the class cannot be measured across cores (then `pair` is none too).
  std::optional<std::string> note;
};

struct CoreClassLayout {
  std::vector<CoreClassShape> classes;
  std::vector<CpuClassEntry> cpu_to_class;  // indexed by processor number; empty with "all"
};

CoreClassLayout form_core_classes(const Topology& topology);

// The environment that chooses the cache directory.
struct CacheDirEnv {
  std::optional<std::string> xdg_runtime_dir;
  std::optional<std::string> tmpdir;
  std::uint32_t euid = 0;

  static CacheDirEnv from_process();
};

// "quenlor" under XDG_RUNTIME_DIR, else "quenlor-{euid}" under the temporary
// directory; created 0700 and accepted only as a real directory of this user
// that no other user may write to.
std::expected<std::string, std::string> calibration_cache_dir(const CacheDirEnv& env);

}  // namespace quenlor
