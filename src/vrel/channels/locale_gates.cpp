#include "vrel/channels/locale_gates.hpp"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>

#include "vrel/base/process_id.hpp"
#include "vrel/base/process_maps.hpp"
#include "vrel/coordination/backoff.hpp"
#include "vrel/coordination/holder_check.hpp"
#include "vrel/files/file_kinds.hpp"

namespace quenlor {

namespace {

int membarrier(int command) noexcept { return static_cast<int>(::syscall(__NR_membarrier, command, 0, 0)); }

// Registered once per process; a failure (an old kernel, a filter) makes this
// process's calls fence for themselves.
bool registration_failed() noexcept {
  static const bool failed = membarrier(MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED) != 0;
  return failed;
}

// Every registered process's running threads pass a full barrier; the others
// fence each call. Falls back to the slow global command.
void heavy_barrier() noexcept {
  if (membarrier(MEMBARRIER_CMD_GLOBAL_EXPEDITED) == 0) return;
  if (membarrier(MEMBARRIER_CMD_GLOBAL) == 0) return;
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

std::atomic<std::uint64_t> g_next_handle{1};

// A line's owner word (locale_gates.hpp): the pid, the thread id, a code of the
// process's start time, and the bit that says the word has one. An earlier build
// reads the high half as the thread id alone, which the top bit makes no thread:
// it refuses to open the file while such a line stands, and a handle of it open
// already judges the line by its pid alone, never as a thread that ended (as it
// would a thread id made large by the code).
constexpr unsigned kTidBits = 22;  // Linux hands out ids below 2^22, its PID_MAX_LIMIT
constexpr unsigned kStartCodeBits = 63 - 32 - kTidBits;
constexpr std::uint64_t kTidMask = (std::uint64_t{1} << kTidBits) - 1;
constexpr std::uint64_t kCodeMask = (std::uint64_t{1} << kStartCodeBits) - 1;
constexpr std::uint64_t kNamesStart = std::uint64_t{1} << 63;

std::int32_t owner_pid(std::uint64_t owner) noexcept { return named_pid(owner); }
std::int32_t owner_tid(std::uint64_t owner) noexcept { return static_cast<std::int32_t>((owner >> 32) & kTidMask); }
// 0, which names no start, in an earlier build's word.
std::uint64_t owner_start_code(std::uint64_t owner) noexcept { return owner >> (32 + kTidBits) & kCodeMask; }

// This thread as a line's owner; recomputed after a fork.
std::uint64_t thread_identity() noexcept {
  thread_local std::int32_t pid = 0;
  thread_local std::uint64_t identity = 0;
  if (pid != this_process_id()) {
    pid = this_process_id();
    const std::uint64_t code = process_start_code(this_process_start(), kStartCodeBits);
    const auto tid = static_cast<std::uint64_t>(static_cast<std::uint32_t>(::gettid())) & kTidMask;
    identity = kNamesStart | (code << kTidBits | tid) << 32 | static_cast<std::uint32_t>(pid);
  }
  return identity;
}

// A line's owner is a thread: its line is free once that thread has ended, even
// while its process runs on, and once its process has, whoever holds the pid now
// (a stranger's first thread bears the dead owner's id: the start code tells it
// apart; a word without one, an earlier build's, is judged by the ids alone).
bool owner_ended(std::uint64_t owner) noexcept {
  const std::int32_t pid = owner_pid(owner);
  return pid <= 0 || process_ended_by_code(pid, owner_start_code(owner), kStartCodeBits) ||
         thread_ended(pid, owner_tid(owner));
}

// Whether the caller a busy line names has ended: by its owner word, or, where the
// word cannot tell (it names no start, or a stranger's start shares its code),
// because the process at its pid does not map the gates file (at `file`), as every
// caller inside a call does.
bool caller_ended(std::uint64_t owner, const void* file) noexcept {
  if (owner_ended(owner)) return true;
  const std::int32_t pid = owner_pid(owner);
  return pid != this_process_id() && process_maps_file_at(pid, file) == false;
}

// A seat holds a call up while its process may still be inside: until that
// process is known to have ended (a word naming no process holds nothing).
bool seat_held(std::uint64_t named) noexcept { return named != 0 && named_pid(named) > 0; }

// Raises `word` to at least `floor` (sequentially consistent: see seat()).
void raise_to(std::atomic_ref<std::uint64_t> word, std::uint64_t floor) noexcept {
  std::uint64_t seen = word.load(std::memory_order_seq_cst);
  while (seen < floor && !word.compare_exchange_weak(seen, floor, std::memory_order_seq_cst)) {
  }
}

// The lines this thread holds, by handle id (and the process that took them).
struct HeldLine {
  std::uint64_t handle;
  std::int32_t pid;
  LocaleGates::Line* line;
};
thread_local std::vector<HeldLine> t_lines;

}  // namespace

thread_local constinit LocaleGates::LastLine LocaleGates::t_last_line{};

LocaleGates::LocaleGates(MappedFile file)
    : file_(std::move(file)), id_(g_next_handle.fetch_add(1, std::memory_order_relaxed)) {
  if (registration_failed()) g_fenced_calls.store(true, std::memory_order_relaxed);
}

LocaleGates::LocaleGates(LocaleGates&& other) noexcept
    : file_(std::move(other.file_)), id_(other.id_), taken_(std::move(other.taken_)) {
  other.taken_.clear();
}

LocaleGates::~LocaleGates() {
  for (const TakenLine& t : taken_) {
    if (!t.taker.here()) continue;
    std::uint64_t mine = t.owner;
    t.line->owner.compare_exchange_strong(mine, 0, std::memory_order_acq_rel);
  }
}

std::expected<LocaleGates, AttachError> LocaleGates::create_or_attach(std::string_view path) {
  auto mapped = create_or_attach_checked(path, file_kinds::locale_gates(kSlots), [](std::span<std::byte> m) {
    store_u64(m, 8, kSlots);
  });
  if (!mapped) return std::unexpected(mapped.error());
  return LocaleGates(std::move(*mapped));
}

std::expected<LocaleGates, AttachError> LocaleGates::open(std::string_view path) {
  auto mapped = open_existing(path, file_kinds::locale_gates(kSlots));
  if (!mapped) return std::unexpected(mapped.error());
  return LocaleGates(std::move(*mapped));
}

LocaleGates::Line* LocaleGates::line() {
  const std::int32_t pid = this_process_id();
  for (const HeldLine& h : t_lines) {
    if (h.handle == id_ && h.pid == pid) {
      t_last_line = {id_, pid, h.line};
      return h.line;
    }
  }
  const std::uint64_t me = thread_identity();
  // A free line first; lines whose owners ended are looked for only when none
  // is, and then once a period for the handle (each look asks the system about
  // every owner): a thread refused meanwhile passes on a seat.
  for (const bool judge : {false, true}) {
    if (judge && !owners_check_.due()) break;
    for (std::uint64_t i = 0; i < kSlots; ++i) {
      Line& l = lines()[i];
      std::uint64_t seen = l.owner.load(std::memory_order_acquire);
      if (seen != 0 && (!judge || !owner_ended(seen))) continue;
      if (!l.owner.compare_exchange_strong(seen, me, std::memory_order_acq_rel)) continue;
      return took(l, me, pid);
    }
  }
  return nullptr;
}

LocaleGates::Line* LocaleGates::took(Line& l, std::uint64_t me, std::int32_t pid) {
  l.busy.store(0, std::memory_order_release);  // a process that died inside a call left it set
  std::erase_if(t_lines, [&](const HeldLine& h) { return h.handle == id_; });  // one taken before a fork
  t_lines.push_back({id_, pid, &l});
  t_last_line = {id_, pid, &l};
  std::lock_guard lock(taken_lock_);
  taken_.push_back({&l, me, ClaimTaker{}});
  return &l;
}

LocaleGates::Seat* LocaleGates::seat(const Interrupt& stop) {
  const std::uint64_t me = this_process_name();
  // Each thread starts at a seat of its own line (by its id), so seats in use
  // share few cache lines and the mover looks at few.
  const std::uint64_t first = static_cast<std::uint64_t>(thread_identity() >> 32) % kSlots;
  RefusalBackoff backoff(stop);
  HolderCheckPacer pacer;
  for (;;) {
    const bool judge = pacer.due();
    for (std::uint64_t k = 0; k < kSeats; ++k) {
      const std::uint64_t i = (first + k) % kSeats;
      Seat& s = seat_at(i);
      std::uint64_t held = s.load(std::memory_order_relaxed);
      if (held != 0 && !(judge && (!seat_held(held) || named_process_ended(held)))) continue;
      // The mover looks at the seats below this count: raised before the
      // claim, both sequentially consistent, so a mover that sets the move bit
      // after this call read it sees the count, and then the seat.
      raise_to(seats_used(), i + 1);
      if (s.compare_exchange_strong(held, me, std::memory_order_seq_cst)) return &s;
    }
    if (backoff.stop_requested()) return nullptr;
    backoff.refused();
  }
}

std::optional<std::string> LocaleGates::unsound(std::string_view path) const {
  for (std::uint64_t i = 0; i < kSlots; ++i) {
    const Line& l = lines()[i];
    const std::uint64_t busy = l.busy.load(std::memory_order_acquire);
    const std::uint64_t owner = l.owner.load(std::memory_order_acquire);
    std::string what;
    if (busy > 1) what = "is marked busy with " + std::to_string(busy);
    if (owner != 0 && (owner_pid(owner) <= 0 || owner_tid(owner) <= 0)) what = "names the owner " + std::to_string(owner) + ", which is no thread";
    for (const Seat& seat : l.seats) {
      const std::uint64_t named = seat.load(std::memory_order_acquire);
      if (named != 0 && !seat_held(named)) what = "holds a seat for " + std::to_string(named) + ", which is no process";
    }
    if (!what.empty()) {
      return std::string(path) + ": line " + std::to_string(i) + " " + what + ", which no locale ring writes; it is left as it is";
    }
  }
  return std::nullopt;
}

bool LocaleGates::wait_idle(std::chrono::steady_clock::time_point patience, const Interrupt& stop) const {
  heavy_barrier();
  RefusalBackoff backoff(stop);
  auto give_up = [&] {
    return backoff.stop_requested() ||
           (backoff.napping() && std::chrono::steady_clock::now() >= patience);
  };
  // Lines, then seats: once the wait has gone on (and again every period while
  // it lasts) it asks whether the callers in its way still run, and takes back
  // what those that ended hold.
  HolderCheckPacer pacer;
  for (std::uint64_t i = 0; i < kSlots; ++i) {
    Line& l = lines()[i];
    while (l.busy.load(std::memory_order_acquire) != 0) {
      std::uint64_t owner = l.owner.load(std::memory_order_acquire);
      if (owner == 0) break;  // freed: a dead caller's line holds nothing up
      if (pacer.due() && caller_ended(owner, file_.base())) {
        // Freed, so no later move asks again; its next taker clears the mark.
        // Lost: a live thread took the line since, and its mark is its own.
        l.owner.compare_exchange_strong(owner, 0, std::memory_order_acq_rel);
        continue;
      }
      if (give_up()) return false;
      backoff.refused();
    }
  }
  const std::uint64_t used = std::min(seats_used().load(std::memory_order_seq_cst), kSeats);
  for (;;) {
    const bool judge = pacer.due();
    bool held = false;
    for (std::uint64_t i = 0; i < used; ++i) {
      Seat& s = seat_at(i);
      std::uint64_t named = s.load(std::memory_order_seq_cst);
      if (!seat_held(named)) continue;
      if (judge && named_process_ended(named)) {
        s.compare_exchange_strong(named, 0, std::memory_order_acq_rel);  // lost: a live caller took it since
        continue;
      }
      held = true;
    }
    if (!held) return true;
    if (give_up()) return false;
    backoff.refused();
  }
}

}  // namespace quenlor
