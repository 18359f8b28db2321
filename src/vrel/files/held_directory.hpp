// The directory a call keeps its files in, held open while the call makes or
// attaches them there. A structure whose path names a directory of its own (a laned
// map's) looks at that directory once, without following a link at it, and from then
// on every name the file layer asks the system about inside it (the files, their
// markers and staging files, the look at what stands there, the removal of what a
// refused call made) goes through the descriptor: whoever swaps the path for a link,
// or for a directory of their own, once it was looked at, changes nothing of where
// the files go.
//
//   HeldDirectory held;
//   auto seen = held.hold(directory);    // FilesystemLoop at a link, NotADirectory
//   if (!seen) return ...;               // at anything but a directory
//   if (seen->st_uid != ::geteuid()) ... // whose it is: fstat of the descriptor
//   auto made = create_or_attach(directory + "/lanes.claims", kind, init);
//
// Guards nest per thread; the innermost held directory counts. Paths outside it are
// asked about as they stand.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <expected>
#include <string>
#include <string_view>

#include "vrel/base/io_failure.hpp"

namespace quenlor {

class HeldDirectory {
 public:
  HeldDirectory() noexcept = default;
  HeldDirectory(const HeldDirectory&) = delete;
  HeldDirectory& operator=(const HeldDirectory&) = delete;
  ~HeldDirectory();

  // Opens the directory at `path` (trailing slashes aside) without following a link
  // there, and answers what it is (fstat of the descriptor). A link is FilesystemLoop
  // (whatever it points at, or nothing), anything else but a directory NotADirectory,
  // a path with nothing at it NotFound; each failure is told to the caller's notes
  // (refusal_notes.hpp) as a failure at `path`. Called once per guard.
  std::expected<struct stat, IoFailure> hold(std::string_view path);

 private:
  friend struct SystemPath system_path(const std::string& path) noexcept;
  HeldDirectory* outer_ = nullptr;
  int fd_ = -1;
  std::string path_;  // as given, less trailing slashes
};

// A path as the system is asked about it: the innermost held directory's descriptor
// and a name in it ("." for the directory itself) when the path names that directory
// or a name directly in it, else AT_FDCWD and the path as it stands. The name points
// into `path` (its last component is a name in the directory), which must outlive
// the answer: nothing is copied on the way to every open.
struct SystemPath {
  int dir = AT_FDCWD;
  const char* name = ".";
  const char* c_str() const noexcept { return name; }
};
SystemPath system_path(const std::string& path) noexcept;

// `path` less its trailing slashes ("/" stays "/").
std::string_view without_trailing_slashes(std::string_view path) noexcept;

}  // namespace quenlor
