#include "vrel/files/seqlock.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <mutex>

namespace quenlor {
namespace {

// Whether process `pid`, named with start code `code`, may be inside a write to the file
// that holds `where`: it is this process, or it maps that file, or nothing says it
// does not. A wait on a live writer asks at every probe, and each asking reads two maps
// files, so a yes is remembered for a while in the asking thread. Only a yes: it can
// only keep a waiter waiting a little longer, never take a write from a live writer.
bool may_be_writer(std::int32_t pid, std::uint64_t code, const void* where) noexcept {
  if (pid == this_process_id()) return true;
  struct Yes {
    std::int32_t pid = 0;
    std::uint64_t code = 0;
    const void* where = nullptr;
    std::chrono::steady_clock::time_point at{};
  };
  thread_local Yes last;
  const auto now = std::chrono::steady_clock::now();
  if (last.pid == pid && last.code == code && last.where == where && now - last.at < kSeqlockStallLimit) return true;
  if (process_maps_file_at(pid, where) == false) return false;
  last = {pid, code, where, now};
  return true;
}

// The count of our open writes, spread over cache lines so that threads writing at
// once do not contend on one; only its sum means anything (a write may be closed by
// another thread than opened it).
struct alignas(64) OwnWrites {
  std::atomic<std::int64_t> n{0};
};
constexpr std::size_t kOwnWriteShards = 16;
std::array<OwnWrites, kOwnWriteShards> g_own_writes;
std::atomic<std::size_t> g_next_shard{0};

OwnWrites& own_shard() noexcept {
  std::size_t shard = detail::own_write_shard();
  if (shard == 0) [[unlikely]] {
    shard = g_next_shard.fetch_add(1, std::memory_order_relaxed) % kOwnWriteShards + 1;
    detail::own_write_shard_slot() = shard;
  }
  return g_own_writes[shard - 1];
}

// A forked child holds none of its parent's writes: they name the parent.
void forget_own_writes() noexcept {
  for (auto& s : g_own_writes) s.n.store(0, std::memory_order_relaxed);
}
[[maybe_unused]] const bool g_fork_hooked = (pthread_atfork(nullptr, nullptr, &forget_own_writes), true);

}  // namespace

// Sequentially consistent: a thread that sees our name in a holder sees the count
// raised before it was stored there.
void seqlock_own_write_opened() noexcept { own_shard().n.fetch_add(1, std::memory_order_seq_cst); }
void seqlock_own_write_closed() noexcept { own_shard().n.fetch_sub(1, std::memory_order_seq_cst); }
bool seqlock_own_writes_open() noexcept {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  std::int64_t open = 0;
  for (const auto& s : g_own_writes) open += s.n.load(std::memory_order_seq_cst);
  return open > 0;
}

bool seqlock_claim_own_name(FunctionRef<bool()> still_there) noexcept {
  // Only tried: a lock a forked child inherits held must not stop it for good.
  static std::mutex claiming;
  std::unique_lock lock(claiming, std::try_to_lock);
  if (!lock.owns_lock() || seqlock_own_writes_open() || !still_there()) return false;
  seqlock_own_write_opened();
  return true;
}

bool seqlock_writer_lives(std::uint32_t name, const void* where, unsigned code_bits) noexcept {
  const auto pid = static_cast<std::int32_t>(name & kSeqlockPidMask);
  const std::uint64_t code = name >> kSeqlockPidBits;
  if (pid == 0 || code == 0 || process_ended_by_code(pid, code, code_bits)) return false;
  return may_be_writer(pid, code, where);
}

}  // namespace quenlor
