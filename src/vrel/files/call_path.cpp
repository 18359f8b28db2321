#include "vrel/files/call_path.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>

#include "vrel/files/refusal_notes.hpp"

namespace quenlor {

namespace {
thread_local CallPath* t_innermost = nullptr;
}  // namespace

CallPath::CallPath(std::string_view path) noexcept : outer_(std::exchange(t_innermost, this)), path_(path) {}

CallPath::~CallPath() { t_innermost = outer_; }

std::optional<IoFailure> directory_at_call_path() {
  CallPath* given = t_innermost;
  // A path holding a NUL names no file: its own check refuses it.
  if (given == nullptr || given->path_.empty() || given->path_.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string path(given->path_);
  if (!given->directory_) {
    struct stat st {};
    // No link is followed: what stands at the path itself, as every open of ours sees it.
    given->directory_ = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  if (!*given->directory_) return std::nullopt;
  note_failed_file(path);
  return IoFailure::from_errno(EISDIR);
}

}  // namespace quenlor
