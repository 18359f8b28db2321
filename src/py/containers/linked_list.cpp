// Python face of the node list: `LinkedList`.
#include <string>
#include <vector>

#include "py/bind/module.hpp"
#include "py/bind/produced_run.hpp"
#include "py/bind/width_notes.hpp"
#include "py/rings/element_bytes.hpp"
#include "vrel/containers/shared_linked_list.hpp"
#include "vrel/files/file_kinds.hpp"
#include "vrel/files/size_range.hpp"

namespace quenlor::py {
namespace {

struct LinkedListClass {
  using Value = NodeList;
  static constexpr const char* name = "LinkedList";
  static constexpr bool frozen = false, thread_bound = false;
  static void define(ClassBuilder<LinkedListClass>& c);
};

// Nodes hold the element, then two u32 links at the element size rounded up to 4; an
// alignment below 5 means 4, so the links are always aligned words.
struct ListShape {
  NodeGeometry geometry;
  std::uint64_t alignment;
};
ListShape shape(std::uint64_t element_size, std::uint64_t alignment) {
  const std::uint64_t a = alignment < 5 ? 4 : alignment;
  const std::uint64_t l = NodeGeometry::link_offset_for(element_size);
  return {{element_size, l, file_kinds::roundup(file_kinds::add(l, 8), a)}, a};
}

// The alignments a list takes: 0 to 4, each meaning 4, so that the links are aligned
// words, and every alignment a region takes from 8 on. One rule, stated alike past the
// width and inside it.
constexpr SizeRange kListAlignment{.argument = "alignment",
                                   .least = 0,
                                   .most = SharedRegion::kAlignment.most,
                                   .words = "0 to 4, each meaning 4, or a power of two from 8 to 2147483648"};
static_assert(SharedRegion::kAlignment.most == 2147483648 && SharedRegion::kAlignment.least <= 8);
bool alignment_taken(std::uint64_t alignment) { return alignment < 5 || SharedRegion::kAlignment.admits(alignment); }
// What the nodes are aligned to; one the list refuses bounds the other counts as 4 does.
std::uint64_t node_alignment(std::uint64_t alignment) {
  return alignment >= 5 && SharedRegion::kAlignment.admits(alignment) ? alignment : 4;
}

// What a region holds, in the list's terms: nodes of at most 2^32 - 1 bytes (the
// element, rounded up to 4, then the links, rounded up to the alignment), and from
// `least` slots (a constructor's sentinel and at least one node). Refused as the region
// refuses it, before any file is touched, the argument named in a note.
SizeRange element_size_range(std::uint64_t alignment) {
  return {"element_size", 0, (std::uint64_t{1} << 32) - 8 - node_alignment(alignment), "bytes"};
}
SizeRange capacity_range(std::uint64_t alignment, std::uint64_t least) {
  return SharedRegion::capacity_range(node_alignment(alignment)).at_least(least);
}
bool shape_fits(std::uint64_t element_size, std::uint64_t alignment) {
  if (!alignment_taken(alignment)) return kListAlignment.refuse(alignment);
  return element_size_range(alignment).check(element_size);
}

std::unexpected<PendingError> layout_refused(std::string_view context) {
  return os_error(context, ListError::of(RegionError::layout_mismatch()));
}

// The alignment past its width states the list's rule; the capacity and the element
// size, whose ranges follow the alignment, are held past theirs for the body to refuse
// with the range the alignment given leaves them.
using ListAlignment = Counted<std::uint64_t, kListAlignment>;
using ListCapacity = BoundedCount;
using ListElementSize = BoundedCount;

// The counts past their width, refused with the ranges the alignment leaves them.
PyResult<void> check_widths(const ListCapacity& capacity, const ListElementSize& element_size,
                            std::uint64_t alignment, std::uint64_t least_capacity) {
  if (capacity.past_width) return past_width(capacity, capacity_range(alignment, least_capacity));
  if (element_size.past_width) return past_width(element_size, element_size_range(alignment));
  return {};
}

PyResult<NodeList> list_new(FsPath path, ListCapacity capacity, ListElementSize element_size,
                            ListAlignment alignment, std::uint64_t tag) {
  if (auto ok = check_widths(capacity, element_size, alignment, 2); !ok) return std::unexpected(ok.error());
  if (!shape_fits(element_size, alignment) || !capacity_range(alignment, 2).check(capacity)) {
    return layout_refused("opening the list");
  }
  const ListShape s = shape(element_size, alignment);
  auto made = NodeList::create_or_attach(path, s.geometry, capacity, s.alignment, tag);
  if (!made) return os_error("opening the list", made.error());
  return std::move(*made);
}

// An attach does not refuse a capacity below 2 up front: the file says what it holds.
PyResult<Instance<LinkedListClass>> list_open(FsPath path, ListCapacity capacity,
                                              ListElementSize element_size, ListAlignment alignment, std::uint64_t tag) {
  if (auto ok = check_widths(capacity, element_size, alignment, 1); !ok) return std::unexpected(ok.error());
  if (!shape_fits(element_size, alignment)) return layout_refused("attaching to the list");
  const ListShape s = shape(element_size, alignment);
  auto opened = NodeList::open(path, s.geometry, capacity, s.alignment, tag);
  if (!opened) return os_error("attaching to the list", opened.error());
  return Instance<LinkedListClass>{std::move(*opened)};
}

std::span<const std::byte> as_bytes(std::span<const std::uint8_t> b) { return std::as_bytes(b); }

template <class T>
PyResult<T> answer(std::string_view context, std::expected<T, ListError> r) {
  if (r) return std::move(*r);
  return os_error(context, r.error());
}

// A push's answer: a value of another length than the elements is named in a note.
PyResult<std::uint32_t> pushed(std::string_view context, std::expected<std::uint32_t, ListError> r,
                               const NodeList& l, std::size_t value) {
  if (r || !r.error().is_region(RegionError::Code::PayloadTooLarge)) [[likely]] return answer(context, std::move(r));
  return with_width_notes(os_error(context, r.error()),
                          {{{"value", "this list's elements", l.geometry().element_size}, value}});
}

PyResult<std::uint32_t> list_push_front(NodeList& l, BytesRef value) {
  return pushed("adding at the front", l.push_front(as_bytes(value.data)), l, value.size());
}
PyResult<std::uint32_t> list_push_back(NodeList& l, BytesRef value) {
  return pushed("adding at the back", l.push_back(as_bytes(value.data)), l, value.size());
}

PyResult<NewRef> list_push_back_many(NodeList& l, Seq<BytesCopy> values) {
  std::vector<std::uint32_t> indices;
  indices.reserve(values.items.size());
  PacedRun run("push_back_many", values.items.size());
  for (const BytesCopy& v : values.items) {
    if (run.stop_now()) [[unlikely]] return run.stopped();
    auto at = pushed("adding at the back", l.push_back(as_bytes(v.data)), l, v.data.size());
    if (!at) return run.ended_by(std::move(at.error()));  // the values before it stay
    indices.push_back(*at);
  }
  const std::size_t done = indices.size();
  return run.ended(std::move(indices), done, values);
}

std::size_t element_size_of(const NodeList& l) { return l.geometry().element_size; }

PyResult<NewRef> list_pop_front(NodeList& l) {
  return element_bytes(element_size_of(l),
                       [&](std::span<std::byte> out) { return answer("taking from the front", l.pop_front(out)); });
}
PyResult<NewRef> list_pop_back(NodeList& l) {
  return element_bytes(element_size_of(l),
                       [&](std::span<std::byte> out) { return answer("taking from the back", l.pop_back(out)); });
}

PyResult<NewRef> list_get(NodeList& l, std::uint32_t index) {
  return element_bytes(element_size_of(l), [&](std::span<std::byte> out) -> PyResult<bool> {
    if (auto r = l.get(index, out); !r) return os_error("reading a node", r.error());
    return true;
  });
}

PyResult<NewRef> list_remove(NodeList& l, std::uint32_t index) {
  return element_bytes(element_size_of(l), [&](std::span<std::byte> out) -> PyResult<bool> {
    if (auto r = l.unlink(index, out); !r) return os_error("removing a node", r.error());
    return true;
  });
}

std::uint64_t list_len(NodeList& l) { return l.len(); }
std::uint64_t list_capacity(NodeList& l) { return l.slots(); }
std::uint64_t list_element_size(NodeList& l) { return element_size_of(l); }
bool list_exit(NodeList&) { return false; }
std::string list_repr(NodeList& l) {
  return "<quenlor.LinkedList len=" + std::to_string(l.len()) + " capacity=" + std::to_string(l.slots()) + ">";
}

void LinkedListClass::define(ClassBuilder<LinkedListClass>& c) {
  c.doc("LinkedList(path, capacity, element_size, alignment=1, tag=0)\n--\n\n"
        "A doubly linked list of equal-sized elements in a mapped file, where\n"
        "a node is named by an index that stays valid until it is removed.");
  c.constructor<&list_new>();
  c.static_method<&list_open>(
      "open(path, capacity, element_size, alignment=1, tag=0)\n--\n\n"
      "Attach to a list that already exists, raising `OSError` when it\n"
      "does not. Every layout argument describes the file rather than\n"
      "asking anything of it, so all of them must match.");
  c.method<&list_push_front>(
      "push_front($self, value)\n--\n\nAdd at the front and return the index of the node holding it.");
  c.method<&list_push_back>(
      "push_back($self, value)\n--\n\nAdd at the back and return the index of the node holding it.");
  c.producing_run<&list_push_back_many>(
      "push_back_many($self, values)\n--\n\n"
      "Add a run of values at the back in one crossing, and answer the\n"
      "node index of each, in order.\n\n"
      "Unlike the ring batch forms this does not stop early and answer a\n"
      "count: a full list raises, so a short list of indices never\n"
      "happens and every value handed in is either placed or the call\n"
      "fails.");
  c.method<&list_pop_front>("pop_front($self)\n--\n\nTake from the front, or `None` when the list is empty.");
  c.method<&list_pop_back>("pop_back($self)\n--\n\nTake from the back, or `None` when the list is empty.");
  c.method<&list_get>("get($self, index)\n--\n\nRead the node at `index`.");
  c.method<&list_remove>("remove($self, index)\n--\n\nUnlink the node at `index` and return what it held.");
  c.len<&list_len>();
  c.repr<&list_repr>();
  c.getter<&list_capacity>("capacity", "How many nodes the list has room for.");
  c.getter<&list_element_size>("element_size", "The width of every element, in bytes.");
  c.enter();
  c.method<&list_exit>(
      "__exit__($self, *_args)\n--\n\n"
      "Leave the block without closing anything, and let an exception\n"
      "through. The nodes stay linked for whoever attaches next, and a\n"
      "node index taken inside the block is still valid after it.");
}

}  // namespace
}  // namespace quenlor::py

QUENLOR_CLASS(LinkedList, quenlor::py::LinkedListClass)
