#include "py/bind/errors.hpp"

#include <cerrno>
#include <cstdio>
#include <iterator>
#include <stdexcept>

#include "py/bind/boundary.hpp"
#include "vrel/base/named_thread.hpp"
#include "vrel/base/utf8.hpp"
#include "vrel/channels/transport_error.hpp"
#include "vrel/files/refusal_notes.hpp"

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
  const std::size_t end = note_lines().size();
  std::string line = end == 0 ? std::string(note) : '\n' + std::string(note);
  notes.insert(end, line);
  return *this;
}

void PendingError::set_filename(std::string_view file) {
  notes.resize(note_lines().size());
  notes += '\0';
  notes += file;
}

void note_first(PendingError& err, std::string_view note) {
  std::string line(note);
  if (!err.note_lines().empty()) line += '\n';
  err.notes.insert(0, line);
}

void note_refused_sizes(PendingError& err, const RefusalNotes& found) {
  if (const auto& sizes = found.sizes()) note_first(err, sizes->rule + "; given " + sizes->given);
}

namespace {

// The kind an error's debug form names, for errors that wrap the one that
// carries it ("Lock(IoError(NotFound))", "Semaphore(Atomic(IoError(NotFound)))",
// "Io(NotFound, ...)"): a kind's name right after "IoError(", "Io(" or "kind: "
// (a form names one at most).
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
  // A shortage reads one way whatever error carries it ("Io(TooManyOpenFiles)", a
  // front-door queue's "transport: Other", a wrapper's "Ring(IoError(StorageFull))"),
  // so that the reader learns what ran out; the notes say which file it was.
  if (kind && is_shortage(*kind)) form = io_error_debug(*kind);
  std::string msg(context);
  msg += ": ";
  msg += form;
  note_shortage(msg);
  auto err = fail(Exc::OSError, std::move(msg));
  if (kind) err.error().with_os_kind(*kind, code);
  return err;
}

