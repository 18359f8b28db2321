// Python face of the shared graph: `Graph`.
#include <string>
#include <tuple>
#include <vector>

#include "py/bind/module.hpp"
#include "py/bind/produced_run.hpp"
#include "py/sidecar/observe.hpp"
#include "vrel/containers/shared_graph.hpp"

namespace quenlor::py {

// One element of add_edges: a tuple of exactly (source, target, value).
struct EdgeSpec {
  std::uint32_t source = 0, target = 0;
  std::uint64_t value = 0;
};

// The specialisation stands in quenlor::py, before the unnamed namespace opens, because it has to
// belong to the primary Arg template, and ahead of graph_add_edges, whose Seq<EdgeSpec> argument
// holds these elements.
template <>
struct Arg<EdgeSpec> {
  // On false, `out` may be partly written: a tuple whose value is bad has already stored its
  // source and target. A caller must drop the element and must not read it.
  static bool convert(PyObject* o, EdgeSpec& out) {
    // The size test has to come first, since PyTuple_GET_ITEM checks neither type nor bounds. A
    // tuple subclass such as a namedtuple passes; a list of three does not.
    if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != 3) {
      PyErr_Format(PyExc_TypeError, "expected a tuple of (source, target, value), got %.200s", Py_TYPE(o)->tp_name);
      return false;
    }
    // The && chain stops at the first field that fails, so the later fields are not converted
    // after an error. The items are borrowed references, so there is nothing to release here.
    return Arg<std::uint32_t>::convert(PyTuple_GET_ITEM(o, 0), out.source) &&
           Arg<std::uint32_t>::convert(PyTuple_GET_ITEM(o, 1), out.target) &&
           Arg<std::uint64_t>::convert(PyTuple_GET_ITEM(o, 2), out.value);
  }
};

namespace {

// The description of the Python type: the C++ value an instance holds, its name, its flags and the
// hook that registers its members. `define` has its body at the end because it names the functions
// below as template arguments, and they must be declared first.
struct GraphClass {
  using Value = SharedGraph;
  static constexpr const char* name = "Graph";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<GraphClass>& c);
};

// Turns a graph failure into the Python exception for it. A capacity that is too large is the
// caller's argument, so it becomes a value error and drops `context`; the other codes go out as an
// OS error that begins from `context`.
std::unexpected<PendingError> graph_error(std::string_view context, const GraphError& e) {
  if (e.code == GraphError::Code::CapacityTooLarge) return value_error("capacity must be < u32::MAX");
  return os_error(context, e);
}

// The ranges the constructor's counts take; past their width, an OverflowError says so.
constexpr SizeRange kMaxNodes{"max_nodes", 1, 1073741807, "nodes"};
using MaxNodes = Counted<std::uint64_t, kMaxNodes>;
// The lower bound of 1 describes the range for the message; graph_new still tests for 0 itself,
// before any file is opened.
constexpr SizeRange kMaxEdges{"max_edges", 1, 1073741807, "edges"};
using MaxEdges = Counted<std::uint64_t, kMaxEdges>;

// The zero tests run in argument order, so Graph(path, 0, 0) is refused for max_nodes. Both come
// before create_or_attach, so a refused count touches no file.
PyResult<SharedGraph> graph_new(FsPath path, MaxNodes max_nodes, MaxEdges max_edges) {
  constexpr const char* kNone = "a graph holds at least one node and one edge";
  if (max_nodes == 0) return count_refused(kNone, kMaxNodes, 0);
  if (max_edges == 0) return count_refused(kNone, kMaxEdges, 0);
  auto made = SharedGraph::create_or_attach(path, max_nodes, max_edges);
  if (!made) return graph_error("opening the graph", made.error());
  // `*made` is an lvalue, so the explicit move is what hands the graph over to the result instead
  // of asking for a copy.
  return std::move(*made);
}

// Unlike the constructor, this has no zero test of its own: the counts go straight to
// SharedGraph::open, and its error is what the caller sees. A static method must build its own
// object, hence the Instance around the graph.
PyResult<Instance<GraphClass>> graph_open(FsPath path, MaxNodes max_nodes, MaxEdges max_edges) {
  auto made = SharedGraph::open(path, max_nodes, max_edges);
  if (!made) return graph_error("attaching to the graph", made.error());
  return Instance<GraphClass>{std::move(*made)};
}

