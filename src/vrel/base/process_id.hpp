// This process's id, cached (getpid is a system call) and renewed in a child
// after fork, and the one judgement of whether a process another one named has
// ended.
#pragma once

#include <atomic>
#include <cstdint>

namespace quenlor {

namespace detail {
inline std::atomic<std::int32_t> g_process_id{0};      // 0 until first asked, and again after fork
inline std::atomic<std::uint64_t> g_process_start{0};  // the same
inline std::atomic<std::uint64_t> g_process_name{0};   // the same, and 0 while the start cannot be read
std::int32_t read_process_id() noexcept;
std::uint64_t read_process_start() noexcept;
std::uint64_t read_process_name() noexcept;
}  // namespace detail

// Inline: the per-process slots of locks and semaphores ask on every acquire.
[[gnu::always_inline]] inline std::int32_t this_process_id() noexcept {
  const std::int32_t pid = detail::g_process_id.load(std::memory_order_relaxed);
  return pid != 0 ? pid : detail::read_process_id();
}

// The id as cached, without asking: 0 until this process first asked (and again
// after fork). For a hot path that compares it with an id a holder wrote, which is
// never 0: a call that finds no match goes the long way, which asks.
inline std::int32_t cached_process_id() noexcept { return detail::g_process_id.load(std::memory_order_relaxed); }

// When this process started, in clock ticks since boot (the kernel's own stamp,
// which a process id taken over by a later process does not share); 0 when it
// cannot be read. Cached, and renewed in a child after fork.
inline std::uint64_t this_process_start() noexcept {
  const std::uint64_t start = detail::g_process_start.load(std::memory_order_relaxed);
  return start != 0 ? start : detail::read_process_start();
}

// Whether process `pid` has provably ended: no such process, or one that exited and
// waits to be reaped (a zombie runs no code). A process this one cannot look at, or
// any doubt, counts as running. A negative pid names no process and has ended; pid 0
// has not (it names nobody, and nothing is decided on its account).
//
// With `start` (the process's this_process_start(), 0 for unknown), a pid now held by
// a process that started at another time has ended too: the one named is gone and
// its id was handed on. So a holder that names itself by (pid, start) never looks
// alive for ever through a reused id, and a stopped or slow one is never judged gone.
//
// This is the one judgement every reclaim makes: a layout that records only the pid
// passes no start, and still takes a killed process its parent has not reaped yet
// for ended, so nobody waits on it until the parent reaps (which it may do only after
// its own call has returned).
bool process_ended(std::int32_t pid, std::uint64_t start = 0) noexcept;

// The same where a layout keeps only the low `start_bits` bits of the start time
// beside the pid (its room is a few spare bits of a word it swaps whole): the
// process runs on as long as its start time agrees in those bits, so a holder is
// never judged gone while it runs, and a reused id is told apart unless the two
// start times happen to agree there (one chance in 2^start_bits). 0 there is unknown.
bool process_ended(std::int32_t pid, std::uint64_t start, unsigned start_bits) noexcept;

// The low `start_bits` bits of this process's start time, as the form above compares.
inline std::uint64_t this_process_start_bits(unsigned start_bits) noexcept {
  const std::uint64_t start = this_process_start();
  return start_bits >= 64 ? start : start & ((std::uint64_t{1} << start_bits) - 1);
}

// A start time folded into `code_bits` bits (2 to 32), never 0: the form for a layout
// whose room beside a pid is a few bits, where 0 must stay free to say that the word
// names no start at all (damage, or an older build's word). A start that could not be
// read (0) has a code of its own, all ones, which says so; two start times that could
// be read share a code one time in 2^code_bits - 2.
inline std::uint64_t process_start_code(std::uint64_t start, unsigned code_bits) noexcept {
  const std::uint64_t unread = (std::uint64_t{1} << code_bits) - 1;
  return start == 0 ? unread : start % (unread - 1) + 1;
}

// Whether process `pid`, named with the code of its start time (above), has ended:
// process_ended, or the process that holds the pid now started at another time by the
// code. One whose start time cannot be read runs on, as does any doubt. Code 0 and the
// code of a start that could not be read name no start, and the pid alone decides.
bool process_ended_by_code(std::int32_t pid, std::uint64_t code, unsigned code_bits) noexcept;

// A process named in one 64-bit word: the pid in the low half, the low half of its
// start time in the high half (0: unknown, as in a word written before the start
// was kept, which is then judged by its pid alone). The form for a layout whose
// word held a pid zero-extended to 64 bits: the start takes the spare half.
inline std::uint64_t process_name(std::int32_t pid, std::uint64_t start) noexcept {
  return (start & 0xFFFF'FFFFu) << 32 | static_cast<std::uint32_t>(pid);
}
// Cached whole: every take of a holder slot names its taker.
inline std::uint64_t this_process_name() noexcept {
  const std::uint64_t name = detail::g_process_name.load(std::memory_order_relaxed);
  return name != 0 ? name : detail::read_process_name();
}
inline std::int32_t named_pid(std::uint64_t name) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(name));
}
// Whether the process a name word names has ended (pid 0 names nobody: not ended).
inline bool named_process_ended(std::uint64_t name) noexcept {
  return process_ended(named_pid(name), name >> 32, 32);
}

// Whether thread `tid` of process `pid` has provably ended, by the same rule: no such
// thread in that process, or one that exited and lingers as a zombie (the first
// thread does, until the whole process is reaped). A stopped thread runs on.
// `tid` 0 or less names no thread: the answer is then the process's.
bool thread_ended(std::int32_t pid, std::int32_t tid) noexcept;

}  // namespace quenlor
