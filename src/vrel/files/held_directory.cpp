/*
 * Turns paths into a directory descriptor plus a name for the *at family of system calls, by way
 * of a per-thread chain of guards. Entering a guard puts it at the head of the chain and its
 * destructor puts the previous head back, so guards must go in reverse order on the thread that
 * entered them. system_path looks only at the head and compares paths as text, so another spelling
 * of the held directory is not recognised. A guard either owns the descriptor it opened or borrows
 * that of a KeptDirectory, whose path text it then views without copying.
 */
#include "vrel/files/held_directory.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "vrel/files/refusal_notes.hpp"

namespace quenlor {

namespace {
thread_local HeldDirectory* t_innermost = nullptr;
}  // namespace

std::string_view without_trailing_slashes(std::string_view path) noexcept {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::string directory_of(std::string_view path) {
  const std::string_view whole = without_trailing_slashes(path);
  const std::size_t slash = whole.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // "a//b/" is first cut to "a//b" and split at index 2; the "a/" before it is trimmed again to
  // "a". A slash at index 0 would leave an empty string, hence the explicit "/".
  return std::string(slash == 0 ? "/" : without_trailing_slashes(whole.substr(0, slash)));
}

std::string_view last_component(std::string_view path) noexcept {
  const std::string_view whole = without_trailing_slashes(path);
  const std::size_t slash = whole.rfind('/');
  // For "/" the part after the slash would be empty, so the root is returned whole.
  return slash == std::string_view::npos || whole == "/" ? whole : whole.substr(slash + 1);
}

HeldDirectory::~HeldDirectory() {
  // A guard that never entered, or whose hold failed, is not in the chain and must leave its head
  // alone.
  if (fd_ < 0) return;
  t_innermost = outer_;
  if (owned_) ::close(fd_);
}

void HeldDirectory::enter(int fd, std::string_view path) noexcept {
  fd_ = fd;
  path_ = path;
  outer_ = std::exchange(t_innermost, this);
}

void HeldDirectory::hold(const KeptDirectory& kept) noexcept { enter(kept.fd(), kept.path()); }

std::expected<struct stat, IoFailure> HeldDirectory::hold(std::string_view path) {
  auto refused = [&](int err) {
    note_failed_file(path);
    return std::unexpected(IoFailure::from_errno(err));
  };
  // c_str() would end at an embedded NUL and name a different file, so such a path is refused
  // before any system call.
  if (path.empty() || path.find('\0') != std::string_view::npos) return refused(ENOENT);
  // With a trailing slash the system would follow a link at the last component.
  const std::string at(without_trailing_slashes(path));
  // O_PATH opens a link itself under O_NOFOLLOW, and waits on nothing (a FIFO).
  int fd;
  do fd = ::open(at.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return refused(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return refused(err);
  }
  if (!S_ISDIR(st.st_mode)) {
    ::close(fd);
    return refused(S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR);
  }
  owned_ = true;
  // Stored before enter, because path_ becomes a view of this member and must not refer to the
  // local string.
  own_path_ = at;
  enter(fd, own_path_);
  return st;
}

std::expected<KeptDirectory, int> KeptDirectory::open_beside(std::string_view path) {
  std::string dir = directory_of(path);
  if (dir.find('\0') != std::string::npos) return std::unexpected(ENOENT);
  int fd;
  do fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  return KeptDirectory(fd, std::move(dir));
}

std::expected<KeptDirectory, IoFailure> KeptDirectory::beside(std::string_view path) {
  auto opened = open_beside(path);
  if (!opened) {
    note_failed_file(path);
    return std::unexpected(IoFailure::from_errno(opened.error()));
  }
  return std::move(*opened);
}

std::optional<KeptDirectory> KeptDirectory::try_beside(std::string_view path) noexcept {
  try {
    auto opened = open_beside(path);
    if (!opened) return std::nullopt;
    return std::move(*opened);
  } catch (...) {  // no memory for the path's copy: as a directory that cannot be opened
    return std::nullopt;
  }
}

KeepingDirectory::KeepingDirectory(std::string_view name, std::shared_ptr<const KeptDirectory> given)
    : name_(name), kept_(std::move(given)) {
  if (!kept_) {
    auto opened = KeptDirectory::try_beside(name_);
    if (opened) kept_ = std::make_shared<const KeptDirectory>(std::move(*opened));
  }
  // Held only once the directory is in its shared object: the guard views that object's path,
  // which a later move would leave dangling.
  if (kept_) held_.hold(*kept_);
}

std::expected<std::shared_ptr<const KeptDirectory>, IoFailure> KeepingDirectory::kept() {
  if (kept_) return kept_;
  auto opened = KeptDirectory::beside(name_);
  if (!opened) return std::unexpected(std::move(opened.error()));
  kept_ = std::make_shared<const KeptDirectory>(std::move(*opened));
  held_.hold(*kept_);  // for what the constructor still does
  return kept_;
}

// The source is left with -1, so its destructor does not close the descriptor that moved here.
KeptDirectory::KeptDirectory(KeptDirectory&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

KeptDirectory::~KeptDirectory() {
  if (fd_ >= 0) ::close(fd_);
}

SystemPath system_path(const std::string& path) noexcept {
  const HeldDirectory* held = t_innermost;
  const SystemPath as_it_stands{AT_FDCWD, path.c_str()};
  if (held == nullptr) return as_it_stands;
  if (held->path_ == "." && !path.empty() && path != ".." && path.find('/') == std::string::npos) {
    return {held->fd_, path.c_str()};  // "x" is "./x"
  }
  if (!path.starts_with(held->path_)) return as_it_stands;
  std::size_t at = held->path_.size();
  // "d/x" in "d", or "/x" in "/"; not "dx", which is beside it.
  if (at < path.size() && path[at] != '/' && held->path_ != "/") return as_it_stands;
  while (at < path.size() && path[at] == '/') ++at;
  // With "d" held, "d//x" leaves "x", while "d/x/y" leaves "x/y" and is passed on unchanged below.
  const std::string_view rest = std::string_view(path).substr(at);
  if (rest.empty()) return {held->fd_, "."};
  if (rest.find('/') != std::string_view::npos || rest == "." || rest == "..") return as_it_stands;
  return {held->fd_, path.c_str() + at};
}

int lstat_held(const std::string& path, struct stat* st) noexcept {
  const SystemPath at = system_path(path);
  return ::fstatat(at.dir, at.c_str(), st, AT_SYMLINK_NOFOLLOW);
}

}  // namespace quenlor
