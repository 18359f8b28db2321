#include "vrel/coordination/shared_once_cell.hpp"

#include <atomic>
#include <cstring>

#include "vrel/base/own_claims.hpp"
#include "vrel/base/process_id.hpp"
#include "vrel/coordination/backoff.hpp"
#include "vrel/coordination/holder_check.hpp"
#include "vrel/files/file_kinds.hpp"
#include "vrel/files/size_range.hpp"

namespace quenlor {

namespace {

constexpr std::uint8_t kEmpty = 0, kClaimed = 1, kReady = 2;

std::atomic_ref<std::uint8_t> byte_at(std::byte* base, std::size_t offset) noexcept {
  return std::atomic_ref<std::uint8_t>(*reinterpret_cast<std::uint8_t*>(base + offset));
}
// The state, the publishing byte and the claimer as one word, changed together.
std::atomic_ref<std::uint64_t> claim_word(std::byte* base) noexcept {
  return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(base + 8));
}
// The claim word names its claimant by pid and, in the two spare bytes beside the
// state, the low 16 bits of its start time (0: unknown, as for a pid the caller
// named for another process, or a claim an earlier build made).
constexpr unsigned kClaimStartBits = 16;
constexpr std::uint64_t claimed_by(std::uint32_t pid, std::uint64_t start_bits) noexcept {
  return std::uint64_t{pid} << 32 | start_bits << 16 | kClaimed;
}
constexpr std::uint32_t claimer_of(std::uint64_t word) noexcept { return static_cast<std::uint32_t>(word >> 32); }
constexpr std::uint64_t claim_start_of(std::uint64_t word) noexcept { return (word >> 16) & 0xFFFF; }
// The claim word `pid` writes: with this process's start time when it is this process's id.
std::uint64_t claim_word_for(std::uint32_t pid) noexcept {
  const bool own = pid == static_cast<std::uint32_t>(this_process_id());
  return claimed_by(pid, own ? this_process_start_bits(kClaimStartBits) : 0);
}
// Whether the claimant a claim word names has ended (an id that reads negative names none).
bool claimant_gone(std::uint64_t word) noexcept {
  return process_ended(static_cast<std::int32_t>(claimer_of(word)), claim_start_of(word), kClaimStartBits);
}

// Past the largest value: the process copying it in, named by pid and start time
// (process_name; the upper half, reserved in files of earlier builds, reads 0 there).
constexpr std::size_t kPublisherOffset = 120;
std::atomic_ref<std::uint64_t> publisher_word(std::byte* base) noexcept {
  return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(base + kPublisherOffset));
}
bool publisher_gone(std::uint64_t name) noexcept { return named_process_ended(name); }

