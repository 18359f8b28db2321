#include "py/bind/convert.hpp"

#include <algorithm>
#include <cstring>

#include "py/bind/boundary.hpp"

namespace quenlor::py {

bool wrong_type(PyObject* obj, const char* expected) {
  if (obj == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
    return false;
  }
  // The type's own name, as the expected name is given ("Vec", not "quenlor.Vec").
  PyObject* name = PyType_GetName(Py_TYPE(obj));
  if (!name) return false;
  PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", name, expected);
  Py_DECREF(name);
  return false;
}

namespace {

// The wrong-type refusal of a path, with what a path may be in a note.
[[gnu::cold]] bool refuse_path(PyObject* given, const char* note) {
  wrong_type(given, "str");
  add_note_to_raised(note);
  return false;
}

}  // namespace

// As os.fspath, then os.fsencode: a str as it is, an os.PathLike through its
// __fspath__, encoded as the interpreter encodes file names, so that a name
// os.listdir answered for a file whose name is not UTF-8 (a surrogate escape)
// names that file again. A bytes path (or a PathLike answering bytes) is
// refused: sibling files are named by text suffixes. A NUL would cut the name
// short at the system call, so it is refused as Python's own calls refuse it.
bool convert_fs_path(PyObject* o, std::string& out) {
  HeldRef text;
  if (PyUnicode_Check(o)) [[likely]] {
    text = HeldRef::adopt(Py_NewRef(o));
  } else {
    if (PyBytes_Check(o) || !PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__fspath__")) {
      return refuse_path(o, "a path is a str or an os.PathLike (a pathlib.Path) whose __fspath__ answers a str");
    }
    text = HeldRef::adopt(PyOS_FSPath(o));
    if (!text.get()) return false;
    if (!PyUnicode_Check(text.get())) {
      return refuse_path(text.get(), "this path's __fspath__ answered bytes; a path here is text");
    }
  }
  // ASCII reads the same in every file-system encoding: its UTF-8 form is the
  // str's own memory, with nothing encoded.
  if (PyUnicode_IS_ASCII(text.get())) [[likely]] {
    Py_ssize_t n;
    const char* s = PyUnicode_AsUTF8AndSize(text.get(), &n);
    if (!s) return false;
    out.assign(s, static_cast<std::size_t>(n));
  } else {
    HeldRef encoded = HeldRef::adopt(PyUnicode_EncodeFSDefault(text.get()));
    if (!encoded.get()) return false;
    out.assign(PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
  }
  if (out.find('\0') != std::string::npos) [[unlikely]] {
    PyErr_SetString(PyExc_ValueError, "embedded null character in path");
    return false;
  }
  return true;
}

bool convert_u64(PyObject* o, std::uint64_t& out) {
  if (PyLong_Check(o)) {
    out = PyLong_AsUnsignedLongLong(o);
    return !(out == static_cast<std::uint64_t>(-1) && PyErr_Occurred());
  }
  PyObject* index = PyNumber_Index(o);
  if (!index) return false;
  out = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  return !(out == static_cast<std::uint64_t>(-1) && PyErr_Occurred());
}

std::string range_note(const SizeRange& range, std::uint64_t given) {
  return range.rule() + "; given " + range.argument + "=" + std::to_string(given);
}

bool refuse_zero(const char* words, const SizeRange& range) {
  PyErr_SetString(PyExc_ValueError, words);
  add_note_to_raised(range_note(range, 0));
  return false;
}

std::unexpected<PendingError> count_refused(std::string words, const SizeRange& range, std::uint64_t given) {
  auto refused = value_error(std::move(words));
  refused.error().with_note(range_note(range, given));
  return refused;
}

namespace {

// The decimal text of an int, or past the digits the interpreter writes out, its size.
std::string int_shown(PyObject* index, bool negative) {
  HeldRef text = HeldRef::adopt(PyObject_Str(index));
  if (const char* chars = text.get() ? PyUnicode_AsUTF8(text.get()) : nullptr) return chars;
  PyErr_Clear();
  HeldRef bits = HeldRef::adopt(PyObject_CallMethod(index, "bit_length", nullptr));
  const std::size_t n = bits.get() ? PyLong_AsSize_t(bits.get()) : 0;
  PyErr_Clear();
  return std::string(negative ? "a negative int" : "an int") + " of " + std::to_string(n) + " bits";
}

}  // namespace

bool note_count_range(PyObject* o, const SizeRange& range) {
  if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
  PyErr_Clear();
  HeldRef index = HeldRef::adopt(PyNumber_Index(o));
  if (!index.get()) return false;
  int over = 0;
  const long small = PyLong_AsLongAndOverflow(index.get(), &over);
  const bool negative = over < 0 || (over == 0 && small < 0);
  const std::string shown = int_shown(index.get(), negative);
  // One text for each side, however far past the width the value lies.
  PyErr_SetString(PyExc_OverflowError,
                  negative ? "can't convert negative int to unsigned" : "number too large to fit in target type");
  add_note_to_raised(range.rule() + "; given " + range.argument + "=" + shown);
  return false;
}

bool hold_past_width(PyObject* o, PyObject*& held) {
  if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
  PyErr_Clear();
  held = o;
  return true;
}

std::unexpected<PendingError> past_width(const BoundedCount& count, const SizeRange& range) {
  PyErr_SetString(PyExc_OverflowError, "");  // the conversion's failure, as it was before it was held
  note_count_range(count.past_width, range);
  add_argument_note(range.argument);
  return already_raised();
}

bool convert_large_count(PyObject* o, LargeCount& out) {
  PyObject* index = PyNumber_Index(o);
  if (!index) return false;
  out = {};
  int over = 0;
  const long long small = PyLong_AsLongLongAndOverflow(index, &over);
  bool ok = !(small == -1 && PyErr_Occurred());
  if (ok && over == 0 && small >= 0) {
    out.value = static_cast<std::uint64_t>(small);
  } else if (ok && over > 0) {
    out.value = PyLong_AsUnsignedLongLong(index);
    if (out.value == static_cast<std::uint64_t>(-1) && PyErr_Occurred()) {
      ok = PyErr_ExceptionMatches(PyExc_OverflowError);
      if (ok) {
        PyErr_Clear();
        out.past_u64 = true;
        PyObject* text = PyObject_Str(index);
        const char* chars = text ? PyUnicode_AsUTF8(text) : nullptr;
        ok = chars != nullptr;
        if (ok) out.shown = chars;
        Py_XDECREF(text);
      }
    }
  } else if (ok) {
    PyErr_SetString(PyExc_OverflowError, "can't convert negative int to unsigned");
    ok = false;
  }
  Py_DECREF(index);
  return ok;
}

static_assert(sizeof(long) == sizeof(std::int64_t), "a C long holds a signed 64-bit argument");

bool convert_i64(PyObject* o, std::int64_t& out) {
  long v = PyLong_AsLong(o);
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool convert_long_in_range(PyObject* o, long lo, long hi, long& out) {
  long v = PyLong_AsLong(o);
  if (v == -1 && PyErr_Occurred()) return false;
  if (v > hi) {
    PyErr_SetString(PyExc_OverflowError, "number too large to fit in target type");
    return false;
  }
  if (v < lo) {
    PyErr_SetString(PyExc_OverflowError, "number too small to fit in target type");
    return false;
  }
  out = v;
  return true;
}

bool convert_bool(PyObject* o, bool& out) {
  if (o == Py_True || o == Py_False) {
    out = o == Py_True;
    return true;
  }
  // numpy's bool scalar is accepted too, without importing numpy.
  const char* name = Py_TYPE(o)->tp_name;
  if (std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0) {
    int truth = PyObject_IsTrue(o);
    if (truth < 0) return false;
    out = truth != 0;
    return true;
  }
  return wrong_type(o, "bool");
}

// The refusal of an object where `required` is taken, in the interpreter's words
// ("a bytes-like object is required, not 'str'"), with a note where one helps.
[[gnu::cold]] static bool refuse_as_required(PyObject* o, const char* required, const char* note = nullptr) {
  PyObject* name = PyType_GetName(Py_TYPE(o));
  if (!name) return false;
  PyErr_Format(PyExc_TypeError, "%s is required, not '%U'", required, name);
  Py_DECREF(name);
  if (note) add_note_to_raised(note);
  return false;
}

constexpr const char kRunRequired[] = "a sequence (a list or a tuple)";
constexpr const char kByteRunRequired[] = "a bytes-like object or a sequence of ints from 0 to 255";

void note_run_item(std::size_t index) {
  add_note_to_raised("at item " + std::to_string(index) + " of the sequence");
}

namespace {
// The length of the run whose conversion a signal handler stopped last on this
// thread, until the refusal of the argument takes it.
thread_local std::optional<std::size_t> t_stopped_conversion;
}  // namespace

void run_conversion_stopped(std::size_t items) { t_stopped_conversion = items; }

void run_conversion_failed(bool item_refused, std::size_t items) {
  if (!item_refused || t_stopped_conversion) t_stopped_conversion = items;
}

std::optional<std::size_t> take_run_conversion_stop() { return std::exchange(t_stopped_conversion, std::nullopt); }

namespace {

// A long snapshot's tuple is grown as it fills, at most this many slots at a time: a new
// tuple's slots are all written empty as it is made, which for tens of millions of them
// takes longer than a look for Ctrl-C may wait; and a snapshot stopped part way then
// gives back only the slots it made.
constexpr Py_ssize_t kGrowAtMost = Py_ssize_t{1} << 20;

// Grows `taken`, of `room` slots, by `more` (at most kGrowAtMost); false with the
// exception set, the tuple given back, when there is no memory for it.
bool grow(PyObject*& taken, Py_ssize_t& room, Py_ssize_t more) {
  if (room > PY_SSIZE_T_MAX - more) {
    Py_CLEAR(taken);
    PyErr_NoMemory();
    return false;
  }
  room += more;
  return _PyTuple_Resize(&taken, room) == 0;  // a failed resize gives the tuple back
}

// Fits `taken` to its first `count` items; false with the exception set (the tuple given back).
bool fit(PyObject*& taken, Py_ssize_t room, Py_ssize_t count) {
  return count == room || _PyTuple_Resize(&taken, count) == 0;
}

// The snapshot of a long list: its items copied into a new tuple a piece at a time,
// with a look for Ctrl-C between two pieces. The look runs the signal handlers only,
// and lets no other thread run (Others::Wait): a snapshot is taken so that nothing
// changes the items under the conversion, and the process's other threads may not
// either while it is taken. A signal handler may still change the list between two
// pieces: each piece then takes the items as they stand when it is copied, the length
// read afresh, and the snapshot ends where the list is first found to end (the items
// taken before that kept), never past the length it had when the copy began.
PyObject* paced_list_snapshot(PyObject* list, Py_ssize_t n) {
  Py_ssize_t room = std::min(n, kGrowAtMost);
  PyObject* taken = PyTuple_New(room);
  if (!taken) return nullptr;
  AttachedInterrupt signals(AttachedInterrupt::Others::Wait);
  InterruptPacer pacer(signals.interrupt());
  Py_ssize_t at = 0;
  for (;;) {
    bool made = true, ended = true;
    QUENLOR_BEGIN_CRITICAL_SECTION(list);
    const Py_ssize_t end = std::min(n, PyList_GET_SIZE(list));
    if (at < end) {
      const Py_ssize_t piece_end = std::min(end, at + static_cast<Py_ssize_t>(kWalkPiece));
      if (piece_end > room) made = grow(taken, room, std::min(n - room, kGrowAtMost));
      if (made) {
        PyObject* const* const from = PySequence_Fast_ITEMS(list);
        PyObject** const to = PySequence_Fast_ITEMS(taken);
        for (Py_ssize_t i = at; i < piece_end; ++i) to[i] = Py_NewRef(from[i]);
        at = piece_end;
        ended = at >= end;
      }
    }
    QUENLOR_END_CRITICAL_SECTION();
    if (!made) return nullptr;
    if (ended) break;
    if (pacer.stop_now()) [[unlikely]] {
      Py_DECREF(taken);  // the slots not yet copied are empty, as a new tuple's are
      run_conversion_stopped(static_cast<std::size_t>(n));
      return nullptr;
    }
  }
  return fit(taken, room, at) ? taken : nullptr;
}

// The snapshot of any other sequence, taken as PySequence_Tuple takes it (through its
// iterator, the tuple sized by its length hint and grown by a quarter as needed, though
// here never by more than kGrowAtMost slots at a time), with a look for Ctrl-C between
// two pieces once it is long: a sequence made in C (a range, a deque) runs no Python
// code, where the interpreter would look for signals itself. The look lets no other
// thread run, as the list's does; the sequence's own Python code, if it has any, may.
PyObject* iterated_snapshot(PyObject* o) {
  HeldRef iterator = HeldRef::adopt(PyObject_GetIter(o));
  if (!iterator.get()) return nullptr;
  const Py_ssize_t hint = PyObject_LengthHint(o, 10);
  if (hint < 0) return nullptr;
  Py_ssize_t room = std::min(hint, kGrowAtMost);
  PyObject* taken = PyTuple_New(room);
  if (!taken) return nullptr;
  AttachedInterrupt signals(AttachedInterrupt::Others::Wait);
  InterruptPacer pacer(signals.interrupt(), 1, InterruptPacer::Start::Later);
  Py_ssize_t count = 0;
  for (;;) {
    PyObject* item = PyIter_Next(iterator.get());
    if (!item) {
      if (PyErr_Occurred()) {
        Py_DECREF(taken);
        return nullptr;
      }
      break;
    }
    if (count == room) {
      const Py_ssize_t more = hint > room ? hint - room : 10 + (room >> 2);
      if (!grow(taken, room, std::min(more, kGrowAtMost))) {
        Py_DECREF(item);
        return nullptr;
      }
    }
    PyTuple_SET_ITEM(taken, count, item);
    if (++count % static_cast<Py_ssize_t>(kWalkPiece) == 0) [[unlikely]] {
      if (count == static_cast<Py_ssize_t>(kLongWalk)) pacer.start();
      if (pacer.stop_now()) {
        Py_DECREF(taken);
        return nullptr;
      }
    }
  }
  return fit(taken, room, count) ? taken : nullptr;
}

}  // namespace

// The snapshot of a run, or the refusal of what is none, in the words `required`. A
// tuple is its own snapshot; a list shorter than kPacedSnapshotFrom is copied whole, as
// it always was: such a copy ends within a few milliseconds, the pace of a look, and
// costs less than one made in pieces, whose tuple must be made empty first.
static PyObject* snapshot_of_run(PyObject* o, const char* required) {
  constexpr Py_ssize_t kPacedSnapshotFrom = Py_ssize_t{1} << 20;
  if (PyTuple_CheckExact(o)) return Py_NewRef(o);
  if (PyList_Check(o)) {
    const Py_ssize_t n = PyList_GET_SIZE(o);
    if (n < kPacedSnapshotFrom) [[likely]] return PyList_AsTuple(o);
    return paced_list_snapshot(o, n);
  }
  if (!PySequence_Check(o)) {
    // Registered with collections.abc.Sequence without the sequence protocol.
    static OnceObject cell;
    PyObject* abc_sequence = cell.get([] {
      PyObject* mod = PyImport_ImportModule("collections.abc");
      if (!mod) return static_cast<PyObject*>(nullptr);
      PyObject* seq = PyObject_GetAttrString(mod, "Sequence");
      Py_DECREF(mod);
      return seq;
    });
    if (!abc_sequence) return nullptr;
    int is = PyObject_IsInstance(o, abc_sequence);
    if (is < 0) return nullptr;
    if (!is) {
      refuse_as_required(o, required);
      return nullptr;
    }
  }
  return iterated_snapshot(o);
}

PyObject* sequence_for_run(PyObject* o) {
  if (PyUnicode_Check(o)) {
    refuse_as_required(o, kRunRequired, "this argument takes a sequence of items (a list or a tuple), not one str");
    return nullptr;
  }
  return snapshot_of_run(o, kRunRequired);
}

namespace {

constexpr const char kEncodeFirst[] = "a str is not bytes: encode it first, as 'text'.encode()";

// An object that is no item, refused with what an item may be in a note.
[[gnu::cold]] bool refuse_item(PyObject* o) {
  wrong_type(o, "bytes");
  add_note_to_raised(PyUnicode_Check(o)
                         ? kEncodeFirst
                         : "an item is a bytes-like object: bytes, bytearray, memoryview, array.array, ...");
  return false;
}

// A sequence of ints 0..255, copied out of a snapshot of it (a str is refused as
// a run is, with the note).
bool take_int_sequence(PyObject* o, FunctionRef<bool(const void*, std::size_t)> take) {
  if (PyUnicode_Check(o)) {
    return refuse_as_required(o, "a bytes-like object",
                              "a str is not bytes: this takes a bytes-like object or a sequence of ints from 0 to "
                              "255; encode a str first, as 'text'.encode()");
  }
  HeldRef items = HeldRef::adopt(snapshot_of_run(o, kByteRunRequired));
  if (!items.get()) return false;
  const auto n = static_cast<std::size_t>(PyTuple_GET_SIZE(items.get()));
  std::vector<std::uint8_t> bytes(n);
  // A long one stops on Ctrl-C between two pieces, the snapshot holding its items.
  bool refused = false;
  const bool copied = in_paced_pieces(n, [&](std::size_t begin, std::size_t end) {
    PyObject* const* const from = PySequence_Fast_ITEMS(items.get());
    std::uint8_t* const to = bytes.data();
    for (std::size_t i = begin; i < end; ++i) {
      long v = 0;
      if (!convert_long_in_range(from[i], 0, 255, v)) return !(refused = true);
      to[i] = static_cast<std::uint8_t>(v);
    }
    return true;
  });
  if (!copied) [[unlikely]] run_conversion_failed(refused, n);
  return copied && take(bytes.data(), bytes.size());
}

}  // namespace

bool take_item_bytes(PyObject* o, FunctionRef<bool(const void*, std::size_t)> take, bool ints) {
  if (PyByteArray_Check(o)) {
    // Held against concurrent change while its bytes are taken.
    bool taken = false;
    QUENLOR_BEGIN_CRITICAL_SECTION(o);
    taken = take(PyByteArray_AS_STRING(o), static_cast<std::size_t>(PyByteArray_GET_SIZE(o)));
    QUENLOR_END_CRITICAL_SECTION();
    return taken;
  }
  if (PyObject_CheckBuffer(o)) {
    Py_buffer view;
    if (PyObject_GetBuffer(o, &view, PyBUF_SIMPLE) < 0) {
      if (PyErr_ExceptionMatches(PyExc_BufferError)) {
        add_note_to_raised("an item is one contiguous block of bytes: pass bytes(view) to copy this one into one");
      }
      return false;
    }
    const bool taken = take(view.buf, static_cast<std::size_t>(view.len));
    PyBuffer_Release(&view);
    return taken;
  }
  if (ints) return take_int_sequence(o, take);
  return refuse_item(o);
}

PyObject* bytes_copy_of_item(PyObject* o) {
  PyObject* copy = nullptr;
  take_item_bytes(
      o,
      [&](const void* data, std::size_t n) {
        copy = PyBytes_FromStringAndSize(static_cast<const char*>(data), static_cast<Py_ssize_t>(n));
        return copy != nullptr;
      },
      false);
  return copy;
}

bool convert_bytes_copy(PyObject* o, std::vector<std::uint8_t>& out) {
  const auto take = [&](const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    out.assign(p, p + n);
    return true;
  };
  if (PyBytes_Check(o)) return take(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
  return take_item_bytes(o, take, true);
}

}  // namespace quenlor::py
