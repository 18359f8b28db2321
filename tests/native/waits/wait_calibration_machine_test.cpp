// Machine load, load bands, processor classes and the cache directory, with
// fixtures standing in for /proc/stat, the topology and the core-type probe.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>

#include "vrel/waits/wait_calibration_machine.hpp"
#include "test_support.hpp"

using namespace quenlor;
namespace fs = std::filesystem;
using quenlor::testing::ScratchDir;

namespace {

// cpuN/topology/{core_id,physical_package_id} for each (cpu, core, package).
struct TopologyFixture {
  ScratchDir dir;
  explicit TopologyFixture(std::initializer_list<std::array<unsigned, 3>> cpus) {
    for (auto [cpu, core, package] : cpus) {
      fs::path topo = fs::path(dir.path()) / ("cpu" + std::to_string(cpu)) / "topology";
      fs::create_directories(topo);
      std::ofstream(topo / "core_id") << core << "\n";
      std::ofstream(topo / "physical_package_id") << " " << package << "\n";
    }
    fs::create_directories(fs::path(dir.path()) / "cpufreq");
    fs::create_directories(fs::path(dir.path()) / "cpuidle");
  }
  MachineSources sources(std::map<unsigned, CoreType> types = {}) const {
    MachineSources s;
    s.cpu_dir = fs::path(dir.path()).string();
    s.hybrid = !types.empty();
    s.core_type_of = [types](std::uint32_t cpu) -> std::expected<CoreType, std::string> {
      auto it = types.find(cpu);
      return it == types.end() ? CoreType{} : it->second;
    };
    return s;
  }
};

const CoreType P{CoreType::Performance, 0x40};
const CoreType E{CoreType::Efficiency, 0x20};

std::vector<std::string> names_of(const CoreClassLayout& layout) {
  std::vector<std::string> names;
  for (const auto& c : layout.classes) names.push_back(c.name);
  return names;
}

}  // namespace

TEST(CalibrationMachine, ProcStatParsing) {
  const std::string cpus = "cpu0 1 2 3 4\ncpu1 1 2 3 4\nintr 5\n";
  struct Case { std::string text; std::optional<MachineLoad> load; };
  const Case cases[] = {
      // user nice system idle iowait irq softirq steal guest guest_nice
      {"cpu  10 1 5 100 4 2 3 1 50 50\n" + cpus, MachineLoad{22, 126, 2}},
      // exactly four numbers: iowait counts 0
      {"cpu 10 0 5 100\n" + cpus, MachineLoad{15, 115, 2}},
      // five numbers: iowait is idle-like
      {"cpu 10 0 5 100 7\n" + cpus, MachineLoad{15, 122, 2}},
      {"cpu 10 0 5\n" + cpus, std::nullopt},             // three numbers
      {"cpu 10 x 5 100\n" + cpus, std::nullopt},         // a word that is not a number
      {"cpu 10 -1 5 100\n" + cpus, std::nullopt},
      {"cpu 10 0 5 100\nintr 5\n", std::nullopt},        // no processor lines
      {"intr 5\n" + cpus, std::nullopt},                 // no "cpu " line
      {"cpux 1 2 3 4\ncpu 1 2 3 4\ncpu7 0\ncpuA\n", MachineLoad{6, 10, 1}},
      {"cpu 18446744073709551615 1 0 0\n" + cpus, std::nullopt},  // the total overflows
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto load = parse_proc_stat(c.text);
    ASSERT_EQ(load.has_value(), c.load.has_value()) << c.text;
    if (!load) continue;
    EXPECT_EQ(load->busy, c.load->busy) << c.text;
    EXPECT_EQ(load->total, c.load->total) << c.text;
    EXPECT_EQ(load->processors, c.load->processors) << c.text;
  }

  MachineSources sources;
  sources.read_proc_stat = [] { return std::optional<std::string>(); };
  EXPECT_FALSE(read_machine_load(sources));
  EXPECT_TRUE(read_machine_load(MachineSources::system())) << "this machine has a /proc/stat";
}

