// The shared reservoir sample ("ZRRSMPL1"): a uniform sample of at most `capacity`
// values of up to 52 bytes from a stream any process offers to (Algorithm R).
//
//   0 u64 magic   8 u32 capacity   12 u32 entry size (56)   16 u64 seen (values offered)
//   64 slots of 64 bytes: 0 u32 sequence word, 4 u32 writer (the process inside the
//      slot's write, 0: none), 8 u32 length, 12 52 payload bytes
//
// Offering takes a number from `seen` (one atomic add) and, past the first `capacity`
// values, draws a slot from the calling thread's generator. The kept value is written
// under the slot's sequence word, which writers enter by compare-and-swap from even to
// odd: two offers that drew one slot take turns instead of interleaving, and a reader
// accepts a copy only between two equal even readings.
//
// A writer killed inside its write leaves the word odd: a snapshot meeting that slot
// waits out the stall limit and answers WriterStalled rather than spin for ever, and
// the next offer that draws the slot takes the dead write over and replaces the value
// whole, which heals it. Both tell a dead writer from a slow one by the process named
// in the slot's writer word (SeqlockHolderGuard): a live one is waited for.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sidecar/observation_ring.hpp"
#include "vrel/base/interrupt.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/files/mmf_attach.hpp"
#include "vrel/files/seqlock.hpp"
#include "vrel/files/size_range.hpp"

namespace quenlor {

struct ReservoirError {
  enum class Code : std::uint8_t {
    PayloadTooLarge, LayoutMismatch, IoError,
    WriterStalled,  // a writer stood inside a slot for the stall limit: it died there
    Busy,           // quick attempts only: a writer is inside the slot (the caller waits)
    Interrupted,    // the caller's Interrupt stopped a wait; nothing was written
  };
  Code code = Code::LayoutMismatch;
  IoErrorKind kind = IoErrorKind::Other;

  static ReservoirError layout_mismatch() { return {Code::LayoutMismatch}; }
  static ReservoirError io(IoErrorKind k) { return {Code::IoError, k}; }
  static ReservoirError of(Code c) { return {c}; }
  bool operator==(const ReservoirError&) const = default;
  std::string debug() const;
  // What a message adds after WriterStalled.
  static constexpr const char* kStalledExplanation =
      ": a writer stopped inside its write of a slot and never finished; the next value kept in that slot "
      "replaces what it left";
};

// A value of the sample: its length and its bytes (zero past the length).
struct ReservoirEntry {
  std::uint32_t length = 0;
  std::array<std::uint8_t, 52> bytes{};
  std::span<const std::uint8_t> value() const noexcept { return {bytes.data(), length}; }
};

class SharedReservoir {
 public:
  static constexpr SizeRange kCapacity{"capacity", 1, 0xFFFF'FFFF, "items"};
  enum Op : std::uint16_t { kRecord = 1, kSnapshot = 2 };
  static constexpr std::uint32_t kMaxValueBytes = 52;

  // Capacity 0, or one the header's u32 cannot hold, is LayoutMismatch before any file.
  static std::expected<SharedReservoir, ReservoirError> create_or_attach(std::string_view path,
                                                                         std::uint64_t capacity);
  static std::expected<SharedReservoir, ReservoirError> open(std::string_view path, std::uint64_t capacity);

  // An offer in two steps, so a caller can wait for a busy slot elsewhere without
  // counting the value twice. draw() counts it and picks its slot (nullopt: not kept,
  // recorded as such); write() stores it there as the slot's one writer.
  std::optional<std::uint64_t> draw() noexcept;
  std::expected<void, ReservoirError> write(std::uint64_t slot, std::span<const std::uint8_t> value,
                                            SeqlockWait wait) noexcept;
  // Both steps, waiting as `stop` allows: the slot kept in, or nullopt.
  std::expected<std::optional<std::uint64_t>, ReservoirError> record(std::span<const std::uint8_t> value,
                                                                     const Interrupt& stop = {});

  // The sample, slot 0 first. Resumable: a call that answered Busy (or was interrupted),
  // or that read its `most` entries, goes on from where it stopped when called again
  // with the same `out` (a large sample read a piece at a time; done() once whole).
  struct Snapshot {
    std::optional<std::uint64_t> n;  // min(seen, capacity), read once at the start
    std::vector<ReservoirEntry> entries;
    bool done() const noexcept { return n && entries.size() >= *n; }
  };
  std::expected<void, ReservoirError> snapshot(Snapshot& out, SeqlockWait wait,
                                               std::uint64_t most = ~std::uint64_t{0}) const;

  // Forget what was offered; the slots stay and refill from slot 0.
  void reset() noexcept;
  std::expected<void, ReservoirError> flush(FlushMode mode) const;

  std::uint64_t seen() const noexcept;
  std::uint64_t capacity() const noexcept { return capacity_; }
  const MappedFile& mapping() const noexcept { return file_; }
  Observed& observed() const noexcept { return *observed_; }

  // Test-only: seeds the calling thread's generator (shared by every reservoir it uses).
  static void seed_thread_for_tests(std::uint64_t seed) noexcept;
  // Test-only: runs inside a slot write, between the two steps of its sequence word.
  static inline void (*write_pause_for_tests)() = nullptr;

 private:
  SharedReservoir(MappedFile file, std::uint64_t capacity)
      : observed_(make_observed()), file_(std::move(file)), capacity_(capacity) {}
  std::byte* slot_at(std::uint64_t i) const noexcept { return file_.base() + 64 + 64 * i; }
  std::uint32_t* sequence(std::uint64_t i) const noexcept { return reinterpret_cast<std::uint32_t*>(slot_at(i)); }
  std::uint32_t* writer(std::uint64_t i) const noexcept { return reinterpret_cast<std::uint32_t*>(slot_at(i) + 4); }

  ObservedPtr observed_;  // freed last: the mapping goes before its ring
  MappedFile file_;
  std::uint64_t capacity_;
};

namespace detail {
// This thread's replacement generator state (0: not seeded yet), read on every draw
// through this call only (the build file says why).
std::uint64_t& reservoir_state_slot() noexcept;
}  // namespace detail

}  // namespace quenlor
