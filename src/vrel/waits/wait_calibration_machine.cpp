/*
 * Gathers what calibration needs to know about the machine: how busy it is, which processors form
 * which core class, and where cache files may go. A load reading is a snapshot of /proc/stat
 * counters, and two snapshots are subtracted to give a number of busy processors. Topology flows
 * from the sysfs listing, through a core type probe on hybrid hosts, into form_core_classes, which
 * looks for two processors to pair in each class. MachineSources supplies the readers as
 * replaceable functions, so real and synthetic load text take the same path. Missing load data
 * becomes an empty optional, while cache directory failures are returned as text.
 */
#include "vrel/waits/wait_calibration_machine.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "vrel/base/io_failure.hpp"
#include "vrel/base/joined_thread.hpp"
#include "vrel/base/text_words.hpp"

namespace quenlor {

namespace {

// A final newline does not produce an extra empty line: "a\nb\n" and "a\nb" both give a, then b.
// Empty text gives no call.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Reads to the end of the stream instead of asking for the size first, since files under /proc
// report a size of zero. An empty file gives an empty string, not a failure.
std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

std::string os_error_text(int err) { return IoFailure::from_errno(err).text(); }

}  // namespace

// The line "cpu  100 0 50 800 50 0 0 0" has a total of 1000 and 850 idle, so 150 busy. Fewer than
// four numbers, a word that is not a number, an overflowing sum or no per-processor line gives
// nullopt.
std::optional<MachineLoad> parse_proc_stat(std::string_view text) {
  std::optional<std::string_view> cpu_line;
  std::uint64_t processors = 0;
  for_each_line(text, [&](std::string_view line) {
    // The blank after "cpu" picks the line for the whole machine; a digit there marks one
    // processor's line, which is only counted.
    if (!cpu_line && line.size() >= 4 && line.starts_with("cpu ")) cpu_line = line;
    if (line.size() > 3 && line.starts_with("cpu") && line[3] >= '0' && line[3] <= '9') ++processors;
  });
  if (!cpu_line) return std::nullopt;

  std::vector<std::uint64_t> numbers;
  std::vector<std::string_view> words = split_words(*cpu_line);
  for (std::size_t i = 1; i < words.size(); ++i) {
    auto number = parse_unsigned<std::uint64_t>(words[i]);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  if (numbers.size() < 4) return std::nullopt;

  // user, nice, system, idle, iowait, irq, softirq, steal; the guest times
  // that follow are already inside user and nice.
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(numbers.size(), 8); ++i) {
    if (__builtin_add_overflow(total, numbers[i], &total)) return std::nullopt;
  }
  std::uint64_t idle_like = numbers[3];
  // Time waiting for I/O counts as idle. The field is optional, so a line of four numbers still
  // parses.
  if (numbers.size() > 4 && __builtin_add_overflow(idle_like, numbers[4], &idle_like)) return std::nullopt;
  if (total < idle_like) return std::nullopt;
  if (processors == 0 || processors > UINT32_MAX) return std::nullopt;
  return MachineLoad{total - idle_like, total, static_cast<std::uint32_t>(processors)};
}

// Scales the busy share of the interval to processors: with 8 processors, 100 busy ticks out of
// 400 give 2.0. Counters that went backwards, or no ticks in between, give nullopt, which also
// keeps the division from having a zero divisor. The processor count comes from the later reading.
std::optional<double> busy_processors_between(const std::optional<MachineLoad>& before,
                                              const std::optional<MachineLoad>& after) {
  if (!before || !after) return std::nullopt;
  if (after->total < before->total || after->busy < before->busy) return std::nullopt;
  std::uint64_t total = after->total - before->total;
  std::uint64_t busy = after->busy - before->busy;
  if (total == 0 || busy > total) return std::nullopt;
  return static_cast<double>(after->processors) * static_cast<double>(busy) / static_cast<double>(total);
}

// Each boundary belongs to the band above it, so 0.25 is band 1 and 0.75 is band 3.
std::uint8_t load_band_of(double busy_fraction) noexcept {
  if (busy_fraction < 0.25) return 0;
  if (busy_fraction < 0.5) return 1;
  if (busy_fraction < 0.75) return 2;
  return 3;
}

std::optional<MachineLoad> read_machine_load(const MachineSources& sources) {
  if (!sources.read_proc_stat) return std::nullopt;
  std::optional<std::string> text = sources.read_proc_stat();
  if (!text) return std::nullopt;
  return parse_proc_stat(*text);
}

// Makes /proc/stat text whose counters grow with real time at a fixed busy share. With 4
// processors and 0.5, one second after the start the total is (10000 + 1000) * 4 = 44000, of which
// 22000 are busy. The fraction must lie within 0 to 1, as total - busy is unsigned.
std::function<std::optional<std::string>()> steady_load_proc_stat(double busy_fraction, std::uint32_t processors) {
  const auto start = std::chrono::steady_clock::now();
  return [=]() -> std::optional<std::string> {
    // Ten thousand ticks per second and processor, from a nonzero start.
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    const std::uint64_t total = (static_cast<std::uint64_t>(elapsed.count()) / 100 + 1000) * processors;
    const auto busy = static_cast<std::uint64_t>(static_cast<double>(total) * busy_fraction);
    std::string text = "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(total - busy) + " 0 0 0 0 0 0\n";
    for (std::uint32_t i = 0; i < processors; ++i) text += "cpu" + std::to_string(i) + " 0 0 0 0 0 0 0 0 0 0\n";
    return text;
  };
}

std::optional<std::uint32_t> read_sysfs_unsigned(const std::string& path) {
  std::optional<std::string> text = read_small_file(path);
  if (!text) return std::nullopt;
  // Sysfs ends its values with a newline, which has to go before the strict number parse.
  auto value = parse_unsigned<std::uint32_t>(trim_blanks(*text));
  if (!value) return std::nullopt;
  return *value;
}

// An unreadable directory gives an empty Topology, not an error, and form_core_classes then treats
// the host as one class. Only a failed core type probe is reported as an error.
std::expected<Topology, std::string> probe_cpu_topology(const MachineSources& sources) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator listing(sources.cpu_dir, ec);
  if (ec) return Topology();

