// The io-level failure every file and system operation reports, and the fold by
// which a structure turns it into its own error (IoError(kind) or LayoutMismatch).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace quenlor {

enum class IoErrorKind : std::uint8_t {
  NotFound, PermissionDenied, ConnectionRefused, ConnectionReset, HostUnreachable,
  NetworkUnreachable, ConnectionAborted, NotConnected, AddrInUse, AddrNotAvailable,
  NetworkDown, BrokenPipe, AlreadyExists, WouldBlock, NotADirectory, IsADirectory,
  DirectoryNotEmpty, ReadOnlyFilesystem, FilesystemLoop, StaleNetworkFileHandle,
  InvalidInput, InvalidData, TimedOut, WriteZero, StorageFull, NotSeekable,
  QuotaExceeded, FileTooLarge, ResourceBusy, ExecutableFileBusy, Deadlock,
  CrossesDevices, TooManyLinks, InvalidFilename, ArgumentListTooLong, Interrupted,
  Unsupported, UnexpectedEof, OutOfMemory, InProgress, TooManyOpenFiles,
  InputOutputError, Other, Uncategorized,
};

std::string_view io_error_kind_name(IoErrorKind kind) noexcept;
// The kind's standard description, for display texts ("entity not found").
std::string_view io_error_kind_description(IoErrorKind kind) noexcept;
// "IoError(" kind ")": the debug form of every structure error's IoError variant.
std::string io_error_debug(IoErrorKind kind);
IoErrorKind io_error_kind_from_errno(int err) noexcept;
// The error number a kind stands for where only the system reports that kind
// (ENOSPC for StorageFull), for a failure that kept its kind alone; 0 for a kind the
// module gives failures of its own too (InvalidInput, InvalidData, TimedOut, ...).
int io_error_kind_errno(IoErrorKind kind) noexcept;
// The system's message for an error number ("No such file or directory").
std::string os_error_message(int code);

// Rust-style quoting of a string inside a debug form: double quotes, escapes.
std::string debug_quote(std::string_view text);

// The payload of "the file exists, is not empty, and is shorter than asked".
struct SizeMismatch {
  std::string path;
  std::uint64_t on_disk = 0;
  std::uint64_t requested = 0;

  std::string text() const;
  std::string debug() const;
};

class IoFailure {
 public:
  // `what`, when set, names what the system refused; the text puts it first.
  struct Os { int code; const char* what = nullptr; };
  struct Fixed { const char* text; };
  struct Made { std::string text; };
  // Something other than a file of the kind asked for stands at a path (a FIFO, a
  // file of another kind): the structure reports LayoutMismatch, the text says what.
  struct Foreign { std::string text; };

  static IoFailure from_errno(int err) { return IoFailure(io_error_kind_from_errno(err), Os{err}); }
  // The system's error with what it refused in front: "{what}: {the system's text}".
  static IoFailure from_errno_in(const char* what, int err) {
    return IoFailure(io_error_kind_from_errno(err), Os{err, what});
  }
  static IoFailure last_os_error() noexcept;
  static IoFailure fixed(IoErrorKind kind, const char* text) { return IoFailure(kind, Fixed{text}); }
  static IoFailure made(IoErrorKind kind, std::string text) { return IoFailure(kind, Made{std::move(text)}); }
  static IoFailure size_mismatch(SizeMismatch m) { return IoFailure(IoErrorKind::InvalidData, std::move(m)); }
  static IoFailure foreign(std::string text) { return IoFailure(IoErrorKind::InvalidData, Foreign{std::move(text)}); }

  IoErrorKind kind() const noexcept { return kind_; }
  // The OS error number, or 0 when the failure was made by the module.
  int os_code() const noexcept;
  const SizeMismatch* size_mismatch_payload() const noexcept { return std::get_if<SizeMismatch>(&detail_); }
  bool is_foreign() const noexcept { return std::holds_alternative<Foreign>(detail_); }

  std::string text() const;   // display form
  std::string debug() const;  // within a structure error's debug form: the display form

 private:
  using Detail = std::variant<Os, Fixed, Made, SizeMismatch, Foreign>;
  IoFailure(IoErrorKind kind, Detail detail) : kind_(kind), detail_(std::move(detail)) {}
  IoErrorKind kind_;
  Detail detail_;
};

inline bool is_size_mismatch(const IoFailure& f) noexcept {
  return f.kind() == IoErrorKind::InvalidData && f.size_mismatch_payload() != nullptr;
}
// The file at the path is not one of the kind asked for (too short, or something else
// altogether): what structures report as LayoutMismatch.
inline bool is_layout_refusal(const IoFailure& f) noexcept { return is_size_mismatch(f) || f.is_foreign(); }
// The system out of something the caller can free or have raised: a file system out of
// room, the user's quota, or the descriptors this process (or the system) may have
// open. Such a failure reads by its kind wherever it arises (IoError(StorageFull),
// IoError(TooManyOpenFiles)), so that the reader learns what ran out.
inline bool is_shortage(IoErrorKind kind) noexcept {
  return kind == IoErrorKind::StorageFull || kind == IoErrorKind::QuotaExceeded || kind == IoErrorKind::TooManyOpenFiles;
}
inline bool is_shortage(const IoFailure& f) noexcept { return is_shortage(f.kind()); }
inline bool io_error_is_permission_denied(const IoFailure& f) noexcept {
  return f.kind() == IoErrorKind::PermissionDenied;
}

// The smallest structure error: the two variants every structure error has.
// Larger error types embed the same two and fold failures the same way.
struct AttachError {
  enum class Code : std::uint8_t { IoError, LayoutMismatch };
  Code code = Code::LayoutMismatch;
  IoErrorKind kind = IoErrorKind::Other;  // meaningful for IoError only

  static AttachError io(IoErrorKind k) { return {Code::IoError, k}; }
  static AttachError layout_mismatch() { return {Code::LayoutMismatch, IoErrorKind::Other}; }
  bool operator==(const AttachError&) const = default;

  std::string debug() const;
  std::string debug_alternate() const;
};

// The fold every structure applies to a create-or-attach or attach failure:
// a size mismatch or a foreign file becomes LayoutMismatch, anything else
// IoError(kind). The failure's text, number and payload are dropped.
template <class E = AttachError>
E attach_error_from_io(const IoFailure& f) {
  return is_layout_refusal(f) ? E::layout_mismatch() : E::io(f.kind());
}

// The same fold for a failure kept by its kind alone: InvalidData, which only the
// module's own refusals of a file carry (too short, something else there), is
// LayoutMismatch.
inline AttachError attach_error_of_kind(IoErrorKind k) {
  return k == IoErrorKind::InvalidData ? AttachError::layout_mismatch() : AttachError::io(k);
}

// An AttachError carried into a larger structure error with the same two variants.
template <class E>
E attach_error_as(const AttachError& e) {
  return e.code == AttachError::Code::LayoutMismatch ? E::layout_mismatch() : E::io(e.kind);
}

}  // namespace quenlor
