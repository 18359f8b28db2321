// Failures on their way to Python: a pending error is built by a body without
// touching the interpreter and raised only when the entry returns.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "py/bind/compat.hpp"
#include "vrel/base/io_failure.hpp"

namespace quenlor {
class TransportError;
}

namespace quenlor::py {

enum class Exc : unsigned char {
  TypeError, ValueError, OSError, OverflowError, KeyError, RuntimeError,
  AttributeError, MemoryError, Lagged, Contended, WrongLane, Panic,
  Raised,  // a Python exception is already set on this thread
};

struct PendingError {
  Exc kind = Exc::Raised;
  std::string message;

  static PendingError raised() { return {Exc::Raised, {}}; }
};

template <class T>
using PyResult = std::expected<T, PendingError>;

inline std::unexpected<PendingError> fail(Exc kind, std::string message) {
  return std::unexpected(PendingError{kind, std::move(message)});
}
inline std::unexpected<PendingError> value_error(std::string message) {
  return fail(Exc::ValueError, std::move(message));
}
inline std::unexpected<PendingError> type_error(std::string message) {
  return fail(Exc::TypeError, std::move(message));
}
inline std::unexpected<PendingError> already_raised() { return std::unexpected(PendingError::raised()); }

// A failure that names a shortage of space only by its kind (IoError(StorageFull))
// gains the words a reader looks for: "; no space left on the file system".
void note_shortage(std::string& message);

// One failure, one message, whatever error carries it: a file system out of room
// reads "IoError(StorageFull)" (or QuotaExceeded), to which note_shortage adds the
// words, and a file of another size reads as its sentence ("the region at {} is {}
// bytes on disk, ..."). None for any other failure, which keeps its type's own form.
std::optional<std::string> common_failure_form(const IoFailure& failure);

// The io failure an error carries, where its type says (a member io_failure()).
template <class E>
const IoFailure* carried_io_failure(const E& err) noexcept {
  if constexpr (std::is_same_v<E, IoFailure>) {
    return &err;
  } else if constexpr (requires { err.io_failure(); }) {
    return err.io_failure();
  } else {
    return nullptr;
  }
}

// "{context}: {form}", with the words of a shortage added.
std::unexpected<PendingError> os_error_in(std::string_view context, std::string form);

// The general structure-failure rule: OSError "{context}: {debug form}". Works for
// any error type with a debug() member.
template <class E>
std::unexpected<PendingError> os_error(std::string_view context, const E& err) {
  if (const IoFailure* failure = carried_io_failure(err)) {
    if (auto common = common_failure_form(*failure)) return os_error_in(context, std::move(*common));
  }
  return os_error_in(context, err.debug());
}

// The front-door rule for the queues' TransportError: a payload too large for
// the transport is ValueError "{context}: the item does not fit a slot"; every
// other failure OSError "{context}: {display text}" (not the debug form).
std::unexpected<PendingError> transport_error(std::string_view context, const TransportError& err);

// An internal assertion failure: thrown inside bodies, caught at the call
// boundary and raised as the internal-error exception.
struct Panic {
  std::string message;
};
[[noreturn]] void panic(std::string message);

// Raise a pending error now (the thread must be attached).
void raise(const PendingError& err);

// The internal-error exception type (derives from BaseException), and the
// module's own exception types, each created once per process.
PyObject* panic_exception_type();
PyObject* lagged_type();
PyObject* contended_type();
PyObject* wrong_lane_type();

// Raise the internal-error exception with this message now. When its type
// cannot be made, the failure to make it is what stays raised.
void raise_panic(const char* message);

// Add the note "while processing '{}'" to the exception now raised.
[[gnu::cold]] void add_argument_note(const char* name);

}  // namespace quenlor::py
