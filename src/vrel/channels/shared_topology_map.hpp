// Who sends to whom among a fixed number of numbered participants, counted in a
// file every process shares, and the communication shape read off the counts:
// point to point, a broadcast tree, or an all-to-all mesh.
//
//   0   u64  magic "ZRTOPO01" (written last)      8  u32 participants n
//   12  u32  fan-out threshold                   16  u32 fan-in threshold
//   24  u64  total sends                         32  u32 published shape
//   40  u64  recommendation epoch                48  u32 broadcast root
//   64  u64  count[s * n + r]: sends from s to r, n * n of them
//
// Every count and the total are atomic fetch-and-adds; the queries read with
// relaxed loads. The map counts and advises; nothing acts on its advice.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "sidecar/observation_ring.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/files/mmf_attach.hpp"
#include "vrel/files/size_range.hpp"

namespace quenlor {

struct TopologyError {
  enum class Code : std::uint8_t { NodeIndexOutOfBounds, LayoutMismatch, IoError };
  Code code = Code::LayoutMismatch;
  IoErrorKind kind = IoErrorKind::Other;

  static TopologyError out_of_bounds() { return {Code::NodeIndexOutOfBounds, IoErrorKind::Other}; }
  static TopologyError layout_mismatch() { return {Code::LayoutMismatch, IoErrorKind::Other}; }
  static TopologyError io(IoErrorKind k) { return {Code::IoError, k}; }
  bool operator==(const TopologyError&) const = default;
  std::string debug() const;
};

enum class TopologyShape : std::uint32_t { PointToPoint = 0, BroadcastTree = 1, AllToAllMesh = 2 };
std::string_view topology_shape_name(TopologyShape shape) noexcept;

class SharedTopologyMap {
 public:
  static constexpr std::uint32_t kDefaultThreshold = 3;
  // The largest file the map makes: 64 TiB. Counts grow as n squared, and a
  // participant count whose file would be larger (or would not even fit a
  // 64-bit length) is refused before any file is touched.
  static constexpr std::uint64_t kMaxFileLength = std::uint64_t{1} << 46;
  // The participant counts whose file is at most that long.
  static constexpr SizeRange kParticipants{"participants", 1, 2'965'820, "participants"};
  static constexpr SizeRange kFanOutThreshold{"fan_out_threshold", 0, 0xFFFF'FFFF};
  static constexpr SizeRange kFanInThreshold{"fan_in_threshold", 0, 0xFFFF'FFFF};
  static_assert(64 + 8 * kParticipants.most * kParticipants.most <= kMaxFileLength &&
                64 + 8 * (kParticipants.most + 1) * (kParticipants.most + 1) > kMaxFileLength);
  enum Op : std::uint16_t { kRecord = 1, kFanOut = 2, kFanIn = 3, kRecommend = 4 };

  // 64 + 8 * n * n, or none when n is 0 or the file would pass kMaxFileLength.
  static std::optional<std::uint64_t> file_length(std::uint64_t participants) noexcept;

  // Created with the given thresholds, or attached (a found file keeps its own).
  static std::expected<SharedTopologyMap, TopologyError> create_or_attach(std::string_view path,
                                                                          std::uint32_t participants,
                                                                          std::uint32_t fan_out_threshold,
                                                                          std::uint32_t fan_in_threshold);
  static std::expected<SharedTopologyMap, TopologyError> open(std::string_view path, std::uint64_t participants);
  // Empties the map. A file that already holds a map of this size is made afresh
  // where it stands, so the holders that have it mapped read the fresh map and
  // never fault; any other file at the path is replaced by a new one (a link or a
  // file that is not a map is refused and left alone).
  static std::expected<SharedTopologyMap, TopologyError> reset(std::string_view path, std::uint32_t participants,
                                                               std::uint32_t fan_out_threshold,
                                                               std::uint32_t fan_in_threshold);

  // The pair's count after this send; NodeIndexOutOfBounds for a number not below n.
  std::expected<std::uint64_t, TopologyError> record_send(std::uint64_t sender, std::uint64_t receiver) noexcept;
  // Distinct receivers of `sender` (senders to `receiver`); 0 for a number not below n.
  std::uint64_t fan_out(std::uint64_t sender) noexcept;
  std::uint64_t fan_in(std::uint64_t receiver) noexcept;
  // (participant, fan): the first participant with the largest fan.
  std::pair<std::uint32_t, std::uint64_t> busiest_sender() noexcept;
  std::pair<std::uint32_t, std::uint64_t> busiest_receiver() noexcept;
  TopologyShape recommend() noexcept;
  TopologyShape publish_recommendation() noexcept;
  TopologyShape published_recommendation() const noexcept;
  std::uint32_t broadcast_root() const noexcept;
  std::uint64_t recommendation_epoch() const noexcept;
  std::uint64_t total_sends() const noexcept;
  std::uint64_t participants() const noexcept { return n_; }

  const MappedFile& mapping() const noexcept { return file_; }
  Observed& observed() const noexcept { return *observed_; }

 private:
  SharedTopologyMap(MappedFile file, std::uint64_t n) : observed_(make_observed()), file_(std::move(file)), n_(n) {}
  template <typename T>
  std::atomic_ref<T> field(std::size_t offset) const noexcept {
    return std::atomic_ref<T>(*reinterpret_cast<T*>(file_.base() + offset));
  }
  std::atomic_ref<std::uint64_t> count(std::uint64_t s, std::uint64_t r) const noexcept {
    return field<std::uint64_t>(64 + 8 * (s * n_ + r));
  }

  ObservedPtr observed_;  // freed last: the mapping goes before its ring
  MappedFile file_;
  std::uint64_t n_;
};

}  // namespace quenlor
