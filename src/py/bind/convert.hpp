// Conversions between Python objects and the C++ types that bodies take and
// answer. Arg<T>::convert sets a Python exception and answers false on failure;
// the trampoline then adds the "while processing" note.
#pragma once

#include <climits>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "py/bind/boundary.hpp"
#include "py/bind/compat.hpp"
#include "py/bind/errors.hpp"
#include "py/bind/interruptible.hpp"
#include "py/bind/spare_answers.hpp"
#include "vrel/base/function_ref.hpp"
#include "vrel/files/size_range.hpp"

namespace quenlor::py {

// ---- wrong-type messages ----------------------------------------------------
bool wrong_type(PyObject* obj, const char* expected);

// ---- argument-side helper types -------------------------------------------
// An item (a value, a key, a payload) read in place for the call's duration: a
// bytes object. Any other bytes-like object given for one is first copied into a
// bytes object by the entry, which holds it for the call (see "items" below).
struct BytesRef {
  std::span<const std::uint8_t> data;
  const std::uint8_t* begin() const { return data.data(); }
  std::size_t size() const { return data.size(); }
};
// A copy taken from any bytes-like object or a sequence of ints 0..255.
struct BytesCopy {
  std::vector<std::uint8_t> data;
};
// Bytes answered to Python.
struct Bytes {
  std::vector<std::uint8_t> data;
};
// A run of items: any sequence but a str.
template <class T>
struct Seq {
  std::vector<T> items;
};
// A borrowed Python object passed through unchanged (callables and the like).
struct AnyObject {
  PyObject* obj = nullptr;
};
// A new reference answered to Python as it is.
struct NewRef {
  PyObject* obj = nullptr;
};

template <class T, class = void>
struct Arg;  // no conversion for this type

// ---- integers ----------------------------------------------------------------
bool convert_u64(PyObject* o, std::uint64_t& out);
bool convert_i64(PyObject* o, std::int64_t& out);
bool convert_long_in_range(PyObject* o, long lo, long hi, long& out);

template <class T>
struct Arg<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr const char* expected = "int";
  // Most arguments are small ints: read in place, in range, inlined into the
  // entry; anything else takes the interpreter's conversion, out of line, into
  // a value of its own: handing it `out` would take the address of the entry's
  // parameters and keep them in memory on the usual path too.
  [[gnu::always_inline]] static bool convert(PyObject* o, T& out) {
    if constexpr (std::is_unsigned_v<T>) {
      unsigned long small;
      if (compat::compact_unsigned_value(o, small) &&
          (sizeof(T) == 8 || small <= static_cast<unsigned long>(std::numeric_limits<T>::max()))) [[likely]] {
        out = static_cast<T>(small);
        return true;
      }
    } else {
      long small;
      if (compat::compact_int_value(o, small) && small >= static_cast<long>(std::numeric_limits<T>::min()) &&
          (sizeof(T) == 8 || small <= static_cast<long>(std::numeric_limits<T>::max()))) [[likely]] {
        out = static_cast<T>(small);
        return true;
      }
    }
    T other;
    if (!convert_other(o, other)) return false;
    out = other;
    return true;
  }
  [[gnu::noinline]] static bool convert_other(PyObject* o, T& out) {
    if constexpr (sizeof(T) == 8 && std::is_unsigned_v<T>) {
      std::uint64_t v;
      if (!convert_u64(o, v)) return false;
      out = static_cast<T>(v);
    } else if constexpr (sizeof(T) == 8) {
      std::int64_t v;
      if (!convert_i64(o, v)) return false;
      out = static_cast<T>(v);
    } else {
      long v;
      if (!convert_long_in_range(o, static_cast<long>(std::numeric_limits<T>::min()),
                                 static_cast<long>(std::numeric_limits<T>::max()), v))
        return false;
      out = static_cast<T>(v);
    }
    return true;
  }
};

// A count asked of a calculation (how many items a filter is sized for) that may lie
// past 64 bits: the call refuses it in its own words, naming the most it can take,
// rather than the conversion's "int too big to convert". Past 64 bits, `value` is the
// u64 most and `shown` the int's decimal text. A negative count is the usual
// OverflowError.
struct LargeCount {
  std::uint64_t value = 0;
  bool past_u64 = false;
  std::string shown;
};
bool convert_large_count(PyObject* o, LargeCount& out);

