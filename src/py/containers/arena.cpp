// Python face of the intern arena: `Arena`.
#include <string>
#include <vector>

#include "py/bind/module.hpp"
#include "py/bind/produced_run.hpp"
#include "py/sidecar/observe.hpp"
#include "vrel/base/utf8.hpp"
#include "vrel/containers/intern_arena.hpp"

namespace quenlor::py {
namespace {

using CapacityBytes = Counted<std::uint64_t, SharedArena::kCapacity>;

// The class body stays small so that the functions below can return Instance<ArenaClass> before
// define(), which binds them, is written out.
struct ArenaClass {
  using Value = SharedArena;
  static constexpr const char* name = "Arena";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<ArenaClass>& c);
};

// Views the same characters as bytes and copies nothing, so the span is good only while the text
// it came from is alive.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Creates the arena or joins the one at the path, always through create_or_attach. arena_open is
// the way to insist that it already exists.
PyResult<SharedArena> arena_new(FsPath path, CapacityBytes capacity_bytes) {
  auto made = SharedArena::create_or_attach(path, capacity_bytes);
  if (!made) return os_error("opening the arena", made.error());
  return std::move(*made);
}

// The access mode is a template parameter because a binding takes a bare function with the Python
// arguments alone. Each mode is thus a function of its own, and a caller cannot pass one in.
template <Access A>
PyResult<Instance<ArenaClass>> arena_open(FsPath path, CapacityBytes capacity_bytes) {
  auto made = SharedArena::open(path, capacity_bytes, A);
  if (!made) return os_error("attaching to the arena", made.error());
  return Instance<ArenaClass>{std::move(*made)};
}

// A reference, or None when the item does not fit.
PyResult<std::optional<std::uint64_t>> intern_span(SharedArena& a, std::span<const std::uint8_t> item) {
  // Two layers come back: the outer result holds a failure, the inner optional says whether the
  // item fitted. A reference of 0 is still a reference, so callers must test the optional and not
  // the number.
  auto r = a.intern(item);
  if (r) return *r;
  // A full arena is an expected answer and becomes None. This test has to precede the line below,
  // which turns every other code into an exception.
  if (r.error().code == ArenaError::Code::Full) return std::nullopt;
  return os_error("interning", r.error());
}

PyResult<std::optional<std::uint64_t>> arena_intern(SharedArena& a, std::string_view value) {
  return intern_span(a, bytes_of(value));
}
PyResult<std::optional<std::uint64_t>> arena_intern_bytes(SharedArena& a, BytesRef value) {
  return intern_span(a, value.data);
}

PyResult<NewRef> arena_intern_many(SharedArena& a, Seq<std::string> values) {
  std::vector<std::uint64_t> refs;
  // There is at most one reference for each value, so the vector never has to grow during the run.
  refs.reserve(values.items.size());
  PacedRun run("intern_many", values.items.size());
  for (const auto& v : values.items) {
    if (run.stop_now()) [[unlikely]] return run.stopped();
    auto r = intern_span(a, bytes_of(v));
    // What was interned before the failure stays in the arena, which only appends, but its
    // references are not returned.
    if (!r) return run.ended_by(std::move(r.error()));
    // If the third of five values does not fit, two references are returned. The fourth is not
    // tried even if it is shorter, so the answers always line up with the start of the input.
    if (!*r) break;  // the first value that does not fit ends the run
    refs.push_back(**r);
  }
  // Read before the move below. Arguments are evaluated in no fixed order, so asking refs for its
  // size inside the call could find it already emptied.
  const std::size_t done = refs.size();
  return run.ended(std::move(refs), done, values);
}

// Returns a view of the bytes in the arena, so the text must be used while the arena is still
// mapped.
PyResult<std::string_view> arena_get(SharedArena& a, std::uint64_t reference) {
  auto bytes = a.resolve(reference);
  if (!bytes) return os_error("resolving", bytes.error());
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // Needed because intern_bytes accepts anything, so a reference may resolve correctly and still
  // not be text. Such an item can be read with get_bytes.
  if (!utf8_valid(text)) return os_error("resolving", ArenaError::of(ArenaError::Code::InvalidUtf8));
  return text;
}

// Does not test for UTF-8, and so reads back items from either intern call.
PyResult<Bytes> arena_get_bytes(SharedArena& a, std::uint64_t reference) {
  auto bytes = a.resolve(reference);
  if (!bytes) return os_error("resolving", bytes.error());
  return Bytes{{bytes->begin(), bytes->end()}};
}

// All or nothing, unlike intern_many: one reference that fails to resolve, or is not text, fails
// the call and the texts gathered so far are dropped.
PyResult<std::vector<std::string>> arena_get_many(SharedArena& a, Seq<std::uint64_t> references) {
  std::vector<std::string> texts;
  texts.reserve(references.items.size());
  // Reading changes nothing in the arena, so there is no partial work to report. A plain pace is
  // enough where intern_many needs a PacedRun.
  RunPace pace(references.items.size());
  for (std::uint64_t r : references.items) {
    if (pace.stop_now()) [[unlikely]] return already_raised();
    auto text = arena_get(a, r);
    if (!text) return std::unexpected(text.error());
    // Copies the text out of the arena, so the list does not depend on the mapping.
    texts.emplace_back(*text);
  }
  return texts;
}

std::uint64_t arena_capacity(SharedArena& a) { return a.capacity(); }
std::uint64_t arena_used(SharedArena& a) { return a.used(); }
std::uint64_t arena_remaining(SharedArena& a) { return a.remaining(); }
bool arena_writable(SharedArena& a) { return a.writable(); }
bool arena_exit(SharedArena&) { return false; }

// Both figures are data bytes, for instance <quenlor.Arena used=12 of 4096 bytes>.
std::string arena_repr(SharedArena& a) {
  return "<quenlor.Arena used=" + std::to_string(a.used()) + " of " + std::to_string(a.capacity()) + " bytes>";
}

void ArenaClass::define(ClassBuilder<ArenaClass>& c) {
  c.doc("Arena(path, capacity_bytes)\n--\n\n"
        "An append-only arena of interned strings in a mapped file.\n\n"
        "Interning returns a 64-bit reference that every process resolves the\n"
        "same way, so a string crosses between processes as eight bytes rather\n"
        "than as its own bytes each time.");
  c.constructor<&arena_new>();
  // Both ways of opening bind the same template and differ only in the access mode, so they check
  // and report failures alike.
  c.static_method<&arena_open<Access::ReadWrite>>(
      "open(path, capacity_bytes)\n--\n\n"
      "Attach to an arena that already exists, able to intern into it.\n"
      "Raises `OSError` when it is not there. `capacity_bytes` must be\n"
      "the one it was created with.");
  c.static_method<&arena_open<Access::ReadOnly>>(
      "open_read_only(path, capacity_bytes)\n--\n\n"
      "Attach for reading only, so `intern` cannot be called and\n"
      "`writable` answers `False`.\n\n"
      "This is the shape for a process that resolves references somebody\n"
      "else interned: it takes a read-only mapping, so a bug in it cannot\n"
      "write over the arena everyone shares.");
  c.method<&arena_intern>(
      "intern($self, value)\n--\n\n"
      "Intern a string and return the reference that names it, or `None`\n"
      "when the arena is full.");
  c.method<&arena_intern_bytes>("intern_bytes($self, value)\n--\n\nIntern bytes that need not be text.");
  c.producing_run<&arena_intern_many>(
      "intern_many($self, values)\n--\n\n"
      "Intern a run of strings in one crossing, stopping at the first\n"
      "the arena cannot take. Returns the references it managed.");
  c.method<&arena_get>("get($self, reference)\n--\n\nResolve a reference to its string.");
  c.method<&arena_get_bytes>(
      "get_bytes($self, reference)\n--\n\nResolve a reference to its bytes, for anything that is not text.");
  c.method<&arena_get_many>("get_many($self, references)\n--\n\nResolve a run of references in one crossing.");
  c.getter<&arena_capacity>("capacity_bytes", "The data bytes the arena holds.");
  c.getter<&arena_used>("used_bytes", "The data bytes claimed so far.");
  c.getter<&arena_remaining>("remaining_bytes", "The data bytes still free.");
  c.getter<&arena_writable>("writable", "False for an object from `open_read_only`.");
  add_observe(c);
  // Goes with __exit__ below; a with statement needs both.
  c.enter();
  c.method<&arena_exit>(
      "__exit__($self, *_args)\n--\n\n"
      "Leave the block without closing anything, and let an exception\n"
      "through. References handed out inside the block stay valid after\n"
      "it: they name bytes in the file, not anything this object owns.");
  c.repr<&arena_repr>();
}

}  // namespace
}  // namespace quenlor::py

// Stands outside the namespaces, so the class is given by its full name.
QUENLOR_CLASS(Arena, quenlor::py::ArenaClass)
