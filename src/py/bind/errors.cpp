#include "py/bind/errors.hpp"

#include "py/bind/boundary.hpp"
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

std::unexpected<PendingError> os_error_in(std::string_view context, std::string form) {
  std::string msg(context);
  msg += ": ";
  msg += form;
  note_shortage(msg);
  return fail(Exc::OSError, std::move(msg));
}

std::unexpected<PendingError> transport_error(std::string_view context, const TransportError& err) {
  if (err.is_payload_too_large()) return value_error(std::string(context) + ": the item does not fit a slot");
  if (const IoFailure* failure = err.io_failure()) {
    if (auto common = common_failure_form(*failure)) return os_error_in(context, std::move(*common));
  }
  return os_error_in(context, err.text());
}

void panic(std::string message) { throw Panic{std::move(message)}; }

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
  // A system text in a locale that is not UTF-8 must not turn the failure
  // into a decoding error of its own.
  PyObject* msg = PyUnicode_DecodeUTF8(err.message.data(), static_cast<Py_ssize_t>(err.message.size()), "replace");
  if (!msg) return;
  // KeyError and friends: exactly one argument, the message str.
  PyErr_SetObject(type, msg);
  Py_DECREF(msg);
}

void raise_panic(const char* message) {
  if (PyObject* type = panic_exception_type()) PyErr_SetString(type, message);
}

void add_argument_note(const char* name) {
  PyObject* exc = compat::fetch_exception();
  if (!exc) return;
  PyObject* note = PyUnicode_FromFormat("while processing '%s'", name);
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