template <>
struct Arg<LargeCount> {
  static constexpr const char* expected = "int";
  static bool convert(PyObject* o, LargeCount& out) { return convert_large_count(o, out); }
};


// A count whose range the structure states (vrel/files/size_range.hpp), held as the C
// type T. A value T cannot hold (negative, or past T's width however far) is refused as
// every such int argument is, by OverflowError, with a note stating the range the
// argument takes: "depth must be 1 to 4294967295 rows; given depth=4294967296". A value
// T holds but the range does not is the body's to refuse, in the class's own words.
template <class T, const SizeRange& Range>
struct Counted {
  T value{};
  operator T() const noexcept { return value; }
};
// Gives the OverflowError raised for `o` the note of `range`; answers false. Any other
// exception is left as it is.
[[gnu::cold]] bool note_count_range(PyObject* o, const SizeRange& range);

template <class T, const SizeRange& Range>
struct Arg<Counted<T, Range>> {
  static constexpr const char* expected = "int";
  [[gnu::always_inline]] static bool convert(PyObject* o, Counted<T, Range>& out) {
    if (Arg<T>::convert(o, out.value)) [[likely]] return true;
    return note_count_range(o, Range);
  }
};

// A count whose range follows the call's other arguments (a region's capacity its
// alignment, a deque's its element size): a value past the width is held rather than
// refused, so that the body, which has the other arguments, refuses it with the range
// they give, the one its structure checks (past_width below):
//
//   if (capacity.past_width) return past_width(capacity, SharedRegion::capacity_range(alignment));
//
// A value of another type is refused as any int argument's is.
struct BoundedCount {
  std::uint64_t value = 0;
  PyObject* past_width = nullptr;  // the int given (borrowed for the call) when no u64 holds it
  operator std::uint64_t() const noexcept { return value; }
};
// Keeps `o` in `held` where the conversion's failure was an int past the width (clearing
// the OverflowError); answers whether it did.
[[gnu::cold]] bool hold_past_width(PyObject* o, PyObject*& held);

template <>
struct Arg<BoundedCount> {
  static constexpr const char* expected = "int";
  [[gnu::always_inline]] static bool convert(PyObject* o, BoundedCount& out) {
    out = {};
    if (Arg<std::uint64_t>::convert(o, out.value)) [[likely]] return true;
    return hold_past_width(o, out.past_width);
  }
};
// The OverflowError of a count past its width, with the note of `range` (the range the
// call's other arguments give it) and the argument's "while processing" note, as the
// conversion of a Counted gives them.
[[gnu::cold]] std::unexpected<PendingError> past_width(const BoundedCount& count, const SizeRange& range);

// A count `range` refuses, in the class's own words ("a queue needs at least one thief"):
// a ValueError whose note states the range, as every refusal of a count does.
[[gnu::cold]] std::unexpected<PendingError> count_refused(std::string words, const SizeRange& range,
                                                          std::uint64_t given);
// The note of a count `range` refuses: "thieves must be 1 to 18446744073709551615
// thieves; given thieves=0".
std::string range_note(const SizeRange& range, std::uint64_t given);

// A count a class needs at least one of (a capacity, a participant count), in the range
// `Range` states: the conversion refuses 0 with ValueError in the class's own words
// (`Words`, "a set holds at least one value"), so the constructor and every call that
// remakes the object (a reset) refuse it alike, each naming the argument and its range
// in its notes.
template <const char* Words, const SizeRange& Range>
struct AtLeastOne {
  std::uint64_t value = 0;
  operator std::uint64_t() const noexcept { return value; }
};
// Sets the ValueError `words`, noting the range; answers false.
[[gnu::cold]] bool refuse_zero(const char* words, const SizeRange& range);

template <const char* Words, const SizeRange& Range>
struct Arg<AtLeastOne<Words, Range>> {
  static constexpr const char* expected = "int";
  [[gnu::always_inline]] static bool convert(PyObject* o, AtLeastOne<Words, Range>& out) {
    Counted<std::uint64_t, Range> n;
    if (!Arg<Counted<std::uint64_t, Range>>::convert(o, n)) [[unlikely]] return false;
    out.value = n.value;
    return out.value != 0 || refuse_zero(Words, Range);
  }
};

