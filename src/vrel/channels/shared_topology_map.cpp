/*
 * Counts sends between n participants in a mapped file, one u64 per pair of sender and receiver,
 * and turns the counts into advice on a topology. record_send raises a pair's count, fan_out and
 * fan_in count a participant's nonzero pairs, and recommend holds the largest fans against the
 * thresholds in the header. publish_recommendation stores the outcome in the header, where other
 * holders read it without a scan. The counts are read relaxed and one by one, so a scan running
 * beside senders shows no single instant.
 */
#include "vrel/channels/shared_topology_map.hpp"

#include "vrel/base/interrupt.hpp"
#include "vrel/files/file_kinds.hpp"

namespace quenlor {

std::string TopologyError::debug() const {
  switch (code) {
    case Code::NodeIndexOutOfBounds: return "NodeIndexOutOfBounds";
    case Code::LayoutMismatch: return "LayoutMismatch";
    case Code::IoError: return io_error_debug(kind);
  }
  return "LayoutMismatch";
}

std::string_view topology_shape_name(TopologyShape shape) noexcept {
  switch (shape) {
    case TopologyShape::BroadcastTree: return "broadcast_tree";
    case TopologyShape::AllToAllMesh: return "all_to_all_mesh";
    case TopologyShape::PointToPoint: break;
  }
  return "point_to_point";
}

namespace {

// Byte offsets in the header; the participant count and the two thresholds lie before them, at 8,
// 12 and 16.
constexpr std::size_t kTotalSends = 24, kPublished = 32, kEpoch = 40, kRoot = 48;
// Counts a reset zeroes between two readings of its pacer's clock.
constexpr std::uint32_t kZeroStride = 4096;

// Every field of a fresh map but the magic: counts zero, nothing published.
void write_fresh(std::span<std::byte> m, std::uint32_t n, std::uint32_t fan_out, std::uint32_t fan_in) {
  store_u32(m, 8, n);
  store_u32(m, 12, fan_out);
  store_u32(m, 16, fan_in);
}

}  // namespace

// A 64-byte header and n * n counts of 8 bytes: 4 participants need 64 + 8 * 16 = 192 bytes. The
// range check comes first, so the product is formed only for an admitted n.
std::optional<std::uint64_t> SharedTopologyMap::file_length(std::uint64_t n) noexcept {
  if (!kParticipants.admits(n)) return std::nullopt;
  return 64 + 8 * n * n;
}

std::expected<SharedTopologyMap, TopologyError> SharedTopologyMap::create_or_attach(std::string_view path,
                                                                                     std::uint32_t n,
                                                                                     std::uint32_t fan_out_threshold,
                                                                                     std::uint32_t fan_in_threshold) {
  if (!file_length(n)) return std::unexpected(TopologyError::io(IoErrorKind::InvalidInput));
  auto made = create_or_attach_checked(path, file_kinds::topology_map(n), [&](std::span<std::byte> m) {
    write_fresh(m, n, fan_out_threshold, fan_in_threshold);
  });
  if (!made) return std::unexpected(attach_error_as<TopologyError>(made.error()));
  return SharedTopologyMap(std::move(*made), n);
}

std::expected<SharedTopologyMap, TopologyError> SharedTopologyMap::open(std::string_view path, std::uint64_t n) {
  // A count no map can have cannot match any file.
  if (!kParticipants.check(n)) return std::unexpected(TopologyError::layout_mismatch());
  auto mapped = open_existing(path, file_kinds::topology_map(n));
  if (!mapped) return std::unexpected(attach_error_as<TopologyError>(mapped.error()));
  return SharedTopologyMap(std::move(*mapped), n);
}

std::expected<SharedTopologyMap, TopologyError> SharedTopologyMap::reset(std::string_view path, std::uint32_t n,
                                                                          std::uint32_t fan_out_threshold,
                                                                          std::uint32_t fan_in_threshold) {
  const auto length = file_length(n);
  if (!length) return std::unexpected(TopologyError::io(IoErrorKind::InvalidInput));
  const FileKind kind = file_kinds::topology_map(n);
  if (auto found = open_existing(path, kind)) {
    // Same size: made afresh where it stands. The magic stays, so an attacher
    // meanwhile finds a map, never a file it does not know; the stores are
    // atomic because other holders may be recording while the counts go to zero.
    // A map of many participants takes seconds: the ambient interrupt may stop the
    // walk, which goes header first, so a stopped reset leaves a whole map whose
    // counts before the stop are zero and whose later ones stand.
    SharedTopologyMap map(std::move(*found), n);
    InterruptPacer pacer(ambient_interrupt(), kZeroStride);
    bool whole = true;
    // Starts at 8 to step over the magic. Each step clears 8 bytes, so the first one clears both
    // the participant count and the fan-out threshold, and the next the fan-in threshold.
    for (std::uint64_t offset = 8; offset < *length; offset += 8) {
      map.field<std::uint64_t>(offset).store(0, std::memory_order_relaxed);
      // The interrupt is not asked after the last word, so a walk that cleared everything is never
      // reported as interrupted.
      if (offset + 8 < *length && pacer.stop_now()) [[unlikely]] {
        whole = false;
        break;
      }
    }
    // Written after a stopped walk too: its first step has already zeroed these words, and without
    // them the file would be left naming 0 participants.
    map.field<std::uint32_t>(8).store(n, std::memory_order_relaxed);
    map.field<std::uint32_t>(12).store(fan_out_threshold, std::memory_order_relaxed);
    map.field<std::uint32_t>(16).store(fan_in_threshold, std::memory_order_release);
    if (!whole) return std::unexpected(TopologyError::io(IoErrorKind::Interrupted));
    return map;
  }
  // Another size, or nothing there: a new file replaces the path; whoever holds
  // the old one keeps it, whole.
  auto made = create_replacing(path, kind, [&](std::span<std::byte> m) {
    write_fresh(m, n, fan_out_threshold, fan_in_threshold);
  });
  if (!made) return std::unexpected(attach_error_from_io<TopologyError>(made.error()));
  auto checked = check_header(std::move(*made), kind);
  if (!checked) return std::unexpected(attach_error_as<TopologyError>(checked.error()));
  return SharedTopologyMap(std::move(*checked), n);
}

std::expected<std::uint64_t, TopologyError> SharedTopologyMap::record_send(std::uint64_t sender,
                                                                           std::uint64_t receiver) noexcept {
  // Checked before any count is touched, so a refused send changes neither its pair nor the total;
  // it is only recorded as an observation.
  if (sender >= n_ || receiver >= n_) {
    observed_->record(kRecord, 0, kObservedContended);
    return std::unexpected(TopologyError::out_of_bounds());
  }
  // Two separate atomic additions: a reader between them finds the pair's count ahead of the
  // total. The result includes this send, so a pair's first send returns 1.
  const std::uint64_t before = count(sender, receiver).fetch_add(1, std::memory_order_relaxed);
  field<std::uint64_t>(kTotalSends).fetch_add(1, std::memory_order_relaxed);
  observed_->record(kRecord);
  return before + 1;
}

std::uint64_t SharedTopologyMap::fan_out(std::uint64_t sender) noexcept {
  if (sender >= n_) {
    observed_->record(kFanOut, 0, kObservedContended);
    return 0;
  }
  std::uint64_t fan = 0;
  // Counts distinct receivers, not sends: counts of 0, 5, 1, 0 give a fan of 2. A send to oneself
  // counts like any other.
  for (std::uint64_t r = 0; r < n_; ++r) fan += count(sender, r).load(std::memory_order_relaxed) != 0;
  observed_->record(kFanOut);
  return fan;
}

std::uint64_t SharedTopologyMap::fan_in(std::uint64_t receiver) noexcept {
  // An index out of range answers 0, the same as a participant that has received nothing.
  if (receiver >= n_) {
    observed_->record(kFanIn, 0, kObservedContended);
    return 0;
  }
  std::uint64_t fan = 0;
  for (std::uint64_t s = 0; s < n_; ++s) fan += count(s, receiver).load(std::memory_order_relaxed) != 0;
  observed_->record(kFanIn);
  return fan;
}

namespace {

// The first participant with the strictly largest fan; (0, 0) with no sends.
template <typename Fan>
std::pair<std::uint32_t, std::uint64_t> busiest(std::uint64_t n, Fan fan) {
  std::pair<std::uint32_t, std::uint64_t> best{0, 0};
  for (std::uint64_t p = 0; p < n; ++p) {
    const std::uint64_t f = fan(p);
    // Strictly greater, so a tie keeps the lowest index: fans of 2, 3, 3 give (1, 3).
    if (f > best.second) best = {static_cast<std::uint32_t>(p), f};
  }
  return best;
}

}  // namespace

std::pair<std::uint32_t, std::uint64_t> SharedTopologyMap::busiest_sender() noexcept {
  // Each participant's fan is a scan of n counts, so the answer costs n * n loads and records n
  // fan observations.
  return busiest(n_, [this](std::uint64_t p) { return fan_out(p); });
}

std::pair<std::uint32_t, std::uint64_t> SharedTopologyMap::busiest_receiver() noexcept {
  return busiest(n_, [this](std::uint64_t p) { return fan_in(p); });
}

TopologyShape SharedTopologyMap::recommend() noexcept {
  const std::uint64_t most_out = busiest_sender().second;
  const std::uint64_t most_in = busiest_receiver().second;
  observed_->record(kRecommend);
  // Fan-out is tested first, so a large fan-in alone still gives point to point. Reaching a
  // threshold is enough: with both at 4, fans of 4 out and 2 in give a broadcast tree, and 4 and 4
  // a mesh.
  if (most_out < field<std::uint32_t>(12).load(std::memory_order_relaxed)) return TopologyShape::PointToPoint;
  if (most_in < field<std::uint32_t>(16).load(std::memory_order_relaxed)) return TopologyShape::BroadcastTree;
  return TopologyShape::AllToAllMesh;
}

TopologyShape SharedTopologyMap::publish_recommendation() noexcept {
  const TopologyShape shape = recommend();
  field<std::uint32_t>(kPublished).store(static_cast<std::uint32_t>(shape), std::memory_order_release);
  // Goes up on each publication, even when the shape is the same as before.
  field<std::uint64_t>(kEpoch).fetch_add(1, std::memory_order_acq_rel);
  if (shape == TopologyShape::BroadcastTree) {
    field<std::uint32_t>(kRoot).store(busiest_sender().first, std::memory_order_release);
  }
  return shape;
}

TopologyShape SharedTopologyMap::published_recommendation() const noexcept {
  const std::uint32_t v = field<std::uint32_t>(kPublished).load(std::memory_order_acquire);
  // A fresh map holds 0 here and reads as point to point, as does any value other than 1 and 2, so
  // a strange word in the file never becomes an invalid enum value.
  return v == 1 ? TopologyShape::BroadcastTree : v == 2 ? TopologyShape::AllToAllMesh : TopologyShape::PointToPoint;
}

std::uint32_t SharedTopologyMap::broadcast_root() const noexcept {
  // Written only when a broadcast tree is published; after another shape is published it still
  // holds the earlier root, or 0 in a fresh map.
  return field<std::uint32_t>(kRoot).load(std::memory_order_acquire);
}

std::uint64_t SharedTopologyMap::recommendation_epoch() const noexcept {
  return field<std::uint64_t>(kEpoch).load(std::memory_order_acquire);
}

std::uint64_t SharedTopologyMap::total_sends() const noexcept {
  return field<std::uint64_t>(kTotalSends).load(std::memory_order_relaxed);
}

}  // namespace quenlor
