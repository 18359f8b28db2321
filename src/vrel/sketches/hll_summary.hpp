// What a HyperLogLog's estimate needs of its registers -- the sum of 2^-r over them and
// how many are 0 -- kept up to date in the counter file's reserved header bytes as
// registers change, so that an estimate reads three words instead of every register.
// Registers change rarely once a counter has filled, and each change is accounted by
// the process making it.
//
//   16 u64 control: bits 0-15 changes in flight, bits 16-31 of them left for good,
//                   bit 32 kept, bit 33 being built, bits 34-63 a generation that
//                   every finished change advances
//   24 u64 sum: 2^(36 - r) summed over the registers holding r <= 36 (fixed point)
//   32 u32 registers holding 0     36 u32 registers holding 37 or more
//
// Exactness. A register only ever rises between resets, and every rise is one
// compare-and-swap whose winner adds its own difference (2^(36-old) - 2^(36-new), the
// zero and high counts) with atomic adds, so concurrent rises from any number of
// processes telescope into exactly the registers' totals. A change is bracketed by
// the control word (in flight on entry; on exit the generation advances), so a reader
// that finds nothing in flight and the word unchanged around its reads has totals
// that match the registers at one moment; otherwise it sums the registers itself.
// While every register holds 36 or less the fixed-point sum converts exactly to the
// double that summing 2^-r in index order gives (every partial sum is a multiple of
// 2^-36 below 2^17, so no addition rounds), so the estimate is the one the full pass
// gives, bit for bit; with a register at 37 or more the estimate sums the registers.
//
// Totals that are not kept: a file made before this summary (these bytes zero), a
// reset, or totals found wrong by the periodic check are rebuilt by one process at a
// time (the build bit), from a scan made while the control word shows no change in
// flight and stays unchanged until the totals are published; a build that meets a
// change leaves them unkept and a later estimate tries again. Raises by a writer that
// does not keep the totals (an older build of this module on the same file, or a
// write into the file) are caught by the check every few estimates of a handle
// (SharedHyperLogLog), which rebuilds.
//
// Deaths. A process that dies inside a change leaves it in flight for good, and
// nothing would look quiet again. A handle that has found changes in flight at every
// look for `kStuckAfter` takes those as left for good (they are counted apart, and
// "nothing in flight" then means no more than them) and rebuilds the totals. No
// process is judged dead for it: one merely stopped that finishes its change later
// ends below the count left for good, which makes the totals untrusted again until
// the next rebuild, so an estimate is off by at most that one register's part, and
// only between its adds and its exit. A builder that dies holding the build bit is
// cleared the same way.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quenlor {

struct HllTotals {
  std::uint64_t sum = 0;     // 2^(36 - r) over the registers holding r <= 36
  std::uint32_t zeros = 0;   // registers holding 0
  std::uint32_t high = 0;    // registers holding 37 or more
  bool operator==(const HllTotals&) const = default;
};

class HllSummary {
 public:
  static constexpr unsigned kFractionBits = 36;
  static constexpr unsigned kHighRank = kFractionBits + 1;
  static constexpr std::size_t kControlAt = 16, kSumAt = 24, kCountsAt = 32;
  static constexpr std::chrono::seconds kStuckAfter{1};

  // The totals of `registers` registers all at 0, kept: what a new file starts with.
  static void initialise(std::span<std::byte> header, std::uint32_t registers) noexcept;

  HllSummary(std::byte* header, std::uint8_t* registers, std::uint32_t count) noexcept
      : header_(header), registers_(registers), count_(count) {}

  // Raises register i to `rank` unless it already holds as much, keeping the totals.
  void raise(std::uint32_t i, std::uint8_t rank) noexcept;
  // Every register back to 0; the totals are rebuilt unless a change meets the build.
  void reset() noexcept;

  // The kept totals, read while no change is in flight; nothing when they are not
  // kept or changes kept arriving.
  std::optional<HllTotals> kept() const noexcept;
  // The same for a handle that keeps an `unsettled_since` note (scan_and_mend): totals
  // read while nothing was in flight are a quiet look, which clears the note, so
  // changes met at looks with quiet ones between them are never taken as left.
  std::optional<HllTotals> kept(std::int64_t& unsettled_since) const noexcept;
  // The totals of the registers as they are now, summed one by one.
  HllTotals scan() const noexcept;
  // Sums the registers and, when the totals are not kept, builds them from that sum
  // if nothing changes meanwhile; when they are kept but disagree with a sum taken
  // while nothing changed, drops and rebuilds them. `unsettled_since` is the caller's
  // note of since when (steady-clock nanoseconds, 0 for never) every look has found
  // changes in flight; past kStuckAfter those are taken as left for good. Answers the
  // sum.
  HllTotals scan_and_mend(std::int64_t& unsettled_since) noexcept;

 private:
  std::atomic_ref<std::uint64_t> word(std::size_t at) const noexcept {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(header_ + at));
  }
  bool try_build(std::uint64_t seen, HllTotals& scanned) noexcept;
  void note_unsettled(std::uint64_t seen, std::int64_t& unsettled_since) noexcept;

  std::byte* header_;
  std::uint8_t* registers_;
  std::uint32_t count_;
};

}  // namespace quenlor
