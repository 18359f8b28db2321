// The monitor-wait instructions themselves, encoded as bytes so that no
// assembler or target flag is needed. The pre-park spin drives them through
// monitor_wait_spin_on(); the calibration times them directly.
#pragma once

#include <cstdint>

#include "vrel/waits/cpu_identity.hpp"
#include "vrel/base/cpu_pause.hpp"
#include "vrel/waits/monitor_wait.hpp"
#include "vrel/waits/tsc.hpp"

namespace quenlor {

// Each instruction may be issued only after its has_...() answered true.
struct HardwareMonitor {
  bool has_monitorx() const noexcept { return cpu_identity().monitorx; }
  bool has_waitpkg() const noexcept { return cpu_identity().waitpkg; }
  std::uint64_t now() const noexcept { return read_tsc(); }
  void pause() const noexcept { cpu_pause(); }

#if defined(__x86_64__)
  void monitorx(const void* addr) const noexcept {  // MONITORX rax, ecx = 0, edx = 0
    asm volatile(".byte 0x0f, 0x01, 0xfa" ::"a"(addr), "c"(0), "d"(0) : "memory");
  }
  void mwaitx(std::uint32_t hint, std::uint32_t timer) const noexcept {  // MWAITX eax, ecx, ebx
    asm volatile(".byte 0x0f, 0x01, 0xfb" ::"a"(hint), "c"(kMwaitxTimerEnabled), "b"(timer) : "memory");
  }
  void umonitor(const void* addr) const noexcept {  // UMONITOR rax
    asm volatile(".byte 0xf3, 0x0f, 0xae, 0xf0" ::"a"(addr) : "memory");
  }
  void umwait(std::uint32_t control, std::uint64_t deadline) const noexcept {  // UMWAIT ecx, edx:eax
    asm volatile(".byte 0xf2, 0x0f, 0xae, 0xf1" ::"c"(control), "d"(static_cast<std::uint32_t>(deadline >> 32)),
                 "a"(static_cast<std::uint32_t>(deadline))
                 : "memory", "cc");
  }
#else
  // Never reached: the CPUID bits read false off x86.
  void monitorx(const void*) const noexcept {}
  void mwaitx(std::uint32_t, std::uint32_t) const noexcept {}
  void umonitor(const void*) const noexcept {}
  void umwait(std::uint32_t, std::uint64_t) const noexcept {}
#endif
};

}  // namespace quenlor
