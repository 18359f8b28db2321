#include "vrel/files/created_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include "vrel/files/held_directory.hpp"

namespace quenlor {

namespace {

thread_local CreatedFiles* t_innermost = nullptr;

}  // namespace

bool names_file(const std::string& path, int fd) {
  struct stat named {}, open {};
  return lstat_held(path, &named) == 0 && ::fstat(fd, &open) == 0 &&
         named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

CreatedFiles::CreatedFiles() noexcept : outer_(std::exchange(t_innermost, this)) {}

CreatedFiles::~CreatedFiles() {
  t_innermost = outer_;
  if (!kept_) discard();
}

void CreatedFiles::discard() noexcept {
  for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
    // The name may have changed hands since (removed and made again by another
    // process): only the file this call made goes. Out of memory for the look, the
    // file stays, as any other failure of the removal leaves it.
    try {
      (void)remove_owned(it->path, it->made);
    } catch (...) {
    }
    if (it->fd >= 0) ::close(it->fd);
  }
  files_.clear();
}

void CreatedFiles::keep() noexcept {
  kept_ = true;
  for (File& f : files_) {
    if (outer_ == nullptr) {
      if (f.fd >= 0) ::close(f.fd);
      continue;
    }
    try {
      outer_->files_.push_back(std::move(f));
    } catch (...) {
      if (f.fd >= 0) ::close(f.fd);  // out of memory: the outer call keeps this file even if it fails
    }
  }
  files_.clear();
}

void CreatedFiles::note(std::string_view path, int own, const ObjectIdentity& made) noexcept {
  try {
    t_innermost->files_.push_back({std::string(path), own, made});
  } catch (...) {
    if (own >= 0) ::close(own);  // out of memory: the file stays if the call fails
  }
}

void note_created(std::string_view path, int fd) noexcept {
  if (t_innermost == nullptr) return;
  const std::optional<ObjectIdentity> made = identity_of(fd);
  if (!made) return;
  // -1: out of descriptors, known by identity alone
  CreatedFiles::note(path, ::fcntl(fd, F_DUPFD_CLOEXEC, 0), *made);
}

void note_created(std::string_view path, const ObjectIdentity& made) noexcept {
  if (t_innermost != nullptr) CreatedFiles::note(path, -1, made);
}

}  // namespace quenlor
