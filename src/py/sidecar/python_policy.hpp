// A policy written in Python: the callable given to observe, called on the
// sidecar's scan thread with the interpreter attached for the call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/swap_cell.hpp"
#include "py/bind/boundary.hpp"
#include "sidecar/sidecar_policy.hpp"

namespace quenlor::py {

// What a Registration reads of its policy's failures. Shared by the
// registration and its policy; made by every observe, with a callable or not.
struct PolicyState {
  std::atomic<std::uint64_t> policy_errors{0};
  OptionalSwapCell<HeldRef> last_policy_error;  // the exception object itself
};

class PythonPolicy final : public sidecar::SidecarPolicy {
 public:
  PythonPolicy(HeldRef callable, std::shared_ptr<PolicyState> state)
      : callable_(std::move(callable)), state_(std::move(state)) {}
  std::optional<std::uint32_t> decide(const sidecar::InstanceStats& stats, std::uint32_t tag) override;

 private:
  std::optional<std::uint32_t> call(const sidecar::InstanceStats& stats, std::uint32_t tag);
  void keep_failure(PyObject* exc);

  HeldRef callable_;
  std::shared_ptr<PolicyState> state_;
};

}  // namespace quenlor::py