TEST(CalibrationMachine, BusyBetweenReadingsAndBands) {
  MachineLoad r0{100, 1000, 8};
  struct Case { MachineLoad r1; std::optional<double> busy; };
  const Case cases[] = {
      {{150, 1100, 8}, 4.0},
      {{100, 1100, 4}, 0.0},
      {{200, 1100, 8}, 8.0},
      {{201, 1100, 8}, std::nullopt},  // busy advanced more than the total
      {{150, 1000, 8}, std::nullopt},  // total did not advance
      {{150, 900, 8}, std::nullopt},   // total went backwards
      {{90, 1100, 8}, std::nullopt},   // busy went backwards
  };
  for (const Case& c : cases) EXPECT_EQ(busy_processors_between(r0, c.r1), c.busy) << c.r1.busy << "/" << c.r1.total;
  EXPECT_FALSE(busy_processors_between(std::nullopt, r0));

  struct Band { double fraction; std::uint8_t band; };
  for (Band b : {Band{0, 0}, Band{0.2499, 0}, Band{0.25, 1}, Band{0.4999, 1}, Band{0.5, 2}, Band{0.7499, 2},
                 Band{0.75, 3}, Band{1.0, 3}, Band{1.5, 3}}) {
    EXPECT_EQ(load_band_of(b.fraction), b.band) << b.fraction;
  }
  EXPECT_EQ(kLoadBandNames[1], "25-to-50");
}

TEST(CalibrationMachine, NonHybridTopologyIsOneClass) {
  TopologyFixture fixture({{0, 0, 0}, {1, 1, 0}, {2, 0, 0}, {10, 2, 0}});
  auto topology = *probe_cpu_topology(fixture.sources());
  ASSERT_TRUE(topology);
  ASSERT_EQ(topology->size(), 4u);
  EXPECT_EQ((*topology)[3].cpu, 10u) << "sorted by number, not by name";
  for (const auto& e : *topology) EXPECT_EQ(e.type.kind, CoreType::Unknown);

  CoreClassLayout layout = form_core_classes(topology);
  EXPECT_EQ(names_of(layout), std::vector<std::string>{"all"});
  EXPECT_FALSE(layout.classes[0].pair);
  EXPECT_FALSE(layout.classes[0].note);
  EXPECT_TRUE(layout.cpu_to_class.empty());

  EXPECT_EQ(names_of(form_core_classes(std::nullopt)), std::vector<std::string>{"all"});
  MachineSources missing = fixture.sources();
  missing.cpu_dir = (fs::path(fixture.dir.path()) / "absent").string();
  EXPECT_FALSE(*probe_cpu_topology(missing));

  // A probe that cannot run at all stops the topology.
  MachineSources broken = fixture.sources({{0, P}});
  broken.core_type_of = [](std::uint32_t) -> std::expected<CoreType, std::string> {
    return std::unexpected("the processor probe did not start: no threads");
  };
  EXPECT_EQ(probe_cpu_topology(broken).error(), "the processor probe did not start: no threads");
}

TEST(CalibrationMachine, HybridTopologies) {
  // Two P cores with two threads each, then four E cores; cpu5 lacks its files.
  TopologyFixture fixture({{0, 0, 0}, {1, 0, 0}, {2, 4, 0}, {3, 4, 0}, {4, 8, 0}, {6, 9, 0}, {7, 10, 0}});
  fs::remove(fs::path(fixture.dir.path()) / "cpu4" / "topology" / "core_id");
  fs::create_directories(fs::path(fixture.dir.path()) / "cpu5" / "topology");

  auto topology = *probe_cpu_topology(fixture.sources({{0, P}, {1, P}, {2, P}, {3, P}, {4, E}, {6, E}, {7, E}}));
  ASSERT_TRUE(topology);
  EXPECT_EQ(topology->size(), 6u) << "processors without both files are left out";
  CoreClassLayout layout = form_core_classes(topology);
  ASSERT_EQ(names_of(layout), (std::vector<std::string>{"performance", "efficiency"}));
  EXPECT_EQ(layout.classes[0].pair, (std::array<std::uint32_t, 2>{0, 2})) << "the first member on another core";
  EXPECT_EQ(layout.classes[1].pair, (std::array<std::uint32_t, 2>{6, 7}));
  ASSERT_EQ(layout.cpu_to_class.size(), 8u);
  const std::pair<bool, std::uint64_t> expected[] = {{true, 0}, {true, 0},  {true, 0}, {true, 0},
                                                     {false, 0}, {false, 0}, {true, 1}, {true, 1}};
  for (std::size_t cpu = 0; cpu < 8; ++cpu) {
    EXPECT_EQ(layout.cpu_to_class[cpu].in_class, expected[cpu].first) << cpu;
    if (expected[cpu].first) {
      EXPECT_EQ(layout.cpu_to_class[cpu].class_index, expected[cpu].second) << cpu;
    }
  }
}

