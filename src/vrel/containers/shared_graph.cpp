/*
 * Keeps a directed graph in two fixed-capacity region files, one of node records and one of edge
 * records, each node heading a singly linked list of its outgoing edges. add_edge pushes a record
 * at the head, remove_edge unlinks one and gives its slot back, and neighbors walks from the head,
 * so the newest edge comes first. Writers fill an edge record and then publish it with a release
 * store that the walkers' acquire loads pair with. Node and edge numbers are slot indexes, checked
 * against the capacity before a record is formed from them.
 */
#include "vrel/containers/shared_graph.hpp"

#include "vrel/files/file_kinds.hpp"
#include "vrel/files/size_range.hpp"

namespace quenlor {

std::string GraphError::debug() const {
  switch (code) {
    case Code::Region: return "Region(" + region.debug() + ")";
    case Code::InvalidNode: return "InvalidNode";
    case Code::CapacityTooLarge: return "CapacityTooLarge";
  }
  return "InvalidNode";
}

namespace {

constexpr std::uint64_t kU32Max = 0xFFFFFFFFu;
// Two words of value, then two u32 words whose meaning depends on whether the record is a node or
// an edge.
constexpr std::uint64_t kRecordBytes = 16;
constexpr std::uint32_t kNone = SharedGraph::kNone;

// The data offset 64 + 4 x capacity must fit the header's u32 field.
constexpr std::uint64_t kMostRecords = (kU32Max - 64) / 4;
// kMostRecords comes to 1073741807: the data offset is then 4294967292, and one record more would
// make it 4294967296, past 32 bits.
constexpr SizeRange kMaxNodes{"max_nodes", 1, kMostRecords, "nodes"};
constexpr SizeRange kMaxEdges{"max_edges", 1, kMostRecords, "edges"};

RegionLayout graph_layout(std::uint64_t capacity) { return RegionLayout{capacity, kRecordBytes, 8, 0}; }

// Creating and opening share the kind, layout and offset computed here. With a capacity of 3 the
// records start at byte 76, which is 4 modulo 8, so a record cannot be read as aligned 64-bit
// words.
std::expected<SharedRegion, RegionError> graph_region(std::string_view path, std::uint64_t capacity, bool create) {
  const FileKind kind = file_kinds::graph_file(capacity);
  const std::uint64_t data = 64 + 4 * capacity;
  return create ? SharedRegion::create_or_attach_at(path, kind, graph_layout(capacity), data)
                : SharedRegion::open_at(path, kind, graph_layout(capacity), data);
}

// A 16-byte record as four aligned u32 words (records may lie at 4 modulo 8).
class Record {
 public:
  // The index is not checked here; it must be below the region's capacity.
  Record(const SharedRegion& region, std::uint32_t index) noexcept
      : words_(reinterpret_cast<std::uint32_t*>(region.slots().data() + std::size_t{index} * kRecordBytes)) {}

  std::atomic_ref<std::uint32_t> word(int i) const noexcept { return std::atomic_ref<std::uint32_t>(words_[i]); }
  // Two separate loads, so the halves belong together only because the value is written before the
  // record is published and is not changed while it is linked.
  std::uint64_t value() const noexcept {
    return word(0).load(std::memory_order_relaxed) |
           std::uint64_t{word(1).load(std::memory_order_relaxed)} << 32;
  }
  // Written once, before the record is published by a release store elsewhere.
  void set_value(std::uint64_t v) const noexcept {
    // The low half goes first: 0x0000000500000007 puts 7 in word 0 and 5 in word 1.
    word(0).store(static_cast<std::uint32_t>(v), std::memory_order_relaxed);
    word(1).store(static_cast<std::uint32_t>(v >> 32), std::memory_order_relaxed);
  }
  // Node: first_edge and degree. Edge: target and next.
  std::atomic_ref<std::uint32_t> link() const noexcept { return word(2); }
  std::atomic_ref<std::uint32_t> count_or_next() const noexcept { return word(3); }