  std::vector<TopologyEntry> entries;
  for (; listing != fs::directory_iterator(); listing.increment(ec)) {
    if (ec) return Topology();
    std::string name = listing->path().filename().string();
    if (!name.starts_with("cpu")) continue;
    // Other entries share the prefix, such as "cpufreq"; their remainder is no number, so they are
    // skipped.
    auto cpu = parse_unsigned<std::uint32_t>(std::string_view(name).substr(3));
    if (!cpu) continue;
    std::string topology = listing->path().string() + "/topology/";
    auto package = read_sysfs_unsigned(topology + "physical_package_id");
    auto core = read_sysfs_unsigned(topology + "core_id");
    // A processor without both ids cannot be placed on a physical core, so it is left out of the
    // list.
    if (!package || !core) continue;
    entries.push_back(TopologyEntry{static_cast<std::uint32_t>(*cpu), static_cast<std::uint16_t>(*core),
                                    static_cast<std::uint16_t>(*package), 0, CoreType{}});
  }
  // Directory order is unspecified. Sorting makes the class order and the chosen pairs in
  // form_core_classes the same from run to run.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const TopologyEntry& a, const TopologyEntry& b) { return a.cpu < b.cpu; });

  // One probe at a time, each pinned to its processor, in list order.
  if (sources.hybrid && sources.core_type_of) {
    for (TopologyEntry& entry : entries) {
      auto type = sources.core_type_of(entry.cpu);
      if (!type) return std::unexpected(type.error());
      entry.type = *type;
    }
  }
  return Topology(std::move(entries));
}

// Classes are numbered by the first appearance of their type in the topology. With fewer than two
// types there is a single class "all", and cpu_to_class stays empty.
CoreClassLayout form_core_classes(const Topology& topology) {
  std::vector<CoreType> types;
  if (topology) {
    for (const TopologyEntry& entry : *topology) {
      bool known = std::any_of(types.begin(), types.end(), [&](const CoreType& t) { return t.same_as(entry.type); });
      if (!known) types.push_back(entry.type);
    }
  }
  CoreClassLayout layout;
  if (types.size() < 2) {
    layout.classes.push_back(CoreClassShape{"all", std::nullopt, std::nullopt});
    return layout;
  }

  std::uint32_t highest = 0;
  // Two or more types can only have come from a present topology, so dereferencing it is valid
  // from here on. Processor numbers may have gaps; those slots keep the default entry.
  for (const TopologyEntry& entry : *topology) highest = std::max(highest, entry.cpu);
  layout.cpu_to_class.assign(static_cast<std::size_t>(highest) + 1, CpuClassEntry{});

  for (std::size_t index = 0; index < types.size(); ++index) {
    const CoreType& type = types[index];
    CoreClassShape shape;
    switch (type.kind) {
      case CoreType::Performance: shape.name = "performance"; break;
      case CoreType::Efficiency: shape.name = "efficiency"; break;
      case CoreType::Other: shape.name = "core-type-" + std::to_string(type.raw); break;
      default: shape.name = "unclassified"; break;
    }
    const TopologyEntry* first = nullptr;
    for (const TopologyEntry& entry : *topology) {
      if (!entry.type.same_as(type) || entry.group != 0) continue;
      // The index also fits layout.classes, because each pass of the outer loop appends exactly
      // one class.
      layout.cpu_to_class[entry.cpu] = CpuClassEntry{true, index};
      if (!first) {
        // The pair must span two physical cores. If processors 0 and 1 share a core and 2 is on
        // the next, the pair is {0, 2}: 1 is passed over as a sibling of 0.
        first = &entry;
      } else if (!shape.pair && (entry.core_id != first->core_id || entry.package_id != first->package_id)) {
        shape.pair = std::array<std::uint32_t, 2>{first->cpu, entry.cpu};
      }
    }
    if (!shape.pair) shape.note = std::string(kFewCoresNote);
    layout.classes.push_back(std::move(shape));
  }
  return layout;
}

