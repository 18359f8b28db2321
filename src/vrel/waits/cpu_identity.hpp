// Who the processor is, read once per process by CPUID, and pinning a thread
// to one logical processor. The spin uses a monitor instruction only when
// this record says the processor has it; the calibration keys its cache files
// by it and sorts hybrid processors into core classes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenlor {

struct CpuidRegs {
  std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// One CPUID query; all zeros on a processor family without the instruction.
CpuidRegs cpuid(std::uint32_t leaf, std::uint32_t subleaf = 0) noexcept;

struct CpuIdentity {
  std::string vendor;
  std::optional<std::string> hypervisor;
  std::uint32_t family = 0;
  std::uint32_t model = 0;
  std::uint32_t stepping = 0;
  bool monitorx = false;
  bool waitpkg = false;
  bool invariant_tsc = false;
  bool hybrid = false;
};

// The process-wide record, read by the first caller.
const CpuIdentity& cpu_identity();

// The record a CPUID source answers; cpu_identity() reads the real one.
using CpuidSource = CpuidRegs (*)(std::uint32_t leaf, std::uint32_t subleaf);
CpuIdentity read_cpu_identity(CpuidSource source);

// Largest processor number a pinning set holds, plus one.
inline constexpr std::uint32_t kPinnableProcessors = 1024;

// Pins the calling thread to one logical processor. `who` names the thread in
// the failure text ("the {who} could not be pinned to logical processor {n}").
std::optional<std::string> pin_current_thread(std::string_view who, std::uint32_t processor);

}  // namespace quenlor