TEST(CalibrationMachine, HybridClassOrderUnknownProbesAndSingleCoreClasses) {
  TopologyFixture fixture({{0, 0, 0}, {1, 1, 0}, {2, 2, 0}, {3, 3, 0}, {4, 4, 0}, {5, 4, 0}});
  // The efficiency cores come first; cpu3 could not be probed; the other
  // type's members (raw code 0x10) share one core.
  const CoreType other{CoreType::Other, 0x10};
  auto layout = form_core_classes(
      *probe_cpu_topology(fixture.sources({{0, E}, {1, E}, {2, P}, {3, CoreType{}}, {4, other}, {5, other}})));
  ASSERT_EQ(names_of(layout),
            (std::vector<std::string>{"efficiency", "performance", "unclassified", "core-type-16"}));
  EXPECT_EQ(layout.classes[0].pair, (std::array<std::uint32_t, 2>{0, 1}));
  for (std::size_t i : {1, 2, 3}) {
    EXPECT_FALSE(layout.classes[i].pair) << i;
    EXPECT_EQ(layout.classes[i].note, std::string(kFewCoresNote)) << i;
  }
  EXPECT_EQ(layout.cpu_to_class[5].class_index, 3u) << "a class without a pair keeps its place in the map";

  // Kinds 0 and 1 ignore the raw code; two other types with different codes are two classes.
  EXPECT_TRUE((CoreType{CoreType::Performance, 1}).same_as(CoreType{CoreType::Performance, 2}));
  EXPECT_FALSE((CoreType{CoreType::Other, 1}).same_as(CoreType{CoreType::Other, 2}));
  EXPECT_TRUE((CoreType{CoreType::Unknown, 1}).same_as(CoreType{}));
}

namespace {
// A CPUID answering a hybrid processor (leaf 7 EDX bit 15) with the given
// leaf 0x1A type byte, or an AMD-style leaf 0x80000026 when it is 0.
std::uint32_t g_type_byte = 0, g_amd_code = 0;
CpuidRegs hybrid_cpuid(std::uint32_t leaf, std::uint32_t) {
  switch (leaf) {
    case 0: return {g_type_byte ? 0x1Au : 7u, 0, 0, 0};
    case 7: return {0, 0, 0, 1u << 15};
    case 0x1A: return {g_type_byte << 24, 0, 0, 0};
    case 0x80000000: return {g_type_byte ? 0x80000008u : 0x80000026u, 0, 0, 0};
    case 0x80000026: return {0, g_amd_code << 28, 0, 0};
    default: return {};
  }
}
CpuidRegs plain_cpuid(std::uint32_t leaf, std::uint32_t) { return leaf == 0 ? CpuidRegs{0x1A, 0, 0, 0} : CpuidRegs{}; }
}  // namespace

