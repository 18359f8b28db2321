#include "vrel/base/named_thread.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace quenlor {

std::string thread_name_cut(std::string_view name) {
  return std::string(name.substr(0, kThreadNameMax));
}

void name_current_thread(std::string_view name) { name_thread(pthread_self(), name); }

void name_thread(pthread_t thread, std::string_view name) {
  pthread_setname_np(thread, thread_name_cut(name).c_str());
}

namespace {

struct ThreadStart {
  std::string name;
  std::function<void()> body;
  // Shared: the spawner may see the flag set and return before the thread's
  // notify_one has finished with it.
  std::shared_ptr<std::atomic<bool>> named;
};

void* thread_entry(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  name_current_thread(start->name);
  start->named->store(true, std::memory_order_release);
  start->named->notify_one();
  start->named.reset();
  start->body();
  return nullptr;
}

}  // namespace

std::expected<void, IoFailure> spawn_detached_thread(std::string_view name, std::function<void()> body) {
  // The spawner returns once the thread carries its name, so whoever looks
  // for it afterwards finds it named.
  auto named = std::make_shared<std::atomic<bool>>(false);
  auto start = std::make_unique<ThreadStart>(ThreadStart{std::string(name), std::move(body), named});
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kServiceThreadStack);
  pthread_t thread;
  int err = pthread_create(&thread, &attr, &thread_entry, start.get());
  pthread_attr_destroy(&attr);
  if (err != 0) return std::unexpected(IoFailure::from_errno(err));
  start.release();  // the thread owns it now
  named->wait(false, std::memory_order_acquire);
  return {};
}

ThreadHandle& ThreadHandle::operator=(ThreadHandle&& other) noexcept {
  if (this != &other) {
    join();
    thread_ = other.thread_;
    started_ = std::exchange(other.started_, false);
    starter_ = other.starter_;
    held_ = std::exchange(other.held_, {});
  }
  return *this;
}

void ThreadHandle::join() noexcept {
  if (!started_) return;
  started_ = false;
  // In a forked child the thread is its parent's: nothing to wait for, and its
  // record here is no longer a thread's.
  if (starter_.here()) {
    pthread_join(thread_, nullptr);
  } else {
    close_held_copy();
  }
  held_ = {};
}

void ThreadHandle::holds_descriptor(int fd) noexcept {
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0) return;
  for (HeldDescriptor& held : held_) {
    if (held.fd < 0) {
      held = {fd, {HeldFile{st.st_dev, st.st_ino}, HeldFile{st.st_dev, st.st_ino}}, 0};
      return;
    }
  }
}

std::expected<void, IoFailure> ThreadHandle::replace_held_descriptor(int fd, int with) noexcept {
  struct stat st{};
  if (::fstat(with, &st) != 0) return std::unexpected(IoFailure::last_os_error());
  const auto held = std::ranges::find(held_, fd, &HeldDescriptor::fd);
  if (held != held_.end()) {
    // The record of the new file goes where the one before the current was,
    // and is in memory before the number names the new file: a fork that
    // copies the table after the dup copies the memory after too.
    HeldFile& next = held->files[1 - held->now];
    std::atomic_ref(next.device).store(st.st_dev, std::memory_order_release);
    std::atomic_ref(next.inode).store(st.st_ino, std::memory_order_release);
  }
  int rc;
  do {
    rc = ::dup3(with, fd, O_CLOEXEC);
  } while (rc < 0 && (errno == EINTR || errno == EBUSY));
  if (rc < 0) return std::unexpected(IoFailure::last_os_error());
  if (held != held_.end()) held->now = 1 - held->now;
  return {};
}

void ThreadHandle::close_held_copy() noexcept {
  for (const HeldDescriptor& held : held_) {
    struct stat st{};
    if (held.fd < 0 || ::fstat(held.fd, &st) != 0) continue;
    // The child may have closed the number and opened something else under it.
    const auto same = [&st](const HeldFile& f) { return st.st_dev == f.device && st.st_ino == f.inode; };
    if (std::ranges::any_of(held.files, same)) ::close(held.fd);
  }
}

std::expected<ThreadHandle, IoFailure> start_native_thread(std::string_view name, void* (*entry)(void*), void* arg) {
  ThreadHandle handle;
  if (const int err = pthread_create(&handle.thread_, nullptr, entry, arg); err != 0) {
    return std::unexpected(IoFailure::from_errno(err));
  }
  handle.started_ = true;
  if (!name.empty()) name_thread(handle.thread_, name);
  return handle;
}

