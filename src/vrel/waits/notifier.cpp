#include "vrel/waits/notifier.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "vrel/files/file_kinds.hpp"
#include "vrel/files/held_directory.hpp"
#include "vrel/files/owned_removal.hpp"
#include "vrel/files/refusal_notes.hpp"

namespace quenlor {
namespace {

// The set file's counters.
constexpr std::size_t kNextIndexAt = 4;   // u32
constexpr std::size_t kGenerationAt = 8;  // u64
constexpr std::size_t kAttachedAt = 16;   // u32

template <class T>
std::atomic_ref<T> field(const MappedFile& file, std::size_t offset) noexcept {
  return std::atomic_ref<T>(*reinterpret_cast<T*>(file.base() + offset));
}
std::atomic_ref<std::uint32_t> next_index(const MappedFile& f) noexcept { return field<std::uint32_t>(f, kNextIndexAt); }
std::atomic_ref<std::uint64_t> generation(const MappedFile& f) noexcept { return field<std::uint64_t>(f, kGenerationAt); }
std::atomic_ref<std::uint32_t> attached_count(const MappedFile& f) noexcept { return field<std::uint32_t>(f, kAttachedAt); }

class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Opens the FIFO at `path` for reading and writing, non-blocking. The name is
// outside input: whatever is found there is first looked at without following
// a link and without opening it for I/O, and only a FIFO is then reopened, by
// its descriptor, so a planted link, file or device is never opened for writing.
// A refusal is told to the caller's notes (refusal_notes.hpp) in words that name what
// stands there, and carries the kind that picks its OSError: a link is FilesystemLoop.
// `opened`, when given, is told which FIFO was opened.
std::expected<int, IoFailure> open_fifo(const std::string& path, struct stat* opened_out = nullptr) {
  auto failed = [&](IoFailure f) {
    note_failed_file(path);
    return std::unexpected(std::move(f));
  };
  auto refused = [&](IoErrorKind kind, std::string words) {
    note_refusal(path, [&] { return words; });
    return std::unexpected(kind == IoErrorKind::InvalidData ? IoFailure::foreign(std::move(words))
                                                            : IoFailure::made(kind, std::move(words)));
  };
  const SystemPath at = system_path(path);
  Fd probe(::openat(at.dir, at.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (probe.get() < 0) return failed(IoFailure::last_os_error());
  struct stat seen{};
  if (::fstat(probe.get(), &seen) != 0) return failed(IoFailure::last_os_error());
  // A link is never followed, as at every name of the module.
  if (S_ISLNK(seen.st_mode)) {
    return refused(IoErrorKind::FilesystemLoop, path + " is a symbolic link, which is never followed; it is left as it is");
  }
  if (!S_ISFIFO(seen.st_mode)) return refused(IoErrorKind::InvalidData, *not_ours(path, seen, S_IFIFO));
  // Another user's FIFO under our name is theirs to read: nothing is written
  // into it, nor is it taken for ours (and removed with the notifier).
  if (!owned_by_this_user(seen, S_IFIFO)) {
    return refused(IoErrorKind::PermissionDenied, path + " is a FIFO of " + another_user(seen.st_uid) +
                                                      ", which this process does not use; it is left as it is");
  }

  constexpr int kFlags = O_RDWR | O_NONBLOCK | O_CLOEXEC;
  std::string by_descriptor = "/proc/self/fd/" + std::to_string(probe.get());
  int raw = ::open(by_descriptor.c_str(), kFlags);
  if (raw < 0 && errno == ENOENT) raw = ::openat(at.dir, at.c_str(), kFlags | O_NOFOLLOW);  // no /proc here
  if (raw < 0) return failed(IoFailure::last_os_error());
  Fd fd(raw);
  struct stat opened{};
  if (::fstat(fd.get(), &opened) != 0) return failed(IoFailure::last_os_error());
  if (opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino)
    return refused(IoErrorKind::InvalidInput, path + " changed while it was opened");
  if (opened_out) *opened_out = opened;
  return fd.release();
}

// Says on standard error why notifier `index` was not reached, unless that cause was
// said last time.
void tell_missed(std::uint32_t index, const IoFailure& why, std::optional<IoErrorKind> told) {
  if (told == why.kind()) return;
  std::fprintf(stderr, "quenlor: notifier %u not opened for signaling: %s\n", index, why.text().c_str());
}

// The cause last said for `index` in `list`, if it missed that notifier.
std::optional<IoErrorKind> told_of(const NotifierSet::Writers& list, std::uint32_t index) {
  for (const auto& m : list.missed) {
    if (m.index == index) return m.told;
  }
  return std::nullopt;
}

// The pipe `list` holds for `index`, if any (entries are in index order).
const std::shared_ptr<const NotifierSet::Writer>* writer_of(const NotifierSet::Writers& list, std::uint32_t index) {
  auto at = std::lower_bound(list.entries.begin(), list.entries.end(), index,
                             [](const auto& w, std::uint32_t i) { return w->index < i; });
  return at != list.entries.end() && (*at)->index == index ? &*at : nullptr;
}

// Whether the FIFO at `name` is still the one `w` writes into. An open FIFO's inode
// cannot be given to another file, so the same device and inode is the same FIFO.
bool still_at_its_name(const NotifierSet::Writer& w, const std::string& name) {
  struct stat st{};
  return lstat_held(name, &st) == 0 && S_ISFIFO(st.st_mode) &&
         st.st_dev == w.device && st.st_ino == w.inode;
}

}  // namespace

NotifierSetError NotifierSetError::from_io(const IoFailure& f) {
  if (is_layout_refusal(f)) return {Code::LayoutMismatch, IoErrorKind::Other, std::nullopt};
  return {Code::IoError, f.kind(), f};
}

std::string NotifierSetError::debug() const {
  return code == Code::LayoutMismatch ? "LayoutMismatch" : io_error_debug(kind);
}

std::string notifier_fifo_name_beside(std::string_view set_path, std::uint32_t index) {
  std::string name(set_path);
  name += ".notify.";
  name += std::to_string(index);
  return name;
}

std::expected<std::vector<std::uint32_t>, IoFailure> notifier_indices_beside(std::string_view set_path,
                                                                             std::uint32_t count) {
  std::vector<std::uint32_t> indices;
  if (count <= kNotifierProbeLimit) {
    for (std::uint32_t i = 0; i < count; ++i) indices.push_back(i);
    return indices;  // a name that is missing is skipped when it is opened
  }
  // Listed through the set's held directory, when its call holds one.
  const std::string prefix = std::string(last_component(set_path)) + ".notify.";
  const std::string dir = directory_of(set_path);
  const SystemPath where = system_path(dir);
  Fd opened(::openat(where.dir, where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (opened.get() < 0) return std::unexpected(IoFailure::last_os_error());
  DIR* listing = ::fdopendir(opened.get());
  if (listing == nullptr) return std::unexpected(IoFailure::last_os_error());
  opened.release();
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    const std::string_view name(entry->d_name);
    if (!name.starts_with(prefix)) continue;
    std::string_view digits = name.substr(prefix.size());
    std::uint32_t index = 0;
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    // Only the canonical decimal form names a notifier.
    if (err != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
        (digits.size() > 1 && digits.front() == '0') || index >= count)
      continue;
    indices.push_back(index);
  }
  // A listing cut short would pass notifiers by.
  const int cut_short = errno;
  ::closedir(listing);
  if (cut_short != 0) return std::unexpected(IoFailure::from_errno(cut_short));
  std::sort(indices.begin(), indices.end());
  return indices;
}

std::optional<int> notifier_wait_millis(double seconds) noexcept {
  if (std::isnan(seconds) || seconds < 0) return std::nullopt;
  double millis = std::round(seconds * 1000.0);  // halves away from zero
  if (millis >= 2147483647.0) return 2147483647;
  return static_cast<int>(millis);
}

// ---- the set ---------------------------------------------------------------------------

NotifierSet::Writer::~Writer() { ::close(fd); }

NotifierSet::NotifierSet(std::string path, std::shared_ptr<const KeptDirectory> dir, std::shared_ptr<MappedFile> file)
    : path_(std::move(path)),
      dir_(std::move(dir)),
      file_(std::move(file)),
      writers_(std::make_unique<SwapCell<Writers>>(Shared<Writers>::make())) {}

std::expected<NotifierSet, NotifierSetError> NotifierSet::create_or_attach(std::string_view path) {
  // The directory first, and the file made in it: the FIFOs go beside the very file.
  auto dir = KeptDirectory::beside(path);
  if (!dir) return std::unexpected(NotifierSetError::from_io(dir.error()));
  auto kept = std::make_shared<const KeptDirectory>(std::move(*dir));
  const HoldingKept holding(kept);
  // A fresh file is all zeros under its magic.
  auto mapped = quenlor::create_or_attach(path, file_kinds::notifier_set(), [](std::span<std::byte>) {});
  if (!mapped) return std::unexpected(NotifierSetError::from_io(mapped.error()));
  return NotifierSet(std::string(path), std::move(kept), std::make_shared<MappedFile>(std::move(*mapped)));
}

std::uint32_t NotifierSet::attached() const noexcept { return attached_count(*file_).load(); }

std::expected<Notifier, IoFailure> NotifierSet::attach() const {
  const HoldingKept holding(dir_);
  const std::uint32_t index = next_index(*file_).fetch_add(1);
  std::string fifo = notifier_fifo_name_beside(path_, index);
  const SystemPath at = system_path(fifo);
  bool made_here = ::mkfifoat(at.dir, at.c_str(), 0600) == 0;
  if (!made_here && errno != EEXIST) {
    note_failed_file(fifo);
    return std::unexpected(IoFailure::last_os_error());
  }
  // Read and write: with a writer always present (itself), the pipe never
  // reports hang-up when a signalling process goes away, so a wait waits.
  auto fd = open_fifo(fifo);
  if (!fd) {
    if (made_here) (void)remove_if_ours(fifo, S_IFIFO);
    return std::unexpected(fd.error());
  }
  attached_count(*file_).fetch_add(1);
  generation(*file_).fetch_add(1);
  return Notifier(std::move(fifo), dir_, *fd, index, file_);
}

Shared<NotifierSet::Writers> NotifierSet::refreshed_writers(const Writers& old, std::uint64_t gen) const {
  const HoldingKept holding(dir_);
  auto fresh = Shared<Writers>::make();
  fresh->generation = gen;
  std::vector<std::uint32_t> look_at;
  if (old.generation == gen && !old.unlisted) {
    // Nothing came or went: the pipes reached stay, and only the missed are tried.
    fresh->entries = old.entries;
    for (const auto& m : old.missed) look_at.push_back(m.index);
  } else if (auto listed = notifier_indices_beside(path_, next_index(*file_).load())) {
    look_at = std::move(*listed);
  } else {
    // The notifiers this process knew of are looked at now, and every one at the next signal.
    if (old.unlisted != listed.error().kind()) {
      std::fprintf(stderr, "quenlor: notifiers beside %s not listed for signaling: %s\n", path_.c_str(),
                   listed.error().text().c_str());
    }
    fresh->unlisted = listed.error().kind();
    for (const auto& w : old.entries) look_at.push_back(w->index);
    for (const auto& m : old.missed) look_at.push_back(m.index);
    std::sort(look_at.begin(), look_at.end());
    look_at.erase(std::unique(look_at.begin(), look_at.end()), look_at.end());
  }
  for (std::uint32_t i : look_at) {
    const std::string name = notifier_fifo_name_beside(path_, i);
    // A pipe already open into the FIFO still at the name needs no descriptor more,
    // so a rebuild while descriptors are short loses none it had.
    if (const auto* kept = writer_of(old, i); kept && still_at_its_name(**kept, name)) {
      fresh->entries.push_back(*kept);
      continue;
    }
    struct stat opened{};
    auto fd = open_fifo(name, &opened);
    if (fd) {
      fresh->entries.push_back(std::make_shared<const Writer>(i, *fd, opened.st_dev, opened.st_ino));
    } else if (fd.error().kind() != IoErrorKind::NotFound) {  // a notifier that is gone is skipped quietly
      const std::optional<IoErrorKind> told = told_of(old, i);
      tell_missed(i, fd.error(), told);
      fresh->missed.push_back({i, fd.error().kind()});
    }
  }
  std::sort(fresh->entries.begin(), fresh->entries.end(),
            [](const auto& a, const auto& b) { return a->index < b->index; });
  return fresh;
}

std::uint64_t NotifierSet::signal() const {
  const std::uint64_t gen = generation(*file_).load(std::memory_order_acquire);
  SwapCellGuard<Writers> current = writers_->guard();
  Shared<Writers> fresh;
  const Writers* list = current.get();
  if (list->generation != gen || !list->settled()) {
    // The new list is complete before it is installed: a signal running
    // meanwhile uses the old one, never a half-built or empty one. Should another
    // thread have put in a list first, this one serves this signal alone.
    fresh = refreshed_writers(*list, gen);
    Shared<Writers> installed = fresh;
    (void)writers_->compare_swap(list, installed);
    list = fresh.get();
  }

  std::vector<std::uint32_t> failed;
  const unsigned char one = 0x01;
  for (const auto& w : list->entries) {
    ssize_t n;
    do n = ::write(w->fd, &one, 1);
    while (n < 0 && errno == EINTR);
    // A full pipe already holds a pending signal.
    if (n != 1 && !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) failed.push_back(w->index);
  }
  if (!failed.empty()) {
    // A pipe that took no byte is opened afresh at the next signal (and skipped
    // quietly should its notifier be gone by then), unless another thread has
    // already put a newer list in place.
    writers_->cow_update([&](const Writers* seen) -> Shared<Writers> {
      if (seen != list) return {};
      auto kept = Shared<Writers>::make();
      kept->generation = seen->generation;
      kept->missed = seen->missed;
      kept->unlisted = seen->unlisted;
      for (const auto& w : seen->entries) {
        if (std::find(failed.begin(), failed.end(), w->index) == failed.end()) {
          kept->entries.push_back(w);
        } else {
          kept->missed.push_back({w->index, std::nullopt});
        }
      }
      return kept;
    });
  }
  return list->entries.size() - failed.size();
}

// ---- one notifier ----------------------------------------------------------------------

Notifier::Notifier(Notifier&& other) noexcept
    : path_(std::move(other.path_)),
      dir_(std::move(other.dir_)),
      fd_(std::exchange(other.fd_, -1)),
      index_(other.index_),
      file_(std::move(other.file_)),
      taker_(other.taker_) {}

Notifier::~Notifier() {
  if (fd_ < 0) return;
  if (!taker_.here()) {
    ::close(fd_);
    return;
  }
  // Only the FIFO this notifier opened, in the set's directory: one put at its name
  // since is not ours, nor one of that name where the process has gone since.
  const HoldingKept holding(dir_);
  auto removed = remove_owned(path_, fd_);
  if (!removed && removed.error().kind() != IoErrorKind::NotFound && !removed.error().is_foreign())
    std::fprintf(stderr, "quenlor: notifier %s not removed: %s\n", path_.c_str(), removed.error().text().c_str());
  attached_count(*file_).fetch_sub(1);
  generation(*file_).fetch_add(1);
  ::close(fd_);
}

bool Notifier::wait(std::optional<int> timeout_ms, const Interrupt& stop) const {
  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto slice = static_cast<int>(std::chrono::duration_cast<milliseconds>(kInterruptPoll).count());
  for (;;) {
    // The time left, in whole milliseconds; -1 for no limit.
    int left = -1;
    if (timeout_ms) {
      const auto spent = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
      left = spent >= *timeout_ms ? 0 : static_cast<int>(*timeout_ms - spent);
    }
    const int limit = !stop ? left : left < 0 ? slice : std::min(left, slice);
    pollfd p{fd_, POLLIN, 0};
    const int n = ::poll(&p, 1, limit);
    if (n > 0) return (p.revents & POLLIN) != 0;
    if (n < 0 && errno != EINTR) return false;
    if (n == 0 && limit == left) return false;  // the whole timeout has passed
    if (stop.requested()) return false;
  }
}

void Notifier::drain() const noexcept {
  unsigned char buf[256];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      std::fprintf(stderr, "quenlor: notifier drain stopped: %s\n", IoFailure::last_os_error().text().c_str());
    return;
  }
}

}  // namespace quenlor