 private:
  std::uint32_t* words_;
};

// The node's newest edge (acquire: the edge record it names is complete), none for a
// node slot never written.
std::uint32_t first_edge_of(const Record& node) noexcept {
  const std::uint32_t first = node.link().load(std::memory_order_acquire);
  // Edge 0 is a real edge, so a link of 0 alone does not mean an empty list. Link 0 with degree 0
  // is an unwritten slot; link 0 with degree 1 is a node whose newest edge is edge 0.
  if (first == 0 && node.count_or_next().load(std::memory_order_relaxed) == 0) return kNone;
  return first;
}

}  // namespace

std::expected<SharedGraph, GraphError> SharedGraph::create_or_attach(std::string_view path, std::uint64_t max_nodes,
                                                                     std::uint64_t max_edges) {
  // The assertion's words name no argument and a bound past the true one: the note says both.
  if (max_nodes >= kU32Max) {
    kMaxNodes.refuse(max_nodes);
    return std::unexpected(GraphError{GraphError::Code::CapacityTooLarge});
  }
  // A max_edges of kU32Max or more is let through here to be answered further down with
  // CapacityTooLarge. Zero, or 1073741808 up to 4294967294, is a layout mismatch.
  if (!kMaxNodes.check(max_nodes) || (max_edges < kU32Max && !kMaxEdges.check(max_edges))) {
    return std::unexpected(GraphError::layout_mismatch());
  }
  // Both names are built before either region is touched, so a path that cannot be extended does
  // not leave one file without the other.
  auto node_path = sibling_path(path, ".nodes.bin");
  auto edge_path = sibling_path(path, ".edges.bin");
  if (!node_path) return std::unexpected(GraphError::io(node_path.error().kind()));
  if (!edge_path) return std::unexpected(GraphError::io(edge_path.error().kind()));
  auto nodes = graph_region(*node_path, max_nodes, true);
  if (!nodes) return std::unexpected(GraphError::of(nodes.error()));
  // Comes after the node region, so this refusal returns no graph although the node file has been
  // created or attached.
  if (max_edges >= kU32Max) {
    kMaxEdges.refuse(max_edges);
    return std::unexpected(GraphError{GraphError::Code::CapacityTooLarge});
  }
  auto edges = graph_region(*edge_path, max_edges, true);
  if (!edges) return std::unexpected(GraphError::of(edges.error()));
  return SharedGraph(std::move(*nodes), std::move(*edges));
}

// Unlike create_or_attach, answers a layout mismatch for sizes past 32 bits too, and checks both
// before a region is opened.
std::expected<SharedGraph, GraphError> SharedGraph::open(std::string_view path, std::uint64_t max_nodes,
                                                         std::uint64_t max_edges) {
  // No file holds more records than its header's offset can reach.
  if (!kMaxNodes.check(max_nodes) || !kMaxEdges.check(max_edges)) return std::unexpected(GraphError::layout_mismatch());
  auto node_path = sibling_path(path, ".nodes.bin");
  auto edge_path = sibling_path(path, ".edges.bin");
  if (!node_path) return std::unexpected(GraphError::io(node_path.error().kind()));
  if (!edge_path) return std::unexpected(GraphError::io(edge_path.error().kind()));
  auto nodes = graph_region(*node_path, max_nodes, false);
  if (!nodes) return std::unexpected(GraphError::of(nodes.error()));
  auto edges = graph_region(*edge_path, max_edges, false);
  if (!edges) return std::unexpected(GraphError::of(edges.error()));
  return SharedGraph(std::move(*nodes), std::move(*edges));
}

std::expected<std::uint32_t, GraphError> SharedGraph::add_node(std::uint64_t value) noexcept {
  auto slot = nodes_.take_slot();
  if (!slot) {
    observed_->record(kAddNode, 0, kObservedContended);
    return std::unexpected(GraphError::of(slot.error()));
  }
  const Record node(nodes_, *slot);
  node.set_value(value);
  node.count_or_next().store(0, std::memory_order_relaxed);
  // Stored last with release, so a reader that loads this kNone also sees the value and the zero
  // degree.
  node.link().store(kNone, std::memory_order_release);
  observed_->record(kAddNode);
  return *slot;
}

// The ends are checked against the capacity, not against the nodes added so far. Repeated edges
// and loops to the same node are accepted, each taking its own slot. The head and the degree are
// loaded and stored in separate steps, so changes to one source's edges must not overlap. For a
// node with head 4 and degree 1, a new edge 7 gets next 4, the degree becomes 2 and the head
// becomes 7.
std::expected<std::uint32_t, GraphError> SharedGraph::add_edge(std::uint32_t source, std::uint32_t target,
                                                               std::uint64_t value) noexcept {
  if (source >= nodes_.capacity() || target >= nodes_.capacity()) {  // kNone is never below a capacity
    observed_->record(kAddEdge, 0, kObservedContended);
    return std::unexpected(GraphError{GraphError::Code::InvalidNode});
  }
  const Record node(nodes_, source);
  const std::uint32_t first = first_edge_of(node);
  const std::uint32_t degree = node.count_or_next().load(std::memory_order_relaxed);
  // Taken before the node is written, so a full edge region leaves the node's list and degree as
  // they were.
  auto slot = edges_.take_slot();
  if (!slot) {
    observed_->record(kAddEdge, 0, kObservedContended);
    return std::unexpected(GraphError::of(slot.error()));
  }
  const Record edge(edges_, *slot);
  edge.set_value(value);
  edge.link().store(target, std::memory_order_relaxed);
  // The old head becomes the next edge; for a node's first edge that is kNone, which ends the
  // list.
  edge.count_or_next().store(first, std::memory_order_relaxed);
  // The degree before the link: a reader that sees the new first edge sees a degree of at
  // least one, so the record never reads as a node slot nobody wrote.
  node.count_or_next().store(degree + 1, std::memory_order_relaxed);
  node.link().store(*slot, std::memory_order_release);  // publishes the complete edge record
  observed_->record(kAddEdge);
  return *slot;
}

// Returns the removed edge's value, or nullopt with nothing changed when the edge is not in this
// source's list. From the list 7, 4, 2, removing 7 sets the node's head to 4, while removing 4
// sets the next of 7 to 2. Finding the edge in the list first keeps another node's edge, or one
// already removed, from being given back.
std::optional<std::uint64_t> SharedGraph::remove_edge(std::uint32_t source, std::uint32_t edge) noexcept {
  auto nothing = [&]() -> std::optional<std::uint64_t> {
    observed_->record(kRemoveEdge, 0, kObservedEmpty);
    return std::nullopt;
  };
  if (source >= nodes_.capacity() || edge >= edges_.capacity()) return nothing();
  const Record node(nodes_, source);
  const std::uint32_t first = first_edge_of(node);
  const Record removed(edges_, edge);
  const std::uint32_t after = removed.count_or_next().load(std::memory_order_acquire);
  if (first == edge) {
    node.link().store(after, std::memory_order_release);
  } else {
    // Bounded by max_edges steps, so a list that loops still ends.
    std::uint32_t at = first;
    std::uint64_t steps = 0;
    for (;; ++steps) {
      // Numbers read from the file are checked before Record turns them into an address.
      if (at == kNone || at >= edges_.capacity() || steps >= edges_.capacity()) return nothing();
      const Record before(edges_, at);
      const std::uint32_t next = before.count_or_next().load(std::memory_order_acquire);
      if (next == edge) {
        before.count_or_next().store(after, std::memory_order_release);
        break;
      }
      at = next;
    }
  }
  const std::uint32_t degree = node.count_or_next().load(std::memory_order_relaxed);
  // Held at 0, since subtracting from it would wrap to 4294967295.
  node.count_or_next().store(degree == 0 ? 0 : degree - 1, std::memory_order_relaxed);
  // Read before the slot is given back, because a later add_edge may take it and overwrite the
  // value.
  const std::uint64_t value = removed.value();
  edges_.give_back(edge);  // unlinked first: no reader is led into a slot handed out again
  observed_->record(kRemoveEdge);
  return value;
}

// An out-of-range source gives an empty list; nullopt means that the pace asked to stop, and the
// partial list is then dropped.
template <class Pace>
std::optional<std::vector<GraphEdge>> SharedGraph::neighbors(std::uint32_t source, Pace& pace) const {
  std::vector<GraphEdge> out;
  if (source >= nodes_.capacity()) {
    observed_->record(kNeighbors, 0, kObservedEmpty);
    return out;
  }
  std::uint32_t at = first_edge_of(Record(nodes_, source));
  // The size bound ends a list that loops, after at most max_edges entries.
  while (at != kNone && out.size() < edges_.capacity()) {
    // A number past the region ends the walk, and the edges gathered so far are still returned.
    if (at >= edges_.capacity()) {
      observed_->record(kNeighbors, 0, kObservedContended | kObservedEmpty);
      break;
    }
    const Record edge(edges_, at);
    // The first field is the edge's own slot number, the one remove_edge takes.
    out.push_back({at, edge.link().load(std::memory_order_relaxed), edge.value()});
    at = edge.count_or_next().load(std::memory_order_acquire);
    if (pace.stop_now()) return std::nullopt;
  }
  observed_->record(kNeighbors);
  return out;
}

std::vector<GraphEdge> SharedGraph::neighbors(std::uint32_t source) const {
  Unpaced pace;
  // Dereferenced unchecked: this relies on Unpaced never asking to stop, the one case that yields
  // nullopt.
  return *neighbors(source, pace);
}

std::optional<std::vector<GraphEdge>> SharedGraph::neighbors(std::uint32_t source, const Interrupt& stop) const {
  // An edge is a load or two, a miss at worst: the clock is read this rarely.
  return with_pace(stop, 1024, [&](auto& pace) { return neighbors(source, pace); });
}

// nullopt means out of range; a slot in range that add_node has not handed out still answers with
// what its record holds.
std::optional<std::uint64_t> SharedGraph::node_value(std::uint32_t node) const noexcept {
  if (node >= nodes_.capacity()) return std::nullopt;
  return Record(nodes_, node).value();
}

std::optional<std::uint32_t> SharedGraph::out_degree(std::uint32_t node) const noexcept {
  if (node >= nodes_.capacity()) return std::nullopt;
  // Reads the stored count without walking the list. add_edge raises it before linking the edge,
  // so during an add it can be one more than neighbors finds.
  return Record(nodes_, node).count_or_next().load(std::memory_order_relaxed);
}

std::expected<void, GraphError> SharedGraph::flush(FlushMode mode) const {
  for (const SharedRegion* r : {&nodes_, &edges_}) {
    // Nodes go first, and a failure there returns before the edges are flushed.
    if (auto done = r->mapping().flush(mode); !done) return std::unexpected(GraphError::io(done.error().kind()));
  }
  return {};
}

}  // namespace quenlor
