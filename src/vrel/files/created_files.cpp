#include "vrel/files/created_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace quenlor {

namespace {

thread_local CreatedFiles* t_innermost = nullptr;

}  // namespace

std::optional<FileIdentity> identity_of(int fd) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

CreatedFiles::CreatedFiles() noexcept : outer_(std::exchange(t_innermost, this)) {}

CreatedFiles::~CreatedFiles() {
  t_innermost = outer_;
  if (kept_) return;
  for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
    // The name may have changed hands since (removed and made again by another
    // process): only the file this call made goes.
    struct stat st {};
    if (::lstat(it->path.c_str(), &st) == 0 && FileIdentity{st.st_dev, st.st_ino} == it->identity) {
      ::unlink(it->path.c_str());
    }
  }
}

void CreatedFiles::keep() noexcept {
  kept_ = true;
  if (outer_ == nullptr) return;
  try {
    for (File& f : files_) outer_->files_.push_back(std::move(f));
  } catch (...) {
    // Out of memory: the outer call keeps these files even if it fails.
  }
  files_.clear();
}

void note_created(std::string_view path, FileIdentity file) noexcept {
  CreatedFiles* guard = t_innermost;
  if (guard == nullptr) return;
  try {
    guard->files_.push_back({std::string(path), file});
  } catch (...) {
    // Out of memory: the file stays if the call fails, as it would without a guard.
  }
}

void note_created(std::string_view path, int fd) noexcept {
  if (t_innermost == nullptr) return;
  if (auto file = identity_of(fd)) note_created(path, *file);
}

}  // namespace quenlor
