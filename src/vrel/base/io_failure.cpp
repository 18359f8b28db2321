/*
 * Maps between system error numbers, IoErrorKind values and the texts shown for them. An errno is
 * folded into a kind when an IoFailure is made, while the failure's detail variant keeps the
 * number itself, so the system's message is looked up only when text() is called. Names and
 * descriptions come from two tables indexed by the enum's value, which ties them to the
 * declaration order in the header. Nothing here changes shared state; last_os_error() depends on
 * errno as the calling thread left it.
 */
#include "vrel/base/io_failure.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quenlor {

namespace {
// Indexed by the enumerator's numeric value, so the entries must stand in the order IoErrorKind
// declares them: StorageFull is value 24 and its name sits at index 24. A kind inserted in the
// middle of the enum needs its name at the same place here and its description at the same place
// in the table below.
constexpr std::array<std::string_view, 44> kKindNames = {
    "NotFound", "PermissionDenied", "ConnectionRefused", "ConnectionReset", "HostUnreachable",
    "NetworkUnreachable", "ConnectionAborted", "NotConnected", "AddrInUse", "AddrNotAvailable",
    "NetworkDown", "BrokenPipe", "AlreadyExists", "WouldBlock", "NotADirectory", "IsADirectory",
    "DirectoryNotEmpty", "ReadOnlyFilesystem", "FilesystemLoop", "StaleNetworkFileHandle",
    "InvalidInput", "InvalidData", "TimedOut", "WriteZero", "StorageFull", "NotSeekable",
    "QuotaExceeded", "FileTooLarge", "ResourceBusy", "ExecutableFileBusy", "Deadlock",
    "CrossesDevices", "TooManyLinks", "InvalidFilename", "ArgumentListTooLong", "Interrupted",
    "Unsupported", "UnexpectedEof", "OutOfMemory", "InProgress", "TooManyOpenFiles",
    "InputOutputError", "Other", "Uncategorized",
};
// Ties the length to the last enumerator, so it works only while Uncategorized stays last. It
// checks the count alone; two swapped names would still compile.
static_assert(kKindNames.size() == static_cast<std::size_t>(IoErrorKind::Uncategorized) + 1);

// Runs parallel to kKindNames, with the same order and the same length.
constexpr std::array<std::string_view, 44> kKindDescriptions = {
    "entity not found", "permission denied", "connection refused", "connection reset", "host unreachable",
    "network unreachable", "connection aborted", "not connected", "address in use", "address not available",
    "network down", "broken pipe", "entity already exists", "operation would block", "not a directory",
    "is a directory", "directory not empty", "read-only filesystem or storage medium",
    "filesystem loop or indirection limit (e.g. symlink loop)", "stale network file handle",
    "invalid input parameter", "invalid data", "timed out", "write zero", "no storage space",
    "seek on unseekable file", "quota exceeded", "file too large", "resource busy", "executable file busy",
    "deadlock", "cross-device link or rename", "too many links", "invalid filename", "argument list too long",
    "operation interrupted", "unsupported", "unexpected end of file", "out of memory", "in progress",
    "too many open files", "input/output error", "other error", "uncategorized error",
};

// On Linux, code 2 gives "No such file or directory (os error 2)".
std::string os_text(int code) {
  std::string out = os_error_message(code);
  out += " (os error ";
  out += std::to_string(code);
  out += ')';
  return out;
}
}  // namespace

std::string os_error_message(int code) {
  char buf[256];
  // Uses the returned pointer rather than buf: the GNU strerror_r may answer with a static string
  // and leave buf untouched. The std::string copies the text before buf goes out of scope.
  return strerror_r(code, buf, sizeof buf);
}

// The value indexes the table with no range check, so kind must be a declared enumerator, not an
// arbitrary number cast to the type. The view refers to a string literal and stays valid for the
// whole run.
std::string_view io_error_kind_name(IoErrorKind kind) noexcept {
  return kKindNames[static_cast<std::size_t>(kind)];
}

std::string_view io_error_kind_description(IoErrorKind kind) noexcept {
  return kKindDescriptions[static_cast<std::size_t>(kind)];
}

