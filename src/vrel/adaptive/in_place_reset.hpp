// Giving memory that other processes may map right now a fresh start where it
// stands: nothing is truncated or replaced under them (a truncation would fault
// them with SIGBUS), many creators at once. The adaptive ring's ".vyukov.bin"
// and shared-memory rings, and the ordering region, are reset this way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vrel/base/function_ref.hpp"
#include "vrel/files/mmf_attach.hpp"
#include "vrel/files/shm_file.hpp"
#include "vrel/rings/spsc_ring.hpp"

namespace quenlor {

// The first word is the claim: whoever swaps it from 0 or the magic to 1 runs
// `body` and publishes the magic last, holding the build lock (BuildLock) of `fd`,
// the memory's file or object, from before its claim to after its magic. A creator
// that finds a reset under way waits for it and then resets again. A claim whose
// lock nobody holds once it has stood 10 ms belongs to a builder that ended
// mid-way (killed and not yet reaped included), and is taken over; so is one held
// 5 s by a live builder, which may be stopped for good. Memory whose first word is
// anything else is not ours: NotOurs, nothing written. The wait backs off as every
// look-again wait does, and stops when the ambient interrupt asks (Ctrl-C in a
// constructor): Stopped, nothing written. A body whose work grows with the memory
// (a state for every slot) consults the ambient interrupt too and answers false to
// stop: Stopped, the claim left taken with the lock let go, as a builder that ended
// mid-way leaves it, for the next creator to reset again.
enum class ResetOutcome : std::uint8_t { Done, NotOurs, Stopped };
ResetOutcome reset_in_place(int fd, std::byte* base, Magic magic, FunctionRef<bool()> body);

// The same for the structure file at `path`, whose fresh header is `kind`'s: once the
// claim is ours, and so the header holds still, another user's file is asked whether it
// already holds `kind`'s geometry (may_reset_in_place). One that does not gets its first
// word back and nothing else is written: NotOurs, told to the caller's notes in words
// that name it and its owner.
ResetOutcome reset_file_in_place(std::string_view path, int fd, std::byte* base, const FileKind& kind,
                                 FunctionRef<bool()> body);

// The shared-memory object of `key` created or opened (never shrunk), then
// reset in place with body(base): LayoutMismatch when not ours, IoError(Interrupted)
// when stopped.
std::expected<ShmFile, RingError> reset_shm(const std::string& key, std::uint64_t bytes, Magic magic,
                                            FunctionRef<bool(std::byte*)> body);

// The ring error of an outcome other than Done.
inline RingError reset_refused(ResetOutcome outcome) {
  return outcome == ResetOutcome::Stopped ? RingError::io(IoErrorKind::Interrupted) : RingError::layout_mismatch();
}

}  // namespace quenlor