template <>
struct Arg<double> {
  [[gnu::always_inline]] static bool convert(PyObject* o, double& out) {
    long small;
    // Zero told apart (a timeout of 0 is a poll): a caller's test of the
    // answer against zero then folds into this one.
    if (compat::int_is_zero(o)) {
      out = 0.0;
      return true;
    }
    if (compat::compact_int_value(o, small)) {  // exact: no float is made for it
      out = static_cast<double>(small);
      return true;
    }
    out = PyFloat_Check(o) ? PyFloat_AS_DOUBLE(o) : PyFloat_AsDouble(o);
    return !(out == -1.0 && PyErr_Occurred());
  }
};

bool convert_bool(PyObject* o, bool& out);
template <>
struct Arg<bool> {
  static bool convert(PyObject* o, bool& out) { return convert_bool(o, out); }
};

// ---- text and bytes ------------------------------------------------------------
template <>
struct Arg<std::string_view> {
  static bool convert(PyObject* o, std::string_view& out) {
    if (!PyUnicode_Check(o)) return wrong_type(o, "str");
    Py_ssize_t n;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) return false;
    out = std::string_view(s, static_cast<std::size_t>(n));
    return true;
  }
};
// A path given as a str or as a path-like object (os.PathLike whose __fspath__
// answers a str), for the classes that take either.
struct FsPath {
  std::string text;
  operator std::string_view() const { return text; }
};
bool convert_fs_path(PyObject* o, std::string& out);
template <>
struct Arg<FsPath> {
  static bool convert(PyObject* o, FsPath& out) { return convert_fs_path(o, out.text); }
};
// A path naming the directory an object keeps its files in (a laned map's), rather than
// the name its files are named from: a directory standing there is what it asks for.
struct FsDirectory : FsPath {};
template <>
struct Arg<FsDirectory> {
  static bool convert(PyObject* o, FsDirectory& out) { return convert_fs_path(o, out.text); }
};

template <>
struct Arg<std::string> {
  static bool convert(PyObject* o, std::string& out) {
    std::string_view v;
    if (!Arg<std::string_view>::convert(o, v)) return false;
    out.assign(v);
    return true;
  }
};

// ---- items -------------------------------------------------------------------
// Every item argument of the module (a value, a key, a payload, an element of a
// run) takes what Python's own I/O takes, any bytes-like object: a bytes object
// (or a subclass) read where it lies, inline; any other object with the buffer
// protocol (bytearray, memoryview, array.array, mmap, ...) as one C-contiguous
// block of its bytes, copied out while the object is held: a bytearray under its
// critical section, against concurrent change; another through a view, which
// keeps it from being resized. A view that is not C-contiguous (a memoryview
// with a step) is refused with the BufferError Python's I/O gives for it, with a
// note: pass bytes(view) to copy it. The forms that copy (BytesCopy, the elements
// of runs) also take a sequence of ints 0..255. A str is refused with a note: an
// item is bytes, encode the text first.

// The bytes of an item other than a bytes object, handed to `take(data, n)` while
// they are held; `ints`: whether a sequence of ints 0..255 is an item too. False
// with the exception set (the refusals above, or `take`'s own: it answers false
// with the exception set when it cannot take them).
bool take_item_bytes(PyObject* o, FunctionRef<bool(const void*, std::size_t)> take, bool ints);

// An item kept by the body in storage of its own: `out.fill(data, n)` takes its bytes.
template <class T>
[[gnu::always_inline]] inline bool convert_item(PyObject* o, T& out, bool ints) {
  if (PyBytes_Check(o)) [[likely]] {
    out.fill(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
    return true;
  }
  // Into a value of its own: handing the taker `out` would keep the argument in
  // memory on the usual path too.
  T other{};
  if (!take_item_bytes(
          o,
          [&](const void* data, std::size_t n) {
            other.fill(data, n);
            return true;
          },
          ints)) {
    return false;
  }
  out = std::move(other);
  return true;
}

// An element of a run of items that the body keeps in storage of its own.
template <class T>
bool convert_run_element(PyObject* o, T& out) {
  return convert_item(o, out, true);
}

// A new bytes object holding the bytes of an item other than a bytes object; null
// with the exception set.
PyObject* bytes_copy_of_item(PyObject* o);

// An item read in place. Any other bytes-like object is answered false with no
// exception set, the sign that the entry must hand the call a bytes copy of it
// (call_with_item_copies): the argument holds no reference of its own, so the usual
// call keeps it in registers and gives nothing back.
template <>
struct Arg<BytesRef> {
  [[gnu::always_inline]] static bool convert(PyObject* o, BytesRef& out) {
    if (!PyBytes_Check(o)) [[unlikely]] return false;
    out.data = {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o)),
                static_cast<std::size_t>(PyBytes_GET_SIZE(o))};
    return true;
  }
};

