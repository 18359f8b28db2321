#include "sidecar/python_policy_gate.hpp"

#include "core/yield_wait.hpp"

namespace quenlor::sidecar {

namespace {
std::atomic<std::uint8_t> g_stopped{0};
std::atomic<std::uint64_t> g_in_flight{0};
}  // namespace

PythonPolicyCall::PythonPolicyCall() {
  g_in_flight.fetch_add(1, std::memory_order_seq_cst);
  allowed_ = g_stopped.load(std::memory_order_seq_cst) == 0;
}

PythonPolicyCall::~PythonPolicyCall() { g_in_flight.fetch_sub(1, std::memory_order_release); }

void close_python_policies_and_wait() {
  g_stopped.exchange(1, std::memory_order_seq_cst);
  yield_until([] { return g_in_flight.load(std::memory_order_acquire) == 0; });
}

bool python_policies_stopped() { return g_stopped.load(std::memory_order_acquire) != 0; }

}  // namespace quenlor::sidecar
