#include "vrel/coordination/shared_arc.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vrel/base/interrupt.hpp"
#include "vrel/files/file_kinds.hpp"
#include "vrel/files/owned_removal.hpp"
#include "vrel/files/size_range.hpp"

namespace quenlor {

namespace {

constexpr std::uint64_t kHeld = 1;

HolderError from_attach(const AttachError& e) { return attach_error_as<HolderError>(e); }

// A range of the value, checked without overflow.
bool range_fits(std::uint64_t offset, std::uint64_t length, std::uint64_t size) noexcept {
  return offset <= size && length <= size - offset;
}

void report(const char* what, const std::string& path, const std::string& error) {
  std::fprintf(stderr, "quenlor: the last holder of %s %s: %s\n", path.c_str(), what, error.c_str());
}

}  // namespace

bool SharedArc::sizes_fit(std::uint64_t max_holders, std::uint64_t value_bytes) noexcept {
  // A header, 64 bytes for each holder, then the value: within one file.
  return SizeRange{"value_bytes", 0, kMaxFileLength - 128, "bytes"}.check(value_bytes) &&
         counted_in_file("max_holders", 1, 64 + value_bytes, 64, "holders").check(max_holders);
}

std::expected<SharedArc, HolderError> SharedArc::create_or_attach(std::string_view path,
                                                                  std::span<const std::byte> value,
                                                                  std::uint64_t max_holders, bool keep_on_last) {
  if (!sizes_fit(max_holders, value.size())) return std::unexpected(HolderError::io(IoErrorKind::InvalidInput));
  const FileKind kind = file_kinds::shared_arc(max_holders, value.size());
  KeepingDirectory keeping(path, {});
  auto made = create_or_attach_checked(path, kind, [&](std::span<std::byte> m) {
    store_u64(m, 8, max_holders);
    store_u64(m, 16, value.size());
    // A MiB at a time: a value of gigabytes takes seconds to copy, and the ambient
    // interrupt may stop it between pieces (the build is then refused: FileInit).
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    std::byte* to = m.data() + 64 + 64 * max_holders;
    InterruptPacer pacer(ambient_interrupt());
    for (std::size_t at = 0; at < value.size();) {
      const std::size_t n = std::min(kPiece, value.size() - at);
      std::memcpy(to + at, value.data() + at, n);
      at += n;
      if (at < value.size() && pacer.stop_now()) return;
    }
  });
  if (!made) return std::unexpected(from_attach(made.error()));
  auto kept = keeping.kept();
  if (!kept) return std::unexpected(HolderError::io(kept.error().kind()));
  return claim(
      SharedArc(std::string(path), std::move(*kept), std::move(*made), max_holders, value.size(), keep_on_last));
}

std::expected<SharedArc, HolderError> SharedArc::open(std::string_view path, std::uint64_t value_bytes,
                                                      std::uint64_t max_holders, bool keep_on_last) {
  if (!sizes_fit(max_holders, value_bytes)) return std::unexpected(HolderError::layout_mismatch());
  KeepingDirectory keeping(path, {});
  auto mapped = open_existing(path, file_kinds::shared_arc(max_holders, value_bytes));
  if (!mapped) return std::unexpected(from_attach(mapped.error()));
  auto kept = keeping.kept();
  if (!kept) return std::unexpected(HolderError::io(kept.error().kind()));
  return claim(
      SharedArc(std::string(path), std::move(*kept), std::move(*mapped), max_holders, value_bytes, keep_on_last));
}

std::expected<SharedArc, HolderError> SharedArc::claim(SharedArc arc) {
  // On failure `arc` is dropped holding nothing: the mapping goes, the file stays.
  auto slot = holders_take_reclaiming(arc.slots());
  if (!slot) return std::unexpected(slot.error());
  if (claim_pause_for_tests) claim_pause_for_tests();
  holders_publish(arc.slots()[*slot], kHeld);
  arc.own_slot_ = *slot;
  arc.holding_ = true;
  return arc;
}

SharedArc::SharedArc(SharedArc&& other) noexcept
    : path_(std::move(other.path_)), dir_(std::move(other.dir_)), file_(std::move(other.file_)),
      max_holders_(other.max_holders_), value_bytes_(other.value_bytes_), keep_on_last_(other.keep_on_last_),
      own_slot_(other.own_slot_), taker_(other.taker_), holding_(other.holding_) {
  other.holding_ = false;
}

SharedArc::~SharedArc() { let_go(); }

void SharedArc::let_go() noexcept {
  if (!holding_ || !file_) return;
  holding_ = false;
  if (!taker_.here()) return;  // the parent's slot, in a forked child
  HolderSlots all = slots();
  holders_release(all[own_slot_]);
  if (keep_on_last_) return;
  holders_sweep_dead(all);
  if (std::any_of(all.begin(), all.end(),
                  [](const HolderSlot& s) { return s.value.load(std::memory_order_acquire) != kHolderFree; })) {
    return;  // another holder remains
  }
  // The last holder: nothing of the file stays mapped while it is removed; a private
  // stand-in takes the range until the handle goes.
  void* stand_in = ::mmap(file_.base(), file_.len(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                          -1, 0);
  if (stand_in == MAP_FAILED) report("could not release its mapping", path_, IoFailure::last_os_error().text());
  // Only the file this handle maps, in the directory it was made in: a file put at the
  // path since is not ours, nor one of that name where the process has gone since.
  const HoldingKept holding(dir_);
  auto removed = remove_owned(path_, file_.fd());
  if (!removed && removed.error().kind() != IoErrorKind::NotFound && !removed.error().is_foreign()) {
    report("left its backing file behind", path_, removed.error().text());
  }
}

std::expected<std::span<const std::byte>, HolderError> SharedArc::read_at(std::uint64_t offset,
                                                                          std::uint64_t length) const {
  if (!range_fits(offset, length, value_bytes_)) return std::unexpected(HolderError::layout_mismatch());
  return std::span<const std::byte>(file_.base() + value_offset() + offset, length);
}

std::expected<void, HolderError> SharedArc::write_at(std::uint64_t offset, std::span<const std::byte> bytes) {
  if (!range_fits(offset, bytes.size(), value_bytes_)) return std::unexpected(HolderError::layout_mismatch());
  if (!bytes.empty()) std::memcpy(file_.base() + value_offset() + offset, bytes.data(), bytes.size());
  return {};
}

std::uint64_t SharedArc::holders() noexcept {
  HolderSlots all = slots();
  holders_sweep_dead(all);
  return static_cast<std::uint64_t>(std::count_if(
      all.begin(), all.end(), [](const HolderSlot& s) { return s.value.load(std::memory_order_acquire) != kHolderFree; }));
}

}  // namespace quenlor