PyResult<std::uint32_t> graph_add_node(SharedGraph& g, std::uint64_t value) {
  auto node = g.add_node(value);
  if (!node) return graph_error("adding a node", node.error());
  return *node;
}
// A long run stops on Ctrl-C between two items, those before it added, and lets the
// process's other threads run meanwhile (RunPace).
PyResult<NewRef> graph_add_nodes(SharedGraph& g, Seq<std::uint64_t> values) {
  std::vector<std::uint32_t> out;
  // The answer has one index for each value given, so reserving the full length keeps push_back
  // from reallocating during the run.
  out.reserve(values.items.size());
  PacedRun run("add_nodes", values.items.size());
  for (const std::uint64_t v : values.items) {
    if (run.stop_now()) [[unlikely]] return run.stopped();
    auto node = g.add_node(v);
    // A failure ends the run with the exception alone. If the third of five values fails, the
    // first two nodes are already in the graph, but their indexes are not returned.
    if (!node) return graph_error("adding a node", node.error());
    out.push_back(*node);
  }
  // The count is taken before the vector is moved. Arguments are evaluated in no fixed order, so
  // calling out.size() inside the call could read a vector already emptied.
  const std::size_t done = out.size();
  return run.ended(std::move(out), done, values);
}
PyResult<std::uint32_t> graph_add_edge(SharedGraph& g, std::uint32_t source, std::uint32_t target,
                                       std::uint64_t value) {
  auto edge = g.add_edge(source, target, value);
  if (!edge) return graph_error("adding an edge", edge.error());
  return *edge;
}
// Works as graph_add_nodes does, with one edge index answered for each tuple, in the order given.
// Repeated tuples are not merged: each makes its own add_edge call.
PyResult<NewRef> graph_add_edges(SharedGraph& g, Seq<EdgeSpec> edges) {
  std::vector<std::uint32_t> out;
  out.reserve(edges.items.size());
  PacedRun run("add_edges", edges.items.size());
  for (const EdgeSpec& e : edges.items) {
    if (run.stop_now()) [[unlikely]] return run.stopped();
    auto edge = g.add_edge(e.source, e.target, e.value);
    if (!edge) return graph_error("adding an edge", edge.error());
    out.push_back(*edge);
  }
  const std::size_t done = out.size();
  return run.ended(std::move(out), done, edges);
}
// An empty optional reaches Python as None, which keeps a missing node apart from a node that
// carries 0.
std::optional<std::uint64_t> graph_node_value(SharedGraph& g, std::uint32_t node) { return g.node_value(node); }
// A node of many edges makes the walk long, and its answer: Ctrl-C stops either.
PyResult<std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t>>> graph_neighbors(
    SharedGraph& g, std::uint32_t source) {
  // The out-degree tells the helper how much work to expect, and the walk is given in two forms,
  // one plain and one that takes an Interrupt. A node that does not exist counts as 0 edges of
  // work, and neighbors() then decides what it answers.
  auto edges = interruptible_loop(
      g.out_degree(source).value_or(0), [&] { return g.neighbors(source); },
      [&](const Interrupt& stop) { return g.neighbors(source, stop); });
  // This error is already a pending Python exception, so it is passed on as it is and not through
  // graph_error.
  if (!edges) return std::unexpected(edges.error());
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t>> out;
  out.reserve(edges->size());
  // The edge's index comes first because remove_edge takes it. An edge of index 7 that leads to
  // node 3 and carries 90 becomes (7, 3, 90), and remove_edge(source, 7) takes it out.
  for (const GraphEdge& e : *edges) out.emplace_back(e.index, e.target, e.value);
  return out;
}
std::optional<std::uint32_t> graph_out_degree(SharedGraph& g, std::uint32_t node) { return g.out_degree(node); }
// The edge index alone is not enough: the edge is looked for among the edges of `source`, and the
// optional is empty when that node does not have it.
std::optional<std::uint64_t> graph_remove_edge(SharedGraph& g, std::uint32_t source, std::uint32_t edge) {
  return g.remove_edge(source, edge);
}
std::uint64_t graph_node_count(SharedGraph& g) { return g.node_count(); }
std::uint64_t graph_edge_count(SharedGraph& g) { return g.edge_count(); }
std::uint64_t graph_max_nodes(SharedGraph& g) { return g.max_nodes(); }
std::uint64_t graph_max_edges(SharedGraph& g) { return g.max_edges(); }
// The common body of flush and flush_async, so the two differ in the mode alone and report a
// failure in the same words. It is not registered with Python itself.
PyResult<void> graph_flush_with(SharedGraph& g, FlushMode mode) {
  if (auto done = g.flush(mode); !done) return graph_error("flushing", done.error());
  return {};
}
PyResult<void> graph_flush(SharedGraph& g) { return graph_flush_with(g, FlushMode::Sync); }
PyResult<void> graph_flush_async(SharedGraph& g) { return graph_flush_with(g, FlushMode::Async); }
// A false answer from __exit__ tells Python not to swallow an exception raised inside the block.
bool graph_exit(SharedGraph&) { return false; }
std::string graph_repr(SharedGraph& g) {
  // The two counts are read one after the other, so while another process adds or removes, the
  // text can pair counts from slightly different moments.
  return "<quenlor.Graph " + std::to_string(g.node_count()) + " nodes, " + std::to_string(g.edge_count()) +
         " edges>";
}