// Several numbers may share a kind (EPERM and EACCES), so the number can't be recovered from the
// kind alone. No errno yields InvalidData, which attach_error_of_kind relies on to read that kind
// as a refusal made by the module.
IoErrorKind io_error_kind_from_errno(int err) noexcept {
  using K = IoErrorKind;
  switch (err) {
    case ENOENT: return K::NotFound;
    case EPERM: case EACCES: return K::PermissionDenied;
    case ECONNREFUSED: return K::ConnectionRefused;
    case ECONNRESET: return K::ConnectionReset;
    case EHOSTUNREACH: return K::HostUnreachable;
    case ENETUNREACH: return K::NetworkUnreachable;
    case ECONNABORTED: return K::ConnectionAborted;
    case ENOTCONN: return K::NotConnected;
    case EADDRINUSE: return K::AddrInUse;
    case EADDRNOTAVAIL: return K::AddrNotAvailable;
    case ENETDOWN: return K::NetworkDown;
    case EPIPE: return K::BrokenPipe;
    case EEXIST: return K::AlreadyExists;
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so this label covers both; a second label
    // would be a duplicate case.
    case EAGAIN: return K::WouldBlock;
    case ENOTDIR: return K::NotADirectory;
    case EISDIR: return K::IsADirectory;
    case ENOTEMPTY: return K::DirectoryNotEmpty;
    case EROFS: return K::ReadOnlyFilesystem;
    case ELOOP: return K::FilesystemLoop;
    case ESTALE: return K::StaleNetworkFileHandle;
    case EINVAL: return K::InvalidInput;
    case ETIMEDOUT: return K::TimedOut;
    case ENOSPC: return K::StorageFull;
    case ESPIPE: return K::NotSeekable;
    case EDQUOT: return K::QuotaExceeded;
    case EFBIG: return K::FileTooLarge;
    case EBUSY: return K::ResourceBusy;
    case ETXTBSY: return K::ExecutableFileBusy;
    case EDEADLK: return K::Deadlock;
    case EXDEV: return K::CrossesDevices;
    case EMLINK: return K::TooManyLinks;
    case ENAMETOOLONG: return K::InvalidFilename;
    case E2BIG: return K::ArgumentListTooLong;
    case EINTR: return K::Interrupted;
    case ENOSYS: case EOPNOTSUPP: return K::Unsupported;
    case ENOMEM: return K::OutOfMemory;
    case EINPROGRESS: return K::InProgress;
    case ENFILE: case EMFILE: return K::TooManyOpenFiles;
    case EIO: return K::InputOutputError;
    // Also takes 0 and numbers the list doesn't name; an IoFailure still keeps the number in its
    // Os detail.
    default: return K::Uncategorized;
  }
}

