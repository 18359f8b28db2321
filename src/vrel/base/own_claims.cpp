#include "vrel/base/own_claims.hpp"

#include <pthread.h>
#include <sched.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <span>

#include "vrel/base/cpu_pause.hpp"
#include "vrel/base/process_maps.hpp"

namespace quenlor {
namespace {

// The record, in shards that threads take and drop claims in without meeting: a thread
// records in its own shard, and a claim may be dropped by another thread than took it.
// Each shard is a short array under a spin lock held for a few loads and stores (or,
// by a judgement, for one read of /proc).
constexpr std::size_t kShards = 16;
constexpr std::size_t kPerShard = 128;

struct alignas(64) Shard {
  std::atomic<bool> locked{false};
  std::uint32_t count = 0;
  std::uint32_t unrecorded = 0;  // claims taken when the shard was full
  std::array<const void*, kPerShard> words{};

  void lock() noexcept {
    for (std::uint32_t spins = 0; locked.exchange(true, std::memory_order_acquire); ++spins) {
      while (locked.load(std::memory_order_relaxed)) {
        if (++spins < 256) {
          cpu_pause();
        } else {
          ::sched_yield();
        }
      }
    }
  }
  void unlock() noexcept { locked.store(false, std::memory_order_release); }

  bool remove(const void* word) noexcept {
    for (std::uint32_t i = 0; i < count; ++i) {
      if (words[i] == word) {
        words[i] = words[--count];
        return true;
      }
    }
    return false;
  }
  bool has(const void* word) const noexcept {
    for (std::uint32_t i = 0; i < count; ++i) {
      if (words[i] == word) return true;
    }
    return false;
  }
};

std::array<Shard, kShards> g_shards;
std::atomic<std::size_t> g_next_shard{0};

Shard& own_shard() noexcept {
  thread_local const std::size_t shard = g_next_shard.fetch_add(1, std::memory_order_relaxed) % kShards;
  return g_shards[shard];
}

// A forked child holds none of its parent's claims, and no lock another thread of the
// parent held at the fork.
void forget_all() noexcept {
  for (Shard& s : g_shards) {
    s.count = 0;
    s.unrecorded = 0;
    s.locked.store(false, std::memory_order_relaxed);
  }
}
[[maybe_unused]] const bool g_fork_hooked = (pthread_atfork(nullptr, nullptr, &forget_all), true);

// Every shard locked, in order (a thread holding one shard never waits for another).
class AllShards {
 public:
  AllShards() noexcept {
    for (Shard& s : g_shards) s.lock();
  }
  ~AllShards() {
    for (Shard& s : g_shards) s.unlock();
  }
  AllShards(const AllShards&) = delete;
  AllShards& operator=(const AllShards&) = delete;
};

// With every shard locked: the claim recorded through another mapping of the file
// bytes at `word` (a second handle), as a shard and a place in it; asked only when the
// address itself is recorded nowhere, which is rare, and costs a read of our maps.
struct Place {
  Shard* shard = nullptr;
  std::uint32_t index = 0;
};
Place find_elsewhere_locked(const void* word) noexcept {
  std::array<const void*, 64> batch;
  std::array<Place, 64> places;
  std::size_t n = 0;
  auto look = [&]() -> Place {
    const std::size_t i = find_same_file_bytes(word, std::span<const void* const>(batch.data(), n));
    const Place found = i < n ? places[i] : Place{};
    n = 0;
    return found;
  };
  for (Shard& s : g_shards) {
    for (std::uint32_t i = 0; i < s.count; ++i) {
      batch[n] = s.words[i], places[n] = {&s, i};
      if (++n == batch.size()) {
        if (Place p = look(); p.shard != nullptr) return p;
      }
    }
  }
  return n == 0 ? Place{} : look();
}

// With every shard locked: whether a claim of ours is at `word`, by its address or, failing
// that, by its place in the file through another mapping.
bool held_locked(const void* word) noexcept {
  for (const Shard& s : g_shards) {
    if (s.unrecorded != 0) return true;  // cannot tell: as if ours
    if (s.has(word)) return true;
  }
  return find_elsewhere_locked(word).shard != nullptr;
}

// A claim that finds no room is counted as unrecorded, for good: from then on every
// name of ours counts as a live claim (as if the record were not kept), never one that
// could be a live claim taken for a dead one's.
void record_locked(Shard& s, const void* word) noexcept {
  if (s.count < kPerShard) {
    s.words[s.count++] = word;
  } else {
    ++s.unrecorded;
  }
}

}  // namespace

void own_claim_taking(const void* word) noexcept {
  Shard& mine = own_shard();
  mine.lock();
  const bool room = mine.count < kPerShard;
  if (room) mine.words[mine.count++] = word;
  mine.unlock();
  if (room) return;
  // This thread holds many claims at once: another shard keeps it, and only when every
  // shard is full does the record give up telling (record_locked).
  for (Shard& s : g_shards) {
    if (&s == &mine) continue;
    s.lock();
    const bool kept = s.count < kPerShard;
    if (kept) s.words[s.count++] = word;
    s.unlock();
    if (kept) return;
  }
  mine.lock();
  record_locked(mine, word);
  mine.unlock();
}

void own_claim_dropped(const void* word) noexcept {
  Shard& mine = own_shard();
  mine.lock();
  bool gone = mine.remove(word);
  mine.unlock();
  for (Shard& s : g_shards) {
    if (gone) return;
    if (&s == &mine) continue;
    s.lock();
    gone = s.remove(word);
    s.unlock();
  }
  if (gone) return;
  // Given back through another mapping than it was taken through (a second handle of
  // the file); or never recorded (taken while the record was full, which stays counted:
  // a claim that cannot be told apart keeps every name of ours live).
  AllShards all;
  if (const Place p = find_elsewhere_locked(word); p.shard != nullptr) {
    p.shard->words[p.index] = p.shard->words[--p.shard->count];
  }
}

bool own_claim_held(const void* word) noexcept {
  // A claim found at its address in any shard was ours at that moment: the usual answer
  // (a live claim of ours), without holding every shard.
  for (Shard& s : g_shards) {
    s.lock();
    const bool found = s.has(word);
    s.unlock();
    if (found) return true;
  }
  AllShards all;
  return held_locked(word);
}

bool own_claim_settle(const void* word, FunctionRef<bool()> act, bool keep) noexcept {
  AllShards all;
  if (held_locked(word)) return false;
  const bool acted = act();
  if (acted && keep) record_locked(own_shard(), word);
  return acted;
}

std::uint64_t own_claims_recorded() noexcept {
  AllShards all;
  std::uint64_t n = 0;
  for (const Shard& s : g_shards) n += s.count + s.unrecorded;
  return n;
}

}  // namespace quenlor
