// Frames over the adaptive ring: payloads up to 8,192 bytes, inline in the
// record when they fit, else in a block of the ring's frames region.
#include <cstdio>
#include <cstring>
#include <string>

#include "vrel/adaptive/adaptive_ring.hpp"
#include "vrel/adaptive/ring_removal.hpp"
#include "vrel/base/little_endian.hpp"

namespace quenlor {

namespace {

constexpr std::uint8_t kInlineKind = 0;
constexpr std::uint8_t kBlockKind = 1;
constexpr std::uint64_t kInlineHeader = 5;  // kind, u32 length

std::unexpected<RingError> fail(RingError::Code c) { return std::unexpected(RingError::of(c)); }
std::unexpected<RingError> invalid_record() { return std::unexpected(RingError::io(IoErrorKind::InvalidData)); }

std::uint32_t read_u32(const std::byte* p) { return load_le<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(p)); }
std::uint64_t read_u64(const std::byte* p) { return load_le<std::uint64_t>(reinterpret_cast<const std::uint8_t*>(p)); }
void write_u32(std::byte* p, std::uint32_t v) { store_le(reinterpret_cast<std::uint8_t*>(p), v); }
void write_u64(std::byte* p, std::uint64_t v) { store_le(reinterpret_cast<std::uint8_t*>(p), v); }

}  // namespace

std::expected<FrameRegion*, RingError> AdaptiveRing::frames_region(bool create) {
  if (FrameRegion* region = frames()) return region;
  std::lock_guard lock(frames_lock_);
  if (FrameRegion* region = frames()) return region;  // another thread made or found it
  const std::uint64_t count = frame_block_count();
  std::expected<FrameRegion, AttachError> made = std::unexpected(AttachError::layout_mismatch());
  bool made_shm = false;
  switch (location_.kind) {
    case RingLocation::Kind::Anonymous:
      made = frame_region_create_anonymous(kFrameBlockBytes, count);
      break;
    case RingLocation::Kind::Files: {
      const HoldingKept holding(location_.dir);
      const std::string path = ring_file_name(location_.where, ".frames.bin");
      made = create ? frame_region_create_file(path, kFrameBlockBytes, count)
                    : frame_region_open_file(path, kFrameBlockBytes, count);
      break;
    }
    case RingLocation::Kind::SharedMemory: {
      const std::string key = ring_file_name(location_.where, "_frames");
      if (create) {
        made = frame_region_create_shm(key, kFrameBlockBytes, count, /*own_created=*/false);
        made_shm = made.has_value();
      } else {
        made = frame_region_open_shm(key);
        if (made && (made->block_size() != kFrameBlockBytes || made->block_count() != count)) {
          made = std::unexpected(AttachError::layout_mismatch());
        }
      }
      break;
    }
  }
  if (!made) return std::unexpected(attach_error_as<RingError>(made.error()));
  frames_ = std::make_shared<FrameRegion>(std::move(*made));
  frames_now_.store(frames_.get(), std::memory_order_release);
  // The ring's other handles open the region at their next resynchronisation.
  if (made_shm) peers_->step_generation();
  return frames_.get();
}

// At a shared-memory ring's resynchronisation: a region another handle made is
// opened now. One that is missing or not laid out yet is tried again next time.
void AdaptiveRing::open_shm_frames_quietly() {
  if (location_.kind != RingLocation::Kind::SharedMemory || frames()) return;
  auto opened = frames_region(/*create=*/false);
  if (opened) return;
  const RingError& e = opened.error();
  if (e.code == RingError::Code::LayoutMismatch ||
      (e.code == RingError::Code::IoError && e.kind == IoErrorKind::NotFound)) {
    return;
  }
  const std::string line =
      "quenlor: the payload region of " + location_.where + " could not be opened: " + e.debug() + "\n";
  std::fputs(line.c_str(), stderr);
}

std::expected<void, RingError> AdaptiveRing::send_frame(std::uint64_t producer, std::span<const std::byte> payload) {
  if (stamped()) return fail(RingError::Code::LayoutMismatch);
  if (payload.size() <= kInlineFrameMax) {
    std::byte record[kInlineHeader + kInlineFrameMax];
    record[0] = std::byte{kInlineKind};
    write_u32(record + 1, static_cast<std::uint32_t>(payload.size()));
    if (!payload.empty()) std::memcpy(record + kInlineHeader, payload.data(), payload.size());
    return send(producer, std::span<const std::byte>(record, kInlineHeader + payload.size()));
  }
  // Refused before the region is made: a payload that cannot travel makes no file.
  if (payload.size() > kFrameBlockBytes) return fail(RingError::Code::PayloadTooLarge);
  auto region = frames_region(/*create=*/true);
  if (!region) return std::unexpected(region.error());
  FrameRegion& frames = **region;
  const std::optional<std::uint32_t> block = frames.allocate();
  if (!block) return fail(RingError::Code::Full);
  frames.write_block(*block, payload);
  std::byte record[kFrameRecordBytes];
  record[0] = std::byte{kBlockKind};
  write_u32(record + 1, static_cast<std::uint32_t>(payload.size()));
  write_u32(record + 5, *block);
  write_u64(record + 9, frames.token());
  // The ring's publication orders the block's bytes before the record.
  auto sent = send(producer, record);
  if (!sent) frames.free(*block);
  return sent;
}

std::expected<void, RingError> AdaptiveRing::recv_frame(std::uint64_t consumer, std::vector<std::byte>& out) {
  if (stamped()) return fail(RingError::Code::LayoutMismatch);
  std::byte slot[SpscRingLayout::kSlotBytes];
  auto got = recv(consumer, slot);
  if (!got) return std::unexpected(got.error());
  out.clear();
  // The record is outside input (a plain send read here, or another process's
  // bytes): every field is checked before it is followed, and a bad record,
  // already taken from the ring, is refused without touching anything else.
  const std::uint64_t received = *got;
  const std::uint64_t length = read_u32(slot + 1);
  if (slot[0] == std::byte{kInlineKind}) {
    if (length > kInlineFrameMax || kInlineHeader + length > received) return invalid_record();
    out.assign(slot + kInlineHeader, slot + kInlineHeader + length);
    return {};
  }
  const std::uint64_t index = read_u32(slot + 5);
  const std::uint64_t token = read_u64(slot + 9);
  if (received < kFrameRecordBytes || length > kFrameBlockBytes || index >= frame_block_count()) {
    return invalid_record();
  }
  auto region = frames_region(/*create=*/location_.kind == RingLocation::Kind::Anonymous);
  if (!region) return std::unexpected(region.error());
  FrameRegion& frames = **region;
  // A block of another incarnation of the region: not ours to read or free.
  if (token != 0 && token != frames.token()) return std::unexpected(RingError::io(IoErrorKind::NotFound));
  const std::byte* block = frames.block(static_cast<std::uint32_t>(index));
  out.assign(block, block + length);
  frames.free(index);
  return {};
}

}  // namespace quenlor