// CPUID answers for the processor that executes it, so the calling thread must already be pinned
// to the one in question.
CoreType read_core_type(CpuidSource source) {
  if (!read_cpu_identity(source).hybrid) return CoreType{};
  // Leaf 0 gives the highest basic leaf, which has to be known before leaf 0x1A is read. The type
  // is the top byte of eax: 0x40000001 gives 0x40, a performance core. A zero byte says nothing,
  // and the extended leaf is tried next.
  if (source(0, 0).eax >= 0x1A) {
    std::uint8_t code = static_cast<std::uint8_t>(source(0x1A, 0).eax >> 24);
    if (code != 0) {
      std::uint8_t kind = code == 0x40 ? CoreType::Performance : code == 0x20 ? CoreType::Efficiency : CoreType::Other;
      return CoreType{kind, code};
    }
  }
  if (source(0x80000000, 0).eax >= 0x80000026) {
    // Here the type is the top four bits of ebx, and zero is a real answer, a performance core,
    // unlike in leaf 0x1A.
    std::uint8_t code = static_cast<std::uint8_t>(source(0x80000026, 0).ebx >> 28);
    std::uint8_t kind = code == 0 ? CoreType::Performance : code == 1 ? CoreType::Efficiency : CoreType::Other;
    return CoreType{kind, code};
  }
  return CoreType{};
}

// Runs on a thread of its own so that the caller's affinity stays as it was. A failed pin yields
// the default CoreType, not an error, so one such processor does not stop the whole probe.
std::expected<CoreType, std::string> probe_core_type_pinned(std::uint32_t cpu) {
  JoinedThread<CoreType> probe;
  auto started = probe.start("", [cpu]() -> std::expected<CoreType, std::string> {
    if (pin_current_thread("processor probe", cpu)) return CoreType{};
    return read_core_type(&cpuid);
  });
  if (!started) return std::unexpected("the processor probe did not start: " + started.error().text());
  return probe.join("processor probe");
}

// The core type probe is set on every host, but probe_cpu_topology calls it only when the hybrid
// flag is set.
MachineSources MachineSources::system() {
  MachineSources sources;
  sources.read_proc_stat = [] { return read_small_file("/proc/stat"); };
  sources.hybrid = cpu_identity().hybrid;
  sources.core_type_of = probe_core_type_pinned;
  return sources;
}

// A variable that is set but empty is stored as such; calibration_cache_dir treats it like an
// unset one.
CacheDirEnv CacheDirEnv::from_process() {
  CacheDirEnv env;
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR")) env.xdg_runtime_dir = xdg;
  if (const char* tmp = std::getenv("TMPDIR")) env.tmpdir = tmp;
  env.euid = static_cast<std::uint32_t>(geteuid());
  return env;
}

// A runtime directory of /run/user/1000 gives /run/user/1000/quenlor. Without one, user 1000 gets
// /tmp/quenlor-1000, where the id keeps users of a shared directory apart. Only the last level is
// created, so the parent must exist.
std::expected<std::string, std::string> calibration_cache_dir(const CacheDirEnv& env) {
  std::string dir;
  if (env.xdg_runtime_dir && !env.xdg_runtime_dir->empty()) {
    dir = (std::filesystem::path(*env.xdg_runtime_dir) / "quenlor").string();
  } else {
    // An empty TMPDIR would put the directory in the working directory.
    std::string tmp = env.tmpdir && !env.tmpdir->empty() ? *env.tmpdir : "/tmp";
    dir = (std::filesystem::path(tmp) / ("quenlor-" + std::to_string(env.euid))).string();
  }

  // An existing directory is fine at this point, since the checks below apply equally to a new and
  // an old one.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected("creating " + dir + ": " + os_error_text(errno));
  }
  struct stat st {};
  // lstat does not follow a link, so a link placed under this name fails the directory test even
  // when it leads to a directory.
  if (lstat(dir.c_str(), &st) != 0) return std::unexpected("reading " + dir + ": " + os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(dir + " is not a directory");
  if (st.st_uid != env.euid) {
    return std::unexpected(dir + " belongs to user " + std::to_string(st.st_uid) + ", not " +
                           std::to_string(env.euid));
  }
  // The file names inside are predictable: a directory other users may write
  // to would let them plant or swap cache files.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return std::unexpected(dir + " may be written by other users");
  return dir;
}

}  // namespace quenlor
