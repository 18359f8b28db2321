// The one way a name of ours is removed: only while it still holds the object
// this process made or mapped, never what another user (or a later structure)
// has put there since, and never through a symbolic link.
//
//   auto made = identity_of(fd);               // when the file is ours and open
//   auto gone = remove_owned(path, *made);     // the very object, or nothing
//   auto left = remove_if_ours(path);          // a name we never opened: ours by owner
//
// Shared-memory objects are files under /dev/shm (shm_unlink removes them as
// unlink does), so their removal is the same call on that path.
//
// Answers: success when the name went; NotFound when nothing stands there; a
// foreign failure (is_foreign(), "… it is left as it is") when something else
// stands there, which stays untouched; any other failure the system's.
//
// The check and the removal are two calls. In a sticky directory (/tmp, /dev/shm)
// no other user can replace a file of ours between them; elsewhere whoever may
// write the directory may replace our name at any moment anyway.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vrel/base/io_failure.hpp"

namespace quenlor {

// What a name must still hold for a removal to take it.
struct ObjectIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  uid_t owner = 0;
  mode_t type = 0;  // the S_IFMT bits: a regular file, a FIFO
};

// The object open as `fd`; none when the system cannot say.
std::optional<ObjectIdentity> identity_of(int fd) noexcept;

// Removes `path` while it names `made`: the same device and inode, the same
// owner (the one it had when this handle mapped it), the same kind of object.
std::expected<void, IoFailure> remove_owned(std::string_view path, const ObjectIdentity& made);
// The same for the object open as `fd`.
std::expected<void, IoFailure> remove_owned(std::string_view path, int fd);

// For a name this process knows only by its form (a dead builder's staging file,
// a pair another handle of ours published): removes it only while it is an
// object of `type` (S_IFREG, S_IFIFO; S_IFLNK removes the link, never what it
// points at) that this process's user owns.
std::expected<void, IoFailure> remove_if_ours(std::string_view path, mode_t type = S_IFREG);

// Whether `st` (what lstat, or fstat of a descriptor opened without following a
// link, found) is an object of `type` that this process's user owns: the one answer
// to whose an object is, whether a call would build in it, replace it or remove it.
bool owned_by_this_user(const struct stat& st, mode_t type = S_IFREG) noexcept;

// "another user, alice (uid 1000)": an owner, by name where the system has one
// (`named`), else "another user (uid 1000)".
std::string another_user(uid_t uid, bool named = true);

// Words for what stands at `path` (as lstat saw it) when it is not ours to
// touch, or none when owned_by_this_user(st, type).
std::optional<std::string> not_ours(std::string_view path, const struct stat& st, mode_t type);

}  // namespace quenlor
