// A thread that runs one body to its end and is joined by its starter, with
// the body's answer (or what it ended abnormally with) handed back. The
// calibration runs its probes and measurements on such threads.
#pragma once

#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vrel/base/io_failure.hpp"
#include "vrel/base/named_thread.hpp"

namespace quenlor {

// The text a thread ended abnormally with, or "a payload with no message".
std::string payload_message(const std::exception_ptr& payload);

template <class R>
class JoinedThread {
 public:
  JoinedThread() = default;
  JoinedThread(const JoinedThread&) = delete;
  JoinedThread& operator=(const JoinedThread&) = delete;
  ~JoinedThread() { thread_.join(); }  // before the answer it writes goes

  // Starts `body` (answering std::expected<R, std::string>) on a thread named
  // `name` (unnamed when empty). Failure: the system's error.
  template <class Body>
  std::expected<void, IoFailure> start(std::string_view name, Body body) {
    auto thread = start_thread(name, [this, body = std::move(body)]() mutable {
      try {
        outcome_ = body();
      } catch (...) {
        panic_ = std::current_exception();
      }
    });
    if (!thread) return std::unexpected(thread.error());
    thread_ = std::move(*thread);
    return {};
  }

  // Waits for the body; "the {who} panicked: {}" when it ended abnormally.
  std::expected<R, std::string> join(std::string_view who) {
    thread_.join();
    if (panic_) return std::unexpected("the " + std::string(who) + " panicked: " + payload_message(panic_));
    return std::move(*outcome_);
  }

 private:
  ThreadHandle thread_;
  std::optional<std::expected<R, std::string>> outcome_;
  std::exception_ptr panic_;
};

}  // namespace quenlor
