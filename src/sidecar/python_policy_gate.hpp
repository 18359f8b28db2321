// The process-wide gate in front of every policy call into Python. At exit the
// gate closes and the calls under way are waited out, because a thread that
// attaches while the interpreter finalizes cannot do so safely.
#pragma once

#include <atomic>
#include <cstdint>

namespace quenlor::sidecar {

// Counts a Python policy call in flight for its lifetime. A call counts itself
// before it looks at the flag, so every call either sees the gate closed or is
// waited out by stop_python_policies.
class PythonPolicyCall {
 public:
  PythonPolicyCall();
  ~PythonPolicyCall();
  PythonPolicyCall(const PythonPolicyCall&) = delete;
  PythonPolicyCall& operator=(const PythonPolicyCall&) = delete;
  // False once the gate has closed: the call must not enter Python.
  bool allowed() const { return allowed_; }

 private:
  bool allowed_;
};

// Close the gate for good and wait (the caller detached) until no call is in flight.
void close_python_policies_and_wait();
bool python_policies_stopped();

}  // namespace quenlor::sidecar