// Not an exact inverse of io_error_kind_from_errno: EPERM comes back as EACCES, ENFILE as EMFILE,
// and EINVAL as 0 because InvalidInput has no single number.
int io_error_kind_errno(IoErrorKind kind) noexcept {
  using K = IoErrorKind;
  switch (kind) {
    case K::NotFound: return ENOENT;
    case K::PermissionDenied: return EACCES;
    case K::ConnectionRefused: return ECONNREFUSED;
    case K::ConnectionReset: return ECONNRESET;
    case K::HostUnreachable: return EHOSTUNREACH;
    case K::NetworkUnreachable: return ENETUNREACH;
    case K::ConnectionAborted: return ECONNABORTED;
    case K::NotConnected: return ENOTCONN;
    case K::AddrInUse: return EADDRINUSE;
    case K::AddrNotAvailable: return EADDRNOTAVAIL;
    case K::NetworkDown: return ENETDOWN;
    case K::BrokenPipe: return EPIPE;
    case K::AlreadyExists: return EEXIST;
    case K::WouldBlock: return EAGAIN;
    case K::NotADirectory: return ENOTDIR;
    case K::IsADirectory: return EISDIR;
    case K::DirectoryNotEmpty: return ENOTEMPTY;
    case K::ReadOnlyFilesystem: return EROFS;
    case K::FilesystemLoop: return ELOOP;
    case K::StaleNetworkFileHandle: return ESTALE;
    case K::StorageFull: return ENOSPC;
    case K::NotSeekable: return ESPIPE;
    case K::QuotaExceeded: return EDQUOT;
    case K::FileTooLarge: return EFBIG;
    case K::ResourceBusy: return EBUSY;
    case K::ExecutableFileBusy: return ETXTBSY;
    case K::Deadlock: return EDEADLK;
    case K::CrossesDevices: return EXDEV;
    case K::TooManyLinks: return EMLINK;
    case K::InvalidFilename: return ENAMETOOLONG;
    case K::ArgumentListTooLong: return E2BIG;
    case K::Interrupted: return EINTR;
    case K::OutOfMemory: return ENOMEM;
    case K::InProgress: return EINPROGRESS;
    case K::TooManyOpenFiles: return EMFILE;
    case K::InputOutputError: return EIO;
    // Kinds the module gives failures of its own too (a refused argument, damaged
    // data, a wait that ran out): no one number stands for them.
    case K::InvalidInput: case K::InvalidData: case K::TimedOut: case K::WriteZero: case K::Unsupported:
    case K::UnexpectedEof: case K::Other: case K::Uncategorized: return 0;
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler that
  // warns about unhandled enumerators can point out a newly added kind.
  return 0;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  // Unsigned matters: where plain char is signed, bytes from 0x80 up would be negative, pass the c
  // < 0x20 test and be escaped. As it is, UTF-8 sequences go through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string SizeMismatch::text() const {
  return "the region at " + path + " is " + std::to_string(on_disk) +
         " bytes on disk, a different size than the " + std::to_string(requested) +
         " requested; it was created at another capacity";
}

// Unlike text(), quotes and escapes the path, so a newline or quote in it can't break up the debug
// form.
std::string SizeMismatch::debug() const {
  return "SizeMismatch { path: " + debug_quote(path) + ", on_disk: " + std::to_string(on_disk) +
         ", requested: " + std::to_string(requested) + " }";
}

// Call it directly after the failed operation, since any library call in between may overwrite
// errno.
IoFailure IoFailure::last_os_error() noexcept { return from_errno(errno); }

// Only the Os alternative carries a number; the others answer 0 even when their kind has a
// matching errno.
int IoFailure::os_code() const noexcept {
  const Os* os = std::get_if<Os>(&detail_);
  return os ? os->code : 0;
}

std::string IoFailure::text() const {
  struct Visitor {
    std::string operator()(const Os& os) const {
      // With what set to "open" and code 2, Linux gives "open: No such file or directory (os error
      // 2)"; with a null what, the prefix and colon are left out.
      return os.what ? std::string(os.what) + ": " + os_text(os.code) : os_text(os.code);
    }
    // Fixed holds only the pointer, so its characters must be non-null and outlive the failure, as
    // a string literal does; Made owns its text.
    std::string operator()(const Fixed& f) const { return f.text; }
    std::string operator()(const Made& m) const { return m.text; }
    std::string operator()(const SizeMismatch& s) const { return s.text(); }
    std::string operator()(const Foreign& f) const { return f.text; }
  };
  return std::visit(Visitor{}, detail_);
}

// The display text: a failure reaches a Python caller inside a message, where the
// fields of a struct ("Os { code: 21, kind: ... }") would show the inside of the module.
std::string IoFailure::debug() const { return text(); }

std::string io_error_debug(IoErrorKind kind) { return "IoError(" + std::string(io_error_kind_name(kind)) + ")"; }

// For LayoutMismatch the kind field is ignored, since it holds only a filler value there.
std::string AttachError::debug() const {
  if (code == Code::LayoutMismatch) return "LayoutMismatch";
  return io_error_debug(kind);
}

// The multi-line form, with the kind indented by four spaces and followed by a comma;
// LayoutMismatch has no payload and reads the same in both forms.
std::string AttachError::debug_alternate() const {
  if (code == Code::LayoutMismatch) return "LayoutMismatch";
  return "IoError(\n    " + std::string(io_error_kind_name(kind)) + ",\n)";
}

}  // namespace quenlor
