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
//
// An object that makes, opens or removes names beside its path long after its
// constructor (a notifier set's FIFOs, a ring's later pairs, a drop's removals) keeps
// the directory they go in for its whole life (KeptDirectory) and holds it around each
// call that asks about those names: a relative path then keeps naming the files it
// named at construction, as an open file does, whatever the process's current
// directory has become, and whatever was renamed on the way. Its constructor holds it
// too (KeepingDirectory), so that the files it makes are in that very directory.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vrel/base/io_failure.hpp"

namespace quenlor {

class KeptDirectory;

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
  // Holds a directory kept open by its object, which must outlive the guard; the
  // descriptor stays the object's. Called once per guard, instead of the above.
  void hold(const KeptDirectory& kept) noexcept;

 private:
  void enter(int fd, std::string_view path) noexcept;
  friend struct SystemPath system_path(const std::string& path) noexcept;
  HeldDirectory* outer_ = nullptr;
  int fd_ = -1;
  bool owned_ = false;    // the descriptor is this guard's to close
  std::string own_path_;  // what hold(path) was given, less trailing slashes
  std::string_view path_;  // the held directory's path: own_path_, or the kept one's
};

// The directory that a path's last component is in, open (O_PATH) for as long as its
// object lives; shared by the object's handles. Links among the directories on the
// way are followed, as the open of the path itself follows them.
class KeptDirectory {
 public:
  // The directory of `path`: the part before its last component (trailing slashes
  // aside), "." for a bare name. The failure is the system's (NotFound, NotADirectory,
  // PermissionDenied ...), told to the caller's notes as a failure at `path`; whether
  // the last component names a file is left to the call that opens it.
  static std::expected<KeptDirectory, IoFailure> beside(std::string_view path);
  // The same, telling nobody of a failure.
  static std::optional<KeptDirectory> try_beside(std::string_view path) noexcept;

  KeptDirectory(KeptDirectory&& other) noexcept;
  KeptDirectory& operator=(KeptDirectory&&) = delete;
  KeptDirectory(const KeptDirectory&) = delete;
  ~KeptDirectory();

  int fd() const noexcept { return fd_; }
  // As the path gave it ("a/b" for "a/b/set", "." for "set", "/" for "/set").
  const std::string& path() const noexcept { return path_; }

 private:
  KeptDirectory(int fd, std::string path) noexcept : fd_(fd), path_(std::move(path)) {}
  // The open itself: the directory, or the errno of its failure.
  static std::expected<KeptDirectory, int> open_beside(std::string_view path);
  int fd_ = -1;
  std::string path_;
};

// A constructor's hold on the directory its object keeps: the directory of `name` (a
// name the constructor makes or opens there), opened before the first of them and held
// until the guard goes, so that every name the constructor asks about goes into the
// directory the object keeps for its life. An object's part made later (a ring a
// resize builds) is given its object's directory instead, and holds that.
//
// Where the directory cannot be opened (missing, not a directory, no descriptor left),
// the constructor goes on with its names as they stand: it then fails in its own words
// about its own file, as it always did. One that succeeds all the same (the directory
// made meanwhile) has the directory opened once it is done, by kept().
//
//   KeepingDirectory keeping(base + ".spsc.bin", {});
//   ... make or open the files ...
//   auto dir = keeping.kept();   // for the object; the late open's failure, noted at `name`
class KeepingDirectory {
 public:
  KeepingDirectory(std::string_view name, std::shared_ptr<const KeptDirectory> given);
  KeepingDirectory(const KeepingDirectory&) = delete;
  KeepingDirectory& operator=(const KeepingDirectory&) = delete;

  // The directory held now: null while none could be opened.
  const std::shared_ptr<const KeptDirectory>& held() const noexcept { return kept_; }
  // The directory for the object, once the constructor has made its files; one opened
  // only now is held from now on (so no HeldDirectory made after this guard may live
  // across the call).
  std::expected<std::shared_ptr<const KeptDirectory>, IoFailure> kept();

 private:
  std::string name_;
  std::shared_ptr<const KeptDirectory> kept_;
  HeldDirectory held_;
};

// Holds an object's kept directory, when it has one, for the guard's scope.
class HoldingKept {
 public:
  explicit HoldingKept(const std::shared_ptr<const KeptDirectory>& kept) noexcept {
    if (kept) held_.hold(*kept);
  }

 private:
  HeldDirectory held_;
};

// A path as the system is asked about it: the innermost held directory's descriptor
// and a name in it ("." for the directory itself) when the path names that directory
// or a name directly in it (a bare name is one in a held "."), else AT_FDCWD and the
// path as it stands. The name points
// into `path` (its last component is a name in the directory), which must outlive
// the answer: nothing is copied on the way to every open.
struct SystemPath {
  int dir = AT_FDCWD;
  const char* name = ".";
  const char* c_str() const noexcept { return name; }
};
SystemPath system_path(const std::string& path) noexcept;

// What lstat says of `path`, asked about as system_path answers.
int lstat_held(const std::string& path, struct stat* st) noexcept;

// `path` less its trailing slashes ("/" stays "/").
std::string_view without_trailing_slashes(std::string_view path) noexcept;

// The directory `path`'s last component is in, as the path gives it (trailing slashes
// aside): "a/b" for "a/b/set", "." for "set", "/" for "/set"; and that last component.
std::string directory_of(std::string_view path);
std::string_view last_component(std::string_view path) noexcept;

}  // namespace quenlor
