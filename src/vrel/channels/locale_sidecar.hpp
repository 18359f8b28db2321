// The locale thread of a managed locale ring: it holds the ring in the locale
// last requested, moving it there on a scan once 250 ms have passed since its
// own previous move (a move copies the items in flight, so moves are kept
// apart). Moves made by anyone else neither count nor reset that time. Errors
// are dropped: a failed move is tried again on the next scan.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "vrel/base/io_failure.hpp"
#include "vrel/base/named_thread.hpp"
#include "vrel/channels/locale_adaptive_ring.hpp"

namespace quenlor {

class LocaleSidecar {
 public:
  static constexpr std::chrono::milliseconds kMinGap{250};

  // Runs on `thread`, reserved before the ring was made (so that a refused
  // thread leaves no ring behind), with the ring's locale as the requested
  // one. Failure: a layout refusal (is_layout_refusal) when the tag names no
  // locale; the thread then ends unused.
  static std::expected<std::unique_ptr<LocaleSidecar>, IoFailure> start(SharedLocaleRing ring,
                                                                        std::chrono::microseconds interval,
                                                                        ReservedThread thread);
  // Starts a thread of its own; a refusal of it is the system's error.
  static std::expected<std::unique_ptr<LocaleSidecar>, IoFailure> start(SharedLocaleRing ring,
                                                                        std::chrono::microseconds interval);
  LocaleSidecar(const LocaleSidecar&) = delete;
  LocaleSidecar& operator=(const LocaleSidecar&) = delete;
  // Stops the thread (a move under way is told to stop) and joins it; a
  // forked child's copy leaves the parent's thread alone.
  ~LocaleSidecar() {
    if (thread_) thread_->stop();
  }
  // Whether this process runs the thread: false in a forked child's copy.
  bool running_here() const noexcept { return thread_ && thread_->ours(); }

  void request(Locale l) noexcept { requested_.store(static_cast<std::uint32_t>(l), std::memory_order_relaxed); }
  Locale requested() const noexcept { return static_cast<Locale>(requested_.load(std::memory_order_relaxed)); }
  std::uint64_t moves() const noexcept { return moves_.load(std::memory_order_relaxed); }

 private:
  LocaleSidecar(SharedLocaleRing ring, Locale now) : ring_(std::move(ring)), requested_(static_cast<std::uint32_t>(now)) {}
  // One scan; false when the ring's tag names no locale (the calls that meet
  // it report the damage).
  bool scan(std::chrono::steady_clock::time_point& last_move, const Interrupt& stop);

  SharedLocaleRing ring_;
  std::atomic<std::uint32_t> requested_;
  std::atomic<std::uint64_t> moves_{0};
  std::optional<ReservedThread> thread_;
};

}  // namespace quenlor