// Whether a parameter of type T reads an item in place, so that the entry copies a
// bytes-like object given for it into a bytes object first.
template <class T>
struct ReadsItemInPlace : std::false_type {};
template <>
struct ReadsItemInPlace<BytesRef> : std::true_type {};
template <class T>
struct ReadsItemInPlace<std::optional<T>> : ReadsItemInPlace<T> {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// A run's conversion that a signal handler stopped, `items` long, is marked so
// that the entry whose argument it was can say so: a producing run says it did
// none of them (`done` 0, produced_run.hpp). The mark lasts until the entry's
// refusal of the argument takes it (take_run_conversion_stop), which every
// refused conversion asks for; an outer run's conversion stopped within one of
// its items marks its own length over the item's.
[[gnu::cold, gnu::noinline]] void run_conversion_stopped(std::size_t items);
// The same for a run whose conversion failed: marked when the failure was its own
// look's stop (`item_refused` false) or an item's conversion stopped.
[[gnu::cold, gnu::noinline]] void run_conversion_failed(bool item_refused, std::size_t items);
[[gnu::cold, gnu::noinline]] std::optional<std::size_t> take_run_conversion_stop();

// The conversion stopped at an item that is no bytes object (no exception set):
// run `rerun(slots, count)` on the arguments `given[0..count)` with a bytes copy in
// place of each such item (of a parameter that reads one in place), held until it
// answers. A copy refused (no bytes-like object) raises with the note naming its
// parameter. The parameters before the item are converted again: a conversion
// that runs Python code (an __index__) runs twice, on this path only.
template <class Params, class Rerun>
[[gnu::noinline, gnu::cold]] PyObject* call_with_item_copies(PyObject* const* given, Py_ssize_t count,
                                                           const std::vector<std::string>& names, Rerun&& rerun) {
  constexpr std::size_t n = std::tuple_size_v<Params>;
  PyObject* slots[n > 0 ? n : 1];
  HeldRef copies[n > 0 ? n : 1];
  bool ok = true;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((ok = ok && [&] {
        PyObject* o = static_cast<Py_ssize_t>(I) < count ? given[I] : nullptr;
        using T = std::tuple_element_t<I, Params>;
        if constexpr (ReadsItemInPlace<T>::value) {
          // None stays None only where the parameter takes it; for an item it is
          // refused here, as any other object without bytes.
          if (o && !(o == Py_None && IsOptional<T>::value) && !PyBytes_Check(o)) {
            copies[I] = HeldRef::adopt(bytes_copy_of_item(o));
            if (!copies[I].get()) {
              add_argument_note(names[I].c_str());
              take_run_conversion_stop();  // an item, not a run: nothing to say
              return false;
            }
            o = copies[I].get();
          }
        }
        if (static_cast<Py_ssize_t>(I) < count) slots[I] = o;
        return true;
      }()),
     ...);
  }(std::make_index_sequence<n>{});
  if (!ok) return nullptr;
  return rerun(static_cast<PyObject* const*>(slots), count);
}

bool convert_bytes_copy(PyObject* o, std::vector<std::uint8_t>& out);

// The elements of an exact list or tuple, read where they lie while `walk(items, n)`
// runs: a list is held against other threads' changes meanwhile (its critical section,
// or the interpreter lock), so `walk` must not run Python code, and then nothing can
// change the run under it; it needs neither the snapshot nor the reference counting of
// a general run. Answers what `walk` answers
// (false when an element is not one it reads in place: the caller then converts the
// run the general way), or false for another kind of run.
template <class Walk>
bool walk_run_in_place(PyObject* o, Walk walk) {
  if (!PyList_CheckExact(o) && !PyTuple_CheckExact(o)) return false;
  bool done = false;
  QUENLOR_BEGIN_CRITICAL_SECTION(o);
  done = walk(PySequence_Fast_ITEMS(o), static_cast<std::size_t>(PySequence_Fast_GET_SIZE(o)));
  QUENLOR_END_CRITICAL_SECTION();
  return done;
}

