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
// record, cheap enough for every lock and slot; a judgement that finds no claim of ours
// at its address holds every thread of the process off first, and costs microseconds.
#pragma once

#include <cstdint>

#include "vrel/base/function_ref.hpp"

namespace quenlor {

// Before this process's name can stand in `word` as the holder of a claim (a take that
// may still fail: drop it then).
void own_claim_taking(const void* word) noexcept;
// After our name has left `word` (released, or a take that failed). Forgetting a claim
// never recorded does nothing.
void own_claim_dropped(const void* word) noexcept;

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
