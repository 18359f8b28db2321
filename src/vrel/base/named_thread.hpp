// Starting threads, so that a refusal by the system (EAGAIN at a process or
// memory limit) is an error the caller carries up, never an exception that
// ends the process: joinable threads for the structures and link ends, and
// detached named threads for the process-wide services (the cached clock, the
// wait calibration) that run for the life of the process.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "vrel/base/io_failure.hpp"

namespace quenlor {

// Linux keeps 15 bytes of a thread's name; longer names are cut to that.
inline constexpr std::size_t kThreadNameMax = 15;
std::string thread_name_cut(std::string_view name);

// Names the calling thread (cut to 15 bytes).
void name_current_thread(std::string_view name);
// Names another thread of this process (cut to 15 bytes).
void name_thread(std::thread::native_handle_type thread, std::string_view name);

// What a structure's refused thread reads as, in front of the system's text.
inline constexpr const char kThreadRefused[] = "failed to spawn thread";

// Starts `body` on a new joinable thread, named `name` before this returns
// (unnamed when empty). The failure is the system's error (EAGAIN at a
// process or memory limit). On a refusal `body` is destroyed unrun: whatever
// the caller still needs afterwards must not live only inside it.
template <class Body>
std::expected<std::thread, IoFailure> start_thread(std::string_view name, Body body) {
  std::thread thread;
  try {
    thread = std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return std::unexpected(IoFailure::from_errno(e.code().value()));
  }
  if (!name.empty()) name_thread(thread.native_handle(), name);
  return thread;
}

// A thread started ahead of the work it will run, so that a refusal comes
// before anything else is made (a structure's files): it waits until handed
// its body, or ends unused when dropped first.
//
//   auto thread = ReservedThread::start("");   // refused here, nothing made yet
//   ... make the files ...
//   thread->run([&] { scan(); });              // or drop it: it ends and is joined
class ReservedThread {
 public:
  // The failure is start_thread's.
  static std::expected<ReservedThread, IoFailure> start(std::string_view name);
  ReservedThread(ReservedThread&&) noexcept = default;
  ReservedThread& operator=(ReservedThread&&) = delete;
  ~ReservedThread() { join(); }

  // Hands the thread `body` to run; at most once, and not after join.
  void run(std::function<void()> body);
  // Waits for the body to end; a thread handed none ends at once. Idempotent.
  void join();

 private:
  struct Handoff;
  ReservedThread(std::shared_ptr<Handoff> handoff, std::thread thread)
      : handoff_(std::move(handoff)), thread_(std::move(thread)) {}
  void hand(std::function<void()> body);

  std::shared_ptr<Handoff> handoff_;
  std::thread thread_;
};

inline constexpr std::size_t kServiceThreadStack = 2 * 1024 * 1024;

// Starts a detached thread named `name` that runs `body`. The failure is the
// operating system's answer to the thread creation.
std::expected<void, IoFailure> spawn_detached_thread(std::string_view name, std::function<void()> body);

}  // namespace quenlor