// The same paced by `pace` (with_walk_pace), which is consulted outside the list's
// critical section: a piece of kWalkPiece elements at a time (the whole run when
// Unpaced), the list read afresh for each piece. A paced walk lets go of the
// interpreter between pieces, so another thread may change the list meanwhile:
// the walk then reads it as it stands at each piece, as a Python loop over it would,
// and `walk` must keep nothing of an element but what it made of it. Answers false
// also when the pace stopped it, the exception then set (PyErr_Occurred tells).
inline constexpr std::size_t kWalkPiece = 4096;
template <class Pace, class Walk>
bool walk_run_in_place(PyObject* o, Pace& pace, Walk walk) {
  if constexpr (std::is_same_v<Pace, Unpaced>) {
    return walk_run_in_place(o, walk);
  } else {
    if (!PyList_CheckExact(o) && !PyTuple_CheckExact(o)) return false;
    for (std::size_t at = 0;;) {
      bool walked = true, ended = false;
      QUENLOR_BEGIN_CRITICAL_SECTION(o);
      const auto n = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(o));
      if (at >= n) {
        ended = true;
      } else {
        const std::size_t piece = std::min(kWalkPiece, n - at);
        walked = walk(PySequence_Fast_ITEMS(o) + at, piece);
        at += piece;
      }
      QUENLOR_END_CRITICAL_SECTION();
      if (!walked) return false;
      if (ended) return true;
      if (pace.stop_now()) return false;
    }
  }
}

// The bytes of a bytes object, read in place; nothing for any other object.
inline std::optional<std::span<const std::uint8_t>> bytes_in_place(PyObject* o) {
  if (!PyBytes_Check(o)) return std::nullopt;
  return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o)),
                                       static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
}

template <>
struct Arg<BytesCopy> {
  static bool convert(PyObject* o, BytesCopy& out) { return convert_bytes_copy(o, out.data); }
};

template <>
struct Arg<AnyObject> {
  static bool convert(PyObject* o, AnyObject& out) {
    out.obj = o;
    return true;
  }
};

// ---- runs and optionals ----------------------------------------------------------
// Checks that o is a sequence but not a str and answers its items as a tuple
// the call owns (new reference), or null with the exception set. The items
// are converted from that snapshot: converting one may run Python code (an
// __index__), and neither that code nor another thread may pull the others
// out from under the conversion by changing the caller's list.
PyObject* sequence_for_run(PyObject* o);
// Add the note naming the item of a run whose conversion failed.
[[gnu::cold]] void note_run_item(std::size_t index);


// A long run's conversion stops on Ctrl-C and lets the process's other threads run
// (in_paced_pieces): the snapshot holds every item meanwhile.
template <class T>
struct Arg<Seq<T>> {
  static bool convert(PyObject* o, Seq<T>& out) {
    HeldRef items = HeldRef::adopt(sequence_for_run(o));
    if (!items.get()) return false;
    const auto n = static_cast<std::size_t>(PyTuple_GET_SIZE(items.get()));
    auto& converted = out.items;
    converted.clear();
    converted.reserve(n);
    PyObject* const* const given = PySequence_Fast_ITEMS(items.get());
    bool item_refused = false;
    const bool whole = in_paced_pieces(n, [&](std::size_t begin, std::size_t end) {
      // Held in locals for the piece: what the closure holds would be read again after
      // every store to the vector, which could be it.
      PyObject* const* const from = given;
      auto& to = converted;
      for (std::size_t i = begin; i < end; ++i) {
        T item{};
        if (!Arg<T>::convert(from[i], item)) {
          note_run_item(i);
          item_refused = true;
          return false;
        }
        to.push_back(std::move(item));
      }
      return true;
    });
    if (!whole) [[unlikely]] run_conversion_failed(item_refused, n);
    return whole;
  }
};

template <class T>
struct Arg<std::optional<T>> {
  [[gnu::always_inline]] static bool convert(PyObject* o, std::optional<T>& out) {
    if (o == Py_None) {
      out.reset();
      return true;
    }
    T v{};
    if (!Arg<T>::convert(o, v)) return false;
    out = std::move(v);
    return true;
  }
};

// A pair is a tuple of exactly two items, each converted as its own type.
template <class A, class B>
struct Arg<std::pair<A, B>> {
  static bool convert(PyObject* o, std::pair<A, B>& out) {
    if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != 2) {
      PyErr_Format(PyExc_TypeError, "expected a tuple of two items, got %.200s", Py_TYPE(o)->tp_name);
      return false;
    }
    return Arg<A>::convert(PyTuple_GET_ITEM(o, 0), out.first) && Arg<B>::convert(PyTuple_GET_ITEM(o, 1), out.second);
  }
};

