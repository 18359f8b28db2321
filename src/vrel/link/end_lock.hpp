// The lock of a link end that its caller and its reader thread share. The
// caller takes it for each call (a send, a poll, a reading); the reader thread
// only tries it, for a turn of serving the end's peer while the caller is
// away, which may end early once a caller waits (caller_waiting). The turn
// works only when no call came since the reader's last look, so a caller that
// keeps calling does all the work itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace quenlor {

class LinkEndLock {
 public:
  // The caller's hold for one call.
  class Call {
   public:
    explicit Call(LinkEndLock& lock) : lock_(lock) {
      if (!lock_.mutex_.try_lock()) {
        lock_.callers_waiting_.fetch_add(1, std::memory_order_relaxed);
        lock_.mutex_.lock();
        lock_.callers_waiting_.fetch_sub(1, std::memory_order_relaxed);
      }
      ++lock_.calls_;
    }
    ~Call() { lock_.mutex_.unlock(); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

   private:
    LinkEndLock& lock_;
  };

  // The reader thread's turn: held when the lock was free, and idle() when no
  // call came since the last turn that looked.
  class Turn {
   public:
    explicit Turn(LinkEndLock& lock) : lock_(lock), held_(lock.mutex_.try_lock()) {
      if (!held_) return;
      idle_ = lock_.calls_ == lock_.calls_seen_;
      lock_.calls_seen_ = lock_.calls_;
    }
    ~Turn() {
      if (held_) lock_.mutex_.unlock();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    bool held() const noexcept { return held_; }
    bool idle() const noexcept { return held_ && idle_; }

   private:
    LinkEndLock& lock_;
    bool held_;
    bool idle_ = false;
  };

  // Whether a caller waits for the lock: a turn steps aside.
  bool caller_waiting() const noexcept { return callers_waiting_.load(std::memory_order_relaxed) != 0; }
  // A lock for a reading that changes nothing (the mutex alone).
  std::mutex& mutex() const noexcept { return mutex_; }

 private:
  mutable std::mutex mutex_;
  // Relaxed: only a hint to the turn; the mutex orders everything it guards.
  std::atomic<int> callers_waiting_{0};
  std::uint64_t calls_ = 0;       // the mutex's
  std::uint64_t calls_seen_ = 0;  // the mutex's
};

}  // namespace quenlor
