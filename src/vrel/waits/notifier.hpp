// Notifier sets: a wake-up channel between processes that an event loop can
// watch. Every attached Notifier owns a named pipe (FIFO) "<path>.notify.<i>"
// beside the set's file; signal() writes one byte into every attached pipe,
// which makes each notifier's descriptor readable. The set's 64-byte file
// counts the indices handed out, the notifiers attached now, and a generation
// that moves whenever one comes or goes, so a signalling process keeps its
// pipes open between signals and reopens them only when the set changed.
//
// The set keeps the directory of its path open (KeptDirectory), and every FIFO is
// made, opened, looked for and removed in it: a set made at a relative path keeps
// naming the same FIFOs after the process changes its current directory.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/swap_cell.hpp"
#include "vrel/base/claim_taker.hpp"
#include "vrel/base/interrupt.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/files/held_directory.hpp"
#include "vrel/files/mmf_attach.hpp"

namespace quenlor {

// The count of indices in the shared file is outside input. Up to this many,
// a rebuild of the writer list tries each name in turn; above it (a set with a
// long history, or a count some process wrote), it lists the directory
// instead, so its work stays bounded by the files that exist.
inline constexpr std::uint32_t kNotifierProbeLimit = 4096;

// The indices of the FIFOs beside `set_path` whose index is below `count`, in
// increasing order: each name tried in turn while `count` is small, else
// found by listing the directory (the failure when it cannot be listed), the
// held one (held_directory.hpp) when the call holds it.
std::expected<std::vector<std::uint32_t>, IoFailure> notifier_indices_beside(std::string_view set_path,
                                                                             std::uint32_t count);

// The error of opening a set, folded as every structure folds an io failure
// (IoError(kind) or LayoutMismatch); an io failure is kept whole, for the system's
// error number.
struct NotifierSetError {
  enum class Code : std::uint8_t { IoError, LayoutMismatch };
  Code code = Code::LayoutMismatch;
  IoErrorKind kind = IoErrorKind::Other;
  std::optional<IoFailure> failure;  // IoError only

  static NotifierSetError from_io(const IoFailure& f);
  const IoFailure* io_failure() const noexcept { return failure ? &*failure : nullptr; }
  // "IoError(<kind>)" or "LayoutMismatch".
  std::string debug() const;
};

// "<path>.notify.<index>"
std::string notifier_fifo_name_beside(std::string_view set_path, std::uint32_t index);

class Notifier;

class NotifierSet {
 public:
  static std::expected<NotifierSet, NotifierSetError> create_or_attach(std::string_view path);

  const std::string& path() const noexcept { return path_; }
  std::expected<Notifier, IoFailure> attach() const;
  // Wakes every attached notifier; answers how many were signaled.
  std::uint64_t signal() const;
  std::uint32_t attached() const noexcept;

  // One notifier's pipe, open for writing, and which FIFO it is; closed when the
  // last list that holds it goes.
  struct Writer {
    std::uint32_t index = 0;
    int fd = -1;
    std::uint64_t device = 0, inode = 0;
    Writer(std::uint32_t i, int descriptor, std::uint64_t dev, std::uint64_t ino) noexcept
        : index(i), fd(descriptor), device(dev), inode(ino) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer();
  };
  // A notifier a signal could not reach for a cause other than its being gone (no
  // descriptor left, no memory, a refusal that may be taken back): tried again at the
  // next signal. `told`: the cause last said on standard error, so that one cause is
  // said once, not at every signal.
  struct Missed {
    std::uint32_t index = 0;
    std::optional<IoErrorKind> told;
  };
  // The pipes open for one generation of the set, in index order, and what they
  // lack. A list that misses nothing is taken as built for its generation; one that
  // misses some is looked at again by the next signal even though the generation
  // has not moved, so that a wake-up is missed only while its cause lasts.
  struct Writers {
    std::uint64_t generation = 0;
    std::vector<std::shared_ptr<const Writer>> entries;
    std::vector<Missed> missed;
    // The directory could not be listed (told as this cause): every index is
    // looked for again.
    std::optional<IoErrorKind> unlisted;
    bool settled() const noexcept { return missed.empty() && !unlisted; }
  };

 private:
  NotifierSet(std::string path, std::shared_ptr<const KeptDirectory> dir, std::shared_ptr<MappedFile> file);
  // The list for `generation`, made from `old`: its pipes kept where their FIFO is
  // still at its name, every other notifier opened (on the same generation, only
  // those `old` missed).
  Shared<Writers> refreshed_writers(const Writers& old, std::uint64_t generation) const;

  std::string path_;  // as given: the words name it so
  std::shared_ptr<const KeptDirectory> dir_;  // where path_'s FIFOs are
  std::shared_ptr<MappedFile> file_;
  std::unique_ptr<SwapCell<Writers>> writers_;  // boxed: the object moves, the cell does not
};

class Notifier {
 public:
  Notifier(Notifier&& other) noexcept;
  Notifier& operator=(Notifier&&) = delete;
  Notifier(const Notifier&) = delete;
  // Removes the FIFO and counts itself out of the set; a forked child's copy only
  // closes its descriptor (the FIFO and the count are its parent's).
  ~Notifier();

  const std::string& path() const noexcept { return path_; }
  std::uint32_t index() const noexcept { return index_; }
  int native() const noexcept { return fd_; }

  // Waits up to `timeout_ms` (none: no limit) for a signal; it stays pending.
  // `stop` is consulted every few milliseconds; a wait it stops answers false.
  bool wait(std::optional<int> timeout_ms, const Interrupt& stop = {}) const;
  bool is_signaled() const noexcept { return wait(0); }
  // Clears every pending signal.
  void drain() const noexcept;

 private:
  friend class NotifierSet;
  Notifier(std::string path, std::shared_ptr<const KeptDirectory> dir, int fd, std::uint32_t index,
           std::shared_ptr<MappedFile> file) noexcept
      : path_(std::move(path)), dir_(std::move(dir)), fd_(fd), index_(index), file_(std::move(file)) {}

  std::string path_;
  std::shared_ptr<const KeptDirectory> dir_;  // the set's: the FIFO is removed there
  int fd_ = -1;
  std::uint32_t index_ = 0;
  std::shared_ptr<MappedFile> file_;
  ClaimTaker taker_;
};

// The poll limit of wait(timeout): seconds to milliseconds, rounded half away
// from zero, capped at 2^31 - 1. None for a negative or NaN timeout.
std::optional<int> notifier_wait_millis(double seconds) noexcept;

}  // namespace quenlor
