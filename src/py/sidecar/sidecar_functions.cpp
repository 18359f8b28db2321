// The module functions of the process's sidecar. Each starts the sidecar on
// its first call.
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "py/bind/interpreter_gate.hpp"
#include "py/bind/module.hpp"
#include "sidecar/sidecar.hpp"
#include "vrel/files/size_range.hpp"

namespace quenlor::py {
namespace {

using sidecar::Sidecar;

// What `read` answers of the process's sidecar, started here when no call
// has started it yet; a refused start raises.
template <class Read>
auto with_sidecar(Read read) -> PyResult<decltype(read(std::declval<Sidecar&>()))> {
  auto process = Sidecar::process();
  if (!process) return thread_refused("starting the sidecar", process.error());
  if constexpr (std::is_void_v<decltype(read(std::declval<Sidecar&>()))>) {
    read(**process);
    return {};
  } else {
    return read(**process);
  }
}

PyResult<void> sidecar_scan_now() {
  return with_sidecar([](Sidecar& sc) {
    // The scan may be running a Python policy, which needs the interpreter.
    Detached detached;
    sc.request_scan();
  });
}
PyResult<std::uint64_t> sidecar_node_count() {
  return with_sidecar([](Sidecar& sc) -> std::uint64_t { return sc.node_count(); });
}
PyResult<std::uint64_t> sidecar_instance_count() {
  return with_sidecar([](Sidecar& sc) { return sc.instance_count(); });
}
PyResult<std::uint64_t> sidecar_max_instances() {
  return with_sidecar([](Sidecar& sc) { return sc.max_instances(); });
}
// Any u64 is a cap (0 refuses every registration); past that width the note says so.
constexpr SizeRange kMaxInstances{"cap", 0, std::numeric_limits<std::uint64_t>::max(), "instances"};
PyResult<void> sidecar_set_max_instances(Counted<std::uint64_t, kMaxInstances> cap) {
  return with_sidecar([cap = cap.value](Sidecar& sc) { sc.set_max_instances(cap); });
}

// The gate it closes stops every other entry into the interpreter too: a policy
// keeps the tag, and a thread coming back from a wait parks for good, where
// attaching once the interpreter finalizes would end it mid-frame.
void stop_python_policies() {
  Detached detached;
  close_interpreter_gate_and_wait();
}

}  // namespace
}  // namespace quenlor::py

QUENLOR_FUNCTION(sidecar_scan_now, quenlor::py::sidecar_scan_now,
                 "sidecar_scan_now()\n--\n\n"
                 "Have every node of the process's sidecar scan now, and wait for it: an\n"
                 "observation recorded before the call has been drained, and its policy\n"
                 "asked, when it returns. The interpreter is released while it waits,\n"
                 "since the scan may be running a Python policy.")
QUENLOR_FUNCTION(sidecar_node_count, quenlor::py::sidecar_node_count,
                 "sidecar_node_count()\n--\n\nThe sidecar's scan threads, one per NUMA node.")
QUENLOR_FUNCTION(sidecar_instance_count, quenlor::py::sidecar_instance_count,
                 "sidecar_instance_count()\n--\n\nObjects registered with the process's sidecar now.")
QUENLOR_FUNCTION(sidecar_max_instances, quenlor::py::sidecar_max_instances,
                 "sidecar_max_instances()\n--\n\n"
                 "The most objects the sidecar holds at once; `observe` past it raises.")
QUENLOR_FUNCTION(sidecar_set_max_instances, quenlor::py::sidecar_set_max_instances,
                 "sidecar_set_max_instances(cap)\n--\n\nRaise or lower that cap.")
QUENLOR_FUNCTION(stop_python_policies, quenlor::py::stop_python_policies,
                 "stop_python_policies()\n--\n\n"
                 "Stops policy calls into Python as the interpreter begins to exit and\n"
                 "waits out the calls under way, with the interpreter released so they\n"
                 "can finish. `atexit` runs it before the interpreter is finalizing,\n"
                 "which is when a sidecar thread could no longer attach safely.")
