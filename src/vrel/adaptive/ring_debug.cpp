#include "vrel/adaptive/ring_debug.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "vrel/base/process_id.hpp"
#include "vrel/base/utf8.hpp"

namespace quenlor {

bool ring_debug_enabled() noexcept {
  // A function-local static is the process-wide once-only guard.
  static const bool enabled = [] {
    const char* value = std::getenv("QUENLOR_RING_DEBUG");
    return value != nullptr && utf8_valid(value);
  }();
  return enabled;
}

void ring_debug_print(std::string_view message) noexcept {
  try {
    std::string line = "quenlor ring [pid " + std::to_string(this_process_id()) + "]: ";
    line += message;
    line += '\n';
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  } catch (...) {
    // Out of memory for a debug line: the line is lost, nothing else.
  }
}

}  // namespace quenlor
