// The claims this process holds open in shared memory under its own name (its pid and
// start time), so that a claim word naming this process can be told from one a dead
// predecessor left.
//
// Pids come round fast on a busy machine, and two processes started in one clock tick
// share their start time: a process can be handed the pid of one that died holding a
// claim, and bear its very name. Judged by the name alone, that claim then belongs to
// a live process, this one, and nobody ever takes it back: this process least of all,
// which waits on itself or finds every place held. So a name of ours counts as a live
// holder only where this process holds a claim: every claim is recorded here before
// our name can stand in its word and forgotten only after it has left, and a word
// naming us that holds none of them is a dead predecessor's.
//
// The record is kept by address, and a claim seen through another mapping of the same
// file is found by its place in the file (read from /proc, only when the address
// alone finds nothing). A forked child holds none of its parent's claims (they name
// the parent): its record starts empty.
//
// A take and a drop are a few plain stores in the calling thread's own part of the
// record, inlined where the claim is taken, cheap enough for every lock and slot; a
// judgement that finds no claim of ours at its address holds every thread of the
// process off first, and costs microseconds.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "vrel/base/function_ref.hpp"

namespace quenlor {

namespace detail {
// A thread's claims, kept as a stack: the claims a thread takes and drops on a hot path
// are the last it took, so a take stores on top and a drop finds its word there,
// whatever long-held claims lie beneath. Only the owner moves its words and its count,
// marked busy meanwhile; a judge (own_claims.cpp) closes every record's gate and waits
// out the busy ones, and may then empty a slot anywhere in a record (a claim dropped by
// another thread), which its owner closes up later. Anyone may read the words racily, an
// empty slot null.
inline constexpr std::uint32_t kOwnClaimSlots = 29;
inline constexpr std::uint32_t kOwnClaimsBusy = 1u << 31;
struct alignas(64) OwnClaimRecord {
  std::atomic<std::uint32_t> count{0};  // the slots in use below, with kOwnClaimsBusy while the owner works
  std::atomic<std::uint8_t> gated{1};   // a judge at work, or no kernel barrier: go the long way
  std::array<std::atomic<const void*>, kOwnClaimSlots> words{};
  OwnClaimRecord* next = nullptr;  // the chain of every record: never unlinked, never freed
  bool in_use = false;

  constexpr OwnClaimRecord() noexcept = default;
  constexpr explicit OwnClaimRecord(std::uint32_t n) noexcept : count(n) {}
};
// Where a thread without a record of its own points, before its first claim and once it
// is ending: a record no take or drop can enter (its gate closed, its count out of range
// of both), so the fast path needs no test for a missing record.
extern constinit OwnClaimRecord g_no_own_claims;
// This thread's record, and the thread-local that holds it (own_claims_tls.cpp).
OwnClaimRecord* own_claims_record() noexcept;
OwnClaimRecord*& own_claims_record_slot() noexcept;

void own_claim_taking_slow(const void* word) noexcept;
void own_claim_dropped_slow(const void* word) noexcept;

// The owner marks itself busy before it looks at its gate, with only a compiler barrier
// between: the judge's process-wide barrier orders the two. False, unmarked again, when
// the gate is closed.
[[gnu::always_inline]] inline bool own_claims_enter(OwnClaimRecord& r, std::uint32_t n) noexcept {
  r.count.store(n | kOwnClaimsBusy, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (r.gated.load(std::memory_order_relaxed) == 0) [[likely]] return true;
  r.count.store(n, std::memory_order_release);
  return false;
}
}  // namespace detail

using OwnClaimRecord = detail::OwnClaimRecord;

// This thread's record, read once for a claim the thread takes and drops within one
// call (the record is the thread's own: it cannot change in between). A thread without
// a record yet is handed the closed one, on which the take and the drop go the long
// way and find the record the take made.
[[gnu::always_inline]] inline OwnClaimRecord& this_thread_own_claims() noexcept {
  return *detail::own_claims_record();
}

// Before this process's name can stand in `word` as the holder of a claim (a take that
// may still fail: drop it then). `r` is this_thread_own_claims().
[[gnu::always_inline]] inline void own_claim_taking(const void* word, OwnClaimRecord& r) noexcept {
  const std::uint32_t n = r.count.load(std::memory_order_relaxed);
  if (n < detail::kOwnClaimSlots && detail::own_claims_enter(r, n)) [[likely]] {
    r.words[n].store(word, std::memory_order_relaxed);
    r.count.store(n + 1, std::memory_order_release);
    return;
  }
  detail::own_claim_taking_slow(word);
}
[[gnu::always_inline]] inline void own_claim_taking(const void* word) noexcept {
  own_claim_taking(word, this_thread_own_claims());
}

// After our name has left `word` (released, or a take that failed). Forgetting a claim
// never recorded does nothing.
[[gnu::always_inline]] inline void own_claim_dropped(const void* word, OwnClaimRecord& r) noexcept {
  const std::uint32_t n = r.count.load(std::memory_order_relaxed);
  if (n - 1 < detail::kOwnClaimSlots && detail::own_claims_enter(r, n)) [[likely]] {
    // Read once entered: a judge may empty a slot while we are not.
    if (r.words[n - 1].load(std::memory_order_relaxed) == word) [[likely]] {
      r.words[n - 1].store(nullptr, std::memory_order_relaxed);
      r.count.store(n - 1, std::memory_order_release);
      return;
    }
    r.count.store(n, std::memory_order_release);
  }
  detail::own_claim_dropped_slow(word);
}
[[gnu::always_inline]] inline void own_claim_dropped(const void* word) noexcept {
  own_claim_dropped(word, this_thread_own_claims());
}

// Makes this thread's record now, if it has none yet: for a caller about to take a claim
// in two steps (a bit, then our name beside it), so that the first take of a thread, which
// makes the record with a few system calls, does not fall between them (a process killed
// there would leave the claim with no name for anyone to judge).
void own_claims_ready() noexcept;

// After a take whose claim never stood in `word` (its swap failed): own_claim_dropped,
// kept out of the line of a take that succeeds.
[[gnu::cold]] void own_claim_take_failed(const void* word) noexcept;

// Whether this process holds the claim at `word`, a word that names this process: false
// means a dead predecessor that bore our name holds it. Once a claim found the record
// too full to keep it, every word answers true (as if unknown: live).
bool own_claim_held(const void* word) noexcept;

// For a claim word that names this process: runs `act` (which looks at the word again
// and takes it over or frees it) only when the claim there is none of ours, with every
// take and drop of a claim of ours held off until it returns, so no claim of ours can
// land in the word between the judgement and the act. When act answers true and `keep`
// is set, the claim is ours from then on (recorded, to be dropped on release). Answers
// act's answer, or false when the claim is ours. `act` must not take or drop claims.
bool own_claim_settle(const void* word, FunctionRef<bool()> act, bool keep = false) noexcept;

// How many claims this process has recorded (for tests).
std::uint64_t own_claims_recorded() noexcept;

}  // namespace quenlor
