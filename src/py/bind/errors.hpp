// Failures on their way to Python: a pending error is built by a body without
// touching the interpreter and raised only when the entry returns.
#pragma once

#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "py/bind/compat.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/files/refusal_notes.hpp"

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
  // An OSError's operating-system kind, where the failure carries one: it picks
  // the standard subclass (FileNotFoundError for NotFound, ...), the message
  // staying as it is; and the system's error number where the failure kept it
  // (0: the one the kind stands for), for the subclass's errno.
  bool has_os_kind = false;
  IoErrorKind os_kind = IoErrorKind::Other;
  int os_code = 0;
  // Notes added to the exception (add_note), one a line: what the message
  // leaves out (the path, the cause, what to do). After a NUL at their end, the file
  // an operating-system failure concerns (the path the call was given, or a file it
  // keeps beside it), for the exception's filename: kept in the same string, since a
  // failure travels inside every call's answer, which must not grow for it.
  std::string notes;

  static PendingError raised() { return {Exc::Raised}; }

  std::string_view note_lines() const noexcept { return std::string_view(notes).substr(0, notes.find('\0')); }
  std::string_view filename() const noexcept {
    const auto at = notes.find('\0');
    return at == std::string::npos ? std::string_view{} : std::string_view(notes).substr(at + 1);
  }
  void set_filename(std::string_view file);

  PendingError& with_os_kind(IoErrorKind k, int code = 0) {
    has_os_kind = true;
    os_kind = k;
    os_code = code;
    return *this;
  }
  PendingError& with_note(std::string_view note);
};

// Puts `note` in front of the notes the failure carries.
void note_first(PendingError& err, std::string_view note);
// Puts first the arguments `found` says the call refused by their values alone, and
// the rule they break ("capacity must be 1 to 1073741807 slots; given capacity=0"),
// when it says so.
void note_refused_sizes(PendingError& err, const RefusalNotes& found);

template <class T>
using PyResult = std::expected<T, PendingError>;

