#include "py/bind/errors.hpp"

#include <cerrno>
#include <cstdio>
#include <iterator>
#include <stdexcept>

#include "py/bind/boundary.hpp"
#include "vrel/base/utf8.hpp"
#include "vrel/channels/transport_error.hpp"

namespace quenlor::py {

namespace {

PyObject* make_exception_type(const char* qualified_name, const char* doc, PyObject* base) {
  PyObject* type = PyErr_NewExceptionWithDoc(qualified_name, doc, base, nullptr);
  if (!type) {
    // An exception type that cannot be made is an internal assertion failure.
    PyErr_Clear();
    raise_panic("Failed to initialize new exception type.");
  }
  return type;
}

OnceObject g_panic, g_lagged, g_contended, g_wrong_lane;

// A message or note as a str. A system text in a locale that is not UTF-8 must
// not turn the failure into a decoding error of its own.
PyObject* decode_text(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// A path as repr() shows the str that names it ('caf\udce9' for a name that is
// not UTF-8, as os.fsdecode reads it): quoted, and printable whatever its bytes.
std::string path_repr(std::string_view path) {
  std::string out = "'";
  for (std::size_t i = 0; i < path.size();) {
    const auto c = static_cast<unsigned char>(path[i]);
    const std::size_t n = utf8_sequence_length(path, i);
    char escaped[12];
    if (n == 0) {
      std::snprintf(escaped, sizeof escaped, "\\udc%02x", c);  // the surrogate escape of the byte
      out += escaped;
      ++i;
      continue;
    }
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n' || c == '\r' || c == '\t') {
      out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out.append(path.substr(i, n));
    }
    i += n;
  }
  return out + "'";
}

}  // namespace

void note_shortage(std::string& message) {
  if (message.find("no space") != std::string::npos) return;
  if (message.find("StorageFull") != std::string::npos) {
    message += "; no space left on the file system";
  } else if (message.find("QuotaExceeded") != std::string::npos) {
    message += "; no space left within the disk quota";
  }
}

std::optional<std::string> common_failure_form(const IoFailure& failure) {
  if (is_shortage(failure)) return io_error_debug(failure.kind());
  if (const SizeMismatch* size = failure.size_mismatch_payload()) return size->text();
  return std::nullopt;
}

PendingError& PendingError::with_note(std::string_view note) {
  if (!notes.empty()) notes += '\n';
  notes += note;
  return *this;
}

void note_first(PendingError& err, std::string_view note) {
  std::string line(note);
  if (!err.notes.empty()) line += '\n' + err.notes;
  err.notes = std::move(line);
}

namespace {

// The kind an error's debug form names, for errors that wrap the one that
// carries it ("Lock(IoError(NotFound))", "Semaphore(Atomic(IoError(NotFound)))",
// "Io(Os { code: 2, kind: NotFound, ... })"): a kind's name right after
// "IoError(", "Io(" or "kind: " (a form names one at most).
std::optional<IoErrorKind> io_kind_named_in(std::string_view form) noexcept {
  std::optional<IoErrorKind> found;
  for (std::string_view lead : {std::string_view("IoError("), std::string_view("Io("), std::string_view("kind: ")}) {
    for (auto at = form.find(lead); at != std::string_view::npos; at = form.find(lead, at + 1)) {
      std::string_view rest = form.substr(at + lead.size());
      rest = rest.substr(0, rest.find_first_of("), "));
      for (auto k = 0; k <= static_cast<int>(IoErrorKind::Uncategorized); ++k) {
        if (io_error_kind_name(static_cast<IoErrorKind>(k)) == rest) found = static_cast<IoErrorKind>(k);
      }
    }
  }
  return found;
}

}  // namespace

std::unexpected<PendingError> os_error_in(std::string_view context, std::string form,
                                          std::optional<IoErrorKind> kind, int code) {
  if (!kind) kind = io_kind_named_in(form);
  std::string msg(context);
  msg += ": ";
  msg += form;
  note_shortage(msg);
  auto err = fail(Exc::OSError, std::move(msg));
  if (kind) err.error().with_os_kind(*kind, code);
  return err;
}

PyResult<std::uint64_t> checked_count(std::string_view context, std::uint64_t count, std::uint64_t most,
                                      std::string_view held) {
  if (count <= most) return count;
  return os_error_in(context, "the count word reads " + std::to_string(count) + ", more than the " +
                                  std::to_string(most) + " " + std::string(held) + " holds: the file is damaged");
}

std::string count_shown(std::uint64_t count, std::uint64_t most) {
  return count <= most ? std::to_string(count) : "damaged";
}

std::unexpected<PendingError> transport_error(std::string_view context, const TransportError& err) {
  if (err.is_payload_too_large()) return value_error(std::string(context) + ": the item does not fit a slot");
  if (const IoFailure* failure = err.io_failure()) {
    if (auto common = common_failure_form(*failure)) {
      return os_error_in(context, std::move(*common), failure->kind(), failure->os_code());
    }
    return os_error_in(context, err.text(), failure->kind(), failure->os_code());
  }
  // An Other keeps its text; what it stood for goes into the type and a note.
  const TransportError::Cause& cause = err.cause();
  auto out = os_error_in(context, err.text(), cause.kind);
  if (cause.why) out.error().with_note(cause.why);
  return out;
}

const char* os_kind_note(IoErrorKind kind) noexcept {
  switch (kind) {
    case IoErrorKind::NotFound:
      return "the file (or a directory on its way) was not found: an open attaches only to what a constructor "
             "has made, and a constructor needs its directory to exist";
    case IoErrorKind::PermissionDenied:
      return "permission denied: this user may not open the file (or search its directory)";
    case IoErrorKind::AlreadyExists: return "something else already exists at the path";
    case IoErrorKind::IsADirectory: return "the path names a directory: name a file in it";
    case IoErrorKind::NotADirectory: return "a part of the path on the way to the file is not a directory";
    case IoErrorKind::FilesystemLoop:
      return "the path is a symbolic link, which is never followed: name the real file";
    case IoErrorKind::Interrupted: return "a signal interrupted the call; it may be tried again";
    case IoErrorKind::ReadOnlyFilesystem: return "the file system is mounted read-only";
    default: return nullptr;
  }
}

namespace {

// The same for a call that named a path, where a timeout can only be the wait
// for another process to finish making the file there.
const char* path_kind_note(IoErrorKind kind) noexcept {
  if (kind == IoErrorKind::TimedOut) {
    return "waited for another process to finish making the file, and it never did: its header was left "
           "unfinished, as by a process that died while making it; if no process is making it, remove it";
  }
  return os_kind_note(kind);
}

// The same for a file the call did not name itself: one it keeps beside its path, or
// one of its other paths.
const char* beside_kind_note(IoErrorKind kind) noexcept {
  if (kind == IoErrorKind::IsADirectory) {
    return "a directory stands where this file goes: remove it, or name another path";
  }
  return path_kind_note(kind);
}

}  // namespace

void note_path(PendingError& err, std::string_view path, std::string_view found, std::string_view found_file) {
  // An operating-system failure at another file than the one at the path (a file kept
  // beside it) names that file, and the cause of its kind is said of that file, unless
  // words about that file say it themselves.
  const bool elsewhere = !found_file.empty() && found_file != path;
  std::string line = "path: " + path_repr(path);
  if (err.has_os_kind && !(elsewhere && !found.empty())) {
    if (elsewhere) {
      line += "\nfile: " + path_repr(found_file);
      if (const char* cause = beside_kind_note(err.os_kind)) {
        line += "; ";
        line += cause;
      }
    } else if (const char* cause = path_kind_note(err.os_kind)) {
      line += "; ";
      line += cause;
    }
  }
  // Said already: in the message itself, or by a note of the failure's own that
  // begins with the same file ("{file} is a FIFO, not a locale ring's tag cell").
  auto said = [&] {
    if (err.message.find(found) != std::string::npos) return true;
    if (found_file.empty()) return false;
    const std::string lead = std::string(found_file) + " ";
    for (std::size_t at = 0; at < err.notes.size();) {
      if (err.notes.compare(at, lead.size(), lead) == 0) return true;
      const std::size_t end = err.notes.find('\n', at);
      at = end == std::string::npos ? err.notes.size() : end + 1;
    }
    return false;
  };
  if (!found.empty() && !said()) {
    line += '\n';
    line += found;
  }
  // In front of the notes the failure carries already.
  note_first(err, line);
}

namespace {

// What a socket failure of this kind says about the address, for its note; null
// for a kind whose name says it all.
const char* address_kind_note(IoErrorKind kind, AddressRole role) noexcept {
  const bool local = role == AddressRole::Local;
  switch (kind) {
    case IoErrorKind::PermissionDenied:
      return local ? "the system refused to bind this address: a port below 1024 needs privilege"
                   : "the system refused to send to this address: it refuses a broadcast address (such as "
                     "255.255.255.255) to a socket that talks to one peer, and any address a firewall rule forbids";
    case IoErrorKind::AddrInUse: return "another socket is bound to this address: name another port, or 0 for any free one";
    case IoErrorKind::AddrNotAvailable:
      return local ? "this is not an address of this host: bind one it has, or 0.0.0.0 for all"
                   : "this address cannot be reached from the address the socket is bound to";
    case IoErrorKind::ConnectionRefused: return "the peer's host answered that nothing receives at this address";
    case IoErrorKind::NetworkUnreachable:
    case IoErrorKind::HostUnreachable: return "no route leads from this host to this address";
    case IoErrorKind::Interrupted: return os_kind_note(kind);
    default: return nullptr;
  }
}

}  // namespace

void note_address(PendingError& err, std::string_view address, AddressRole role) {
  std::string line;
  if (!address.empty()) {
    line = "address: '";
    line += address;
    line += '\'';
  }
  if (err.has_os_kind) {
    if (const char* cause = address_kind_note(err.os_kind, role)) {
      if (!line.empty()) line += "; ";
      line += cause;
    }
  }
  if (!line.empty()) note_first(err, line);
}

void panic(std::string message) { throw Panic{std::move(message)}; }

void refuse_argument(std::string message) { throw std::invalid_argument(message); }

PyObject* panic_exception_type() {
  return g_panic.get([] {
    return PyErr_NewExceptionWithDoc(
        "quenlor.PanicException",
        "Raised when the native code panics: a condition it treats as impossible happened.\n\n"
        "Like SystemExit, it derives from BaseException rather than Exception, so that it\n"
        "propagates all the way through the stack instead of being caught by handlers\n"
        "meant for ordinary failures.",
        PyExc_BaseException, nullptr);
  });
}

PyObject* lagged_type() {
  return g_lagged.get([] {
    return make_exception_type(
        "quenlor.Lagged",
        "A subscriber fell so far behind that what it asked for had already been overwritten. "
        "Raised rather than answered with `None`, because losing items is not the same as having none yet.",
        PyExc_Exception);
  });
}

PyObject* contended_type() {
  return g_contended.get([] {
    return make_exception_type(
        "quenlor.Contended",
        "Another live process holds the lease and its grace period has not run out, so this process "
        "cannot take it.",
        PyExc_Exception);
  });
}

PyObject* wrong_lane_type() {
  return g_wrong_lane.get([] {
    return make_exception_type(
        "quenlor.WrongLane",
        "The key belongs to a different lane of the laned map, and must be written through that lane "
        "rather than this one.",
        PyExc_Exception);
  });
}

namespace {

// The standard OSError subclasses, as the interpreter picks them for an errno, by
// the kind that stands for that errno; every other kind stays OSError (a timeout
// too: no wait of this module raises a timeout exception). Each is raised as a
// subclass of its own that carries errno and strerror as the interpreter's do,
// while str() stays the module's message: the standard str() of an OSError with
// both set is "[Errno N] strerror", whatever its arguments.
struct StandardOsError {
  IoErrorKind kind;
  int code;  // the errno, where the failure kept none of its own
  PyObject* const* base;
  const char* name;
};
const StandardOsError kStandardOsErrors[] = {
    {IoErrorKind::NotFound, ENOENT, &PyExc_FileNotFoundError, "quenlor.FileNotFoundError"},
    {IoErrorKind::PermissionDenied, EACCES, &PyExc_PermissionError, "quenlor.PermissionError"},
    {IoErrorKind::AlreadyExists, EEXIST, &PyExc_FileExistsError, "quenlor.FileExistsError"},
    {IoErrorKind::IsADirectory, EISDIR, &PyExc_IsADirectoryError, "quenlor.IsADirectoryError"},
    {IoErrorKind::NotADirectory, ENOTDIR, &PyExc_NotADirectoryError, "quenlor.NotADirectoryError"},
    {IoErrorKind::Interrupted, EINTR, &PyExc_InterruptedError, "quenlor.InterruptedError"},
    {IoErrorKind::BrokenPipe, EPIPE, &PyExc_BrokenPipeError, "quenlor.BrokenPipeError"},
    {IoErrorKind::ConnectionRefused, ECONNREFUSED, &PyExc_ConnectionRefusedError, "quenlor.ConnectionRefusedError"},
    {IoErrorKind::ConnectionReset, ECONNRESET, &PyExc_ConnectionResetError, "quenlor.ConnectionResetError"},
    {IoErrorKind::ConnectionAborted, ECONNABORTED, &PyExc_ConnectionAbortedError, "quenlor.ConnectionAbortedError"},
};
OnceObject g_standard[std::size(kStandardOsErrors)];

const StandardOsError* standard_os_error(IoErrorKind kind) noexcept {
  for (const StandardOsError& s : kStandardOsErrors) {
    if (s.kind == kind) return &s;
  }
  return nullptr;
}

// The message alone, as BaseException's str() reads the one argument.
PyObject* message_str(PyObject* self) {
  return reinterpret_cast<PyTypeObject*>(PyExc_BaseException)->tp_str(self);
}

// Pickled as the standard class it derives from (this one cannot be imported), with
// its notes and errno: unpickled, str() stays the message (strerror is left unset).
PyObject* reduce_to_standard(PyObject* self, PyObject*) {
  PyObject* args = PyObject_GetAttrString(self, "args");
  PyObject* dict = args ? PyObject_GetAttrString(self, "__dict__") : nullptr;
  PyObject* state = dict ? PyDict_Copy(dict) : nullptr;
  Py_XDECREF(dict);
  PyObject* code = state ? PyObject_GetAttrString(self, "errno") : nullptr;
  PyObject* out = nullptr;
  if (code && PyDict_SetItemString(state, "errno", code) == 0) {
    out = Py_BuildValue("(OOO)", reinterpret_cast<PyObject*>(Py_TYPE(self)->tp_base), args, state);
  }
  Py_XDECREF(code);
  Py_XDECREF(state);
  Py_XDECREF(args);
  return out;
}

PyMethodDef kStandardMethods[] = {
    {"__reduce__", reduce_to_standard, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* standard_type(const StandardOsError& s) {
  return g_standard[&s - kStandardOsErrors].get([&]() -> PyObject* {
    PyType_Slot slots[] = {
        {Py_tp_str, reinterpret_cast<void*>(message_str)},
        {Py_tp_methods, kStandardMethods},
        {Py_tp_doc, const_cast<char*>("Raised for an operating-system error: errno and strerror are the system's, "
                                      "str() is the module's message.")},
        {0, nullptr},
    };
    PyType_Spec spec{s.name, 0, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
    return PyType_FromSpecWithBases(&spec, *s.base);
  });
}

// The errno of a failure of the standard kind `s`: the one the system gave, where
// the failure kept it, else the one the kind stands for.
int errno_of(const PendingError& err, const StandardOsError& s) noexcept {
  return err.os_code != 0 && io_error_kind_from_errno(err.os_code) == s.kind ? err.os_code : s.code;
}

// Raises `message` as the subclass of `s`, with errno and strerror set.
void raise_standard(const StandardOsError& s, const PendingError& err, PyObject* message) {
  PyObject* type = standard_type(s);
  if (!type) return;
  PyObject* exc = PyObject_CallOneArg(type, message);
  if (!exc) return;
  const int code = errno_of(err, s);
  const std::string text = os_error_message(code);
  PyObject* number = PyLong_FromLong(code);
  PyObject* words = number ? decode_text(text) : nullptr;
  const bool set = words && PyObject_SetAttrString(exc, "errno", number) == 0 &&
                   PyObject_SetAttrString(exc, "strerror", words) == 0;
  Py_XDECREF(number);
  Py_XDECREF(words);
  if (set) {
    compat::restore_exception(exc);
  } else {
    Py_DECREF(exc);
  }
}

// The OSError's notes: those the failure carries, else the cause of its kind.
void add_notes(const PendingError& err) {
  std::string_view notes = err.notes;
  if (notes.empty() && err.has_os_kind) {
    if (const char* cause = os_kind_note(err.os_kind)) notes = cause;
  }
  while (!notes.empty()) {
    const auto end = notes.find('\n');
    add_note_to_raised(notes.substr(0, end));
    notes = end == std::string_view::npos ? std::string_view{} : notes.substr(end + 1);
  }
}

}  // namespace

void raise(const PendingError& err) {
  PyObject* type = nullptr;
  switch (err.kind) {
    case Exc::Raised:
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error indicator expected but not set");
      return;
    case Exc::TypeError: type = PyExc_TypeError; break;
    case Exc::ValueError: type = PyExc_ValueError; break;
    case Exc::OSError: type = PyExc_OSError; break;
    case Exc::OverflowError: type = PyExc_OverflowError; break;
    case Exc::KeyError: type = PyExc_KeyError; break;
    case Exc::RuntimeError: type = PyExc_RuntimeError; break;
    case Exc::AttributeError: type = PyExc_AttributeError; break;
    case Exc::MemoryError: PyErr_NoMemory(); return;
    case Exc::Lagged: type = lagged_type(); break;
    case Exc::Contended: type = contended_type(); break;
    case Exc::WrongLane: type = wrong_lane_type(); break;
    case Exc::Panic: type = panic_exception_type(); break;
  }
  if (!type) return;  // making the type failed and raised already
  PyObject* msg = decode_text(err.message);
  if (!msg) return;
  // Exactly one argument, the message str.
  const bool os_kind = err.kind == Exc::OSError && err.has_os_kind;
  if (const StandardOsError* standard = os_kind ? standard_os_error(err.os_kind) : nullptr) {
    raise_standard(*standard, err, msg);
  } else {
    PyErr_SetObject(type, msg);
  }
  Py_DECREF(msg);
  add_notes(err);
}

void raise_panic(const char* message) {
  if (PyObject* type = panic_exception_type()) PyErr_SetString(type, message);
}

void add_argument_note(const char* name) {
  std::string note = "while processing '";
  note += name;
  note += '\'';
  add_note_to_raised(note);
}

void add_note_to_raised(std::string_view text) {
  PyObject* exc = compat::fetch_exception();
  if (!exc) return;
  PyObject* note = decode_text(text);
  if (note) {
    PyObject* r = PyObject_CallMethod(exc, "add_note", "O", note);
    Py_DECREF(note);
    if (r) {
      Py_DECREF(r);
    } else {
      PyErr_Clear();  // the exception is raised without the note
    }
  } else {
    PyErr_Clear();
  }
  compat::restore_exception(exc);
}

}  // namespace quenlor::py
