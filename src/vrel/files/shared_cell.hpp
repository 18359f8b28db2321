// The cell file: one value of 1 to 52 bytes, replaced whole by writers and copied
// by readers under a sequence lock (seqlock.hpp).
//
//   offset 0   u32  magic "CPMF"
//   offset 4   u32  value size, 1 to 52
//   offset 8   u32  version: odd while a write is in progress, +2 per write
//   offset 12  u32  writer: the process inside the write, 0 for none
//   offset 16  52 bytes  the value, zero past its size
//   offset 68  u32  staged: the odd version of the write whose value is staged
//   offset 72  52 bytes  the staged value
//   128 bytes in all (writer, staged and its value lie in bytes that were reserved zero)
//
// Writers exclude each other by naming their process in the writer word before the
// version turns odd (SeqlockHolderGuard). A writer first stages the whole new value
// and marks it with its odd version, and only then copies it into place, so a write
// whose process died inside is finished by whoever meets it next (a reader or a
// writer, once its process has provably ended): from the staged copy when the mark
// is that write's, else the value was never touched and stands. A live writer,
// however slow or stopped, is waited for; the waits stop on the caller's Interrupt.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "vrel/base/interrupt.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/files/mmf_attach.hpp"
#include "vrel/files/size_range.hpp"

namespace quenlor {

struct CellError {
  enum class Code : std::uint8_t {
    IoError, LayoutMismatch, PayloadTooLarge, Interrupted,
    Unfinished,  // the version word stands odd with no writer named and nothing staged
  };
  Code code = Code::LayoutMismatch;
  IoErrorKind kind = IoErrorKind::Other;  // IoError only

  static CellError io(IoErrorKind k) { return {Code::IoError, k}; }
  static CellError layout_mismatch() { return {Code::LayoutMismatch}; }
  static CellError payload_too_large() { return {Code::PayloadTooLarge}; }
  static CellError interrupted() { return {Code::Interrupted}; }
  static CellError unfinished() { return {Code::Unfinished}; }
  bool operator==(const CellError&) const = default;
  std::string debug() const;
};

class SharedCell {
 public:
  static constexpr std::uint64_t kFileLength = 128;
  static constexpr std::size_t kVersionOffset = 8;
  static constexpr std::size_t kWriterOffset = 12;
  static constexpr std::size_t kValueOffset = 16;
  static constexpr std::size_t kValueArea = 52;
  static constexpr SizeRange kValueSize{"value_size", 1, SharedCell::kValueArea, "bytes"};
  static constexpr std::size_t kStagedMarkOffset = 68;
  static constexpr std::size_t kStagedOffset = 72;

  // A value size of 0 or above 52 is PayloadTooLarge before any file is touched.
  static std::expected<SharedCell, CellError> create_or_attach(std::string_view path, std::uint64_t value_size);
  static std::expected<SharedCell, CellError> open(std::string_view path, std::uint64_t value_size);

  std::uint64_t value_size() const noexcept { return value_size_; }
  const MappedFile& mapping() const noexcept { return file_; }
  // The version word, read plainly (no part in the sequence lock).
  std::uint32_t version() const noexcept;

  // Copies the value into `out` (value_size bytes). The try forms give up quickly
  // when a writer is inside (false) and never fail otherwise; the waiting forms wait
  // for a live writer until `stop` asks (Interrupted, nothing changed) and finish the
  // write of one whose process ended. A write left open by a writer that named no
  // process and staged nothing (an older build's file, or a damaged one) cannot be
  // finished: the value may be half written, and get answers Unfinished until a set
  // replaces it whole.
  bool try_get(std::span<std::byte> out) const noexcept;
  std::expected<void, CellError> get(std::span<std::byte> out, const Interrupt& stop = {}) const noexcept;

  // PayloadTooLarge unless value is exactly value_size bytes (nothing written).
  // try_set answers false when another writer is inside and nothing was written.
  std::expected<bool, CellError> try_set(std::span<const std::byte> value) noexcept;
  std::expected<void, CellError> set(std::span<const std::byte> value, const Interrupt& stop = {}) noexcept;

  // Test-only: runs inside a write, once the value is staged and before it is copied
  // into place (after == false), or once it is in place (after == true).
  static inline void (*write_pause_for_tests)(bool after) = nullptr;

  std::expected<void, CellError> flush() const;

 private:
  SharedCell(MappedFile file, std::uint64_t value_size) : file_(std::move(file)), value_size_(value_size) {}
  std::uint32_t* version_word() const noexcept;
  std::uint32_t* writer_word() const noexcept;
  std::expected<bool, CellError> write(std::span<const std::byte> value, const Interrupt* stop) noexcept;
  enum class Ended : std::uint8_t { None, Finished, Unfinished };
  Ended finish_ended_write() const noexcept;

  MappedFile file_;
  std::uint64_t value_size_;
};

}  // namespace quenlor
