// The lines a locale ring's senders and receivers announce themselves on, so
// that a move can wait for the calls under way without any locked instruction
// on their path. ".locale.gates.bin": a 128-byte header ("LOCGATE1", the slot
// count at 8, at 16 the seats ever used: one past the highest seat taken),
// then one 128-byte line per thread:
//
//   +0   u64 owner: pid (low half), kernel thread id (bits 32-53), a code of
//        the process's start time (bits 54-62, never 0) and bit 63 set; bits
//        54-63 are 0 in a word an earlier build wrote, which names no start.
//        0 free
//   +8   u64 busy: 1 while the owner is inside a send or a receive
//   +64  8 x u64 seats (below): 0 free, else the process name (pid, start
//        time) of a process inside a call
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
// are taken over. The start code tells a dead owner from a process that was
// handed its pid since, whose first thread bears the same id; where it cannot
// (a word without one, or a stranger whose start shares it), a mover waiting
// on a busy line asks whether the process at the pid maps this file, as every
// caller inside a call does.
//
// When every line is taken, each call takes a seat for its own length instead:
// one sequentially consistent compare-and-swap naming its process, then its
// read of the move bit, so the mover's setting of the bit and the claim are
// ordered one way or the other and whichever comes second sees the first. A
// seat names who holds it, so a caller killed inside a call holds a move up
// only until the mover, once its wait has gone on, finds that process ended
// and takes the seat back. (An anonymous count in the ring's cells served
// before: a count cannot say whose it is, and one a killed caller left held
// every later move up until it timed out.)
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vrel/base/claim_taker.hpp"
#include "vrel/base/interrupt.hpp"
#include "vrel/base/process_id.hpp"
#include "vrel/coordination/holder_check.hpp"
#include "vrel/files/mmf_attach.hpp"

namespace quenlor {

class LocaleGates {
 public:
  static constexpr std::uint64_t kSlots = 256;
  static constexpr std::uint64_t kSeatsPerLine = 8;
  static constexpr std::uint64_t kSeats = kSlots * kSeatsPerLine;
  using Seat = std::atomic<std::uint64_t>;
  // Two cache lines: the adjacent-line prefetcher pairs them. The owner's
  // words have the first to themselves; the seats, taken only once every
  // line is, lie on the second.
  struct alignas(128) Line {
    std::atomic<std::uint64_t> owner;
    std::atomic<std::uint64_t> busy;
    std::uint64_t reserved[6];
    Seat seats[kSeatsPerLine];
  };
  static_assert(sizeof(Line) == 128 && offsetof(Line, seats) == 64);

  static std::expected<LocaleGates, AttachError> create_or_attach(std::string_view path);
  static std::expected<LocaleGates, AttachError> open(std::string_view path);
  LocaleGates(LocaleGates&& other) noexcept;
  LocaleGates& operator=(LocaleGates&&) = delete;
  // Frees the lines this handle's threads took (in this process).
  ~LocaleGates();

  // This thread's line, or null when every line is taken (by live threads, or
  // by threads that ended whose lines this handle looked at less than a
  // holder-check period ago).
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

  // A seat for one call of a thread that found every line taken, named for
  // this process; the caller reads the move bit after it (seq_cst) and gives
  // the seat back when the call is done. Waits while every seat is held
  // (RefusalBackoff), taking over, once the wait has gone on, a seat whose
  // process has ended. Null when `stop` asked meanwhile.
  Seat* seat(const Interrupt& stop);
  // Release: a mover that sees the seat free sees what the call did.
  static void give_back(Seat& s) noexcept { s.store(0, std::memory_order_release); }

  // The mover's half: after setting the move bit, the barrier that makes every
  // announcement made before it visible, then a wait until no live line is
  // busy and no live process holds a seat; a line or seat whose caller has
  // ended is taken back once the wait has gone on. False when the interrupt
  // asked to stop or `patience` ran out.
  bool wait_idle(std::chrono::steady_clock::time_point patience, const Interrupt& stop) const;

  // What no locale ring writes into a line (a busy word other than 0 or 1, an
  // owner that names no thread, a seat that names no process), in words naming
  // the file at `path`; none when every line is sound. A file from another
  // process is outside input.
  std::optional<std::string> unsound(std::string_view path) const;

  // The descriptor of the gates file (a drop removes the name only while it
  // holds this very file).
  int fd() const noexcept { return file_.fd(); }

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
  // Seat i lies in line i % kSlots, so the first kSlots seats are on lines of
  // their own.
  Seat& seat_at(std::uint64_t i) const noexcept { return lines()[i % kSlots].seats[(i / kSlots) % kSeatsPerLine]; }
  // One past the highest seat ever taken: the mover looks no further.
  std::atomic_ref<std::uint64_t> seats_used() const noexcept {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(file_.base() + 16));
  }

  // Makes `l`, just claimed for this thread (`me` of process `pid`), the thread's line.
  Line* took(Line& l, std::uint64_t me, std::int32_t pid);

  MappedFile file_;
  std::uint64_t id_;  // never reused: a thread's cached line names its handle by it
  HolderCheckGate owners_check_;  // when line() may ask whether owners still run
  // A line handed to a thread: freed with the handle, by the process that took it only
  // (a forked child's copy of the handle frees none of its parent's lines).
  struct TakenLine {
    Line* line;
    std::uint64_t owner;
    ClaimTaker taker;
  };
  std::mutex taken_lock_;
  std::vector<TakenLine> taken_;
};

}  // namespace quenlor
