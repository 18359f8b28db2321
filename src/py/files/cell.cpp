// Python face of the cell file: `Cell`.
#include <array>
#include <string>

#include "py/bind/interruptible.hpp"
#include "py/bind/module.hpp"
#include "py/bind/width_notes.hpp"
#include "vrel/files/shared_cell.hpp"

namespace quenlor::py {
namespace {

using ValueSize = Counted<std::uint64_t, SharedCell::kValueSize>;

// The size range is checked by the `ValueSize` argument type, so what fails here is the opening of
// the file itself.
PyResult<SharedCell> cell_new(FsPath path, ValueSize value_size) {
  auto made = SharedCell::create_or_attach(path, value_size);
  if (!made) return os_error("opening the cell", made.error());
  return std::move(*made);
}

struct CellClass;
PyResult<NewRef> cell_get(This<CellClass> cell);  // after the class: it refills its answer

// Tries once while still attached to the interpreter and falls back to an interruptible wait only
// when another writer is inside. The uncontended write thus avoids the cost of detaching.
PyResult<void> cell_set(SharedCell& self, BytesRef value) {
  std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(value.begin()), value.size());
  auto tried = self.try_set(bytes);
  if (!tried) {
    // A refused attempt is final and is not retried. The note sets the number of bytes given
    // against the cell's value size, which the input must match exactly.
    return with_width_notes(os_error("writing the cell", tried.error()),
                            {{{"value", "this cell's values", self.value_size()}, bytes.size()}});
  }
  // True means the value was written; false is no error but says that the cell was busy, and the
  // waiting path below takes over.
  if (*tried) return {};
  auto written = interruptible([&](const Interrupt& stop) { return self.set(bytes, stop); });
  // Two layers of failure: the outer one is an interrupted wait, whose error is passed on as it
  // is, and the inner one is the cell's own, which still has to be made into an `OSError`.
  if (!written) return std::unexpected(written.error());
  if (!*written) return os_error("writing the cell", written->error());
  return {};
}

PyResult<void> cell_flush(SharedCell& self) {
  // Declared outside the block so that the result outlives the detachment. The block ends before
  // the error is built, so the thread is attached again by then.
  std::expected<void, CellError> flushed;
  {
    Detached detached;  // waits for the disk
    flushed = self.flush();
  }
  if (!flushed) return os_error("flushing the cell", flushed.error());
  return {};
}

std::uint64_t cell_version(SharedCell& self) { return self.version(); }
std::uint64_t cell_value_size(SharedCell& self) { return self.value_size(); }
bool cell_exit(SharedCell&) { return false; }

std::string cell_repr(SharedCell& self) {
  return "<quenlor.Cell value_size=" + std::to_string(self.value_size()) +
         " version=" + std::to_string(self.version()) + ">";
}

struct CellClass;
PyResult<Instance<CellClass>> cell_open(FsPath path, ValueSize value_size);

// `cell_get` and `cell_open` are declared before this class and defined after it: `define` needs
// their addresses, while their bodies use the complete class.
struct CellClass {
  using Value = SharedCell;
  static constexpr const char* name = "Cell";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<CellClass>& c) {
    c.doc("Cell(path, value_size)\n--\n\n"
          "One value of `value_size` bytes (1 to 52) in a file every process maps,\n"
          "with a version that steps on each write so a reader can tell a change from\n"
          "a repeat.\n\n"
          "Writers replace the value whole and exclude each other; readers always get\n"
          "a copy no write tore. A write whose process dies in the middle is finished\n"
          "by the next `get` or `set` (the new value when it was all handed over,\n"
          "else the old one), within milliseconds; a live writer, however slow or\n"
          "stopped, is waited for, and Ctrl-C ends the wait.");
    c.constructor<&cell_new>();
    c.static_method<&cell_open>(
        "open(path, value_size)\n--\n\n"
        "Attach to a cell that already exists; raise OSError when there is none.\n"
        "`value_size` must be the one the cell was created with, because it is part\n"
        "of the layout rather than a hint.");
    c.method<&cell_get>("get($self)\n--\n\nAnswer a copy of the value, exactly `value_size` bytes.");
    c.method<&cell_set>(
        "set($self, value)\n--\n\n"
        "Replace the value with `value`, which must be exactly `value_size` bytes,\n"
        "and step the version.");
    c.method<&cell_flush>(
        "flush($self)\n--\n\n"
        "Ask the operating system to write the mapping back to its file and wait for\n"
        "it. Other processes see writes without it; flushing is about what survives\n"
        "the machine stopping.");
    c.getter<&cell_version>("version", "The version word. Steps on every write.");
    c.getter<&cell_value_size>("value_size", "The size of the value in bytes.");
    c.enter();
    c.method<&cell_exit>(
        "__exit__($self, *_args)\n--\n\n"
        "Answer False: nothing is closed or flushed on the way out, and an exception\n"
        "raised in the block passes through.");
    c.repr<&cell_repr>();
  }
};

PyResult<NewRef> cell_get(This<CellClass> cell) {
  // The common case copies straight into the bytes object the call answers.
  SharedCell& self = cell.value;
  const auto size = static_cast<Py_ssize_t>(self.value_size());
  // This function holds a reference to the bytes object from here on. Each way out must either
  // drop it, as the failure path does, or hand it to the caller through `NewRef`.
  PyObject* bytes = cell.answers().bytes(size);
  // A null pointer means that Python has its exception set already, so no second one is made.
  if (!bytes) return already_raised();
  // Writing into a bytes object is allowed only while no other code can see it, which is why it is
  // filled before it is returned.
  std::span<std::byte> into(reinterpret_cast<std::byte*>(PyBytes_AS_STRING(bytes)), self.value_size());
  if (!self.try_get(into)) {
    // A writer is inside: wait for it away from the interpreter (Ctrl-C ends the wait),
    // reading into memory of our own while detached.
    std::array<std::byte, SharedCell::kValueArea> value;
    // The array has the size of the largest value area; the span narrows it to this cell's size,
    // so exactly as many bytes are read as the answer holds.
    std::span<std::byte> out(value.data(), self.value_size());
    auto read = interruptible([&](const Interrupt& stop) { return self.get(out, stop); });
    // Both an interrupted wait and a failed read leave the answer unfilled, so the reference is
    // dropped once for the two before they are told apart.
    if (!read || !*read) {
      Py_DECREF(bytes);
      if (!read) return std::unexpected(read.error());
      return os_error("reading the cell", read->error());
    }
    // Runs after the wait, attached again, and overwrites the whole answer, so nothing the failed
    // first attempt may have left there survives.
    std::copy(out.begin(), out.end(), into.begin());
  }
  return NewRef{bytes};
}

// Never creates a file, unlike `cell_new`, and wraps the handle itself because it is exposed as a
// static method.
PyResult<Instance<CellClass>> cell_open(FsPath path, ValueSize value_size) {
  auto made = SharedCell::open(path, value_size);
  if (!made) return os_error("attaching to the cell", made.error());
  return Instance<CellClass>{std::move(*made)};
}

}  // namespace
}  // namespace quenlor::py

QUENLOR_CLASS(Cell, quenlor::py::CellClass)
