#include "vrel/waits/cpu_identity.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <thread>

using namespace quenlor;

namespace {

// A CPUID source answering from a table; leaves it lacks read as zeros.
std::map<std::uint32_t, CpuidRegs> g_leaves;
CpuidRegs table_cpuid(std::uint32_t leaf, std::uint32_t) {
  auto it = g_leaves.find(leaf);
  return it == g_leaves.end() ? CpuidRegs{} : it->second;
}
std::uint32_t text4(const char* s) {
  std::uint32_t v;
  std::memcpy(&v, s, 4);
  return v;
}

}  // namespace

TEST(CpuIdentity, DecodesLeaves) {
  g_leaves = {
      {0, {7, text4("Auth"), text4("cAMD"), text4("enti")}},
      // family 0xF + extended 0x8 = 0x17, model 0x1 | (0x3 << 4) = 0x31, stepping 0
      {1, {0x00830F10, 0, 1u << 31, 0}},
      {7, {0, 0, 1u << 5, 0}},
      {0x40000000, {0, text4("KVMK"), text4("VMKV"), text4("M\0\0\0")}},
      {0x80000000, {0x80000026, 0, 0, 0}},
      {0x80000001, {0, 0, 1u << 29, 0}},
      {0x80000007, {0, 0, 0, 1u << 8}},
      {0x80000026, {1u << 30, 0, 0, 0}},
  };
  CpuIdentity id = read_cpu_identity(&table_cpuid);
  EXPECT_EQ(id.vendor, "AuthenticAMD");
  ASSERT_TRUE(id.hypervisor.has_value());
  EXPECT_EQ(*id.hypervisor, "KVMKVMKVM");
  EXPECT_EQ(id.family, 0x17u);
  EXPECT_EQ(id.model, 0x31u);
  EXPECT_EQ(id.stepping, 0u);
  EXPECT_TRUE(id.monitorx);
  EXPECT_TRUE(id.waitpkg);
  EXPECT_TRUE(id.invariant_tsc);
  EXPECT_TRUE(id.hybrid);  // from leaf 0x80000026

  // Family 6 takes the extended model, a lower family does not; no hypervisor bit, no text.
  g_leaves = {{0, {1, text4("Genu"), text4("ineI"), text4("ntel")}}, {1, {0x000906EA, 0, 0, 0}}};
  id = read_cpu_identity(&table_cpuid);
  EXPECT_EQ(id.family, 6u);
  EXPECT_EQ(id.model, 0x9Eu);
  EXPECT_EQ(id.stepping, 0xAu);
  EXPECT_FALSE(id.hypervisor.has_value());
  g_leaves = {{0, {1, 0, 0, 0}}, {1, {0x00000521, 0, 0, 0}}};
  id = read_cpu_identity(&table_cpuid);
  EXPECT_EQ(id.family, 5u);
  EXPECT_EQ(id.model, 2u);
}

TEST(CpuIdentity, NoLeavesReadsAsNothing) {
  // Leaf 0 reports no leaves, though leaf 7 would claim features if asked.
  g_leaves = {{0, {0, text4("Odd\xff"), 0, 0}}, {1, {0x00830F10, 0, 0, 0}}, {7, {0, 0, ~0u, ~0u}}};
  CpuIdentity id = read_cpu_identity(&table_cpuid);
  EXPECT_EQ(id.family, 0u);
  EXPECT_EQ(id.model, 0u);
  EXPECT_EQ(id.stepping, 0u);
  EXPECT_FALSE(id.waitpkg);
  EXPECT_FALSE(id.hybrid);
  EXPECT_FALSE(id.monitorx);
  EXPECT_EQ(id.vendor, "Odd\xEF\xBF\xBD");  // invalid byte replaced, NULs dropped
}

TEST(CpuIdentity, ProcessRecordIsStable) {
  const CpuIdentity& a = cpu_identity();
  EXPECT_EQ(&a, &cpu_identity());
#if defined(__x86_64__)
  EXPECT_FALSE(a.vendor.empty());
#endif
}

TEST(PinCurrentThread, PinsAndReportsFailures) {
  std::thread t([] {
    int cpu = sched_getcpu();
    ASSERT_GE(cpu, 0);
    EXPECT_EQ(pin_current_thread("probe", static_cast<std::uint32_t>(cpu)), std::nullopt);
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(CPU_COUNT(&set), 1);

    // A processor that does not exist.
    auto missing = pin_current_thread("storer", 1000);
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(*missing, "the storer could not be pinned to logical processor 1000");
    // One beyond the pinning set fails too, rather than leaving the thread unpinned.
    auto beyond = pin_current_thread("waiter", 1024);
    ASSERT_TRUE(beyond.has_value());
    EXPECT_TRUE(beyond->starts_with("the waiter could not be pinned to logical processor 1024")) << *beyond;
  });
  t.join();
}
