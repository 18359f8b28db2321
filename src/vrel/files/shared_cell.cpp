#include "vrel/files/shared_cell.hpp"

#include <array>

#include "vrel/files/file_kinds.hpp"
#include "vrel/files/seqlock.hpp"

namespace quenlor {

namespace {

bool value_size_fits(std::uint64_t n) { return n >= 1 && n <= SharedCell::kValueArea; }

}  // namespace

std::string CellError::debug() const {
  switch (code) {
    case Code::IoError: return io_error_debug(kind);
    case Code::LayoutMismatch: return "LayoutMismatch";
    case Code::PayloadTooLarge: return "PayloadTooLarge";
    case Code::WriterStalled: break;
  }
  return "WriterStalled (the version stayed odd for " + std::to_string(kSeqlockStallLimit.count()) +
         " ms: a writer died in the middle of a write; remove the file to rebuild the cell)";
}

std::expected<SharedCell, CellError> SharedCell::create_or_attach(std::string_view path, std::uint64_t value_size) {
  if (!value_size_fits(value_size)) return std::unexpected(CellError::payload_too_large());
  auto mapped = create_or_attach_checked(path, file_kinds::cell(value_size), [&](std::span<std::byte> m) {
    store_u32(m, 4, static_cast<std::uint32_t>(value_size));
  });
  if (!mapped) return std::unexpected(attach_error_as<CellError>(mapped.error()));
  return SharedCell(std::move(*mapped), value_size);
}

std::expected<SharedCell, CellError> SharedCell::open(std::string_view path, std::uint64_t value_size) {
  if (!value_size_fits(value_size)) return std::unexpected(CellError::payload_too_large());
  auto mapped = open_existing(path, file_kinds::cell(value_size));
  if (!mapped) return std::unexpected(attach_error_as<CellError>(mapped.error()));
  return SharedCell(std::move(*mapped), value_size);
}

std::uint32_t* SharedCell::version_word() const noexcept {
  return reinterpret_cast<std::uint32_t*>(file_.base() + kVersionOffset);
}

std::uint32_t SharedCell::version() const noexcept { return Seqlock<std::uint32_t>(version_word()).version(); }

bool SharedCell::try_get(std::span<std::byte> out) const noexcept {
  const std::byte* value = file_.base() + kValueOffset;
  return Seqlock<std::uint32_t>(version_word()).try_read([&] { seqlock_copy_out(value, out.data(), value_size_); });
}

std::expected<void, CellError> SharedCell::get(std::span<std::byte> out) const noexcept {
  const std::byte* value = file_.base() + kValueOffset;
  auto read = Seqlock<std::uint32_t>(version_word()).read([&] { seqlock_copy_out(value, out.data(), value_size_); });
  if (!read) return std::unexpected(CellError::writer_stalled());
  return {};
}

// The value and its zero tail: the whole value area, so a reader sees no leftovers.
void SharedCell::write_value(std::span<const std::byte> value) noexcept {
  std::array<std::byte, kValueArea> area{};
  std::copy(value.begin(), value.end(), area.begin());
  seqlock_copy_in(file_.base() + kValueOffset, area.data(), area.size());
}

std::expected<bool, CellError> SharedCell::try_set(std::span<const std::byte> value) noexcept {
  if (value.size() != value_size_) return std::unexpected(CellError::payload_too_large());
  Seqlock<std::uint32_t> lock(version_word());
  auto odd = lock.try_write_begin();
  if (!odd) return false;
  write_value(value);
  lock.write_end(*odd);
  return true;
}

std::expected<void, CellError> SharedCell::set(std::span<const std::byte> value) noexcept {
  if (value.size() != value_size_) return std::unexpected(CellError::payload_too_large());
  Seqlock<std::uint32_t> lock(version_word());
  auto odd = lock.write_begin();
  if (!odd) return std::unexpected(CellError::writer_stalled());
  write_value(value);
  lock.write_end(*odd);
  return {};
}

std::expected<void, CellError> SharedCell::flush() const {
  if (auto r = file_.flush(FlushMode::Sync); !r) return std::unexpected(CellError::io(r.error().kind()));
  return {};
}

}  // namespace quenlor