// What a reserved thread and its owner share: the work handed over, the stop,
// and the lock each pass holds.
struct ReservedThread::Shared {
  std::mutex lock;
  std::condition_variable wake;  // a hand-over or a stop
  bool handed = false;           // under lock
  std::atomic<bool> stopping{false};  // set under lock; read by the passes without it
  std::chrono::nanoseconds interval{0};
  std::function<bool(const Interrupt&)> pass;
  // Held through each pass, and by a fork for its whole length (below).
  std::mutex pass_lock;
  bool failed = false;  // written by the thread before it ends, read after the join

  void serve();
};

namespace {

// The pass locks of the reserved threads at work in this process. A fork holds
// them all, so that it waits for the passes under way and starts none; while
// it waits, the passes' Interrupt asks them to stop, so that a pass waiting on
// another process gives way (the work is tried again at the next pass).
std::mutex g_passes_lock;
std::vector<std::mutex*> g_pass_locks;  // under g_passes_lock
std::atomic<bool> g_fork_waiting{false};

void hold_passes() noexcept {
  g_passes_lock.lock();
  g_fork_waiting.store(true, std::memory_order_release);
  for (std::mutex* m : g_pass_locks) m->lock();
}

void release_passes() noexcept {
  g_fork_waiting.store(false, std::memory_order_release);
  for (std::mutex* m : g_pass_locks) m->unlock();
  g_passes_lock.unlock();
}

// The child has none of the threads: their locks, copied held by the fork, are
// let go of (only this thread runs here) and forgotten.
void release_passes_in_child() noexcept {
  release_passes();
  g_pass_locks.clear();
}

[[maybe_unused]] const int g_fork_hooked = ::pthread_atfork(&hold_passes, &release_passes, &release_passes_in_child);

// Lists a pass lock for forks to hold while its thread runs passes.
class ListedPassLock {
 public:
  explicit ListedPassLock(std::mutex& m) : m_(m) {
    std::lock_guard hold(g_passes_lock);
    g_pass_locks.push_back(&m_);
  }
  ~ListedPassLock() {
    std::lock_guard hold(g_passes_lock);
    std::erase(g_pass_locks, &m_);
  }
  ListedPassLock(const ListedPassLock&) = delete;
  ListedPassLock& operator=(const ListedPassLock&) = delete;

 private:
  std::mutex& m_;
};

}  // namespace

void ReservedThread::Shared::serve() {
  {
    std::unique_lock hold(lock);
    wake.wait(hold, [this] { return handed || stopping.load(std::memory_order_relaxed); });
    if (!handed) return;  // dropped unused
  }
  auto asked = [this] {
    return stopping.load(std::memory_order_acquire) || g_fork_waiting.load(std::memory_order_acquire);
  };
  const Interrupt stop(asked);
  const AmbientInterrupt deep_waits_too(stop);
  const ListedPassLock listed(pass_lock);
  for (;;) {
    {
      std::lock_guard in_pass(pass_lock);
      if (stopping.load(std::memory_order_acquire)) return;
      try {
        if (!pass(stop)) return;
      } catch (abi::__forced_unwind&) {
        throw;  // the thread is being cancelled: let it go
      } catch (...) {
        failed = true;
        return;
      }
    }
    std::unique_lock hold(lock);
    if (wake.wait_for(hold, interval, [this] { return stopping.load(std::memory_order_relaxed); })) return;
  }
}

std::expected<ReservedThread, IoFailure> ReservedThread::start(std::string_view name) {
  auto shared = std::make_shared<Shared>();
  auto thread = start_thread(name, [shared] { shared->serve(); });
  if (!thread) return std::unexpected(thread.error());
  return ReservedThread(std::move(shared), std::move(*thread));
}

void ReservedThread::run_passes(std::chrono::nanoseconds interval, std::function<bool(const Interrupt&)> pass) {
  if (!thread_.joinable()) return;  // stopped, or the parent's
  {
    std::lock_guard hold(shared_->lock);
    if (shared_->handed || shared_->stopping.load(std::memory_order_relaxed)) return;
    shared_->interval = interval;
    shared_->pass = std::move(pass);
    shared_->handed = true;
  }
  shared_->wake.notify_one();
}

bool ReservedThread::stop() {
  // Moved from, stopped already, or a forked child's copy of the parent's thread.
  if (!shared_ || !thread_.joinable()) return false;
  {
    std::lock_guard hold(shared_->lock);
    shared_->stopping.store(true, std::memory_order_release);
  }
  shared_->wake.notify_all();
  thread_.join();
  return shared_->failed;
}

}  // namespace quenlor
