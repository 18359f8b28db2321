// The path the call under way was given, for the files it makes or attaches. A structure
// whose path is not itself one of its files names them by appending to the path (a
// filter's "f.bloom.bin" and "f.bits.bin", a lock's "l.rwlock.bin"), so nothing at the
// path stops it: with a directory standing there, its files would go beside the
// directory. While a guard is open on this thread, every file the file layer would make
// or attach for the call is refused when the path names a directory, as the system
// refuses a file where a directory stands (IsADirectory, told of the path itself). Every
// class then answers a directory at its path alike, whichever of its files it reaches
// first, and makes none of them.
//
//   CallPath given(path);   // the language layer, around a constructor or an open
//   auto made = SharedBloomFilter::create_or_attach(path, 1024, 3);
//                           // IoError(IsADirectory), nothing made, when path is a directory
//
// The path is looked at once per guard, at the first file. Guards nest; the innermost
// counts. A path that names the directory an object keeps its files in (a laned map's)
// takes no guard; without one nothing is refused.
#pragma once

#include <optional>
#include <string_view>

#include "vrel/base/io_failure.hpp"

namespace quenlor {

class CallPath {
 public:
  // `path` must outlive the guard.
  explicit CallPath(std::string_view path) noexcept;
  CallPath(const CallPath&) = delete;
  CallPath& operator=(const CallPath&) = delete;
  ~CallPath();

 private:
  friend std::optional<IoFailure> directory_at_call_path();
  CallPath* outer_;
  std::string_view path_;
  std::optional<bool> directory_;  // unknown until the first file
};

// EISDIR, told to the caller's RefusalNotes as a failure at the path, when the path of
// the innermost guard names a directory; nothing otherwise.
std::optional<IoFailure> directory_at_call_path();

}  // namespace quenlor
