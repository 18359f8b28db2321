// The module functions of the process's sidecar.
#include "py/bind/module.hpp"
#include "sidecar/python_policy_gate.hpp"

namespace quenlor::py {
namespace {

// Shuts the gate on Python policy calls with the interpreter released: `Detached` is built before
// the wait and lives until it returns, because a policy call still under way needs the interpreter
// in order to finish.
void stop_python_policies() {
  Detached detached;
  sidecar::close_python_policies_and_wait();
}

}  // namespace
}  // namespace quenlor::py

QUENLOR_FUNCTION(stop_python_policies, quenlor::py::stop_python_policies,
                 "stop_python_policies()\n--\n\n"
                 "Stops policy calls into Python as the interpreter begins to exit and\n"
                 "waits out the calls under way, with the interpreter released so they\n"
                 "can finish. `atexit` runs it before the interpreter is finalizing,\n"
                 "which is when a sidecar thread could no longer attach safely.")
