// A file of holder slots offered directly: any process that maps it can take a slot
// (claim with a payload, or reserve and publish later), read any slot and give one
// back. Nothing here sweeps: a process that exits holding leaves its slot held.
//
// File, little-endian, 64 + 64 × capacity bytes: the magic "HOLDERS1" at 0 (1 while a
// creator initialises the header in place, 0 before), the capacity at 8, zero to 64,
// then the slots (holder_table.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vrel/files/holder_table.hpp"
#include "vrel/files/mmf_attach.hpp"

namespace quenlor {

struct HolderTableError {
  enum class Code : std::uint8_t { LayoutMismatch, EmptyCapacity, IoError };
  Code code = Code::LayoutMismatch;
  IoErrorKind kind = IoErrorKind::Other;  // IoError only

  static HolderTableError layout_mismatch() { return {Code::LayoutMismatch, IoErrorKind::Other}; }
  static HolderTableError empty_capacity() { return {Code::EmptyCapacity, IoErrorKind::Other}; }
  static HolderTableError io(IoErrorKind k) { return {Code::IoError, k}; }
  bool operator==(const HolderTableError&) const = default;

  std::string debug() const;
};

class SharedHolderTable {
 public:
  // Creates the file or attaches to it; the header is built in place by whichever
  // process claims it first, and the others wait up to 5 s for it (TimedOut after).
  // An empty file is extended; a shorter non-empty one is LayoutMismatch. The
  // capacity must be at least 1 (the caller checks).
  static std::expected<SharedHolderTable, HolderTableError> create(std::string_view path, std::uint64_t capacity);
  // Attaches to a complete table only; never waits or initialises.
  static std::expected<SharedHolderTable, HolderTableError> open(std::string_view path, std::uint64_t capacity);

  std::uint64_t capacity() const noexcept { return slots_.size(); }

  // Slot arguments must be below capacity(); a larger one is an internal fault
  // (std::out_of_range). Payloads must not be reserved (holders_payload_reserved).
  std::optional<std::size_t> claim(std::uint64_t payload);
  std::optional<std::size_t> reserve() noexcept;
  void publish(std::size_t slot, std::uint64_t payload);
  std::optional<std::uint64_t> payload(std::size_t slot) const;  // none: free or reserved
  void release(std::size_t slot);
  std::uint64_t live() const noexcept;  // slots held or reserved, counted in one pass

 private:
  explicit SharedHolderTable(MappedFile file) noexcept;
  HolderSlot& at(std::size_t slot) const;

  MappedFile file_;
  HolderSlots slots_;
};

}  // namespace quenlor
