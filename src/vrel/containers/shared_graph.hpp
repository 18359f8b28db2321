// The shared graph: numbered nodes and directed edges in two region files of 16-byte
// slots ("<name>.nodes.bin", "<name>.edges.bin" beside the caller's path), each node
// keeping a singly linked list of its out-edges, newest first, threaded through the edge
// slots.
//
//   node slot: 0 u64 value   8 u32 first_edge (0xFFFFFFFF: none)   12 u32 degree
//   edge slot: 0 u64 value   8 u32 target                          12 u32 next (older edge)
//
// Slot 0 starts right after the link array (data offset 64 + 4 x capacity), so with an
// odd capacity every record lies at 4 modulo 8: every field is read and written as
// aligned 32-bit atomics, the u64 values as two halves (written once, before the record
// is published).
//
// Writers publish in order: an edge record is complete before its source names it, and
// a removed edge is unlinked before its slot goes back, so a reader that follows an index
// (acquire) finds a written record. Changes to one node's edge list need one writer at a
// time; the structure does not serialise them (see the README). Every walk is bounded by
// max_edges steps, so a list that loops (after unserialised writers, or in a damaged file)
// still ends.
//
// A node slot never handed out reads as all zeros: first_edge 0 with degree 0, which no
// written node holds (a node naming an edge has a degree of at least one). Such a record
// counts as a node without edges, so it never leads into edge 0's list.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sidecar/observation_ring.hpp"
#include "vrel/base/interrupt.hpp"
#include "vrel/files/shared_region.hpp"

namespace quenlor {

struct GraphError {
  enum class Code : std::uint8_t {
    Region, InvalidNode,
    CapacityTooLarge,  // a capacity of 0xFFFFFFFF or more: the owner's assertion
  };
  Code code = Code::InvalidNode;
  RegionError region{};  // Region only

  static GraphError of(RegionError e) { return {Code::Region, e}; }
  static GraphError layout_mismatch() { return of(RegionError::layout_mismatch()); }
  static GraphError io(IoErrorKind k) { return of(RegionError::io(k)); }
  bool operator==(const GraphError&) const = default;
  std::string debug() const;  // "Region(Full)", "InvalidNode"
};

struct GraphEdge {
  std::uint32_t index = 0, target = 0;
  std::uint64_t value = 0;
  bool operator==(const GraphEdge&) const = default;
};

class SharedGraph {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  enum Op : std::uint16_t { kAddNode = 1, kAddEdge = 2, kNeighbors = 3, kRemoveEdge = 4 };

  // Refuses, before any file: a max_nodes of 0xFFFFFFFF or more (CapacityTooLarge), a
  // capacity whose data offset would not fit the header's u32 (from 1,073,741,808:
  // LayoutMismatch), and a path with no final name (IoError(InvalidInput)). A max_edges of
  // 0xFFFFFFFF or more is CapacityTooLarge once the node file is made or attached.
  static std::expected<SharedGraph, GraphError> create_or_attach(std::string_view path, std::uint64_t max_nodes,
                                                                 std::uint64_t max_edges);
  static std::expected<SharedGraph, GraphError> open(std::string_view path, std::uint64_t max_nodes,
                                                     std::uint64_t max_edges);

  std::expected<std::uint32_t, GraphError> add_node(std::uint64_t value) noexcept;
  std::expected<std::uint32_t, GraphError> add_edge(std::uint32_t source, std::uint32_t target,
                                                    std::uint64_t value) noexcept;
  // The removed edge's value, or nullopt when the source has no such edge.
  std::optional<std::uint64_t> remove_edge(std::uint32_t source, std::uint32_t edge) noexcept;
  std::vector<GraphEdge> neighbors(std::uint32_t source) const;
  // The same walk, which a node of many edges makes long, stopped by `stop` between two
  // edges: nothing then.
  std::optional<std::vector<GraphEdge>> neighbors(std::uint32_t source, const Interrupt& stop) const;
  std::optional<std::uint64_t> node_value(std::uint32_t node) const noexcept;
  std::optional<std::uint32_t> out_degree(std::uint32_t node) const noexcept;

  std::uint64_t node_count() const noexcept { return nodes_.used(); }
  std::uint64_t edge_count() const noexcept { return edges_.used(); }
  std::uint64_t max_nodes() const noexcept { return nodes_.capacity(); }
  std::uint64_t max_edges() const noexcept { return edges_.capacity(); }
  // Both mappings, nodes first; the second is not tried when the first fails.
  std::expected<void, GraphError> flush(FlushMode mode) const;
  Observed& observed() const noexcept { return *observed_; }
  const SharedRegion& node_region() const noexcept { return nodes_; }
  const SharedRegion& edge_region() const noexcept { return edges_; }

 private:
  SharedGraph(SharedRegion nodes, SharedRegion edges)
      : observed_(make_observed()), nodes_(std::move(nodes)), edges_(std::move(edges)) {}

  template <class Pace>
  std::optional<std::vector<GraphEdge>> neighbors(std::uint32_t source, Pace& pace) const;

  ObservedPtr observed_;  // freed last: the mappings go before their ring
  SharedRegion nodes_;
  SharedRegion edges_;
};

}  // namespace quenlor
