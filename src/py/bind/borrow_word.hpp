// The borrow word of an instance: 0 when free, a count of shared borrows in
// progress, or -1 while an exclusive borrow is in progress. A conflict fails at
// once; nothing here ever waits.
//
// Where one lock serialises every touch of the word (the interpreter lock of a
// build without free-threading: a call takes and gives back its borrow while
// attached, even when its body detaches in between), the word is read and
// written with plain relaxed loads and stores: no locked instruction, and no
// wait for the store buffer to drain behind a ring write. Under free-threading
// the word is changed with compare-and-swap and an atomic decrement. Both forms
// answer the same conflicts.
#pragma once

#include <atomic>
#include <cstdint>

namespace quenlor::py {

template <bool Serialised>
class BorrowWordOf {
 public:
  // A shared borrow; false when an exclusive one is in progress.
  bool try_share() noexcept {
    std::intptr_t cur = word_.load(std::memory_order_relaxed);
    if constexpr (Serialised) {
      if (cur == -1) return false;
      word_.store(cur + 1, std::memory_order_relaxed);
      return true;
    } else {
      // Acquire: the body sees what the last exclusive borrower wrote.
      while (cur != -1) {
        if (word_.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
          return true;
        }
      }
      return false;
    }
  }
  void unshare() noexcept {
    if constexpr (Serialised) word_.store(word_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    else word_.fetch_sub(1, std::memory_order_release);
  }

  // The exclusive borrow; false when any borrow is in progress.
  bool try_exclusive() noexcept {
    if constexpr (Serialised) {
      if (word_.load(std::memory_order_relaxed) != 0) return false;
      word_.store(-1, std::memory_order_relaxed);
      return true;
    } else {
      std::intptr_t expected = 0;
      return word_.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed);
    }
  }
  void unexclusive() noexcept {
    // Release: the next borrower sees what this one wrote.
    word_.store(0, Serialised ? std::memory_order_relaxed : std::memory_order_release);
  }

  std::intptr_t peek() const noexcept { return word_.load(std::memory_order_relaxed); }

 private:
  // Atomic even when serialised: the lock orders the touches, and relaxed
  // atomics compile to plain moves while keeping every access well defined.
  std::atomic<std::intptr_t> word_{0};
};

}  // namespace quenlor::py
