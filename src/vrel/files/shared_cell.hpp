// The cell file: one value of 1 to 52 bytes, replaced whole by writers and copied
// by readers under a sequence lock (seqlock.hpp).
//
//   offset 0   u32  magic "CPMF"
//   offset 4   u32  value size, 1 to 52
//   offset 8   u32  version: odd while a write is in progress, +2 per write
//   offset 16  52 bytes  the value, zero past its size
//   128 bytes in all
//
// Writers exclude each other (they enter by compare-and-swap from even to odd).
// A writer that dies inside a write leaves the version odd; readers and writers
// then give up after the stall limit with WriterStalled instead of spinning.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "vrel/base/io_failure.hpp"
#include "vrel/files/mmf_attach.hpp"

namespace quenlor {

struct CellError {
  enum class Code : std::uint8_t { IoError, LayoutMismatch, PayloadTooLarge, WriterStalled };
  Code code = Code::LayoutMismatch;
  IoErrorKind kind = IoErrorKind::Other;  // IoError only

  static CellError io(IoErrorKind k) { return {Code::IoError, k}; }
  static CellError layout_mismatch() { return {Code::LayoutMismatch}; }
  static CellError payload_too_large() { return {Code::PayloadTooLarge}; }
  static CellError writer_stalled() { return {Code::WriterStalled}; }
  bool operator==(const CellError&) const = default;
  std::string debug() const;
};

class SharedCell {
 public:
  static constexpr std::uint64_t kFileLength = 128;
  static constexpr std::size_t kVersionOffset = 8;
  static constexpr std::size_t kValueOffset = 16;
  static constexpr std::size_t kValueArea = 52;

  // A value size of 0 or above 52 is PayloadTooLarge before any file is touched.
  static std::expected<SharedCell, CellError> create_or_attach(std::string_view path, std::uint64_t value_size);
  static std::expected<SharedCell, CellError> open(std::string_view path, std::uint64_t value_size);

  std::uint64_t value_size() const noexcept { return value_size_; }
  // The version word, read plainly (no part in the sequence lock).
  std::uint32_t version() const noexcept;

  // Copies the value into `out` (value_size bytes). The try forms give up quickly
  // when a writer is inside (false) and never fail otherwise; the waiting forms
  // wait for it, bounded by the stall limit (WriterStalled).
  bool try_get(std::span<std::byte> out) const noexcept;
  std::expected<void, CellError> get(std::span<std::byte> out) const noexcept;

  // PayloadTooLarge unless value is exactly value_size bytes (nothing written).
  // try_set answers false when another writer is inside and nothing was written.
  std::expected<bool, CellError> try_set(std::span<const std::byte> value) noexcept;
  std::expected<void, CellError> set(std::span<const std::byte> value) noexcept;

  std::expected<void, CellError> flush() const;

 private:
  SharedCell(MappedFile file, std::uint64_t value_size) : file_(std::move(file)), value_size_(value_size) {}
  std::uint32_t* version_word() const noexcept;
  void write_value(std::span<const std::byte> value) noexcept;

  MappedFile file_;
  std::uint64_t value_size_;
};

}  // namespace quenlor
