// Which processes take part in a file, told by the kernel rather than by time: each
// process that announces itself holds a shared lock on one byte far past the end of
// the file (nothing is ever written there) through an open file description of its
// own, and the kernel drops that lock when the process ends, however it ends.
//
// For a structure whose writers cannot be named beside the word they hold (no spare
// room in the format), "no other process that writes here is left" is the proof that
// a stalled write's writer is gone.
//
// A child forked after an announcement shares the parent's description, and so keeps
// the parent counted as present while it lives (the safe direction); it announces
// again through a description of its own before it writes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

namespace quenlor {

class FilePresence {
 public:
  FilePresence() noexcept = default;
  // Moves are for handles not in use by other threads at the time.
  FilePresence(FilePresence&& other) noexcept;
  FilePresence& operator=(FilePresence&& other) noexcept;
  FilePresence(const FilePresence&) = delete;
  ~FilePresence();

  // Announces this process at the file behind `fd` (once per process: a child after a
  // fork announces afresh); any thread may call it. False when the system refused,
  // and nothing is held.
  bool announce(int fd) noexcept;
  // Whether another process announced itself at the file and still runs. Answers
  // true (present, the safe answer) when this process has not announced or the
  // system cannot tell.
  bool others_present() const noexcept;

 private:
  bool announced_here() const noexcept;
  void release() noexcept;

  std::atomic<int> fd_{-1};         // our own open file description of the file, holding the lock
  std::atomic<std::int32_t> pid_{0};  // the process that announced through fd_ (published last)
};

}  // namespace quenlor
