// The shape thread of a managed ring handle: every scan interval it brings the
// handle up to the peer table and moves it to the cheapest shape the registered
// producers and consumers fit, at most once per 100 ms of its own, whatever the
// handle's auto_shape says. It never changes the capacity.
//
//   auto sidecar = ShapeSidecar::start(ring, std::chrono::microseconds(250));
//   ...
//   sidecar->stop();  // or drop it: stops and joins within about one interval
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "vrel/adaptive/adaptive_ring.hpp"
#include "vrel/base/named_thread.hpp"

namespace quenlor {

class ShapeSidecar {
 public:
  static constexpr std::chrono::milliseconds kMorphSpacing{100};
  static constexpr const char kPanicLine[] = "quenlor: the adaptive ring sidecar's scanner ended by panic\n";

  // Runs on `thread`, reserved before the ring was made, so that a refused
  // thread leaves no ring behind.
  static std::unique_ptr<ShapeSidecar> start(SharedAdaptiveRing ring, std::chrono::microseconds interval,
                                             ReservedThread thread);
  // Starts an (unnamed) thread of its own; a refusal of it is the system's error.
  static std::expected<std::unique_ptr<ShapeSidecar>, IoFailure> start(SharedAdaptiveRing ring,
                                                                       std::chrono::microseconds interval);
  ShapeSidecar(const ShapeSidecar&) = delete;
  ShapeSidecar& operator=(const ShapeSidecar&) = delete;
  ~ShapeSidecar() { stop(); }

  // Sets the stop flag, wakes the thread from its sleep and joins it; a thread
  // that ended by a panic is reported on standard error. Idempotent. A forked
  // child's copy leaves the parent's thread alone.
  void stop();
  // Whether this process runs the thread: false in a forked child's copy.
  bool running_here() const noexcept { return thread_ && thread_->ours(); }
  // Test hook: runs at the start of every pass (a test makes it throw).
  static inline void (*pass_hook_for_tests)() = nullptr;
  // Shape changes this thread has made.
  std::uint64_t morphs() const noexcept { return morphs_.load(std::memory_order_relaxed); }
  // The thread's own clock reading of its latest counted change (the epoch
  // before the first), so the spacing can be checked without the reader's lag.
  std::chrono::steady_clock::time_point last_morph_at() const noexcept {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(last_morph_at_.load(std::memory_order_relaxed)));
  }

 private:
  explicit ShapeSidecar(SharedAdaptiveRing ring) : ring_(std::move(ring)) {}
  // One pass; whether the shape moved during it.
  bool pass(std::chrono::steady_clock::time_point& last_morph);

  SharedAdaptiveRing ring_;
  std::atomic<std::uint64_t> morphs_{0};
  std::atomic<std::chrono::steady_clock::rep> last_morph_at_{0};
  std::optional<ReservedThread> thread_;
};

}  // namespace quenlor