// ---- results -------------------------------------------------------------------------
template <class T, class = void>
struct Ret;  // no conversion for this type

template <>
struct Ret<bool> {
  static PyObject* convert(bool v) { return compat::new_bool(v); }
};
template <class T>
struct Ret<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static PyObject* convert(T v) {
    // The signed conversion has the interpreter's short path for one-digit ints.
    if constexpr (std::is_unsigned_v<T>) {
      if (v <= static_cast<unsigned long long>(LONG_MAX)) return PyLong_FromLong(static_cast<long>(v));
      return PyLong_FromUnsignedLongLong(v);
    } else {
      return PyLong_FromLongLong(v);
    }
  }
};
template <>
struct Ret<double> {
  static PyObject* convert(double v) { return PyFloat_FromDouble(v); }
};
template <>
struct Ret<std::string> {
  static PyObject* convert(const std::string& v) {
    return PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
  }
};
template <>
struct Ret<std::string_view> {
  static PyObject* convert(std::string_view v) {
    return PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
  }
};
template <>
struct Ret<const char*> {
  static PyObject* convert(const char* v) { return PyUnicode_FromString(v); }
};
template <>
struct Ret<Bytes> {
  static PyObject* convert(const Bytes& v, SpareAnswers& answers) {
    return answers.bytes_of(v.data.data(), static_cast<Py_ssize_t>(v.data.size()));
  }
  static PyObject* convert(const Bytes& v) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data.data()),
                                     static_cast<Py_ssize_t>(v.data.size()));
  }
};
template <>
struct Ret<NewRef> {
  static PyObject* convert(NewRef v) { return v.obj; }
};
template <class T>
struct Ret<std::optional<T>> {
  static PyObject* convert(const std::optional<T>& v) {
    return v ? Ret<T>::convert(*v) : compat::new_none();
  }
};
// A long answer is made as a long run is converted (in_paced_pieces): Ctrl-C stops
// it, and the process's other threads run meanwhile (the list is nobody else's yet).
template <class T>
struct Ret<std::vector<T>> {
  static PyObject* convert(const std::vector<T>& v) {
    if constexpr (std::is_same_v<T, bool>) {
      return list_of(v.cbegin(), v.size());  // stepped bit by bit, not indexed
    } else {
      return list_of(v.data(), v.size());
    }
  }

 private:
  // `given` is the first item's iterator (or pointer). Each piece holds it and the
  // list's slots in locals: read through the closure or the list, they would be read
  // again after every store of an item, which could be either.
  template <class Items>
  static PyObject* list_of(Items given, std::size_t n) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
    if (!list) return nullptr;
    const bool made = in_paced_pieces(n, [&](std::size_t begin, std::size_t end) {
      Items from = given + static_cast<std::ptrdiff_t>(begin);
      PyObject** const to = PySequence_Fast_ITEMS(list);
      for (std::size_t i = begin; i < end; ++i, ++from) {
        PyObject* item = Ret<T>::convert(*from);
        if (!item) return false;
        to[i] = item;  // PyList_SET_ITEM
      }
      return true;
    });
    if (!made) {
      Py_DECREF(list);
      return nullptr;
    }
    return list;
  }
};
template <class... T>
struct Ret<std::tuple<T...>> {
  static PyObject* convert(const std::tuple<T...>& v) {
    PyObject* tuple = PyTuple_New(sizeof...(T));
    if (!tuple) return nullptr;
    bool ok = true;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... e) {
          ((ok = ok && [&] {
              PyObject* item = Ret<std::decay_t<decltype(e)>>::convert(e);
              if (!item) return false;
              PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i++), item);
              return true;
            }()),
           ...);
        },
        v);
    if (!ok) {
      Py_DECREF(tuple);
      return nullptr;
    }
    return tuple;
  }
};
template <class A, class B>
struct Ret<std::pair<A, B>> {
  static PyObject* convert(const std::pair<A, B>& v) {
    return Ret<std::tuple<A, B>>::convert(std::tuple<A, B>(v.first, v.second));
  }
};

// A list of `v`'s items made whole, unpaced: the answer of a run whose work is done,
// which a stop part way would only lose (taken_run.hpp, produced_run.hpp). New
// reference, or null with the exception set.
template <class T>
PyObject* whole_list_of(const std::vector<T>& v) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* item = Ret<T>::convert(v[i]);
    if (!item) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

}  // namespace quenlor::py