void GraphClass::define(ClassBuilder<GraphClass>& c) {
  // The line of two dashes in each of these strings is CPython's mark between the signature and
  // the prose. It must stay directly after the signature, or inspect and help() show the signature
  // as ordinary text.
  c.doc("Graph(path, max_nodes, max_edges)\n--\n\n"
        "A directed graph of numbered nodes and the edges between them, in\n"
        "mapped files other processes can read.\n\n"
        "A node and an edge each carry one unsigned integer, which is enough\n"
        "to name a record elsewhere. Adding gives back an index, and that\n"
        "index is how everything else refers to it.");
  c.constructor<&graph_new>();
  c.static_method<&graph_open>(
      "open(path, max_nodes, max_edges)\n--\n\n"
      "Attach to a graph another holder made, with the sizes it was made\n"
      "with.");
  c.method<&graph_add_node>("add_node($self, value)\n--\n\nAdd a node carrying `value`, answering its index.");
  // The functions that finish through PacedRun are registered with producing_run, and the rest
  // with method. A new run of adds belongs with the former.
  c.producing_run<&graph_add_nodes>(
      "add_nodes($self, values)\n--\n\nAdd a run of nodes in one crossing, answering their indexes.");
  c.method<&graph_add_edge>(
      "add_edge($self, source, target, value)\n--\n\n"
      "Add an edge from one node to another, carrying `value`, and answer\n"
      "its index.");
  c.producing_run<&graph_add_edges>(
      "add_edges($self, edges)\n--\n\n"
      "Add a run of edges in one crossing, each a source, a target and a\n"
      "value.");
  c.method<&graph_node_value>(
      "node_value($self, node)\n--\n\nWhat a node carries, or None when there is no such node.");
  c.method<&graph_neighbors>(
      "neighbors($self, source)\n--\n\n"
      "Everything reachable in one step from a node, as the edge index, the\n"
      "node it leads to and what the edge carries.");
  c.method<&graph_out_degree>(
      "out_degree($self, source)\n--\n\n"
      "How many edges lead out of a node, or None when there is no such\n"
      "node.");
  c.method<&graph_remove_edge>(
      "remove_edge($self, source, edge)\n--\n\n"
      "Take an edge out of a node's edges, answering what it carried, or\n"
      "None when that node has no such edge.");
  c.getter<&graph_node_count>("node_count", "How many nodes were added.");
  c.getter<&graph_edge_count>("edge_count", "How many edges were added and not removed.");
  c.getter<&graph_max_nodes>("max_nodes", "How many nodes the graph can hold.");
  c.getter<&graph_max_edges>("max_edges", "How many edges the graph can hold at once.");
  c.method<&graph_flush>(
      "flush($self)\n--\n\n"
      "Ask the operating system to write the mapping back to its file, and\n"
      "wait for it. Another process mapping the same file sees the nodes\n"
      "and edges without this; flushing is about surviving a machine that\n"
      "stops.");
  c.method<&graph_flush_async>(
      "flush_async($self)\n--\n\n"
      "Start writing the mapping back to its file and return at once,\n"
      "without waiting for the write to land. Nothing is on disk yet when\n"
      "this returns; `flush` is the form that waits.");
  add_observe(c);
  // A `with` block needs both halves: this registers the entry, and __exit__ below is the other.
  c.enter();
  c.method<&graph_exit>(
      "__exit__($self, *_args)\n--\n\n"
      "Leave the block without closing anything, and let an exception\n"
      "through. Node and edge indices handed out inside the block still\n"
      "name the same nodes and edges after it, and nothing is flushed on\n"
      "the way out.");
  c.repr<&graph_repr>();
}

}  // namespace
}  // namespace quenlor::py

// This stands outside the namespaces, so the description is named in full. A name in the unnamed
// namespace can still be reached this way within the same source file.
QUENLOR_CLASS(Graph, quenlor::py::GraphClass)
