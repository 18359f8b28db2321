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
inline bool compare_exchange_pair(std::atomic<std::uint64_t>* words, WordPair& expected,
                                  WordPair desired) noexcept {
  static_assert(sizeof(std::atomic<std::uint64_t>) == 8);
#if defined(__x86_64__)
  // Written out rather than left to the compiler: sanitizer builds would otherwise route
  // 16-byte atomics through a lock private to the process, which other processes ignore.
  bool swapped;
  asm volatile("lock cmpxchg16b %[pair]"
               : "=@ccz"(swapped), [pair] "+m"(*reinterpret_cast<volatile unsigned __int128*>(words)),
                 "+a"(expected.first), "+d"(expected.second)
               : "b"(desired.first), "c"(desired.second)
               : "memory");
  return swapped;
#else
  // The __sync form is expanded inline (ldaxp/stlxp or casp on arm64), never through a
  // library lock, which would not hold across processes.
  using Wide = unsigned __int128;
  auto pack = [](WordPair p) { return (static_cast<Wide>(p.second) << 64) | p.first; };
  const Wide want = pack(expected);
  const Wide found = __sync_val_compare_and_swap(reinterpret_cast<Wide*>(words), want, pack(desired));
  if (found == want) return true;
  expected = {static_cast<std::uint64_t>(found), static_cast<std::uint64_t>(found >> 64)};
  return false;
#endif
}

}  // namespace quenlor
