#include "sidecar/python_policy_gate.hpp"

#include <pthread.h>

#include "core/yield_wait.hpp"

namespace quenlor::sidecar {

namespace {
std::atomic<std::uint8_t> g_stopped{0};
std::atomic<std::uint64_t> g_in_flight{0};
thread_local bool t_in_call = false;

// A forked child keeps only the forking thread, so the calls other threads
// had under way will never end there: count just the forking thread's own,
// or the child's exit would wait for them for ever.
const int g_fork_handler = pthread_atfork(nullptr, nullptr,
                                          [] { g_in_flight.store(t_in_call ? 1 : 0, std::memory_order_relaxed); });
}  // namespace

PythonPolicyCall::PythonPolicyCall() {
  g_in_flight.fetch_add(1, std::memory_order_seq_cst);
  t_in_call = true;
  allowed_ = g_stopped.load(std::memory_order_seq_cst) == 0;
}

PythonPolicyCall::~PythonPolicyCall() {
  t_in_call = false;
  g_in_flight.fetch_sub(1, std::memory_order_release);
}

void close_python_policies_and_wait() {
  g_stopped.exchange(1, std::memory_order_seq_cst);
  yield_until([] { return g_in_flight.load(std::memory_order_acquire) == 0; });
}

bool python_policies_stopped() { return g_stopped.load(std::memory_order_acquire) != 0; }

}  // namespace quenlor::sidecar
