#include "py/bind/interpreter_gate.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <bitset>
#include <cstddef>
#include <cstdint>

#include "core/yield_wait.hpp"

namespace quenlor::py {

namespace {

// Entries are counted in a few shards, each thread in one of them: every wait
// passes the gate on its way back, and one counter for all would bounce between
// the processors of threads that wait at once.
constexpr std::size_t kShards = 16;
struct alignas(64) Shard {
  std::atomic<std::uint64_t> entries{0};
};
Shard g_shards[kShards];
std::atomic<std::uint32_t> g_next_shard{0};
std::atomic<bool> g_closed{false};

struct ThreadEntries {
  Shard* shard = nullptr;  // chosen on the thread's first entry
  std::uint32_t depth = 0;  // this thread's entries under way
  bool closer = false;
};
thread_local ThreadEntries t_entries;

// A forked child keeps only the forking thread, so the entries other threads had
// under way never end there: count just the forking thread's own, or a close in
// the child would wait for them for ever.
const int g_fork_handler = pthread_atfork(nullptr, nullptr, [] {
  for (Shard& s : g_shards) s.entries.store(0, std::memory_order_relaxed);
  if (t_entries.shard) t_entries.shard->entries.store(t_entries.depth, std::memory_order_relaxed);
});

[[noreturn]] void park_for_good() {
  // The interpreter exits without this thread; what it holds goes with the process.
  for (;;) pause();
}

}  // namespace

InterpreterEntry::InterpreterEntry() noexcept {
  ThreadEntries& t = t_entries;
  if (!t.shard) t.shard = &g_shards[g_next_shard.fetch_add(1, std::memory_order_relaxed) % kShards];
  t.shard->entries.fetch_add(1, std::memory_order_seq_cst);
  allowed_ = t.depth++ > 0 || t.closer || !g_closed.load(std::memory_order_seq_cst);
}

InterpreterEntry::~InterpreterEntry() {
  ThreadEntries& t = t_entries;
  --t.depth;
  t.shard->entries.fetch_sub(1, std::memory_order_release);
}

void close_interpreter_gate_and_wait() {
  ThreadEntries& t = t_entries;
  t.closer = true;
  g_closed.exchange(true, std::memory_order_seq_cst);
  // A shard seen down to its own thread's entries once has no entry left that
  // found the gate open: every later one finds it closed, or is nested in one
  // still counted there.
  std::bitset<kShards> seen;
  yield_until([&] {
    for (std::size_t i = 0; i < kShards; ++i) {
      const std::uint64_t own = &g_shards[i] == t.shard ? t.depth : 0;
      if (!seen[i] && g_shards[i].entries.load(std::memory_order_seq_cst) == own) seen.set(i);
    }
    return seen.all();
  });
}

void reattach(PyThreadState* state) noexcept {
  {
    const InterpreterEntry entry;
    if (entry.allowed()) {
      PyEval_RestoreThread(state);
      return;
    }
  }
  park_for_good();
}

AttachedHere::AttachedHere() noexcept {
  if (compat::attached_thread_state()) {
    attached_ = true;
    return;
  }
  entry_.emplace();
  if (!entry_->allowed() || !Py_IsInitialized() || compat::interpreter_finalizing()) return;
  state_ = PyGILState_Ensure();
  ensured_ = attached_ = true;
}

AttachedHere::~AttachedHere() {
  if (ensured_) PyGILState_Release(state_);
}

}  // namespace quenlor::py
