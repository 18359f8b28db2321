#include "vrel/files/owned_removal.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "vrel/files/held_directory.hpp"
#include "vrel/files/mmf_attach.hpp"

namespace quenlor {

namespace {

// Closes a directory descriptor on every way out.
struct DirFd {
  int fd = -1;
  ~DirFd() {
    if (fd >= 0) ::close(fd);
  }
};

// The directory and the last component of `path`; the directory is opened
// once, so the look and the removal are about the same directory.
struct Split {
  std::string dir;
  std::string leaf;
};

std::expected<Split, IoFailure> split(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(IoFailure::fixed(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte"));
  }
  Split out{directory_of(path), std::string(last_component(path))};
  // "/" is its own last component: it names no file either.
  if (out.leaf.empty() || out.leaf == "/" || out.leaf == "." || out.leaf == "..") {
    return std::unexpected(IoFailure::made(IoErrorKind::InvalidInput, std::string(path) + " does not name a file"));
  }
  return out;
}

std::string kind_words(mode_t type) {
  return type == S_IFIFO ? "a FIFO" : type == S_IFLNK ? "a symbolic link" : "a regular file";
}

// Looks at the name with the directory held, and removes it when `accept`
// takes what stands there; otherwise leaves it, in the words `accept` gave.
template <class Accept>
std::expected<void, IoFailure> remove_checked(std::string_view path, Accept accept) {
  auto parts = split(path);
  if (!parts) return std::unexpected(std::move(parts.error()));
  // A name in a held directory (held_directory.hpp) goes through its descriptor.
  const std::string whole(path);
  const SystemPath held = system_path(whole);
  DirFd dir{held.dir != AT_FDCWD ? -1 : ::open(parts->dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (held.dir == AT_FDCWD && dir.fd < 0 && errno != EMFILE && errno != ENFILE) {
    return std::unexpected(IoFailure::last_os_error());
  }
  // Out of descriptors, the very failure that often refuses a create whose files then
  // go again: the name is looked at and removed through the whole path.
  const int at = held.dir != AT_FDCWD ? held.dir : dir.fd >= 0 ? dir.fd : AT_FDCWD;
  const std::string name = held.dir != AT_FDCWD ? std::string(held.name) : dir.fd >= 0 ? std::move(parts->leaf) : whole;
  struct stat st {};
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(IoFailure::last_os_error());
  if (std::optional<std::string> refused = accept(st)) return std::unexpected(IoFailure::foreign(std::move(*refused)));
  if (::unlinkat(at, name.c_str(), 0) != 0) return std::unexpected(IoFailure::last_os_error());
  return {};
}

}  // namespace

std::optional<ObjectIdentity> identity_of(int fd) noexcept {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
  return ObjectIdentity{st.st_dev, st.st_ino, st.st_uid, static_cast<mode_t>(st.st_mode & S_IFMT)};
}

bool owned_by_this_user(const struct stat& st, mode_t type) noexcept {
  return (st.st_mode & S_IFMT) == type && st.st_uid == ::geteuid();
}

std::string another_user(uid_t uid, bool named) {
  const std::string id = "(uid " + std::to_string(uid) + ")";
  if (named) {
    std::vector<char> buffer(4096);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
      return "another user, " + std::string(found->pw_name) + " " + id;
    }
  }
  return "another user " + id;
}

std::optional<std::string> not_ours(std::string_view path, const struct stat& st, mode_t type) {
  const std::string at(path);
  if ((st.st_mode & S_IFMT) != type) {
    const char* found = S_ISREG(st.st_mode) ? "a regular file" : what_stands_at(st);
    const std::string whose = st.st_uid != ::geteuid() ? " of " + another_user(st.st_uid) : std::string();
    return at + " is " + found + whose + ", not " + kind_words(type) + " of this process; it is left as it is";
  }
  if (!owned_by_this_user(st, type)) return at + " belongs to " + another_user(st.st_uid) + "; it is left as it is";
  return std::nullopt;
}

std::expected<void, IoFailure> remove_owned(std::string_view path, const ObjectIdentity& made) {
  // The owner is the one the object had when it was mapped, not necessarily this
  // process's user: the last holder of a file shared between users removes it.
  return remove_checked(path, [&](const struct stat& st) -> std::optional<std::string> {
    const std::string at(path);
    if ((st.st_mode & S_IFMT) != made.type) {
      const char* found = S_ISREG(st.st_mode) ? "a regular file" : what_stands_at(st);
      return at + " is " + found + " where this handle had " + kind_words(made.type) + "; it is left as it is";
    }
    if (st.st_uid != made.owner) return at + " belongs to " + another_user(st.st_uid) + "; it is left as it is";
    if (st.st_dev != made.device || st.st_ino != made.inode) {
      return at + " is another " + kind_words(made.type).substr(2) + " than the one this handle maps; it is left as it is";
    }
    return std::nullopt;
  });
}

std::expected<void, IoFailure> remove_owned(std::string_view path, int fd) {
  auto made = identity_of(fd);
  if (!made) return std::unexpected(IoFailure::last_os_error());
  return remove_owned(path, *made);
}

std::expected<void, IoFailure> remove_if_ours(std::string_view path, mode_t type) {
  return remove_checked(path, [&](const struct stat& st) { return not_ours(path, st, type); });
}

}  // namespace quenlor
