// Starting threads, so that a refusal by the system (EAGAIN at a process or
// memory limit) is an error the caller carries up, never an exception that
// ends the process: joinable threads for the structures and link ends, whose
// handles a forked child's copy of their owner lets go of without waiting for
// (the threads stay in the parent), and detached named threads for the
// process-wide services (the cached clock, the wait calibration) that run for
// the life of the process and are forgotten by a child's own fork handlers.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "vrel/base/claim_taker.hpp"
#include "vrel/base/interrupt.hpp"
#include "vrel/base/io_failure.hpp"

namespace quenlor {

// Linux keeps 15 bytes of a thread's name; longer names are cut to that.
inline constexpr std::size_t kThreadNameMax = 15;
std::string thread_name_cut(std::string_view name);

// Names the calling thread (cut to 15 bytes).
void name_current_thread(std::string_view name);
// Names another thread of this process (cut to 15 bytes).
void name_thread(pthread_t thread, std::string_view name);

// What a structure's refused thread reads as, in front of the system's text.
inline constexpr const char kThreadRefused[] = "failed to spawn thread";

// The handle of a joinable thread this process started. A forked child's copy
// names a thread that lives only in its parent (the child's C library has
// already taken back what that thread left in the child's memory): there it is
// not joinable, joining it lets go of it without waiting or touching the
// thread's records, and ours() answers false. So an owner that stops its
// thread with `if (t.joinable()) { signal; t.join(); }` neither signals nor
// waits for its parent's thread from a child's copy, and drops promptly there.
class ThreadHandle {
 public:
  ThreadHandle() noexcept = default;
  ThreadHandle(ThreadHandle&& other) noexcept
      : thread_(other.thread_),
        started_(std::exchange(other.started_, false)),
        starter_(other.starter_),
        held_(std::exchange(other.held_, {})) {}
  ThreadHandle& operator=(ThreadHandle&& other) noexcept;
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;
  ~ThreadHandle() { join(); }

  // A thread of the calling process, not yet joined.
  bool joinable() const noexcept { return started_ && starter_.here(); }
  // Whether the calling process is the one that made the handle (and so
  // started its thread, if any): false in a forked child's copy.
  bool ours() const noexcept { return starter_.here(); }
  // Waits for the thread to end; a forked child's copy is only let go of.
  void join() noexcept;
  pthread_t native_handle() const noexcept { return thread_; }
  // A descriptor the thread holds and closes as it ends (up to two of them).
  // In a forked child nothing would close the child's copy of it, which would
  // keep (say) a socket and its port open after the parent closed its own:
  // the child's copy of the handle closes it as it lets go of the thread, if
  // the number still names that same file there.
  void holds_descriptor(int fd) noexcept;
  // Puts the file `with` names behind the held number `fd` (dup3, which
  // closes the file the number named; `with` stays open), while the thread
  // runs. A forked child's copy then closes the number if it names either of
  // the last two files put there: a fork copies the descriptor table before
  // the memory, so it may find the file from before behind the number and
  // this record already written, but never the new file without the record
  // of it. Only the process that made the handle calls this, one call at a
  // time. Fails as dup3 does (the number then names what it did).
  std::expected<void, IoFailure> replace_held_descriptor(int fd, int with) noexcept;

 private:
  friend std::expected<ThreadHandle, IoFailure> start_native_thread(std::string_view, void* (*)(void*), void*);
  struct HeldFile {
    dev_t device = 0;
    ino_t inode = 0;
  };
  struct HeldDescriptor {
    int fd = -1;
    std::array<HeldFile, 2> files{};  // the file the number names, and the one before
    std::size_t now = 0;              // which of them it names (the parent's own record)
  };
  void close_held_copy() noexcept;

  pthread_t thread_{};
  bool started_ = false;
  ClaimTaker starter_;  // the process that made the handle, told apart by its forks
  std::array<HeldDescriptor, 2> held_{};
};

// Starts `entry(arg)` on a new joinable thread, named `name` before this
// returns (unnamed when empty). start_thread is the typed form.
std::expected<ThreadHandle, IoFailure> start_native_thread(std::string_view name, void* (*entry)(void*), void* arg);

// Starts `body` on a new joinable thread, named `name` before this returns
// (unnamed when empty). The failure is the system's error (EAGAIN at a
// process or memory limit). On a refusal `body` is destroyed unrun: whatever
// the caller still needs afterwards must not live only inside it.
template <class Body>
std::expected<ThreadHandle, IoFailure> start_thread(std::string_view name, Body body) {
  auto owned = std::make_unique<Body>(std::move(body));
  auto entry = [](void* arg) -> void* {
    const std::unique_ptr<Body> run(static_cast<Body*>(arg));
    (*run)();
    return nullptr;
  };
  auto thread = start_native_thread(name, entry, owned.get());
  if (thread) (void)owned.release();  // the thread's now
  return thread;
}

// A thread started ahead of the work it will run, so that a refusal comes
// before anything else is made (a structure's files), which then runs one
// pass of that work at once and another every interval until stopped: the
// scan threads of the managed rings. It ends unused when dropped unhanded.
//
//   auto thread = ReservedThread::start("");   // refused here, nothing made yet
//   ... make the files ...
//   thread->run_passes(interval, [&](const Interrupt& stop) { scan(stop); return true; });
//   ...
//   thread->stop();                            // or drop it: wakes its sleep, joins
//
// A pass is never cut in two by a fork: a fork waits for the pass under way
// (asking it to stop meanwhile), so a forked child finds no lock or half-made
// change of the thread's in what the passes touch. The child's copy is not the
// thread's owner (ours() is false): its stop neither signals nor waits for the
// parent's thread.
class ReservedThread {
 public:
  // The failure is start_thread's.
  static std::expected<ReservedThread, IoFailure> start(std::string_view name);
  ReservedThread(ReservedThread&&) noexcept = default;
  ReservedThread& operator=(ReservedThread&&) = delete;
  ~ReservedThread() { stop(); }

  // Hands the thread its work: `pass` runs at once, then every `interval`
  // after the end of the one before, until it answers false, throws, or stop()
  // is asked; the stop ends the sleep between passes at once. The Interrupt
  // given to a pass (also the thread's ambient one, for waits deep inside it)
  // asks it to stop for the stop, and while a fork waits for it to end. At
  // most once, and not after stop.
  void run_passes(std::chrono::nanoseconds interval, std::function<bool(const Interrupt&)> pass);
  // Asks the passes to end and waits for the thread. Answers whether the
  // passes ended by an exception (dropped there, since a service thread has
  // no caller to raise it to). Idempotent; in a forked child's copy it does
  // nothing and answers false.
  bool stop();
  // Whether the thread is this process's (false in a forked child's copy).
  bool ours() const noexcept { return thread_.ours(); }

 private:
  struct Shared;
  ReservedThread(std::shared_ptr<Shared> shared, ThreadHandle thread)
      : shared_(std::move(shared)), thread_(std::move(thread)) {}

  std::shared_ptr<Shared> shared_;
  ThreadHandle thread_;
};

inline constexpr std::size_t kServiceThreadStack = 2 * 1024 * 1024;

// Starts a detached thread named `name` that runs `body`. The failure is the
// operating system's answer to the thread creation.
std::expected<void, IoFailure> spawn_detached_thread(std::string_view name, std::function<void()> body);

}  // namespace quenlor
