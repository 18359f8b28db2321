/*
 * Builds the processor's identity from CPUID answers and pins threads to logical processors.
 * read_cpu_identity takes its source as a function pointer, and cpu_identity() runs it once over
 * the real instruction and keeps the result. Optional leaves are queried only after the reported
 * maximum shows that they exist.
 */
#include "vrel/waits/cpu_identity.hpp"

#include <sched.h>

#include <cstring>

#include "vrel/base/utf8.hpp"

namespace quenlor {

CpuidRegs cpuid(std::uint32_t leaf, std::uint32_t subleaf) noexcept {
  CpuidRegs r;
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
#else
  (void)leaf;
  (void)subleaf;
#endif
  // Without the instruction r keeps its zeros, so both maximum leaves read 0 and the identity's
  // flags stay false.
  return r;
}

namespace {

CpuidRegs real_cpuid(std::uint32_t leaf, std::uint32_t subleaf) { return cpuid(leaf, subleaf); }

bool bit(std::uint32_t word, unsigned n) { return ((word >> n) & 1u) != 0; }

// Twelve register bytes as text: trailing NULs dropped, invalid UTF-8 replaced.
std::string register_text(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  char raw[12];
  std::memcpy(raw, &a, 4);
  std::memcpy(raw + 4, &b, 4);
  std::memcpy(raw + 8, &c, 4);
  std::string_view bytes(raw, sizeof raw);
  while (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
  return utf8_lossy(bytes);
}

}  // namespace

CpuIdentity read_cpu_identity(CpuidSource source) {
  CpuIdentity id;
  CpuidRegs leaf0 = source(0, 0);
  std::uint32_t max_leaf = leaf0.eax;
  // The vendor text runs ebx, edx, ecx, while the hypervisor text below runs ebx, ecx, edx.
  id.vendor = register_text(leaf0.ebx, leaf0.edx, leaf0.ecx);
  if (max_leaf >= 1) {
    CpuidRegs leaf1 = source(1, 0);
    std::uint32_t base_family = (leaf1.eax >> 8) & 0xF;
    id.stepping = leaf1.eax & 0xF;
    // The extended fields count only for certain base families. An eax of 0x00A20F12 has base
    // family 15 plus 10, so family 25; model 1 with extended model 2 gives 0x21, or 33; the
    // stepping is 2.
    id.family = base_family == 15 ? base_family + ((leaf1.eax >> 20) & 0xFF) : base_family;
    id.model = (leaf1.eax >> 4) & 0xF;
    if (base_family == 6 || base_family == 15) id.model |= ((leaf1.eax >> 16) & 0xF) << 4;
    if (bit(leaf1.ecx, 31)) {
      CpuidRegs hv = source(0x40000000, 0);
      id.hypervisor = register_text(hv.ebx, hv.ecx, hv.edx);
    }
  }
  if (max_leaf >= 7) {
    CpuidRegs leaf7 = source(7, 0);
    id.waitpkg = bit(leaf7.ecx, 5);
    id.hybrid = bit(leaf7.edx, 15);
  }
  std::uint32_t max_ext = source(0x80000000, 0).eax;
  // An answer of 0x80000000 or less means no further extended leaves, and these flags stay false.
  if (max_ext > 0x80000000) id.monitorx = bit(source(0x80000001, 0).ecx, 29);
  if (max_ext >= 0x80000007) id.invariant_tsc = bit(source(0x80000007, 0).edx, 8);
  if (!id.hybrid && max_ext >= 0x80000026) id.hybrid = bit(source(0x80000026, 0).eax, 30);
  return id;
}

const CpuIdentity& cpu_identity() {
  static const CpuIdentity identity = read_cpu_identity(&real_cpuid);
  return identity;
}

std::optional<std::string> pin_current_thread(std::string_view who, std::uint32_t processor) {
  auto failure = [&] {
    return "the " + std::string(who) + " could not be pinned to logical processor " + std::to_string(processor);
  };
  // Must come before CPU_SET, since the set has no bit for 1024 or above; 1024 itself fails with
  // "ends at 1023".
  if (processor >= kPinnableProcessors) return failure() + " (the pinning set ends at " +
                                               std::to_string(kPinnableProcessors - 1) + ")";
  cpu_set_t set;  // glibc's cpu_set_t holds exactly 1024 processors
  static_assert(sizeof(cpu_set_t) * 8 == kPinnableProcessors);
  CPU_ZERO(&set);
  CPU_SET(processor, &set);
  // Pid 0 means the calling thread, not the whole process.
  if (sched_setaffinity(0, sizeof set, &set) != 0) return failure();
  return std::nullopt;
}

}  // namespace quenlor
