// SwapCell: an atomically replaceable Shared<T>. Readers never lock and, on
// the fast path, never touch the value's reference count; writers replace the
// whole value at once and never wait for readers.
//
// A reader announces the address it is about to use in a debt slot of its own
// thread before it confirms the address is still current; a writer that
// retires a value turns every debt still on it into a real reference before it
// drops its own. Either the writer's scan sees the debt, or the reader's
// confirmation sees the new value and withdraws.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/shared_value.hpp"

namespace quenlor {

namespace swap_cell_detail {

using Word = std::uintptr_t;
struct DebtNode;

// This thread's node of debt slots (none until its first read), read on every borrow
// through this call only (the build file says why).
DebtNode*& thread_node_slot() noexcept;

// A borrowed read: the value (null for an empty optional cell) and the debt
// slot that holds it, or no slot when the reader owns a counted reference.
struct Borrow {
  DebtNode* node = nullptr;
  void* value = nullptr;
  std::atomic<Word>* slot = nullptr;
};

Borrow borrow(const std::atomic<void*>& word);
// End a borrow: free its slot, or drop the reference a writer paid it with.
void end_borrow(const Borrow& b) noexcept;
// Turn a borrow into one counted reference to its value.
void* own_borrow(const Borrow& b) noexcept;
// Make every debt on `old` a counted reference (the caller holds one itself).
void pay_debts(const void* old) noexcept;
[[noreturn]] void empty_cell();

// For tests: the number of debt nodes ever made in the process.
std::size_t debt_node_count() noexcept;

}  // namespace swap_cell_detail

// A value read for the span of one operation, without touching its count.
// Drop it on the thread that took it.
template <class T>
class SwapCellGuard {
 public:
  SwapCellGuard() = default;
  explicit SwapCellGuard(const swap_cell_detail::Borrow& b) : b_(b) {}
  SwapCellGuard(SwapCellGuard&& other) noexcept : b_(std::exchange(other.b_, {})) {}
  SwapCellGuard& operator=(SwapCellGuard&& other) noexcept {
    if (this != &other) {
      reset();
      b_ = std::exchange(other.b_, {});
    }
    return *this;
  }
  ~SwapCellGuard() { reset(); }

  T* get() const noexcept { return static_cast<T*>(b_.value); }
  T& operator*() const noexcept { return *get(); }
  T* operator->() const noexcept { return get(); }
  explicit operator bool() const noexcept { return b_.value != nullptr; }

  void reset() noexcept {
    if (b_.node) swap_cell_detail::end_borrow(b_);
    b_ = {};
  }

 private:
  swap_cell_detail::Borrow b_;
};

// Optional = false: the cell always holds a value (a null word is a broken
// invariant). Optional = true: the cell may be empty.
template <class T, bool Optional>
class BasicSwapCell {
 public:
  explicit BasicSwapCell(Shared<T> first) : word_(first.release()) {
    if (!Optional && !word_.load(std::memory_order_relaxed)) swap_cell_detail::empty_cell();
  }
  BasicSwapCell()
    requires Optional
  = default;
  ~BasicSwapCell() {
    if (void* v = word_.load(std::memory_order_acquire)) shared_detail::release(v);
  }
  BasicSwapCell(const BasicSwapCell&) = delete;
  BasicSwapCell& operator=(const BasicSwapCell&) = delete;

  // A counted reference to the current value (empty only for an empty optional cell).
  Shared<T> load() const {
    auto b = borrow();
    return Shared<T>::adopt(static_cast<T*>(swap_cell_detail::own_borrow(b)));
  }

  SwapCellGuard<T> guard() const { return SwapCellGuard<T>(borrow()); }

  // Install `next` and answer the value it replaced.
  Shared<T> swap(Shared<T> next) {
    void* old = word_.exchange(next.release(), std::memory_order_seq_cst);
    if (!old) {
      if constexpr (!Optional) swap_cell_detail::empty_cell();
      return {};
    }
    swap_cell_detail::pay_debts(old);
    return Shared<T>::adopt(static_cast<T*>(old));
  }

  void store(Shared<T> next) { swap(std::move(next)); }

  // Install `next` if the cell still holds `expected`. On failure `next` is
  // left with the caller untouched.
  bool compare_swap(const T* expected, Shared<T>& next) {
    void* old = const_cast<T*>(expected);
    if (!word_.compare_exchange_strong(old, next.get(), std::memory_order_seq_cst, std::memory_order_relaxed))
      return false;
    next.release();
    if (old) {
      swap_cell_detail::pay_debts(old);
      shared_detail::release(old);
    }
    return true;
  }

  // Copy-on-write update: edit(current) builds the replacement from the value
  // it is shown (current is a const T*, null for an empty optional cell), or
  // answers an empty Shared to change nothing. Retries from the newer value
  // when another writer got in first, so each edit applies exactly once.
  template <class Edit>
  void cow_update(Edit&& edit) {
    for (;;) {
      Shared<T> old = load();
      Shared<T> next = edit(static_cast<const T*>(old.get()));
      if (!next || compare_swap(old.get(), next)) return;
    }
  }

 private:
  swap_cell_detail::Borrow borrow() const {
    auto b = swap_cell_detail::borrow(word_);
    if constexpr (!Optional) {
      if (!b.value) swap_cell_detail::empty_cell();
    }
    return b;
  }

  std::atomic<void*> word_{nullptr};
};

template <class T>
using SwapCell = BasicSwapCell<T, false>;
template <class T>
using OptionalSwapCell = BasicSwapCell<T, true>;

}  // namespace quenlor
