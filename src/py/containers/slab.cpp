// Python face of the raw slab file as a plain array of seqlocked slots: `Slab`.
#include <algorithm>
#include <string>

#include "py/bind/interruptible.hpp"
#include "py/bind/module.hpp"
#include "py/bind/produced_run.hpp"
#include "py/bind/width_notes.hpp"
#include "py/containers/slot_geometry.hpp"
#include "py/rings/element_bytes.hpp"
#include "py/versioned/slab_waiting.hpp"
#include "vrel/files/file_kinds.hpp"
#include "vrel/versioned/shared_versioned_slab.hpp"

namespace quenlor::py {
namespace {

// A slab error as the message shows it; a stalled writer's form explains itself.
struct SlabFailure {
  SlabError error;
  // Giving os_error this wrapper in place of the bare error is what puts the extra text into the
  // message; every other code passes its own debug text through unchanged.
  std::string debug() const {
    std::string text = error.debug();
    if (error.code == SlabError::Code::WriterStalled) text += SlabError::kStalledExplanation;
    return text;
  }
};

// Both overloads end here, so the slab's OSErrors all take their text from SlabFailure. The
// context reads as the action that failed, such as "flushing".
std::unexpected<PendingError> slab_error(std::string_view context, SlabError e) {
  return os_error(context, SlabFailure{e});
}
// For refusals decided in this file before the slab is asked, where the code alone is enough, as
// with an index past the capacity in slab_set.
std::unexpected<PendingError> slab_error(std::string_view context, SlabError::Code code) {
  return slab_error(context, SlabError{code});
}

// Runs a slot operation (quick, then waiting detached) and answers its value or the
// OSError of `context`.
template <class T, class Op>
PyResult<T> slot_op(std::string_view context, Op&& op) {
  // The result has two layers: the outer one fails with a Python error that is already pending,
  // the inner one with a slab error that still needs its context. The op may be run a second time
  // to wait, so it has to be repeatable.
  auto r = slab_waiting(std::forward<Op>(op));
  if (!r) return std::unexpected(r.error());
  if (!*r) return slab_error(context, r->error());
  // The first star reaches the inner expected, the second its value, which is moved out.
  return std::move(**r);
}

// A range's slot operation, as slot_op: Ctrl-C stops a long range between two pieces, the
// quick attached attempt looking through `attached` (which lets other threads run), the
// detached retry through its wait's own interrupt (range_pace).
template <class Op>
PyResult<bool> range_op(std::string_view context, const AttachedInterrupt& attached, Op&& op) {
  auto r = slab_waiting(std::forward<Op>(op));
  // This comes before the result is looked at. When a signal handler has raised, the op has merely
  // answered Interrupted, and turning that into an OSError would hide the exception Python already
  // holds.
  if (attached.raised()) return already_raised();
  if (!r) return std::unexpected(r.error());
  if (!*r) return slab_error(context, r->error());
  return **r;
}
// The pacer of one attempt at a range of `steps` steps; a range of one step reads no clock.
InterruptPacer range_pace(SlabWait w, const AttachedInterrupt& attached, std::uint64_t steps, std::uint32_t stride) {
  // A null w.stop marks the quick attempt. With a stride of 1, a read of three pieces starts its
  // clock now and a read of one piece later; with a stride of 64, 64 slots start later and 65
  // start now.
  return InterruptPacer(w.stop != nullptr ? *w.stop : attached.interrupt(), stride,
                        steps > stride ? InterruptPacer::Start::Now : InterruptPacer::Start::Later);
}

// A view over the same memory with nothing copied, so it must not outlive the data the BytesRef
// refers to.
std::span<const std::byte> as_bytes(const BytesRef& b) { return std::as_bytes(b.data); }

// Ties the Python class to SharedSlab: each instance holds one Value, which the free functions
// below take by reference, and define binds those functions to their Python names.
struct SlabClass {
  using Value = SharedSlab;
  static constexpr const char* name = "Slab";
  static constexpr bool frozen = false, thread_bound = false;
  static void define(ClassBuilder<SlabClass>& c);
};

// Creates the file or joins one that is there. Width, then shape, are checked before the path is
// used, so refused arguments leave the file system untouched.
PyResult<SharedSlab> slab_new(FsPath path, SlotCapacity capacity, SlotElementSize element_size,
                              SlotAlignment alignment, std::uint64_t tag) {
  // The 1 is the least capacity quoted when a count is too wide for its type; the attaching forms
  // pass 0 here.
  auto given = slot_layout(capacity, element_size, alignment, tag, 1);
  if (!given) return std::unexpected(given.error());
  const SlabLayout& layout = *given;
  // slot_layout refuses only counts past their width. Counts that fit but do not make a usable
  // layout together are caught here.
  if (!layout.valid_to_create()) return slab_error("opening the slab", SlabError::layout_mismatch());
  auto made = SharedSlab::create_or_attach(path, file_kinds::slab(capacity, element_size, alignment, tag), layout);
  if (!made) return slab_error("opening the slab", made.error());
  return std::move(*made);
}

// Shared by slab_open and slab_open_read_only, which differ only in the access they pass. The
// layout has to describe the existing file, since the file kind is built from the same four
// numbers the constructor uses.
PyResult<Instance<SlabClass>> attach(std::string_view path, const SlabLayout& layout, Access access) {
  if (!layout.valid_to_attach()) return slab_error("attaching to the slab", SlabError::layout_mismatch());
  auto kind = file_kinds::slab(layout.capacity, layout.element_size, layout.alignment, layout.tag);
  auto opened = SharedSlab::attach(path, kind, layout, access);
  if (!opened) return slab_error("attaching to the slab", opened.error());
  // A read-only handle cannot put a slot back, so it keeps no journal.
  if (access == Access::ReadWrite) {
    // The journal is attached while the handle is still local. If that fails, the function returns
    // without handing it out, so Python never receives a writable slab from here that lacks its
    // journal.
    if (auto journal = opened->attach_journal(path); !journal) {
      return slab_error("attaching to the slab", journal.error());
    }
  }
  return Instance<SlabClass>{std::move(*opened)};
}

PyResult<Instance<SlabClass>> slab_open(FsPath path, SlotCapacity capacity, SlotElementSize element_size,
                                        SlotAlignment alignment, std::uint64_t tag) {
  // With 0 as the least capacity, the range quoted for a count that is too wide starts lower than
  // the constructor's.
  auto layout = slot_layout(capacity, element_size, alignment, tag, 0);
  if (!layout) return std::unexpected(layout.error());
  return attach(path, *layout, Access::ReadWrite);
}

// Takes the same path as slab_open, but the access passed on makes slab_set refuse early and
// slab_writable answer false.
PyResult<Instance<SlabClass>> slab_open_read_only(FsPath path, SlotCapacity capacity,
                                                  SlotElementSize element_size, SlotAlignment alignment,
                                                  std::uint64_t tag) {
  auto layout = slot_layout(capacity, element_size, alignment, tag, 0);
  if (!layout) return std::unexpected(layout.error());
  return attach(path, *layout, Access::ReadOnly);
}

// The payload of one slot in bytes. The range functions divide by it, so they rely on the layout
// never holding a zero here.
std::uint64_t element_size_of(const SharedSlab& s) { return s.layout().element_size; }

// element_bytes supplies a buffer of exactly one element and the inner op fills it. The index is
// not checked here: s.read reports a bad one and slot_op turns that into the OSError.
PyResult<NewRef> slab_get(SharedSlab& s, std::uint64_t index) {
  return element_bytes(element_size_of(s), [&](std::span<std::byte> out) -> PyResult<bool> {
    return slot_op<bool>("reading a slot", [&](SlabWait w) -> std::expected<bool, SlabError> {
      if (auto r = s.read(index, out, w); !r) return std::unexpected(r.error());
      // The bytes are already in `out`; the true only gives slot_op a value to carry.
      return true;
    });
  });
}

PyResult<void> slab_set(SharedSlab& s, std::uint64_t index, BytesRef value) {
  // The checks run in a fixed order, index, access, then width, and all come before the slot is
  // touched. A call that breaks several rules is reported for the first of them.
  if (index >= s.capacity()) return slab_error("writing a slot", SlabError::Code::OutOfBounds);
  if (s.read_only()) return slab_error("writing a slot", SlabError::Code::ReadOnly);
  // The width must match exactly, so a shorter value is refused under the same code as a longer
  // one. For 5 bytes offered to a slab of 8-byte elements, the note is given both the 8 and the 5.
  if (value.size() != element_size_of(s)) [[unlikely]] {
    return with_width_notes(slab_error("writing a slot", SlabError::Code::PayloadTooLarge),
                            {{{"value", "this slab's elements", element_size_of(s)}, value.size()}});
  }
  auto done = slot_op<bool>("writing a slot", [&](SlabWait w) -> std::expected<bool, SlabError> {
    if (auto r = s.write(index, as_bytes(value), w); !r) return std::unexpected(r.error());
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

// One look at the counter with no waiting: while a writer is inside the slot the caller gets the
// odd value as it stands.
PyResult<std::uint64_t> slab_slot_version(SharedSlab& s, std::uint64_t index) {
  auto v = s.version(index);
  if (!v) return slab_error("reading a slot version", v.error());
  return *v;
}

// The run [start, start + count) lies within the capacity (without overflowing).
bool run_fits(const SharedSlab& s, std::uint64_t start, std::uint64_t count) {
  // The order matters: once start is within the capacity, the subtraction cannot wrap. With
  // capacity 10, start 8 and count 3 the test is 3 <= 2, so the run is refused. Testing start +
  // count instead would let a huge count wrap round to a small sum and pass.
  return start <= s.capacity() && count <= s.capacity() - start;
}

// All or nothing: a run reaching past the capacity is refused before a buffer is sized
// for it, so no count can ask for an impossible allocation.
PyResult<NewRef> slab_read_range(SharedSlab& s, std::uint64_t start, std::uint64_t count) {
  // A count of zero is accepted whatever the start and gives empty bytes.
  if (count != 0 && !run_fits(s, start, count)) return slab_error("reading a range", SlabError::Code::OutOfBounds);
  const std::uint64_t es = element_size_of(s);
  // The null pointer asks Python for bytes with unset contents. They are filled below before the
  // object is handed out, which is the one time a bytes object may be written to.
  HeldRef bytes = HeldRef::adopt(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(count * es)));
  if (!bytes.get()) return already_raised();
  auto* out = reinterpret_cast<std::byte*>(PyBytes_AS_STRING(bytes.get()));
  std::uint64_t k = 0;  // a wait resumes at the slot that was busy
  // Copied a MiB at a time, with a look for Ctrl-C between pieces.
  const std::uint64_t piece = std::max<std::uint64_t>(1, (std::uint64_t{1} << 20) / es);
  AttachedInterrupt attached(AttachedInterrupt::Others::Run);
  auto done = range_op("reading a range", attached, [&](SlabWait w) -> std::expected<bool, SlabError> {
    // The steps are the pieces still to copy, rounded up, and k makes a retry count only what is
    // left. With 64-byte elements a piece is 16384 slots, so 40000 slots make (40000 + 16383) /
    // 16384 = 3 steps.
    InterruptPacer pacer = range_pace(w, attached, (count - k + piece - 1) / piece, 1);
    while (k < count) {
      if (pacer.stop_now()) [[unlikely]] return std::unexpected(SlabError{SlabError::Code::Interrupted});
      // The last piece may be shorter. A piece is at least one slot even when an element is larger
      // than a MiB, so run is never zero and the loop always has something to do.
      const std::uint64_t run = std::min(count - k, piece);
      // Answers how many slots were copied before one was found busy; anything less than run means
      // that slot start + k + copied needs the waiting read below.
      const std::uint64_t copied = s.copy_run(start + k, {out + k * es, run * es});
      // Progress is recorded before the single read. If that read gives up on the quick attempt,
      // the retry begins at the busy slot and copies nothing twice.
      k += copied;
      if (copied == run) continue;
      // A writer was inside that slot: read it alone, waiting, then go on with the run.
      if (auto r = s.read(start + k, {out + k * es, es}, w); !r) return std::unexpected(r.error());
      ++k;
    }
    return true;
  });
  if (!done) return std::unexpected(done.error());
  // The result takes a reference of its own, separate from the one `bytes` holds until it goes out
  // of scope.
  return NewRef{Py_NewRef(bytes.get())};
}

// Writes slot by slot: an error stops the run, and what was written before it stays.
PyResult<std::uint64_t> slab_write_range(SharedSlab& s, std::uint64_t start, BytesRef data) {
  const std::uint64_t es = element_size_of(s);
  // Decided before any slot is written: 20 bytes for 8-byte elements leave a remainder of 4 and
  // are refused whole. Empty data gives n = 0 and writes nothing.
  if (data.size() % es != 0) return value_error("the data must be a whole number of elements");
  const std::uint64_t n = data.size() / es;
  const ProducingRun run("write_range", n);
  // Kept outside the op so that a waiting retry goes on from the busy slot instead of rewriting
  // earlier ones, and so that the count of written slots is still known after a failure.
  std::uint64_t k = 0;
  // A long range stops on Ctrl-C between two slots, those before it written.
  AttachedInterrupt attached(AttachedInterrupt::Others::Run);
  auto done = range_op("writing a range", attached, [&](SlabWait w) -> std::expected<bool, SlabError> {
    InterruptPacer pacer = range_pace(w, attached, n - k, 64);
    for (; k < n; ++k) {
      if (pacer.stop_now()) [[unlikely]] return std::unexpected(SlabError{SlabError::Code::Interrupted});
      // Checked slot by slot, unlike slab_read_range. With capacity 10, start 8 and four elements,
      // slots 8 and 9 are written; then k is 2, a run of 3 does not fit, and the call ends
      // OutOfBounds.
      if (!run_fits(s, start, k + 1)) return std::unexpected(SlabError{SlabError::Code::OutOfBounds});
      if (auto r = s.write(start + k, as_bytes(data).subspan(k * es, es), w); !r) return std::unexpected(r.error());
    }
    return true;
  });
  // k moves on only after a successful write, so here it is exactly the number of slots written
  // before the error.
  if (!done) return run.ended_by(std::move(done.error()), k);
  return run.ended(n, n);
}

PyResult<void> slab_flush(SharedSlab& s) {
  // Declared outside the block so that the Python error is built only after `detached` has ended
  // and the thread is attached again.
  std::expected<void, SlabError> done;
  {
    Detached detached;  // writing back may take as long as the disk does
    done = s.flush();
  }
  if (!done) return slab_error("flushing", done.error());
  return {};
}

std::uint64_t slab_capacity(SharedSlab& s) { return s.capacity(); }
std::uint64_t slab_element_size(SharedSlab& s) { return element_size_of(s); }
bool slab_writable(SharedSlab& s) { return !s.read_only(); }
// Python takes a false answer from __exit__ as leave to let the exception carry on.
bool slab_exit(SharedSlab&) { return false; }
std::string slab_repr(SharedSlab& s) {
  return "<quenlor.Slab capacity=" + std::to_string(s.capacity()) + " element_size=" +
         std::to_string(element_size_of(s)) + ">";
}

void SlabClass::define(ClassBuilder<SlabClass>& c) {
    c.doc("Slab(path, capacity, element_size, alignment=1, tag=0)\n--\n\n"
          "A fixed-capacity array of equal-sized slots addressed by index, in a\n"
          "mapped file.\n\n"
          "Like `Vec`, each slot is under a seqlock, so the bulk path is\n"
          "`read_range` rather than a buffer; `slot_version` is the seqlock's\n"
          "own counter, which a reader can use to tell a change from a repeat.");
    c.constructor<&slab_new>();
    c.static_method<&slab_open>(
        "open(path, capacity, element_size, alignment=1, tag=0)\n--\n\n"
        "Attach to a slab that already exists, able to write into it.\n"
        "Raises `OSError` when it is not there, and every layout argument\n"
        "must be the one it was created with.");
    c.static_method<&slab_open_read_only>(
        "open_read_only(path, capacity, element_size, alignment=1, tag=0)\n--\n\n"
        "Attach for reading only, so `set` and `write_range` raise and\n"
        "`writable` answers `False`.\n\n"
        "The mapping itself is read-only, so this is a guarantee about the\n"
        "process rather than a convention it agrees to keep: a bug in a\n"
        "reader cannot write over a slab the writers share.");
    c.method<&slab_get>(
        "get($self, index)\n--\n\n"
        "Read slot `index`, always `element_size` bytes. A slot nobody has\n"
        "written to reads as zeros rather than raising, because it exists\n"
        "from creation. An index past the capacity is an `OSError`.\n\n"
        "The read goes through the slot's seqlock, so a writer racing it\n"
        "loses to a retry rather than handing back a torn element.");
    c.method<&slab_set>(
        "set($self, index, value)\n--\n\n"
        "Overwrite slot `index`, stepping its seqlock either side so a\n"
        "reader racing this retries instead of seeing half of each value.\n"
        "An index past the capacity, or a slab opened read-only, is an\n"
        "`OSError`.\n\n"
        "Writers of one slot take turns: a second writer waits until the\n"
        "first has left the slot, so two processes writing the same slot\n"
        "at once leave one whole value, never a mix of both.");
    c.method<&slab_slot_version>(
        "slot_version($self, index)\n--\n\n"
        "The seqlock counter for a slot. Even means nobody is writing; the\n"
        "same value twice means no write landed between the two reads.");
    c.method<&slab_read_range>(
        "read_range($self, start, count)\n--\n\n"
        "Read `count` slots from `start` packed end to end, one crossing\n"
        "and one object, each slot read through its seqlock.");
    // Registered as a producing run, to go with the ProducingRun that slab_write_range opens and
    // ends itself.
    c.producing_run<&slab_write_range>("write_range($self, start, data)\n--\n\nWrite slots packed end to end from `start`.");
    c.method<&slab_flush>(
        "flush($self)\n--\n\n"
        "Ask the operating system to write the mapping back to its file,\n"
        "and wait for it. Another process mapping the same file sees the\n"
        "slots without this; flushing is about surviving a machine that\n"
        "stops.");
    // The same function serves len() and the capacity property, so the two cannot disagree.
    c.len<&slab_capacity>();
    c.getter<&slab_capacity>("capacity", "How many slots the slab holds.");
    c.getter<&slab_element_size>("element_size", "The bytes of one slot's element.");
    c.getter<&slab_writable>("writable", "False when attached with `open_read_only`.");
    c.enter();
    c.method<&slab_exit>(
        "__exit__($self, *_args)\n--\n\n"
        "Leave the block without closing anything, and let an exception\n"
        "through. Nothing is flushed on the way out: call `flush` where\n"
        "durability matters.");
    c.repr<&slab_repr>();
}

}  // namespace
}  // namespace quenlor::py

QUENLOR_CLASS(Slab, quenlor::py::SlabClass)