inline std::unexpected<PendingError> fail(Exc kind, std::string message) {
  PendingError err;
  err.kind = kind;
  err.message = std::move(message);
  return std::unexpected(std::move(err));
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

// One failure, one message, whatever error carries it: a shortage reads by its kind,
// a file system out of room "IoError(StorageFull)" (or QuotaExceeded), to which
// note_shortage adds the words, a process out of descriptors
// "IoError(TooManyOpenFiles)"; a file of another size reads as its sentence ("the
// region at {} is {} bytes on disk, ..."). None for any other failure, which keeps its
// type's own form.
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

// The operating-system kind an error carries, where it has one: an io failure's
// kind, the kind an error that wraps others says it carries (os_kind(), where its
// form does not name it), or the kind of the IoError (or Io) variant that nearly
// every structure error has. (Another error that wraps one names the kind in its
// debug form, where os_error_in finds it.)
template <class E>
std::optional<IoErrorKind> carried_io_kind(const E& err) noexcept {
  if (const IoFailure* failure = carried_io_failure(err)) return failure->kind();
  if constexpr (requires { { err.os_kind() } -> std::same_as<std::optional<IoErrorKind>>; }) {
    return err.os_kind();
  } else if constexpr (requires { E::Code::IoError; err.code; { err.kind } -> std::convertible_to<IoErrorKind>; }) {
    if (err.code == E::Code::IoError) return err.kind;
  } else if constexpr (requires { E::Code::Io; err.code; { err.kind } -> std::convertible_to<IoErrorKind>; }) {
    if (err.code == E::Code::Io) return err.kind;
  }
  return std::nullopt;
}

// "{context}: {form}", with the words of a shortage added, and the kind the
// failure carries (when none is given, the one its form names, if any) with the
// system's error number where it kept one. A shortage reads by its kind alone
// ("{context}: IoError(TooManyOpenFiles)"), whatever the form around it.
std::unexpected<PendingError> os_error_in(std::string_view context, std::string form,
                                          std::optional<IoErrorKind> kind = std::nullopt, int code = 0);

// A thread the system would not start: OSError "{context}: failed to spawn
// thread: {the system's text}" (no context when empty) with the system's errno,
// so EAGAIN raises BlockingIOError.
std::unexpected<PendingError> thread_refused(std::string_view context, const IoFailure& failure);

// A count a structure read from its file, refused past `most`, the most the file can
// hold: only damage to the file writes such a count (a killed writer leaves a count off
// by the one change it did not count). OSError "{context}: the count word reads
// {count}, more than the {most} {held} holds: the file is damaged", where `held` says
// what is counted and by what ("entries the map").
PyResult<std::uint64_t> checked_count(std::string_view context, std::uint64_t count, std::uint64_t most,
                                      std::string_view held);
// A count as a repr shows it: as it reads, or "damaged" past `most`. Never raises.
std::string count_shown(std::uint64_t count, std::uint64_t most);

// The general structure-failure rule: OSError "{context}: {debug form}". Works for
// any error type with a debug() member.
template <class E>
std::unexpected<PendingError> os_error(std::string_view context, const E& err) {
  const std::optional<IoErrorKind> kind = carried_io_kind(err);
  const IoFailure* failure = carried_io_failure(err);
  const int code = failure ? failure->os_code() : 0;
  if (failure) {
    if (auto common = common_failure_form(*failure)) return os_error_in(context, std::move(*common), kind, code);
  }
  if constexpr (std::is_same_v<E, IoFailure>) {
    // A bare failure in the module's own words (a file refused for what stands there, a
    // FIFO expected) reads as those words, not inside the debug form of an io error.
    if (code == 0) return os_error_in(context, err.text(), kind, code);
  }
  return os_error_in(context, err.debug(), kind, code);
}

// What an OSError of this kind leaves out: its cause in words and what to do,
// for the exception's note; null for a kind whose name says it all.
const char* os_kind_note(IoErrorKind kind) noexcept;

// A failure of a call that named a path gains a note naming it, in front of
// the others (with the cause of its kind when it has one), then a note of what
// the call found where it refused a file (`found`, about the file `found_file`),
// unless the failure's text or notes speak of that file already. An operating-
// system failure at another file (`found_file`: a file kept beside the path) names
// that file, and the cause of its kind is said of it; words about it (`found`)
// say the cause in its place.
void note_path(PendingError& err, std::string_view path, std::string_view found = {},
               std::string_view found_file = {});

// Which end of a socket a failure is about: the address it binds, or the peer's.
enum class AddressRole : unsigned char { Local, Peer };
// A failure of a socket call gains a note about its address (in front of the
// others): "address: '{address}'" when known, and the cause of its kind in
// words of addresses, not of files (the system refuses to send to a broadcast
// address, a port below 1024 needs privilege, ...).
void note_address(PendingError& err, std::string_view address, AddressRole role);

// The front-door rule for the queues' TransportError: a payload too large for
// the transport is ValueError "{context}: the item does not fit a slot"; every
// other failure OSError "{context}: {display text}" (not the debug form), but a
// shortage, carried or named as an Other's cause, which reads by its kind
// ("{context}: IoError(TooManyOpenFiles)", os_error_in).
std::unexpected<PendingError> transport_error(std::string_view context, const TransportError& err);

// An internal assertion failure: thrown inside bodies, caught at the call
// boundary and raised as the internal-error exception.
struct Panic {
  std::string message;
};
[[noreturn]] void panic(std::string message);

// A caller's argument refused deep inside a body that answers no pending error
// (a slot index past the table, say): thrown as std::invalid_argument, which the
// call boundary raises as ValueError with the message, as it does for a structure
// that throws it for an argument it cannot take. Nothing a caller passes reaches
// the internal-error exception.
[[noreturn]] void refuse_argument(std::string message);

// Raise a pending error now (the thread must be attached).
void raise(const PendingError& err);

// Sets the module's `_os_error` (left out of __all__), which unpickling calls to
// rebuild an operating-system error as the module raised it.
int add_os_error_rebuilder(PyObject* module);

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
// Add a note to the exception now raised; when that fails, it stays raised
// without the note.
[[gnu::cold]] void add_note_to_raised(std::string_view note);

}  // namespace quenlor::py
