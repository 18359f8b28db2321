// The capacity sidecar of a managed capacity ring: a thread that scans how full
// the ring is and resizes it, doubling it at 85% full and halving it at 10%,
// within 64 to 65,536 slots and no sooner than 100 ms after its last resize;
// when two scans in a row predict the same next capacity (63.75% or 15%), it
// builds that backing ahead of the resize. Failures are dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "vrel/adaptive/capacity_ring.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/base/named_thread.hpp"

namespace quenlor {

struct CapacityScanPolicy {
  double grow_at = 0.85;
  double shrink_at = 0.1;
  std::uint64_t min_capacity = 64;
  std::uint64_t max_capacity = 65'536;
  std::chrono::milliseconds cool_down{100};
  std::chrono::microseconds scan_interval{1000};
};

class CapacitySidecar {
 public:
  // Runs on `thread`, reserved before the ring was made, so that a refused
  // thread leaves no ring behind.
  static std::unique_ptr<CapacitySidecar> start(SharedCapacityRing ring, CapacityScanPolicy policy,
                                                ReservedThread thread);
  // Starts a thread of its own. Failure: the system's refusal of it.
  static std::expected<std::unique_ptr<CapacitySidecar>, IoFailure> start(SharedCapacityRing ring,
                                                                         CapacityScanPolicy policy);
  CapacitySidecar(const CapacitySidecar&) = delete;
  CapacitySidecar& operator=(const CapacitySidecar&) = delete;
  ~CapacitySidecar() { stop(); }

  // Stops and joins the thread (a forked child's copy leaves the parent's alone).
  void stop() {
    if (thread_) thread_->stop();
  }
  // Whether this process runs the thread: false in a forked child's copy.
  bool running_here() const noexcept { return thread_ && thread_->ours(); }

  std::uint64_t morphs() const noexcept { return morphs_.load(std::memory_order_relaxed); }
  std::uint64_t prewarms() const noexcept { return prewarms_.load(std::memory_order_relaxed); }

 private:
  CapacitySidecar(SharedCapacityRing ring, CapacityScanPolicy policy) : ring_(std::move(ring)), policy_(policy) {}
  // What one scan keeps for the next.
  struct ScanState {
    std::chrono::steady_clock::time_point last_act;  // the latest resize (at first, the start)
    std::optional<std::uint64_t> predicted;
    bool flagged = false;
  };
  void scan(ScanState& state);

  SharedCapacityRing ring_;
  CapacityScanPolicy policy_;
  std::atomic<std::uint64_t> morphs_{0};
  std::atomic<std::uint64_t> prewarms_{0};
  std::optional<ReservedThread> thread_;
};

}  // namespace quenlor
