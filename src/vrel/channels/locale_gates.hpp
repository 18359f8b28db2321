// The lines a locale ring's senders and receivers announce themselves on, so
// that a move can wait for the calls under way without any locked instruction
// on their path. ".locale.gates.bin": a 64-byte header ("LOCGATE1", the slot
// count at 8), then one 64-byte line per thread:
//
//   +0  u64 owner: pid (low half) and kernel thread id (high half); 0 free
//   +8  u64 busy: 1 while the owner is inside a send or a receive
//
// A call marks its line busy with a plain store and then reads the ring's move
// bit; a mover sets the move bit and then runs a process-wide memory barrier
// (membarrier's global expedited command) before it reads the lines. Between
// them the two orders hold as if both sides had fenced, so either the mover
// sees the line busy or the call sees the bit, while the call pays no fence
// (a locked instruction here would wait for the ring's cache-line demotes,
// some 130 ns on the machines measured). A process where the barrier cannot
// be registered fences each call itself.
//
// A thread takes a line of a handle the first time it sends or receives, and
// keeps it until the handle goes; lines of threads or processes that ended
// are taken over. When every line is taken, calls use the counting gate of
// the ring's cells instead (locale_adaptive_ring.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vrel/base/interrupt.hpp"
#include "vrel/base/process_id.hpp"
#include "vrel/files/mmf_attach.hpp"

namespace quenlor {

class LocaleGates {
 public:
  static constexpr std::uint64_t kSlots = 256;
  struct alignas(128) Line {  // two lines: the adjacent-line prefetcher pairs them
    std::atomic<std::uint64_t> owner;
    std::atomic<std::uint64_t> busy;
  };
  static_assert(sizeof(Line) == 128);

  static std::expected<LocaleGates, AttachError> create_or_attach(std::string_view path);
  static std::expected<LocaleGates, AttachError> open(std::string_view path);
  LocaleGates(LocaleGates&& other) noexcept;
  LocaleGates& operator=(LocaleGates&&) = delete;
  // Frees the lines this handle's threads took.
  ~LocaleGates();

  // This thread's line, or null when every line is taken.
  Line* line();
  // This thread's line when it is the last one line() answered it, in this
  // process: one look at a thread-local word, inline. Null otherwise (then line()).
  [[gnu::always_inline]] Line* held_line() const noexcept {
    const LastLine& last = t_last_line;
    if (last.handle == id_ && last.pid == cached_process_id()) [[likely]] return last.line;
    return nullptr;
  }

  // Marks the line busy so that a mover sees it, before the caller reads the
  // move bit.
  [[gnu::always_inline]] static void announce(Line& l) noexcept {
    l.busy.store(1, std::memory_order_relaxed);
    if (fenced_calls()) [[unlikely]] {
      std::atomic_thread_fence(std::memory_order_seq_cst);
    } else {
      std::atomic_signal_fence(std::memory_order_seq_cst);  // the mover's barrier stands in for ours
    }
  }
  // Release: a mover that sees the line idle sees what the call did.
  static void withdraw(Line& l) noexcept { l.busy.store(0, std::memory_order_release); }

  // The mover's half: after setting the move bit, the barrier that makes every
  // announcement made before it visible, then a wait until no live line is
  // busy. False when the interrupt asked to stop or `patience` ran out.
  bool wait_idle(std::chrono::steady_clock::time_point patience, const Interrupt& stop) const;

  // What no locale ring writes into a line (a busy word other than 0 or 1, an
  // owner that names no thread), in words naming the file at `path`; none when
  // every line is sound. A file from another process is outside input.
  std::optional<std::string> unsound(std::string_view path) const;

  // Whether this process could not register for the barrier, so its calls fence.
  // Known once the first handle is built, before any call can announce.
  static bool fenced_calls() noexcept { return g_fenced_calls.load(std::memory_order_relaxed); }

 private:
  // The line line() last answered on this thread, with its handle and process
  // (zero at first: no handle has id 0). Initialised statically, so reading it
  // takes no guard.
  struct LastLine {
    std::uint64_t handle;
    std::int32_t pid;
    Line* line;
  };
  static thread_local constinit LastLine t_last_line;
  static inline std::atomic<bool> g_fenced_calls{false};

  explicit LocaleGates(MappedFile file);
  Line* lines() const noexcept { return reinterpret_cast<Line*>(file_.base() + 128); }

  MappedFile file_;
  std::uint64_t id_;  // never reused: a thread's cached line names its handle by it
  std::mutex taken_lock_;
  std::vector<std::pair<Line*, std::uint64_t>> taken_;  // (line, owner) handed to threads
};

}  // namespace quenlor
