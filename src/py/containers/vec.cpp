// Python face of the shared vector file: `Vec`.
#include <algorithm>
#include <optional>
#include <string>

#include "py/bind/interruptible.hpp"
#include "py/bind/module.hpp"
#include "py/bind/produced_run.hpp"
#include "py/bind/width_notes.hpp"
#include "py/containers/slot_geometry.hpp"
#include "py/rings/element_bytes.hpp"
#include "vrel/containers/shared_vec.hpp"

namespace quenlor::py {
namespace {

// Binds a SharedVec in a mapped file to a Python class. A handle comes from `vec_new`, which
// creates or attaches, or from `vec_open`, which attaches only, and both put their arguments
// through `slot_layout` first. Calls that may wait on an element build an AttachedInterrupt, pass
// its interrupt to the library, then give the outcome to `answer` or `written`, which turn a
// SharedVecError into a Python error. Pop, get and range reads fill the memory of a new bytes
// object, while the bulk writers keep a run object that reports how many elements landed. `define`
// ties these functions to their Python names.
struct VecClass {
  using Value = SharedVec;
  static constexpr const char* name = "Vec";
  static constexpr bool frozen = false, thread_bound = false;
  static void define(ClassBuilder<VecClass>& c);
};

// The call is qualified because the bare name would find this function itself. The result is a
// view of the caller's bytes, so the Python argument has to stay alive until the library call
// returns.
std::span<const std::byte> as_bytes(std::span<const std::uint8_t> b) { return std::as_bytes(b); }

// Every operation runs attached; its waits consult `stop`, whose check runs the signal
// handlers, so Ctrl-C ends a wait on a dead appender with the handler's exception.
template <class T>
PyResult<T> answer(std::string_view context, std::expected<T, SharedVecError> r, const AttachedInterrupt& stop) {
  // This tests whether there is a result, not what the result says: a `false` or an empty
  // optional, as from an empty or full vec, passes through as a normal answer.
  if (r) return std::move(*r);
  // Both halves are needed. `raised()` says that a signal handler has left a Python exception
  // pending, and building an OSError then would replace it. An interrupted wait with no such
  // exception falls through to the plain OSError below.
  if (r.error().code == SharedVecError::Code::Interrupted && stop.raised()) return already_raised();
  if (r.error().code == SharedVecError::Code::Damaged) {
    // Another process's file is outside input: a length past the capacity is
    // a damaged header, refused as what it is, never a broken invariant.
    auto err = os_error(context, SharedVecError::layout_mismatch());
    // The caller sees a layout mismatch, so the text of the error that was really met survives
    // only in this note.
    err.error().with_note("the vec's header is damaged: " + r.error().debug() + "; it is left as it is");
    return err;
  }
  return os_error(context, r.error());
}

// The answer of a call that writes `value`: a length other than the elements' is named
// in a note.
template <class T>
PyResult<T> written(std::string_view context, std::expected<T, SharedVecError> r, const AttachedInterrupt& stop,
                    const SharedVec& v, std::size_t value) {
  // The test for success has to come first, since reading `error()` on a result that holds a value
  // is undefined. A wrong length is the one case handled here; `answer` deals with interruption
  // and damage.
  if (r || r.error().code != SharedVecError::Code::PayloadTooLarge) [[likely]] {
    return answer(context, std::move(r), stop);
  }
  // For a vec of 8-byte elements given a 12-byte value, the note gets 8 as the vec's width and 12
  // as the value's.
  return with_width_notes(os_error(context, r.error()),
                          {{{"value", "this vec's elements", v.layout().element_size}, value}});
}

PyResult<SharedVec> vec_new(FsPath path, SlotCapacity capacity, SlotElementSize element_size,
                            SlotAlignment alignment, std::uint64_t tag) {
  // The layout is worked out before the path is touched, so arguments that `slot_layout` refuses
  // neither create nor open a file.
  auto layout = slot_layout(capacity, element_size, alignment, tag, 1);
  if (!layout) return std::unexpected(layout.error());
  auto made = SharedVec::create_or_attach(path, *layout);
  if (!made) return os_error("opening the vec", made.error());
  // `*made` is an lvalue, so without the move this would ask for a copy of the handle.
  return std::move(*made);
}

// Unlike the constructor function, which returns the bare SharedVec, a static method has to wrap
// its result in an Instance itself. It calls `attach`, so a missing file is an error here and not
// a reason to create one.
PyResult<Instance<VecClass>> vec_open(FsPath path, SlotCapacity capacity, SlotElementSize element_size,
                                      SlotAlignment alignment, std::uint64_t tag) {
  auto layout = slot_layout(capacity, element_size, alignment, tag, 0);
  if (!layout) return std::unexpected(layout.error());
  auto opened = SharedVec::attach(path, *layout);
  if (!opened) return os_error("attaching to the vec", opened.error());
  return Instance<VecClass>{std::move(*opened)};
}

PyResult<std::optional<std::uint64_t>> vec_push(SharedVec& v, BytesRef value) {
  AttachedInterrupt stop;
  // `stop` is used twice: the push consults it while waiting, and `written` then asks it whether
  // the wait ended in a Python exception. It therefore has to outlive both calls.
  return written("appending", v.push(as_bytes(value.data), stop.interrupt()), stop, v, value.size());
}

// The run is not atomic: values go in one push at a time, and those already in are not taken back.
// With room for 3 elements and no other process at work, pushing 5 values returns 3 and raises
// nothing.
PyResult<std::uint64_t> vec_push_many(SharedVec& v, Seq<BytesCopy> values) {
  AttachedInterrupt stop;
  std::uint64_t pushed = 0;
  PacedRun run("push_many", values.items.size());
  for (const BytesCopy& value : values.items) {
    // `stop` is consulted by a push that waits, so a long run of pushes that never wait needs this
    // look of its own between elements.
    if (run.stop_now()) [[unlikely]] return run.stopped();
    auto one = written("appending", v.push(as_bytes(value.data), stop.interrupt()), stop, v, value.data.size());
    if (!one) return run.ended_by(std::move(one.error()));  // the values before it stay appended
    // An empty optional means the vec is full. That ends the run as a normal result, and the
    // values left over are not tried.
    if (!*one) break;
    ++pushed;
  }
  return run.ended(pushed, pushed, values);
}

std::uint64_t element_size_of(const SharedVec& v) { return v.layout().element_size; }

// `element_bytes` supplies the memory and the callback fills it, so the element is popped straight
// into the object Python receives. The callback's bool says whether there was an element, and
// `false` is what becomes `None`.
PyResult<NewRef> vec_pop(SharedVec& v) {
  return element_bytes(element_size_of(v), [&](std::span<std::byte> out) -> PyResult<bool> {
    AttachedInterrupt stop;
    return answer("popping", v.pop(out, stop.interrupt()), stop);
  });
}

// Takes the same path as `vec_pop` but leaves the element in place. An index past the live
// elements is a `false` here, hence `None`, whereas `vec_set` treats it as an error.
PyResult<NewRef> vec_get(SharedVec& v, std::uint64_t index) {
  return element_bytes(element_size_of(v), [&](std::span<std::byte> out) -> PyResult<bool> {
    AttachedInterrupt stop;
    return answer("reading", v.get(index, out, stop.interrupt()), stop);
  });
}

PyResult<void> vec_set(SharedVec& v, std::uint64_t index, BytesRef value) {
  AttachedInterrupt stop;
  auto set = v.set(index, as_bytes(value.data), stop.interrupt());
  if (set) return {};
  // A successful set carries no value, so the error is wrapped in an `expected<bool>` just to
  // reuse `written` and its width note. Success has already returned above, so `failed` holds an
  // error and the bool is never read.
  auto failed = written<bool>("writing", std::expected<bool, SharedVecError>(std::unexpected(set.error())), stop, v,
                              value.size());
  return std::unexpected(failed.error());
}

PyResult<void> vec_clear(SharedVec& v) {
  AttachedInterrupt stop;
  auto done = v.clear(stop.interrupt());
  if (done) return {};
  // Same wrapping as in `vec_set`, but through `answer`, because a clear has no value whose length
  // could be wrong.
  auto failed = answer<bool>("clearing", std::expected<bool, SharedVecError>(std::unexpected(done.error())), stop);
  return std::unexpected(failed.error());
}

PyResult<void> vec_flush(SharedVec& v) {
  // Declared outside the block so that the outcome outlives `detached`. The error may be turned
  // into a Python exception only after that block has ended and the thread is attached again.
  std::expected<void, SharedVecError> done;
  {
    Detached detached;  // writing back may take as long as the disk does
    done = v.flush();
  }
  if (!done) return os_error("flushing", done.error());
  return {};
}

// The output is sized by the run that is live when the call starts, never by `count`
// alone, so a huge count asks for no more than the file holds.
PyResult<NewRef> vec_read_range(SharedVec& v, std::uint64_t start, std::uint64_t count) {
  const std::uint64_t n = v.len();
  // The length is read once, so the test and the subtraction agree, and `n - start` cannot wrap
  // because `start < n` is checked first. With n = 10, start = 7 and count = 100 this gives
  // min(100, 3) = 3; with start = 10 it gives 0 and the result is an empty bytes object.
  const std::uint64_t live = start < n ? std::min(count, n - start) : 0;
  const std::uint64_t es = element_size_of(v);
  // A null source leaves the contents uninitialised. The object must not reach Python code until
  // the read below has filled it.
  PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(live * es));
  if (raw == nullptr) return already_raised();
  // A long range stops on Ctrl-C, and lets other threads run meanwhile.
  AttachedInterrupt stop(AttachedInterrupt::Others::Run);
  auto read = answer(
      "reading a range",
      v.read_range(start, {reinterpret_cast<std::byte*>(PyBytes_AS_STRING(raw)), live * es}, stop.interrupt()), stop);
  if (!read) {
    // `raw` is a plain owned reference until NewRef takes it over, so this path has to release it
    // by hand.
    Py_DECREF(raw);
    return std::unexpected(read.error());
  }
  // A pop meanwhile can shorten the run.
  if (*read < live && _PyBytes_Resize(&raw, static_cast<Py_ssize_t>(*read * es)) < 0) return already_raised();
  return NewRef{raw};
}

PyResult<std::uint64_t> vec_write_range(SharedVec& v, std::uint64_t start, BytesRef data) {
  // Checked before any slot is written: 20 bytes for 8-byte elements leave a remainder of 4 and
  // are refused whole. Empty data passes and is a run of zero elements.
  if (data.size() % element_size_of(v) != 0) return value_error("the data must be a whole number of elements");
  // Ctrl-C stops a long range between two elements. Other threads are not let run: the
  // range holds the tail, which a push on another thread would wait for holding the
  // interpreter.
  AttachedInterrupt stop;
  const ProducingRun run("write_range", data.size() / element_size_of(v));
  // The library fills this count as it goes, because on failure there is no `*wrote` to say how
  // many elements landed. Within this function the name hides the `written` helper.
  std::uint64_t written = 0;
  auto wrote = answer("writing a range", v.write_range(start, as_bytes(data.data), stop.interrupt(), &written), stop);
  if (!wrote) return run.ended_by(std::move(wrote.error()), written);
  return run.ended(*wrote, *wrote);
}

PyResult<std::uint64_t> vec_len(SharedVec& v) {
  // The length comes from a file other processes write, so it is handed over together with the
  // capacity that bounds it, and the call can fail instead of returning a bad count.
  return checked_count("reading the length", v.len(), v.layout().capacity, "elements the vector");
}
std::uint64_t vec_capacity(SharedVec& v) { return v.layout().capacity; }
std::uint64_t vec_element_size(SharedVec& v) { return element_size_of(v); }
bool vec_writable(SharedVec&) { return true; }
// A true answer from `__exit__` would make Python swallow the exception that ended the block.
bool vec_exit(SharedVec&) { return false; }
std::string vec_repr(SharedVec& v) {
  return "<quenlor.Vec len=" + count_shown(v.len(), v.layout().capacity) + " capacity=" + std::to_string(v.layout().capacity) +
         " element_size=" + std::to_string(element_size_of(v)) + ">";
}

void VecClass::define(ClassBuilder<VecClass>& c) {
  // CPython reads the text before `--` as the signature shown by `help()` and `inspect`. The form
  // `name(args)`, newline, `--`, blank line has to be kept exactly, and the arguments must follow
  // the bound function when that changes.
  c.doc("Vec(path, capacity, element_size, alignment=1, tag=0)\n--\n\n"
        "A growable-to-capacity sequence of equal-sized elements in a mapped\n"
        "file.\n\n"
        "Why this has no buffer and `Region` does\n\n"
        "Every element sits under a seqlock: a writer steps the slot's\n"
        "counter before and after it writes, and a reader copies again when\n"
        "the counter moved. A `memoryview` over the slots would let Python\n"
        "read past that protocol and see an element half written. The bulk\n"
        "path is therefore `read_range`, which crosses into native code once\n"
        "and reads every element through its seqlock. A `Region` can offer a\n"
        "view because its slots have no such protocol.");
  c.constructor<&vec_new>();
  c.static_method<&vec_open>(
      "open(path, capacity, element_size, alignment=1, tag=0)\n--\n\n"
      "Attach to a vec that already exists, raising `OSError` when it\n"
      "does not. Every layout argument must be the one it was created\n"
      "with: they describe the file rather than asking anything of it.");
  c.method<&vec_push>("push($self, value)\n--\n\nAppend one element, or `None` when the vec is full.");
  // Bound with `producing_run`, as `write_range` is, because both may stop part way with elements
  // already in the vec and report through a run object.
  c.producing_run<&vec_push_many>(
      "push_many($self, values)\n--\n\n"
      "Append a run of elements, stopping at the first refusal, and say\n"
      "how many landed.");
  c.method<&vec_pop>("pop($self)\n--\n\nTake the last element, or `None` when the vec is empty.");
  c.method<&vec_get>(
      "get($self, index)\n--\n\n"
      "Read element `index`, or `None` when it is past what is live.\n\n"
      "The read goes through the slot's seqlock, so a writer racing it\n"
      "loses to a retry rather than handing back a torn element. Use\n"
      "`read_range` for a run: it crosses the boundary once instead of\n"
      "once per element.");
  c.method<&vec_set>(
      "set($self, index, value)\n--\n\n"
      "Overwrite element `index`, stepping its seqlock either side so a\n"
      "reader racing this retries instead of seeing half of each value.\n\n"
      "The index must be below the length, not merely below the capacity:\n"
      "this writes over an element that is already there and cannot\n"
      "append. An index past what is live is an `OSError`; `push` is what\n"
      "adds.");
  c.method<&vec_clear>(
      "clear($self)\n--\n\n"
      "Drop every element, so the length goes to zero. The capacity and\n"
      "the file are left as they are, and the space is reused by the next\n"
      "`push`.");
  c.method<&vec_flush>(
      "flush($self)\n--\n\n"
      "Ask the operating system to write the mapping back to its file,\n"
      "and wait for it. Another process mapping the same file sees a\n"
      "write without this; flushing is about surviving a machine that\n"
      "stops.");
  c.method<&vec_read_range>(
      "read_range($self, start, count)\n--\n\n"
      "Read `count` elements from `start`, packed end to end into one\n"
      "object. Stops at the end of what is live.\n\n"
      "This is the bulk path: one crossing, no Python object per\n"
      "element, and each element read through the seqlock, so a writer\n"
      "racing this loses to a retry rather than handing over a torn\n"
      "element.");
  c.producing_run<&vec_write_range>(
      "write_range($self, start, data)\n--\n\n"
      "Write elements packed end to end into consecutive slots from\n"
      "`start`, and return how many landed.");
  c.len<&vec_len>();
  c.getter<&vec_capacity>("capacity", "How many elements the vec can hold.");
  c.getter<&vec_element_size>("element_size", "The bytes of one element.");
  c.getter<&vec_writable>("writable", "Always True: a vec is attached for writing.");
  c.enter();
  c.method<&vec_exit>(
      "__exit__($self, *_args)\n--\n\n"
      "Leave the block without closing anything, and let an exception\n"
      "through. The elements stay where they are for whoever attaches\n"
      "next; `clear` is what empties a vec, not the end of a block.");
  c.repr<&vec_repr>();
}

}  // namespace
}  // namespace quenlor::py

QUENLOR_CLASS(Vec, quenlor::py::VecClass)