// Our very name in the claim word or the publisher word is ours only while a thread of
// ours made it stand there (own_claims.hpp); else a dead predecessor that bore our pid
// and started in our clock tick left it, and it is judged ended.
bool claim_names_us(std::uint64_t word) noexcept {
  const std::uint64_t start = claim_start_of(word);
  return claimer_of(word) == static_cast<std::uint32_t>(this_process_id()) &&
         (start == 0 || start == this_process_start_bits(kClaimStartBits));
}
bool publisher_names_us(std::uint64_t name) noexcept {
  return named_pid(name) == this_process_id() &&
         ((name >> 32) == 0 || (name >> 32) == (this_process_start() & 0xFFFF'FFFFu));
}
const void* claim_place(std::byte* base) noexcept { return base + 8; }
const void* publisher_place(std::byte* base) noexcept { return base + kPublisherOffset; }
bool claim_ended(std::byte* base, std::uint64_t word) noexcept {
  return claim_names_us(word) ? !own_claim_held(claim_place(base)) : claimant_gone(word);
}
bool publisher_ended(std::byte* base, std::uint64_t name) noexcept {
  return publisher_names_us(name) ? !own_claim_held(publisher_place(base)) : publisher_gone(name);
}

constexpr const SizeRange& kValueBytes = SharedOnceCell::kValueBytes;

LazyValueError from_attach(const AttachError& e) { return attach_error_as<LazyValueError>(e); }

}  // namespace

std::string LazyValueError::debug() const {
  switch (code) {
    case Code::LayoutMismatch: return "LayoutMismatch";
    case Code::PayloadTooLarge: return "PayloadTooLarge";
    case Code::IoError: break;
  }
  return io_error_debug(kind);
}

std::string_view lazy_wait_outcome_name(LazyWaitOutcome outcome) noexcept {
  switch (outcome) {
    case LazyWaitOutcome::TimedOut: return "TimedOut";
    case LazyWaitOutcome::ClaimantGone: return "ClaimantGone";
    case LazyWaitOutcome::Interrupted: break;
  }
  return "Interrupted";
}

std::expected<SharedOnceCell, LazyValueError> SharedOnceCell::create_or_attach(std::string_view path,
                                                                              std::uint64_t value_bytes) {
  if (!kValueBytes.check(value_bytes)) return std::unexpected(LazyValueError::payload_too_large());
  auto made = create_or_attach_checked(path, file_kinds::lazy_value(value_bytes),
                                       [&](std::span<std::byte> m) { store_u32(m, 4, value_bytes); });
  if (!made) return std::unexpected(from_attach(made.error()));
  return SharedOnceCell(std::move(*made), static_cast<std::uint32_t>(value_bytes));
}

std::expected<SharedOnceCell, LazyValueError> SharedOnceCell::open(std::string_view path, std::uint64_t value_bytes) {
  if (!kValueBytes.check(value_bytes)) return std::unexpected(LazyValueError::payload_too_large());
  auto mapped = open_existing(path, file_kinds::lazy_value(value_bytes));
  if (!mapped) return std::unexpected(from_attach(mapped.error()));
  return SharedOnceCell(std::move(*mapped), static_cast<std::uint32_t>(value_bytes));
}

bool SharedOnceCell::ready() const noexcept { return byte_at(file_.base(), 8).load(std::memory_order_acquire) == kReady; }

bool SharedOnceCell::get(std::span<std::byte> out) const noexcept {
  if (!ready()) return false;
  std::memcpy(out.data(), file_.base() + kValueOffset, value_bytes_);
  return true;
}

bool SharedOnceCell::claim(std::uint32_t pid) noexcept {
  std::byte* base = file_.base();
  auto w = claim_word(base);
  std::uint64_t seen = w.load(std::memory_order_acquire);
  for (;;) {
    const auto state = static_cast<std::uint8_t>(seen);
    const std::uint64_t mine = claim_word_for(pid);
    // A claim of our own pid is one of ours from before its word names us.
    const bool ours = claim_names_us(mine);
    if (state == kEmpty) {
      // State and claimer in one step: a claim never stands without its claimant.
      if (ours) own_claim_taking(claim_place(base));
      if (w.compare_exchange_weak(seen, mine, std::memory_order_acq_rel, std::memory_order_acquire)) return true;
      if (ours) own_claim_dropped(claim_place(base));
      continue;
    }
    const std::uint32_t claimer = claimer_of(seen);
    if (state != kClaimed || claimer == 0) return false;
    // A claim naming the caller's pid is its own, unless that pid is this process's
    // and the claim names another start time, or no claim of ours stands there: then
    // it was made by a process that ended, whose id this process was handed since.
    if (claimer == pid && pid != static_cast<std::uint32_t>(this_process_id())) return false;
    const bool namesake = claim_names_us(seen);
    if (namesake ? own_claim_held(claim_place(base)) : !claimant_gone(seen)) return false;
    // Its claimant's process ended without publishing: the claim is taken over,
    // unless a live publisher is copying the value in for it.
    auto publisher = publisher_word(base);
    std::uint64_t copying = publisher.load(std::memory_order_acquire);
    if (copying != 0 && !publisher_ended(base, copying)) return false;
    bool changed = false;
    auto take_over = [&] {
      if (w.compare_exchange_strong(seen, mine, std::memory_order_acq_rel, std::memory_order_acquire)) return true;
      changed = true;
      return false;
    };
    bool taken = false;
    if (namesake) {
      // Of our name to itself, a swap keeps none of our own threads out: the claim
      // record lets one of them take it, judged again with our claims held off.
      taken = own_claim_settle(claim_place(base), take_over, ours);
      if (!taken && !changed) return false;
    } else {
      // The word taken over differs from ours (another pid, or our pid with another
      // start time), so of several takers one wins.
      if (ours) own_claim_taking(claim_place(base));
      taken = take_over();
      if (!taken && ours) own_claim_dropped(claim_place(base));
    }
    if (!taken) continue;
    if (copying != 0) publisher.compare_exchange_strong(copying, 0, std::memory_order_acq_rel);
    return true;
  }
}

bool SharedOnceCell::publish(std::uint32_t pid, std::span<const std::byte> value) noexcept {
  std::byte* base = file_.base();
  auto w = claim_word(base);
  // Whoever names the claimant's pid may publish, whatever start time it was named with.
  const std::uint64_t claim = w.load(std::memory_order_acquire);
  if (static_cast<std::uint8_t>(claim) != kClaimed || claimer_of(claim) != pid) return false;
  // Of the publishers that passed the check above, the one whose process is named
  // in the publisher word copies; one whose process ended mid-copy is replaced, as
  // the copy is whole.
  const std::uint64_t me = this_process_name();
  auto publisher = publisher_word(base);
  const void* place = publisher_place(base);
  std::uint64_t copying = 0;
  auto swap_in = [&] { return publisher.compare_exchange_strong(copying, me, std::memory_order_acq_rel); };
  for (;;) {
    // Recorded as ours before our name can stand in the word.
    own_claim_taking(place);
    if (swap_in()) break;
    own_claim_dropped(place);
    if (copying == 0) continue;
    if (publisher_names_us(copying)) {
      // A copy under our very name that no thread of ours is making: a dead
      // predecessor's, taken over by one of our threads at a time.
      if (own_claim_settle(place, swap_in, true)) break;
      return false;
    }
    if (!publisher_gone(copying)) return false;
  }
  auto let_go = [&] {
    publisher.store(0, std::memory_order_release);
    own_claim_dropped(place);
  };
  // The claim may have been taken over from a claimant that died meanwhile.
  if (w.load(std::memory_order_acquire) != claim) {
    let_go();
    return false;
  }
  std::memcpy(base + kValueOffset, value.data(), value_bytes_);
  // Claimer 0 and state 2 in one release store, after the copy.
  w.store(kReady, std::memory_order_release);
  if (claim_names_us(claim)) own_claim_dropped(claim_place(base));
  let_go();
  return true;
}

SharedOnceCell::Look SharedOnceCell::look(std::span<std::byte> out, bool judge) const noexcept {
  const std::uint8_t state = byte_at(file_.base(), 8).load(std::memory_order_acquire);
  if (state == kReady) {
    std::memcpy(out.data(), file_.base() + kValueOffset, value_bytes_);
    return Look::Ready;
  }
  if (state == kClaimed && judge) {
    // A claimer that reads negative is gone; 0 names nobody and is never probed.
    auto w = claim_word(file_.base());
    const std::uint64_t claim = w.load(std::memory_order_acquire);
    // Judged gone only while the word still holds what was judged: a claim of ours is
    // forgotten once its value is published, and a publish between the read and the
    // judgement would read as a claimant gone.
    if (claimer_of(claim) != 0 && claim_ended(file_.base(), claim) && w.load(std::memory_order_acquire) == claim) {
      return Look::ClaimantGone;
    }
  }
  return Look::KeepWaiting;
}

std::expected<void, LazyWaitOutcome> SharedOnceCell::wait(std::span<std::byte> out,
                                                          std::optional<MonotonicTime> deadline,
                                                          const Interrupt& stop) const {
  // The claim word's lower half holds the state: a wait near its deadline parks on it.
  const auto* state_half = reinterpret_cast<const std::uint32_t*>(file_.base() + 8);
  RefusalBackoff backoff(stop, deadline);
  // Asking whether the claimant runs costs system calls: asked at the first look
  // (a claimant long gone answers at once), then once a period while the wait lasts.
  HolderCheckPacer pacer;
  for (bool judge = true;; judge = pacer.due()) {
    const auto seen = static_cast<std::uint32_t>(claim_word(file_.base()).load(std::memory_order_acquire));
    switch (look(out, judge)) {
      case Look::Ready: return {};
      case Look::ClaimantGone: return std::unexpected(LazyWaitOutcome::ClaimantGone);
      case Look::KeepWaiting: break;
    }
    if (deadline_passed(deadline)) return std::unexpected(LazyWaitOutcome::TimedOut);
    if (backoff.stop_requested()) return std::unexpected(LazyWaitOutcome::Interrupted);
    backoff.refused({state_half, seen});
  }
}

}  // namespace quenlor
