// The process's observation service. Each registered object has a slot; one
// scan thread per node drains every live slot's ring into its statistics,
// asks the slot's policy which tag the object should run at, and moves the
// tag. Readers of statistics never block the scan, and the scan never waits
// for them; retiring a slot waits only for the threads inside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "sidecar/instance_stats.hpp"
#include "sidecar/observation_ring.hpp"
#include "sidecar/sidecar_policy.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/base/named_thread.hpp"

namespace quenlor::sidecar {

struct InstanceCapExceeded {
  std::uint64_t cap;
};

// The message every path that meets the cap raises (as RuntimeError).
std::string instance_cap_message(std::uint64_t cap);

class Sidecar {
 public:
  static constexpr std::uint64_t kDefaultMaxInstances = 10000;

  // Starts the nodes' scan threads. Failure: the system's refusal of a thread
  // (the threads started before it are stopped and joined).
  static std::expected<std::unique_ptr<Sidecar>, IoFailure> start();
  // Stops and joins the scan thread and retires every registration.
  ~Sidecar();
  Sidecar(const Sidecar&) = delete;
  Sidecar& operator=(const Sidecar&) = delete;

  // The process's sidecar, started by the first call; it lives until the
  // process exits, when an exit hook stops it. A refused start is the
  // system's error, and the next call starts afresh.
  static std::expected<Sidecar*, IoFailure> process();

  // Register an object (its tag and ring) with a policy; answers the id.
  std::expected<std::uint32_t, InstanceCapExceeded> register_instance(Observed& instance, SidecarPolicyPtr policy);
  // Retire registration `id` once no thread is inside it; an id not live is
  // passed over. Called on the scan thread (a registration dropped inside a
  // policy), it leaves the retirement to the scan, after the policy returns.
  void unregister(std::uint32_t id);
  // A copy of the registration's statistics, or none when `id` is not live.
  std::optional<InstanceStats> stats_of(std::uint32_t id);
  // Every node makes a complete pass that starts after the call; returns when
  // each has. The caller must not hold anything a policy may wait for.
  void request_scan();
  void stop_workers(const char* reason);
  // Retire every remaining registration, after the workers have stopped.
  void retire_all();
  // In a forked child: the scan thread stayed behind in the parent.
  void forget_threads_after_fork();

  std::size_t node_count() const { return kNodeCount; }
  std::uint64_t instance_count() const { return instance_count_.load(std::memory_order_acquire); }
  std::uint64_t max_instances() const { return max_instances_.load(std::memory_order_acquire); }
  void set_max_instances(std::uint64_t cap) { max_instances_.store(cap, std::memory_order_release); }

  struct Node;  // slots, scan counters, thread

 private:
  Sidecar();  // the nodes, with no thread yet
  static constexpr std::size_t kNodeCount = 1;

  void node_loop(Node& node);

  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> instance_count_{0};
  std::atomic<std::uint64_t> max_instances_{kDefaultMaxInstances};
  std::unique_ptr<Node> nodes_[kNodeCount];
  std::mutex workers_mutex_;
  std::vector<ThreadHandle> workers_;  // emptied by the first stop
};

// The processor package the calling thread last ran on; 0 when unknown.
std::uint32_t current_package();

}  // namespace quenlor::sidecar