TEST(CalibrationMachine, CoreTypeFromCpuid) {
  struct Case { std::uint32_t type_byte, amd_code; std::uint8_t kind, raw; };
  const Case cases[] = {
      {0x40, 0, CoreType::Performance, 0x40},
      {0x20, 0, CoreType::Efficiency, 0x20},
      {0x10, 0, CoreType::Other, 0x10},
      {0, 0, CoreType::Performance, 0},
      {0, 1, CoreType::Efficiency, 1},
      {0, 5, CoreType::Other, 5},
  };
  for (const Case& c : cases) {
    g_type_byte = c.type_byte;
    g_amd_code = c.amd_code;
    CoreType type = read_core_type(&hybrid_cpuid);
    EXPECT_EQ(type.kind, c.kind) << c.type_byte << "/" << c.amd_code;
    EXPECT_EQ(type.raw, c.raw) << c.type_byte << "/" << c.amd_code;
  }
  EXPECT_EQ(read_core_type(&plain_cpuid).kind, CoreType::Unknown) << "not hybrid after all";

  // A processor that cannot be pinned (beyond the set, or absent) is unknown.
  auto far = probe_core_type_pinned(4096);
  ASSERT_TRUE(far);
  EXPECT_EQ(far->kind, CoreType::Unknown);
}

TEST(CalibrationMachine, CacheDirectoryRules) {
  ScratchDir scratch;
  const std::uint32_t me = geteuid();
  const std::string xdg = fs::path(scratch.path()).string();
  const std::string tmp = (fs::path(scratch.path()) / "tmp").string();
  fs::create_directory(tmp);

  // XDG_RUNTIME_DIR wins; the directory is made 0700.
  auto dir = calibration_cache_dir(CacheDirEnv{xdg, tmp, me});
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, xdg + "/quenlor");
  EXPECT_EQ(fs::status(*dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(calibration_cache_dir(CacheDirEnv{xdg, tmp, me}), dir) << "an existing directory is accepted";

  // Empty or absent XDG_RUNTIME_DIR falls back to TMPDIR.
  std::string fallback = tmp + "/quenlor-" + std::to_string(me);
  EXPECT_EQ(calibration_cache_dir(CacheDirEnv{"", tmp, me}), fallback);
  EXPECT_EQ(calibration_cache_dir(CacheDirEnv{std::nullopt, tmp, me}), fallback);

  std::string absent = xdg + "/absent";
  EXPECT_EQ(calibration_cache_dir(CacheDirEnv{absent, tmp, me}).error(),
            "creating " + absent + "/quenlor: No such file or directory (os error 2)");

  // A symbolic link to a directory is refused.
  std::string linked = xdg + "/linked";
  fs::create_directories(linked);
  fs::create_directory_symlink(*dir, linked + "/quenlor");
  EXPECT_EQ(calibration_cache_dir(CacheDirEnv{linked, tmp, me}).error(), linked + "/quenlor is not a directory");

  std::string plain = xdg + "/plain";
  fs::create_directories(plain);
  std::ofstream(plain + "/quenlor") << "file";
  EXPECT_EQ(calibration_cache_dir(CacheDirEnv{plain, tmp, me}).error(), plain + "/quenlor is not a directory");

  // A directory others may write to is refused.
  std::string shared = xdg + "/shared";
  fs::create_directories(shared + "/quenlor");
  fs::permissions(shared + "/quenlor", fs::perms::owner_all | fs::perms::group_all);
  EXPECT_EQ(calibration_cache_dir(CacheDirEnv{shared, tmp, me}).error(),
            shared + "/quenlor may be written by other users");
}

TEST(CalibrationMachine, CacheDirectoryOfAnotherUserIsRefused) {
  ScratchDir scratch;
  const std::uint32_t me = geteuid();
  // As root: a directory handed to another (non-root) user. As anyone else:
  // the same rule seen from the other side, a directory of ours claimed by a
  // caller with another user id.
  std::string foreign = (fs::path(scratch.path()) / "quenlor").string();
  fs::create_directory(foreign);
  fs::permissions(foreign, fs::perms::owner_all);
  std::uint32_t owner = me, caller = me + 1;
  if (me == 0) {
    ASSERT_EQ(chown(foreign.c_str(), 4242, 4242), 0);
    owner = 4242;
    caller = 0;
  }
  EXPECT_EQ(calibration_cache_dir(CacheDirEnv{fs::path(scratch.path()).string(), std::nullopt, caller}).error(),
            foreign + " belongs to user " + std::to_string(owner) + ", not " + std::to_string(caller));
}
