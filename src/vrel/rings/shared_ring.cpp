#include "vrel/rings/shared_ring.hpp"

#include <cstring>
#include <limits>
#include <stdexcept>

#include "vrel/rings/cpu_hints.hpp"
#include "vrel/files/file_kinds.hpp"
#include "vrel/base/interrupt.hpp"
#include "vrel/base/io_failure.hpp"

namespace quenlor {

namespace {
using L = SharedRingLayout;

std::uint64_t load_u64(const void* base, std::size_t offset) noexcept {
  std::uint64_t v;
  std::memcpy(&v, static_cast<const std::uint8_t*>(base) + offset, sizeof v);
  return v;
}
}  // namespace

std::string MarshalError::debug() const {
  if (code == Code::InvalidEncoding) return "InvalidEncoding";
  return "ShortBuffer { expected: " + std::to_string(expected) + ", got: " + std::to_string(got) + " }";
}

std::string TypedRingError::debug() const {
  switch (code) {
    case Code::Io: return "Io(" + debug_quote(failure ? failure->text() : std::string()) + ")";
    case Code::InvalidCapacity: return "InvalidCapacity";
    case Code::InvalidMagic: return "InvalidMagic";
    case Code::CapacityMismatch:
      return "CapacityMismatch { file_capacity: " + std::to_string(file_value) +
             ", requested: " + std::to_string(wanted_value) + " }";
    case Code::SlotBytesMismatch:
      return "SlotBytesMismatch { file_slot_bytes: " + std::to_string(file_value) +
             ", type_slot_bytes: " + std::to_string(wanted_value) + " }";
    case Code::Full: return "Full";
    case Code::Marshal: return "Marshal(" + marshal.debug() + ")";
  }
  return "InvalidMagic";
}

bool SharedRingView::initialize(void* base, std::uint64_t capacity) {
  if (!write_body(base, capacity)) return false;
  L::kMagic.publish(static_cast<std::byte*>(base));
  return true;
}

bool SharedRingView::write_body(void* base, std::uint64_t capacity) {
  auto* b = static_cast<std::uint8_t*>(base);
  // The first word is the magic or a claim on the memory: only its publisher writes it.
  std::memset(b + 8, 0, L::kHeaderBytes - 8);
  std::memcpy(b + L::kCapacityAt, &capacity, sizeof capacity);
  const std::uint64_t slot_size = L::kSlotBytes;
  std::memcpy(b + L::kSlotSizeAt, &slot_size, sizeof slot_size);
  // A slot is a line of its own and every 64th a new page: the clock is read every
  // kSlotsPerLook slots, a few pages' worth of faults.
  constexpr std::uint32_t kSlotsPerLook = 1024;
  return with_pace(ambient_interrupt(), kSlotsPerLook, [&](auto& pace) {
    for (std::uint64_t i = 0; i < capacity; ++i) {
      std::uint8_t* slot = b + L::kHeaderBytes + L::kSlotBytes * i;
      std::memcpy(slot, &i, sizeof i);
      std::memset(slot + 8, 0, L::kPayloadBytes);
      if (pace.stop_now()) [[unlikely]] return false;
    }
    return true;
  });
}

bool SharedRingView::holds_ring(const void* base, std::uint64_t length, std::uint64_t capacity) noexcept {
  // No ring is ever made with another capacity, and positions are mapped to
  // slots by masking: a forged header claiming 0 slots would send every
  // access past the end of the mapping.
  if (!L::capacity_valid(capacity)) return false;
  auto need = L::bytes_for(capacity);
  if (!need || length < *need) return false;
  auto* magic = const_cast<std::uint64_t*>(static_cast<const std::uint64_t*>(base));
  if (std::atomic_ref<std::uint64_t>(*magic).load(std::memory_order_acquire) != L::kMagic.value) return false;
  return load_u64(base, L::kCapacityAt) == capacity && load_u64(base, L::kSlotSizeAt) == L::kSlotBytes;
}

bool SharedRingView::try_send(const void* payload) const noexcept {
  auto claim = claim_send();
  if (!claim) return false;
  publish(*claim, payload);
  return true;
}

bool SharedRingView::try_recv(void* out) const noexcept {
  auto claim = claim_recv();
  if (!claim) return false;
  release(*claim, out);
  return true;
}

std::uint64_t SharedRingView::slot_sequence(std::uint64_t index) const noexcept {
  return sequence(slot_at(index)).load(std::memory_order_acquire);
}

namespace {
void require_capacity(std::uint64_t capacity) {
  if (!L::capacity_valid(capacity)) throw std::invalid_argument(kRingCapacityMessage);
}
std::byte* base_of(const SharedRing::Backing& b) {
  return std::visit([](const auto& m) { return m.base(); }, b);
}
std::uint64_t length_of(const SharedRing::Backing& b) {
  return std::visit([](const auto& m) { return static_cast<std::uint64_t>(m.len()); }, b);
}
// The failure of a build whose slots' loop the ambient interrupt stopped.
IoFailure slots_stopped(std::uint64_t capacity) {
  return IoFailure::made(IoErrorKind::Interrupted, "stopped building a ring of " + std::to_string(capacity) + " slots");
}
// The ring file of this capacity with `annex_bytes` after its slots, stated in its
// header; nothing when that is more than an annex may be or than a file can hold.
std::optional<FileKind> file_kind_with_annex(std::uint64_t capacity, std::uint64_t annex_bytes) {
  auto ring = L::bytes_for(capacity);
  std::uint64_t total = 0;
  if (!ring || annex_bytes > L::kMaxAnnexBytes || __builtin_add_overflow(*ring, annex_bytes, &total) ||
      total > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  FileKind kind = file_kinds::shared_ring(capacity);
  kind.length = total;
  if (annex_bytes != 0) kind.u64_at(L::kAnnexBytesAt, annex_bytes);
  return kind;
}
}  // namespace

std::expected<SharedRing, IoFailure> SharedRing::new_anonymous(std::uint64_t capacity) {
  require_capacity(capacity);
  auto length = L::bytes_for(capacity);
  if (!length) return std::unexpected(IoFailure::from_errno(EFBIG));
  auto mapping = AnonymousMapping::map(*length);
  if (!mapping) return std::unexpected(std::move(mapping.error()));
  std::byte* base = mapping->base();
  if (!SharedRingView::initialize(base, capacity)) return std::unexpected(slots_stopped(capacity));
  return SharedRing(std::move(*mapping), base, capacity);
}

std::expected<std::pair<SharedRing, StagedReplacement>, IoFailure> SharedRing::stage_file(std::string_view path,
                                                                                         std::uint64_t capacity,
                                                                                         std::uint64_t annex_bytes) {
  require_capacity(capacity);
  auto kind = file_kind_with_annex(capacity, annex_bytes);
  if (!kind) return std::unexpected(IoFailure::from_errno(EFBIG));
  auto staged = stage_replacement(path, *kind, [&](std::span<std::byte> m) {
    if (!SharedRingView::write_body(m.data(), capacity)) return false;
    std::memcpy(m.data() + L::kAnnexBytesAt, &annex_bytes, sizeof annex_bytes);
    return true;
  });
  if (!staged) return std::unexpected(std::move(staged.error()));
  std::byte* base = staged->first.base();
  SharedRing ring(std::move(staged->first), base, capacity);
  ring.annex_ = {base + *L::bytes_for(capacity), static_cast<std::size_t>(annex_bytes)};
  return std::pair{std::move(ring), std::move(staged->second)};
}

std::expected<SharedRing, IoFailure> SharedRing::create_file(std::string_view path, std::uint64_t capacity) {
  auto staged = stage_file(path, capacity);
  if (!staged) return std::unexpected(std::move(staged.error()));
  if (auto published = staged->second.publish(); !published) return std::unexpected(std::move(published.error()));
  return std::move(staged->first);
}

std::expected<SharedRing, AttachError> SharedRing::init_mapping(Backing mapping, std::uint64_t capacity) {
  require_capacity(capacity);
  auto length = L::bytes_for(capacity);
  if (!length || length_of(mapping) < *length) return std::unexpected(AttachError::layout_mismatch());
  std::byte* base = base_of(mapping);
  if (!SharedRingView::initialize(base, capacity)) return std::unexpected(AttachError::io(IoErrorKind::Interrupted));
  return SharedRing(std::move(mapping), base, capacity);
}

std::expected<SharedRing, AttachError> SharedRing::attach(Backing mapping, std::uint64_t capacity) {
  std::byte* base = base_of(mapping);
  if (!SharedRingView::holds_ring(base, length_of(mapping), capacity)) {
    return std::unexpected(AttachError::layout_mismatch());
  }
  return SharedRing(std::move(mapping), base, capacity);
}

std::expected<SharedRing, AttachError> SharedRing::adopt_reset(Backing mapping, std::uint64_t capacity) {
  require_capacity(capacity);
  auto length = L::bytes_for(capacity);
  if (!length || length_of(mapping) < *length) return std::unexpected(AttachError::layout_mismatch());
  std::byte* base = base_of(mapping);
  return SharedRing(std::move(mapping), base, capacity);
}

std::expected<SharedRing, AttachError> SharedRing::open_file(std::string_view path, std::uint64_t capacity) {
  // A capacity whose ring would not fit a file cannot be what a file holds.
  if (!L::bytes_for(capacity)) return std::unexpected(AttachError::layout_mismatch());
  auto mapped = open_existing(path, file_kinds::shared_ring(capacity));
  if (!mapped) return std::unexpected(mapped.error());
  const std::uint64_t annex_bytes = load_u64(mapped->base(), L::kAnnexBytesAt);
  if (annex_bytes != 0) {
    // Mapped again with the annex, its header checked again: a file put in place
    // meanwhile is attached whole or refused, never mixed with the one before.
    auto kind = file_kind_with_annex(capacity, annex_bytes);
    if (!kind) return std::unexpected(AttachError::layout_mismatch());
    mapped = open_existing(path, *kind);
    if (!mapped) return std::unexpected(mapped.error());
  }
  auto ring = attach(std::move(*mapped), capacity);
  if (ring && annex_bytes != 0) {
    ring->annex_ = {reinterpret_cast<std::byte*>(ring->view_.base()) + *L::bytes_for(capacity),
                    static_cast<std::size_t>(annex_bytes)};
  }
  return ring;
}

std::optional<MappedFile> SharedRing::mark_file_replaced(std::string_view path) {
  auto mapped = open_existing_whole(path, L::kHeaderBytes);
  if (!mapped) return std::nullopt;
  const std::byte* base = mapped->base();
  if (!L::kMagic.matches(base) || load_u64(base, L::kSlotSizeAt) != L::kSlotBytes) return std::nullopt;
  // Before the new file takes the path: an end that attaches the old one in
  // between finds the mark at once (and opens again).
  const std::uint64_t before =
      std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(mapped->base() + L::kReplacedAt))
          .exchange(1, std::memory_order_seq_cst);
  if (before != 0) return std::nullopt;  // marked already: the mark is not this call's to take back
  return std::move(*mapped);
}

void SharedRing::unmark_replaced(const MappedFile& marked) noexcept {
  std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(marked.base() + L::kReplacedAt))
      .store(0, std::memory_order_seq_cst);
}

std::span<std::byte> SharedRing::annex() const noexcept { return annex_; }

}  // namespace quenlor