std::unexpected<PendingError> thread_refused(std::string_view context, const IoFailure& failure) {
  // No file is at fault: what the attaches before the start noted of theirs does not apply.
  forget_refusal();
  std::string msg = context.empty() ? std::string() : std::string(context) + ": ";
  msg += kThreadRefused;
  msg += ": ";
  msg += failure.text();
  auto err = fail(Exc::OSError, std::move(msg));
  err.error().with_os_kind(failure.kind(), failure.os_code());
  err.error().with_note(
      "the system starts no more threads here now (the user's process limit RLIMIT_NPROC, a container's pid "
      "limit, or memory): the call may be tried again once threads end or the limit is raised");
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
  // An Other that stands for a refusal of a file reads as every structure's does, by
  // the fold: IoError(kind), LayoutMismatch for a file that is not the queue's; the
  // kind picks the type too. Any other Other keeps its text, what it stood for in a
  // note. A blocking operation that ran out of time is a TimeoutError, as the
  // interpreter's are.
  const TransportError::Cause& cause = err.cause();
  const bool timed_out = err.code() == TransportError::Code::Timeout;
  std::string form =
      cause.kind && err.is(TransportFault::Other) ? attach_error_of_kind(*cause.kind).debug() : err.text();
  auto out = os_error_in(context, std::move(form), timed_out ? std::optional(IoErrorKind::TimedOut) : cause.kind);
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
  // The file the system refused, for the exception's filename (as an OSError of
  // Python's own names the file its call failed on).
  if (err.has_os_kind && err.filename().empty()) err.set_filename(elsewhere ? found_file : path);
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
    const std::string_view lines = err.note_lines();
    for (std::size_t at = 0; at < lines.size();) {
      if (lines.substr(at).starts_with(lead)) return true;
      const std::size_t end = lines.find('\n', at);
      at = end == std::string_view::npos ? lines.size() : end + 1;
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

// The class of an OSError that carries an operating-system kind: the standard subclass
// the interpreter picks for that kind's errno (TimeoutError for a wait that ran out,
// with no errno where no system call said so), else OSError itself. Each is raised as
// a subclass of its own that carries errno, strerror and filename as the
// interpreter's do (args are (errno, strerror)), while str() stays the module's
// message: the standard str() of an OSError with errno set is "[Errno N] strerror".
struct OsErrorClass {
  IoErrorKind kind;
  PyObject* const* base;
  const char* name;
};
const OsErrorClass kOsErrorClasses[] = {
    {IoErrorKind::Other, &PyExc_OSError, "quenlor.OSError"},  // every kind not below
    {IoErrorKind::NotFound, &PyExc_FileNotFoundError, "quenlor.FileNotFoundError"},
    {IoErrorKind::PermissionDenied, &PyExc_PermissionError, "quenlor.PermissionError"},
    {IoErrorKind::AlreadyExists, &PyExc_FileExistsError, "quenlor.FileExistsError"},
    {IoErrorKind::IsADirectory, &PyExc_IsADirectoryError, "quenlor.IsADirectoryError"},
    {IoErrorKind::NotADirectory, &PyExc_NotADirectoryError, "quenlor.NotADirectoryError"},
    {IoErrorKind::Interrupted, &PyExc_InterruptedError, "quenlor.InterruptedError"},
    {IoErrorKind::WouldBlock, &PyExc_BlockingIOError, "quenlor.BlockingIOError"},
    {IoErrorKind::BrokenPipe, &PyExc_BrokenPipeError, "quenlor.BrokenPipeError"},
    {IoErrorKind::ConnectionRefused, &PyExc_ConnectionRefusedError, "quenlor.ConnectionRefusedError"},
    {IoErrorKind::ConnectionReset, &PyExc_ConnectionResetError, "quenlor.ConnectionResetError"},
    {IoErrorKind::ConnectionAborted, &PyExc_ConnectionAbortedError, "quenlor.ConnectionAbortedError"},
    {IoErrorKind::TimedOut, &PyExc_TimeoutError, "quenlor.TimeoutError"},
};
const OsErrorClass& kPlainOsError = kOsErrorClasses[0];
OnceObject g_os_error_types[std::size(kOsErrorClasses)];

// The subclass for a kind, null for a kind raised as OSError itself.
const OsErrorClass* os_error_subclass(IoErrorKind kind) noexcept {
  for (const OsErrorClass& c : kOsErrorClasses) {
    if (&c != &kPlainOsError && c.kind == kind) return &c;
  }
  return nullptr;
}

// The errno of a failure: the one the system gave, where the failure kept it, else
// the one its kind stands for; 0 for a failure the module made of a kind no number
// stands for (a wait that ran out, damaged data).
int errno_of(const PendingError& err) noexcept {
  if (err.os_code != 0 && io_error_kind_from_errno(err.os_code) == err.os_kind) return err.os_code;
  return io_error_kind_errno(err.os_kind);
}

// Where an exception of these classes keeps the module's message (args hold errno and
// strerror, as the interpreter's own do).
constexpr const char kMessageAttr[] = "_message";

// The message, or the standard text where the exception was made without one.
PyObject* message_str(PyObject* self) {
  if (PyObject* message = PyObject_GetAttrString(self, kMessageAttr)) return message;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
  PyErr_Clear();
  return reinterpret_cast<PyTypeObject*>(PyExc_OSError)->tp_str(self);
}

// Pickled as the interpreter pickles an OSError (errno, strerror and filename as
// arguments; the message and the notes in the instance's state), but rebuilt through
// the module's `_os_error`, which this class cannot be imported by: unpickled, it is
// this class again, its str() the message.
PyObject* reduce_os_error(PyObject* self, PyObject*) {
  PyObject* reduce = PyObject_GetAttrString(PyExc_OSError, "__reduce__");
  PyObject* standard = reduce ? PyObject_CallOneArg(reduce, self) : nullptr;
  Py_XDECREF(reduce);
  if (!standard) return nullptr;
  PyObject* out = nullptr;
  PyObject* module = PyImport_ImportModule("_quenlor");
  PyObject* rebuild = module ? PyObject_GetAttrString(module, "_os_error") : nullptr;
  Py_XDECREF(module);
  PyObject* args = rebuild && PyTuple_Check(standard) && PyTuple_GET_SIZE(standard) >= 2 ? PyTuple_GET_ITEM(standard, 1)
                                                                                        : nullptr;
  if (args && PyTuple_Check(args)) {
    PyObject* base = reinterpret_cast<PyObject*>(Py_TYPE(self)->tp_base);
    PyObject* head = PyTuple_Pack(1, base);
    PyObject* joined = head ? PySequence_Concat(head, args) : nullptr;
    Py_XDECREF(head);
    PyObject* state = PyTuple_GET_SIZE(standard) > 2 ? PyTuple_GET_ITEM(standard, 2) : Py_None;
    if (joined) out = PyTuple_Pack(3, rebuild, joined, state);
    Py_XDECREF(joined);
  }
  Py_XDECREF(rebuild);
  Py_DECREF(standard);
  return out;
}

PyMethodDef kOsErrorMethods[] = {
    {"__reduce__", reduce_os_error, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* os_error_type(const OsErrorClass& c) {
  return g_os_error_types[&c - kOsErrorClasses].get([&]() -> PyObject* {
    PyType_Slot slots[] = {
        {Py_tp_str, reinterpret_cast<void*>(message_str)},
        {Py_tp_methods, kOsErrorMethods},
        {Py_tp_doc, const_cast<char*>("Raised for an operating-system error: errno, strerror and filename are the "
                                      "system's, str() is the module's message.")},
        {0, nullptr},
    };
    PyType_Spec spec{c.name, 0, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
    return PyType_FromSpecWithBases(&spec, *c.base);
  });
}

// `_os_error(base, *args)`: the exception of the module's class for the standard
// class `base`, made from `args` (what unpickling calls).
PyObject* rebuild_os_error(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1) {
    PyErr_SetString(PyExc_TypeError, "_os_error() needs the standard class first");
    return nullptr;
  }
  PyObject* type = args[0];
  for (const OsErrorClass& c : kOsErrorClasses) {
    if (*c.base == args[0]) {
      type = os_error_type(c);
      break;
    }
  }
  if (!type) return nullptr;
  return PyObject_Vectorcall(type, args + 1, static_cast<std::size_t>(nargs - 1), nullptr);
}

PyMethodDef kRebuildOsError = {"_os_error", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(rebuild_os_error)),
                               METH_FASTCALL, "Rebuilds a pickled operating-system error of the module."};

// Raises `message` as the class `c` of an operating-system failure: with errno and
// strerror (and filename, where the failure concerns a path) where it has an errno,
// else with the message as its one argument.
void raise_os_error(const OsErrorClass& c, const PendingError& err, PyObject* message, int code) {
  PyObject* type = os_error_type(c);
  if (!type) return;
  PyObject* exc = nullptr;
  if (code == 0) {
    exc = PyObject_CallOneArg(type, message);
  } else {
    PyObject* number = PyLong_FromLong(code);
    PyObject* words = number ? decode_text(os_error_message(code)) : nullptr;
    const std::string_view file = err.filename();
    PyObject* filename = nullptr;
    if (words && !file.empty()) {
      filename = PyUnicode_DecodeFSDefaultAndSize(file.data(), static_cast<Py_ssize_t>(file.size()));
    }
    if (words && (file.empty() || filename)) {
      exc = filename ? PyObject_CallFunctionObjArgs(type, number, words, filename, nullptr)
                     : PyObject_CallFunctionObjArgs(type, number, words, nullptr);
    }
    Py_XDECREF(number);
    Py_XDECREF(words);
    Py_XDECREF(filename);
    if (exc && PyObject_SetAttrString(exc, kMessageAttr, message) < 0) Py_CLEAR(exc);
  }
  if (exc) compat::restore_exception(exc);
}

// The OSError's notes: those the failure carries, else the cause of its kind.
void add_notes(const PendingError& err) {
  std::string_view notes = err.note_lines();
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
  // A failure of the system's: its errno and strerror as the arguments, the message
  // kept for str(); any other failure: exactly one argument, the message str.
  const bool os_kind = err.kind == Exc::OSError && err.has_os_kind;
  const OsErrorClass* subclass = os_kind ? os_error_subclass(err.os_kind) : nullptr;
  const int code = os_kind ? errno_of(err) : 0;
  if (subclass || code != 0) {
    raise_os_error(subclass ? *subclass : kPlainOsError, err, msg, code);
  } else {
    PyErr_SetObject(type, msg);
  }
  Py_DECREF(msg);
  add_notes(err);
}

int add_os_error_rebuilder(PyObject* module) {
  PyObject* name = PyModule_GetNameObject(module);
  if (!name) return -1;
  PyObject* fn = PyCMethod_New(&kRebuildOsError, module, name, nullptr);
  Py_DECREF(name);
  if (!fn) return -1;
  const int r = PyObject_SetAttrString(module, kRebuildOsError.ml_name, fn);
  Py_DECREF(fn);
  return r;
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
