// Python face of the reference-counted shared value: `SharedArc`.
#include <string>

#include "py/bind/module.hpp"
#include "py/bind/width_notes.hpp"
#include "vrel/coordination/shared_arc.hpp"

namespace quenlor::py {
namespace {

// Declared ahead of the functions it exposes, because `arc_open` answers an
// `Instance<SharedArcClass>`; the body of `define` comes after them, where each one can be named
// as a template argument.
struct SharedArcClass {
  using Value = SharedArc;
  static constexpr const char* name = "SharedArc";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<SharedArcClass>& c);
};

// The ranges the constructor's counts take; past their width, an OverflowError says so.
constexpr SizeRange kMaxHolders{"max_holders", 1, 144115188075855870, "holders"};
using MaxHolders = Counted<std::uint64_t, kMaxHolders>;

// Zero fits the integer type, so it gets its own refusal, with the accepted range attached.
// `arc_new` and `arc_open` both ask this first and pass the error on unchanged.
PyResult<void> check_max_holders(std::uint64_t max_holders) {
  if (max_holders == 0) return count_refused("max_holders must be at least one", kMaxHolders, 0);
  return {};
}
// Starts at 0, unlike the holder count: a length of zero passes this range and is left to
// `SharedArc::open` to judge.
constexpr SizeRange kValueBytes{"value_bytes", 0, 9223372036854775679, "bytes"};
using ValueBytes = Counted<std::uint64_t, kValueBytes>;

PyResult<SharedArc> arc_new(FsPath path, BytesRef value, MaxHolders max_holders, bool keep_on_last) {
  // Must come before `create_or_attach`, so that a count of zero is refused without a file being
  // created or a slot taken.
  if (auto ok = check_max_holders(max_holders); !ok) return std::unexpected(ok.error());
  auto made = SharedArc::create_or_attach(path, std::as_bytes(value.data), max_holders, keep_on_last);
  if (!made) return os_error("opening the shared value", made.error());
  return std::move(*made);
}

// Takes a length where the constructor takes the bytes themselves, since attaching writes no
// value. The result is wrapped in an `Instance` of the class because a static method has no object
// of its own to fill.
PyResult<Instance<SharedArcClass>> arc_open(FsPath path, ValueBytes value_bytes,
                                            MaxHolders max_holders, bool keep_on_last) {
  if (auto ok = check_max_holders(max_holders); !ok) return std::unexpected(ok.error());
  auto made = SharedArc::open(path, value_bytes, max_holders, keep_on_last);
  if (!made) return os_error("attaching to the shared value", made.error());
  return Instance<SharedArcClass>{std::move(*made)};
}

Bytes to_bytes(std::span<const std::byte> v) {
  Bytes out;
  out.data.resize(v.size());
  // An empty span may hold a null pointer, and `memcpy` must not be given one even for zero bytes.
  if (!v.empty()) std::memcpy(out.data.data(), v.data(), v.size());
  return out;
}

// Answers a copy, so later writes by other processes do not show in it. Nothing locks the value
// during the copy: a write made meanwhile can leave old and new bytes side by side.
Bytes arc_get(SharedArc& a) { return to_bytes(a.value()); }

// A part of the value lies within it: where it may begin, for a part of `length` bytes
// (from 0 alone, for a part longer than the value, which the width note names), and how
// long it may be, from `offset`.
SizeRange offset_range(const SharedArc& a, std::uint64_t length) {
  // For a value of 100 bytes, a part of 30 may begin at 0 to 70. The comparison comes first
  // because the numbers are unsigned: 100 - 120 would wrap to a huge upper limit instead of going
  // below zero.
  return {"offset", 0, length <= a.value_bytes() ? a.value_bytes() - length : 0, "bytes"};
}
// The mirror of `offset_range`: in a value of 100 bytes an offset of 40 leaves lengths 0 to 60,
// and an offset of 100 or more leaves 0 alone.
SizeRange length_range(const SharedArc& a, std::uint64_t offset) {
  return {"length", 0, offset <= a.value_bytes() ? a.value_bytes() - offset : 0, "bytes"};
}

// A part past the value's end, refused as the value refuses it (OSError, the text the
// value's own check gives), with the range of each argument the other leaves it.
[[gnu::cold]] std::unexpected<PendingError> past_the_end(std::string_view context, const HolderError& e,
                                                       std::initializer_list<std::pair<SizeRange, std::uint64_t>> given) {
  auto refused = os_error(context, e);
  for (const auto& [range, value] : given) {
    // Notes only the arguments outside their range. With 100 bytes, offset 90 and length 20 break
    // both ranges (0 to 80 and 0 to 10) and get two notes; offset 0 with length 120 leaves the
    // offset inside its range of 0 to 0, so the length alone is noted.
    if (!range.admits(value)) refused.error().with_note(range_note(range, value));
  }
  return refused;
}

// A read or write refused (past the width when `e` is none, else past the value's end),
// out of the call's way.
[[gnu::cold, gnu::noinline]] std::unexpected<PendingError> read_refused(const SharedArc& a, const BoundedCount& offset,
                                                                        const BoundedCount& length, const HolderError* e) {
  // The offset is reported first when both are too wide. Its range depends on the length, and a
  // length that did not fit gives no number to reckon with, so 0 stands in and yields the widest
  // range.
  if (offset.past_width) return past_width(offset, offset_range(a, length.past_width ? 0 : length.value));
  if (length.past_width) return past_width(length, length_range(a, offset));
  // Both counts fit their width here, so the refusal came from `read_at` and `e` is not null.
  return past_the_end("reading", *e, {{offset_range(a, length), offset}, {length_range(a, offset), length}});
}
[[gnu::cold, gnu::noinline]] std::unexpected<PendingError> write_refused(const SharedArc& a, const BoundedCount& offset,
                                                                         std::uint64_t size, const HolderError* e) {
  // A null `e` is how `arc_write_at` says that the offset did not fit and no write was tried.
  if (!e) return past_width(offset, offset_range(a, size));
  auto refused = past_the_end("writing", *e, {{offset_range(a, size), offset}});
  // Besides the offset's note, the size of `value` is set against the length of the whole shared
  // value, as an input too long for it fails at any offset.
  return with_width_notes(std::move(refused), {{{"value", "this shared value's writes", a.value_bytes(), true}, size}});
}

PyResult<Bytes> arc_read_at(SharedArc& a, BoundedCount offset, BoundedCount length) {
  // The widths are settled before either count is used as a number; the null error tells
  // `read_refused` which case it has.
  if (offset.past_width || length.past_width) [[unlikely]] return read_refused(a, offset, length, nullptr);
  auto part = a.read_at(offset, length);
  if (!part) [[unlikely]] return read_refused(a, offset, length, &part.error());
  return to_bytes(*part);
}

// Answers nothing on success. The size of `value` is passed on only for the refusal, whose notes
// need it to work out where a write of that size could begin.
PyResult<void> arc_write_at(SharedArc& a, BoundedCount offset, BytesRef value) {
  if (offset.past_width) [[unlikely]] return write_refused(a, offset, value.size(), nullptr);
  auto done = a.write_at(offset, std::as_bytes(value.data));
  if (!done) [[unlikely]] return write_refused(a, offset, value.size(), &done.error());
  return {};
}

std::uint64_t arc_holders(SharedArc& a) { return a.holders(); }
std::uint64_t arc_value_size(SharedArc& a) { return a.value_bytes(); }
// A false answer makes Python raise the block's exception again once the block is left. The handle
// is untouched, so the object stays usable after the `with` statement.
bool arc_exit(SharedArc&) { return false; }

std::string arc_repr(SharedArc& a) {
  return "<quenlor.SharedArc " + std::to_string(a.value_bytes()) + " bytes, " + std::to_string(a.holders()) +
         " holders>";
}

// The defaults (16 holders, `keep_on_last` false) stand only in the signature lines of these
// texts, as the C++ functions declare none. A parameter added or reordered in a function needs the
// same change in its signature line.
void SharedArcClass::define(ClassBuilder<SharedArcClass>& c) {
  c.doc("SharedArc(path, value, max_holders=16, keep_on_last=False)\n--\n\n"
        "A value in a mapped file that several processes hold at once, counted like a\n"
        "reference count: each object holds one slot, holders of dead processes are\n"
        "swept, and the file goes when the last holder lets go, or stays for a later\n"
        "process when that holder was made with `keep_on_last`. The constructor\n"
        "creates the file with `value`, or attaches to the one at `path`: a file found\n"
        "there keeps its value, even when every holder before was killed, and the\n"
        "`value` given is ignored but for its length, which must match. Readers and\n"
        "writers of the value are not synchronised.");
  c.constructor<&arc_new>();
  c.static_method<&arc_open>(
      "open(path, value_bytes, max_holders=16, keep_on_last=False)\n--\n\n"
      "Attach to a shared value that already exists, counting this process as another holder.\n\n"
      "`value_bytes` must be the size it was created with; `keep_on_last` is this holder's\n"
      "own answer to what should become of the file once the last holder lets go. A\n"
      "`max_holders` below one is a `ValueError`, and a file that is not there an `OSError`.");
  c.method<&arc_get>("get($self)\n--\n\nThe whole value.");
  c.method<&arc_read_at>(
      "read_at($self, offset, length)\n--\n\n"
      "`length` bytes of the value from `offset`, for a caller that wants a field\n"
      "rather than the whole of a large record; `OSError` past the end.");
  c.method<&arc_write_at>(
      "write_at($self, offset, value)\n--\n\n"
      "Overwrite as many bytes as `value` carries, from `offset`; a range running past\n"
      "the end of the value is an `OSError` rather than a short write.");
  c.getter<&arc_holders>("holders",
                         "How many processes hold it right now; holders whose process ended are\n"
                         "swept out first, so they do not count.");
  c.getter<&arc_value_size>("value_size", "The length of the value in bytes.");
  c.reopen_argument_from("value_bytes", "value_size");  // what `open` names value_bytes
  c.enter();
  c.method<&arc_exit>(
      "__exit__($self, *_args)\n--\n\n"
      "Leave the block without letting go of the value, and let an exception through.\n\n"
      "The holder count falls when the last reference to the object is collected, not\n"
      "at the end of the block: drop the name to let go of it.");
  c.repr<&arc_repr>();
}

}  // namespace
}  // namespace quenlor::py

QUENLOR_CLASS(SharedArc, quenlor::py::SharedArcClass)
