// The files one call creates, removed again when the call fails: a constructor
// refused half-way (a full file system at its third file, a layout it cannot use)
// leaves nothing behind, and never touches a file it found.
//
//   CreatedFiles created;                      // this thread's calls now report here
//   auto a = create_or_attach_checked(...);    // built here: noted; attached: not
//   auto b = create_or_attach_checked(...);
//   if (!b) return std::unexpected(...);       // `a`'s file goes again, if this call made it
//   created.keep();                            // success: every file stays
//
// Every path that creates a structure file (mmf_attach: the published build, the
// in-place and exclusive creates, a replacement's publication) reports it through
// note_created(); the guard is thread-local, so a thread the call starts reports
// nothing here. Guards nest: one kept inside another hands its files on to the outer
// one, which keeps or removes them with its own.
//
// Another process may attach a file in the moment between its creation and the
// failed call's removal; it keeps a mapping of a file that no longer has a name. The
// call's failure (usually a full file system) is what such a process meets next.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "vrel/files/owned_removal.hpp"

namespace quenlor {

class CreatedFiles {
 public:
  CreatedFiles() noexcept;
  CreatedFiles(const CreatedFiles&) = delete;
  CreatedFiles& operator=(const CreatedFiles&) = delete;
  // Unless kept: removes every file noted, newest first, each only while its name
  // still holds the very file this call made.
  ~CreatedFiles();

  // The call succeeded: its files stay (or pass to the enclosing guard).
  void keep() noexcept;
  // The call failed: its files go now rather than at the guard's end, so that
  // the call may hand on what it holds (a build another may take over) only
  // once they are gone.
  void discard() noexcept;

 private:
  friend void note_created(std::string_view path, int fd) noexcept;
  friend void note_created(std::string_view path, const ObjectIdentity& made) noexcept;
  // To the calling thread's innermost guard, which closes `own` (our own descriptor of
  // the file, or -1).
  static void note(std::string_view path, int own, const ObjectIdentity& made) noexcept;
  struct File {
    std::string path;
    // Our own descriptor of it: while it is open, no other file takes its inode
    // number. -1 when none could be had (the call ran out of descriptors, the very
    // failure that often refuses it): the file is then known by its identity alone.
    int fd;
    ObjectIdentity made;
  };
  CreatedFiles* outer_;
  std::vector<File> files_;
  bool kept_ = false;
};

// Reports that this call created the file at `path`, open as `fd`, to the calling
// thread's innermost guard; without a guard it does nothing. `fd` stays the caller's.
void note_created(std::string_view path, int fd) noexcept;
// The same for a file known by its identity alone (no descriptor of it was left to
// the call).
void note_created(std::string_view path, const ObjectIdentity& made) noexcept;

// Whether the name `path` holds the file open as `fd`: false when it is gone or
// another file stands there now (its name removed and made again).
bool names_file(const std::string& path, int fd);

}  // namespace quenlor
