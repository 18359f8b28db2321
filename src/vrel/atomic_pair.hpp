// Compare-and-swap of two adjacent 64-bit words as one: what lets a holder slot
// change its value and its holder's process id in a single step. The pair must be
// 16-byte aligned; the words stay ordinary 64-bit atomics for every other access
// (the processor makes a locked 16-byte exchange atomic against them).
#pragma once

#include <atomic>
#include <cstdint>

namespace quenlor {

struct WordPair {
  std::uint64_t first = 0;   // the word at the lower address
  std::uint64_t second = 0;
  bool operator==(const WordPair&) const = default;
};

// Sequentially consistent. Answers true when `words` held `expected` and now hold
// `desired`; otherwise `expected` is updated to what was found.
#if defined(__x86_64__)
__attribute__((target("cx16")))
#endif
inline bool compare_exchange_pair(std::atomic<std::uint64_t>* words, WordPair& expected,
                                  WordPair desired) noexcept {
  static_assert(sizeof(std::atomic<std::uint64_t>) == 8);
  using Wide = unsigned __int128;
  auto pack = [](WordPair p) { return (static_cast<Wide>(p.second) << 64) | p.first; };
  const Wide want = pack(expected);
  // The __sync form is expanded inline (lock cmpxchg16b; ldaxp/stlxp on arm64), never
  // through a library lock, which would not hold across processes.
  const Wide found = __sync_val_compare_and_swap(reinterpret_cast<Wide*>(words), want, pack(desired));
  if (found == want) return true;
  expected = {static_cast<std::uint64_t>(found), static_cast<std::uint64_t>(found >> 64)};
  return false;
}

}  // namespace quenlor
