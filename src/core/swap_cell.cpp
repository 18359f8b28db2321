#include "core/swap_cell.hpp"

#include <stdexcept>

namespace quenlor::swap_cell_detail {

namespace {

constexpr Word kNoDebt = 1;  // a free slot; never a value's address (values are 8-aligned)
constexpr int kSlotsPerBlock = 7;

// One cache line of debt slots; a node's slots continue through a chain of these.
struct alignas(64) DebtBlock {
  std::atomic<Word> slots[kSlotsPerBlock];
  std::atomic<DebtBlock*> extension{nullptr};

  DebtBlock() {
    for (auto& s : slots) s.store(kNoDebt, std::memory_order_relaxed);
  }
};
static_assert(sizeof(DebtBlock) == 64);

enum : std::uint8_t { kFree = 0, kOwned = 1, kOwnerGone = 2 };

}  // namespace

// One per thread that has read a cell; reused by later threads, never freed.
struct alignas(64) DebtNode {
  DebtBlock first;
  DebtNode* next = nullptr;  // written once, before the node is published
  // kOwned while a thread owns the node; kOwnerGone once that thread finished
  // with debts still outstanding; kFree for the next thread to claim.
  std::atomic<std::uint8_t> owner{kOwned};
};
static_assert(sizeof(DebtNode) == 128);

namespace {

std::atomic<DebtNode*> g_debt_nodes{nullptr};  // push-only list of every node

enum class DtorState : std::uint8_t { NotRegistered, Registered, Destroyed };

void release_thread_node() noexcept;

// Its destructor is the thread-exit hook; touching it registers the hook.
struct ThreadExitHook {
  bool armed = false;
  ~ThreadExitHook() { release_thread_node(); }
};

thread_local DtorState t_dtor_state = DtorState::NotRegistered;
thread_local ThreadExitHook t_exit_hook;

bool all_slots_free(DebtNode* node) noexcept {
  for (DebtBlock* b = &node->first; b; b = b->extension.load(std::memory_order_acquire))
    for (auto& s : b->slots)
      if (s.load(std::memory_order_seq_cst) != kNoDebt) return false;
  return true;
}

// Hand a finished thread's node to the next thread once no debt remains on it.
void give_up_if_done(DebtNode* node) noexcept {
  if (node->owner.load(std::memory_order_seq_cst) != kOwnerGone || !all_slots_free(node)) return;
  std::uint8_t gone = kOwnerGone;
  node->owner.compare_exchange_strong(gone, kFree, std::memory_order_release, std::memory_order_relaxed);
}

void release_thread_node() noexcept {
  t_dtor_state = DtorState::Destroyed;
  if (DebtNode* node = thread_node_slot()) {
    thread_node_slot() = nullptr;
    node->owner.store(kOwnerGone, std::memory_order_seq_cst);
    give_up_if_done(node);
  }
}

DebtNode* claim_node() {
  for (DebtNode* n = g_debt_nodes.load(std::memory_order_acquire); n; n = n->next) {
    std::uint8_t expected = kFree;
    if (n->owner.load(std::memory_order_relaxed) == kFree &&
        n->owner.compare_exchange_strong(expected, kOwned, std::memory_order_acquire, std::memory_order_relaxed))
      return n;
  }
  auto* n = new DebtNode();
  DebtNode* head = g_debt_nodes.load(std::memory_order_relaxed);
  do {
    n->next = head;
  } while (!g_debt_nodes.compare_exchange_weak(head, n, std::memory_order_release, std::memory_order_relaxed));
  return n;
}

DebtNode* thread_node() {
  DebtNode*& slot = thread_node_slot();
  if (DebtNode* n = slot) [[likely]] return n;
  DebtNode* n = claim_node();
  slot = n;
  switch (t_dtor_state) {
    case DtorState::NotRegistered:
      t_exit_hook.armed = true;
      t_dtor_state = DtorState::Registered;
      break;
    case DtorState::Registered:
      break;
    case DtorState::Destroyed:
      // Past this thread's teardown: use the node for this one read, then let
      // it go again as soon as its slots are free.
      n->owner.store(kOwnerGone, std::memory_order_seq_cst);
      slot = nullptr;
      break;
  }
  return n;
}

// Only the owning thread publishes into its slots, so a slot seen free stays
// free until this thread writes it.
std::atomic<Word>* free_slot(DebtNode* node) {
  DebtBlock* b = &node->first;
  for (;;) {
    for (auto& s : b->slots)
      if (s.load(std::memory_order_relaxed) == kNoDebt) return &s;
    DebtBlock* next = b->extension.load(std::memory_order_acquire);
    if (!next) break;
    b = next;
  }
  auto* grown = new DebtBlock();
  b->extension.store(grown, std::memory_order_release);
  return &grown->slots[0];
}

}  // namespace

Borrow borrow(const std::atomic<void*>& word) {
  DebtNode* node = thread_node();
  void* p = word.load(std::memory_order_acquire);
  while (p) {
    std::atomic<Word>* slot = free_slot(node);
    const Word addr = reinterpret_cast<Word>(p);
    slot->exchange(addr, std::memory_order_seq_cst);
    void* q = word.load(std::memory_order_seq_cst);
    if (q == p) return {node, p, slot};
    Word expected = addr;
    if (!slot->compare_exchange_strong(expected, kNoDebt, std::memory_order_seq_cst)) {
      // A writer paid the debt between publication and confirmation. What it
      // paid is whatever now lives at that address, which need not be the
      // value this cell held (the memory may have been reused), so give the
      // reference back and read again rather than answer it.
      shared_detail::release(p);
    }
    p = q;
  }
  give_up_if_done(node);
  return {node, nullptr, nullptr};
}

void end_borrow(const Borrow& b) noexcept {
  if (b.value) {
    Word expected = reinterpret_cast<Word>(b.value);
    if (!b.slot || !b.slot->compare_exchange_strong(expected, kNoDebt, std::memory_order_seq_cst))
      shared_detail::release(b.value);
  }
  give_up_if_done(b.node);
}

void* own_borrow(const Borrow& b) noexcept {
  if (b.value && b.slot) {
    shared_detail::retain(b.value);
    Word expected = reinterpret_cast<Word>(b.value);
    // A writer paid the debt meanwhile: we hold two references, keep one.
    if (!b.slot->compare_exchange_strong(expected, kNoDebt, std::memory_order_seq_cst))
      shared_detail::release(b.value);
  }
  if (b.node) give_up_if_done(b.node);
  return b.value;
}

void pay_debts(const void* old) noexcept {
  const Word addr = reinterpret_cast<Word>(old);
  for (DebtNode* n = g_debt_nodes.load(std::memory_order_acquire); n; n = n->next) {
    for (DebtBlock* b = &n->first; b; b = b->extension.load(std::memory_order_acquire)) {
      for (auto& s : b->slots) {
        if (s.load(std::memory_order_seq_cst) != addr) continue;
        shared_detail::retain(old);
        Word expected = addr;
        if (!s.compare_exchange_strong(expected, kNoDebt, std::memory_order_seq_cst))
          shared_detail::release(old);  // the reader withdrew or finished first
      }
    }
  }
}

void empty_cell() { throw std::logic_error("a SwapCell always holds a value"); }

std::size_t debt_node_count() noexcept {
  std::size_t n = 0;
  for (DebtNode* d = g_debt_nodes.load(std::memory_order_acquire); d; d = d->next) ++n;
  return n;
}

}  // namespace quenlor::swap_cell_detail
