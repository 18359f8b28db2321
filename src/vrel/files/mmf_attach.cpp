#include "vrel/files/mmf_attach.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "vrel/base/cpu_pause.hpp"
#include "vrel/base/interrupt.hpp"
#include "vrel/base/process_id.hpp"
#include "vrel/base/wait_backoff.hpp"
#include "vrel/files/call_path.hpp"
#include "vrel/files/created_files.hpp"
#include "vrel/files/held_directory.hpp"
#include "vrel/files/owned_removal.hpp"
#include "vrel/files/refusal_notes.hpp"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace quenlor {

namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC
constexpr auto kMarkerPatience = std::chrono::seconds(5);
constexpr int kStagingTries = 64;

// One counter for every staging name this process tries, across all structures.
std::atomic<std::uint64_t> g_staging_counter{0};

std::unexpected<IoFailure> os_failure() { return std::unexpected(IoFailure::last_os_error()); }
std::unexpected<AttachError> os_attach_error() { return std::unexpected(AttachError::io(IoFailure::last_os_error().kind())); }

// The path as a C string; a NUL inside it would silently name another file.
std::expected<std::string, IoFailure> c_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(IoFailure::fixed(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte"));
  }
  return std::string(path);
}

// The path of a file the call makes or attaches, as a C string: refused as a directory
// would refuse it when the path the call was given names one (call_path.hpp), so that no
// file of the call goes beside that directory.
std::expected<std::string, IoFailure> structure_file_path(std::string_view path) {
  if (auto refused = directory_at_call_path()) return std::unexpected(std::move(*refused));
  return c_path(path);
}

// Every name below is asked about through system_path: inside a held directory
// (held_directory.hpp), by its descriptor.
int open_retrying(const std::string& path, int flags, mode_t mode) {
  const SystemPath at = system_path(path);
  int fd;
  do fd = ::openat(at.dir, at.c_str(), flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

int unlink_at(const std::string& path) {
  const SystemPath at = system_path(path);
  return ::unlinkat(at.dir, at.c_str(), 0);
}

int link_at(const std::string& from, const std::string& to) {
  const SystemPath a = system_path(from), b = system_path(to);
  return ::linkat(a.dir, a.c_str(), b.dir, b.c_str(), 0);
}

// Opens a structure file that should already be there: no link followed, and never
// waiting in open itself, which a FIFO at the path would make a read-only open do
// until some writer came. What it opened may still be no regular file: the callers
// that read or map it check that (is_regular_file).
int open_existing_file(const std::string& path, int access) {
  return open_retrying(path, access | O_NOFOLLOW | O_NONBLOCK, 0);
}

bool is_regular_file(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// ---- what a refused caller is told ------------------------------------------------------------

std::string not_a_structure_file(const std::string& path, const struct stat& st) {
  return path + " is " + what_stands_at(st) + ", not a structure file; it is left as it is";
}

// Words for another user's regular file, which this process neither builds in nor
// replaces. An empty one reads the same whichever a call meant to do.
std::string another_users_file(const std::string& path, const struct stat& st, Takeover how) {
  const std::string whose = "of " + another_user(st.st_uid, false) + ", which this process does not ";
  if (st.st_size == 0) return path + " is an empty file " + whose + "build in; it is left as it is";
  return path + " is a file " + whose + (how == Takeover::Replace ? "replace" : "build in") + "; it is left as it is";
}

// The fields of `kind`'s header as a list, "capacity 8, slot size 64": the values the
// file holds (`held`) or those asked.
std::string fields_text(const FileKind& kind, std::span<const std::uint8_t> differing, const std::byte* held) {
  std::string out;
  for (std::uint8_t i : differing) {
    const HeaderField& f = kind.fields[i];
    if (!out.empty()) out += ", ";
    out += f.name != nullptr ? f.name : "the word at offset " + std::to_string(f.offset);
    out += ' ';
    if (held == nullptr) {
      out += std::to_string(f.expected);
      if (f.has_also) out += " or " + std::to_string(f.also);
    } else {
      std::uint64_t v = 0;
      std::memcpy(&v, held + f.offset, f.width);  // little-endian, as the file stores it
      out += std::to_string(v);
    }
  }
  return out;
}

// Words for a file that a call asking for `kind` refused at `path`, open as `fd`: what
// stands there, what a file of the kind was made with where it differs from the call,
// or that it is shorter than its own header calls for.
std::string refusal_words(const std::string& path, int fd, const FileKind& kind) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return path + " could not be looked at: " + IoFailure::last_os_error().text();
  if (!S_ISREG(st.st_mode)) return not_a_structure_file(path, st);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0 && !owned_by_this_user(st)) return another_users_file(path, st, Takeover::BuildIn);
  if (size == 0) return path + " is an empty file: no structure was ever finished there";
  std::uint64_t reach = kind.magic.width;
  for (std::uint8_t i = 0; i < kind.field_count; ++i) {
    reach = std::max<std::uint64_t>(reach, kind.fields[i].offset + kind.fields[i].width);
  }
  if (!kind.exact.empty()) reach = std::max<std::uint64_t>(reach, kind.exact_offset + kind.exact.size());
  std::vector<std::byte> head(static_cast<std::size_t>(std::min(reach, size)));
  const ssize_t n = ::pread(fd, head.data(), head.size(), 0);
  if (n < kind.magic.width || !kind.magic.matches(head.data())) {
    return path + " holds " + std::to_string(size) + " bytes that are not a file of this kind; it is left as it is";
  }
  std::vector<std::uint8_t> differing;
  for (std::uint8_t i = 0; i < kind.field_count; ++i) {
    const HeaderField& f = kind.fields[i];
    if (f.offset + f.width > static_cast<std::uint64_t>(n)) continue;
    std::uint64_t v = 0;
    std::memcpy(&v, head.data() + f.offset, f.width);
    if (v != f.expected && !(f.has_also && v == f.also)) differing.push_back(i);
  }
  if (!differing.empty()) {
    return path + " holds a file of this kind made with " + fields_text(kind, differing, head.data()) +
           "; this call asks for " + fields_text(kind, differing, nullptr);
  }
  const bool exact_differs = !kind.exact.empty() && kind.exact_offset + kind.exact.size() <= static_cast<std::uint64_t>(n) &&
                             std::memcmp(head.data() + kind.exact_offset, kind.exact.data(), kind.exact.size()) != 0;
  if (exact_differs && kind.exact_name != nullptr) {
    return path + " holds a file of this kind made with other " + kind.exact_name + " than this call asks for";
  }
  if (size < kind.length) return truncated_words(path, size, kind.length);
  return path + " holds a file of this kind whose header differs from the one this call asks for";
}

void note_refused(const std::string& path, int fd, const FileKind& kind) {
  note_refusal(path, [&] { return refusal_words(path, fd, kind); });
}

// The name of the file open as `fd`, for words about a file whose path the caller did
// not pass down.
std::string name_of_open_file(int fd) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char name[4096];
  const ssize_t n = ::readlink(link, name, sizeof name);
  return n > 0 ? std::string(name, static_cast<std::size_t>(n)) : std::string("the file");
}

// The failure of an open of `path` that just failed (errno), told to the caller's
// notes as a failure at that file (which may be one beside the path the caller was
// given). A socket cannot be opened as a file at all (ENXIO): it is something else
// standing at the path, refused as a FIFO is, and said so.
IoFailure open_failure(const std::string& path) {
  const int err = errno;
  struct stat st {};
  if (err == ENXIO && lstat_held(path, &st) == 0 && S_ISSOCK(st.st_mode)) {
    std::string words = not_a_structure_file(path, st);
    note_refusal(path, [&] { return words; });
    return IoFailure::foreign(std::move(words));
  }
  note_failed_file(path);
  return IoFailure::from_errno(err);
}

// Closes a descriptor unless it was handed on.
class FdGuard {
 public:
  explicit FdGuard(int fd) noexcept : fd_(fd) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() { if (fd_ >= 0) ::close(fd_); }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::expected<std::uint64_t, IoFailure> file_size(int fd) {
  struct statx stx;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_SIZE, &stx) == 0) return stx.stx_size;
  if (errno != ENOSYS) return os_failure();
  struct stat st;
  if (::fstat(fd, &st) != 0) return os_failure();
  return static_cast<std::uint64_t>(st.st_size);
}

std::byte* map_shared(int fd, std::uint64_t len, Access access) {
  // A holder names its process by pid and start time, and the start time is read
  // from /proc once per process: read it here, with the file work, rather than in
  // the middle of the first write a handle makes (a reservoir's draw and its write).
  (void)this_process_start();
  int prot = access == Access::ReadOnly ? PROT_READ : PROT_READ | PROT_WRITE;
  void* p = ::mmap(nullptr, static_cast<std::size_t>(len), prot, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<std::byte*>(p);
}

template <class T>
T load_le(const std::byte* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

bool warming_enabled() noexcept {
  // Computed once per process; concurrent first callers wait for the one computation.
  static const bool enabled = [] {
    const char* v = std::getenv("QUENLOR_NO_MMF_WARM");
    return !(v != nullptr && std::strcmp(v, "1") == 0);
  }();
  return enabled;
}

struct Staging {
  std::string path;
  int fd;
};

std::expected<Staging, IoFailure> create_staging_file(std::string_view target) {
  for (int i = 0; i < kStagingTries; ++i) {
    std::string suffix = ".staging." + std::to_string(this_process_id()) + "." +
                         std::to_string(g_staging_counter.fetch_add(1, std::memory_order_seq_cst));
    auto name = sibling_path(target, suffix);
    if (!name) return std::unexpected(std::move(name.error()));
    int fd = open_retrying(*name, O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) return Staging{std::move(*name), fd};
    if (errno != EEXIST) {
      // A failure in the directory of the target (none there, or no leave to write
      // in it) is a failure at the target, which may be a file beside the path the
      // caller was given.
      const int err = errno;
      note_failed_file(target);
      return std::unexpected(IoFailure::from_errno(err));
    }
  }
  return std::unexpected(IoFailure::made(IoErrorKind::Other, "no free staging name for " + std::string(target) +
                                                                 " in " + std::to_string(kStagingTries) + " tries"));
}

// Removes the staging file after a failed build; answers the failure to report.
IoFailure discard_staging_file(const std::string& staging, IoFailure error) {
  if (unlink_at(staging) == 0) return error;
  IoFailure removal = IoFailure::last_os_error();
  return IoFailure::made(error.kind(), error.text() + "; the staging region at " + staging +
                                           " was also left behind: " + removal.text());
}

// Every failure, a missing name included: the name was ours a moment ago.
std::expected<void, IoFailure> remove_staging_file(const std::string& path) {
  if (unlink_at(path) != 0) return os_failure();
  return {};
}

// A process id written in decimal and nothing else, or none.
std::optional<std::int32_t> parse_pid(std::string_view digits) {
  std::int32_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

// Takes the marker, naming this process in it from the moment it has its name, so
// that a waiter can tell at once when its creator has died: the pid and the start
// time (decimal, a blank between them; a process whose pid another took since has
// ended all the same) are written into a staging file of the target's, which is
// then linked in as the marker (a link fails when the name is taken, as an
// exclusive create does) and its own name removed. A creator killed in between
// leaves a staging file that the next build of the target removes, never a marker
// that names nobody. Writing is best effort (a full file system refuses even these
// few bytes): an empty marker counts as stale only after a waiter's five seconds.
// False with errno set: EEXIST while another creator holds the marker.
bool take_marker(const std::string& target, const std::string& marker) {
  auto staging = create_staging_file(target);
  if (!staging) {
    errno = staging.error().os_code() != 0 ? staging.error().os_code() : EIO;
    return false;
  }
  const std::string pid = std::to_string(this_process_id()) + " " + std::to_string(this_process_start());
  (void)!::write(staging->fd, pid.data(), pid.size());
  ::close(staging->fd);
  const bool taken = link_at(staging->path, marker) == 0;
  const int err = errno;
  unlink_at(staging->path);
  errno = taken ? 0 : err;
  return taken;
}

// Whether the marker names a creator that no longer runs: by its pid and start
// time, or by its pid alone where the marker names no start (a start that could
// not be read, 0, or a marker an earlier build wrote).
bool marker_creator_dead(const std::string& marker) {
  int fd = open_existing_file(marker, O_RDONLY);
  if (fd < 0) return false;
  char text[48];
  ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  const std::string_view said(text, n > 0 ? static_cast<std::size_t>(n) : 0);
  const std::size_t blank = said.find(' ');
  auto pid = parse_pid(said.substr(0, blank));
  if (!pid) return false;
  std::uint64_t start = 0;
  if (blank != std::string_view::npos) {
    const std::string_view digits = said.substr(blank + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), start);
    if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  }
  return process_ended(*pid, start);
}

// Removes the staging files of `target` that creators which died left behind: names
// "<NAME>.staging.<pid>.<n>" whose process no longer runs, while they are regular
// files of this process's user. Best effort; a live creator's file, this process's
// own, another user's, and names of any other form are left alone.
void remove_dead_staging_files(const std::string& target) {
  auto pattern = sibling_path(target, ".staging.");
  if (!pattern) return;
  const std::string dir = directory_of(*pattern);
  const std::string prefix(last_component(*pattern));
  const SystemPath where = system_path(dir);
  const int dir_fd = ::openat(where.dir, where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  DIR* d = ::fdopendir(dir_fd);
  if (d == nullptr) {
    ::close(dir_fd);
    return;
  }
  while (const dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) continue;
    auto pid = parse_pid(rest.substr(0, dot));
    std::string_view counter = rest.substr(dot + 1);
    if (!pid || counter.empty() || counter.find_first_not_of("0123456789") != std::string_view::npos) continue;
    if (*pid != this_process_id() && process_ended(*pid)) (void)remove_if_ours(dir + "/" + e->d_name);
  }
  ::closedir(d);
}

// Removes a marker whose creator has died or never finished. Another user's marker
// (or a link, anything but a regular file of ours) is not ours to remove: the build
// is refused, naming it and its owner, rather than waited on for ever.
std::expected<void, IoFailure> remove_stale_marker(const std::string& marker, const std::string& target) {
  auto removed = remove_if_ours(marker);
  if (removed || removed.error().kind() == IoErrorKind::NotFound) return {};
  if (!removed.error().is_foreign()) return removed;
  std::string words = target + " is not built: its build marker " + removed.error().text();
  note_refusal(marker, [&] { return words; });
  return std::unexpected(IoFailure::foreign(std::move(words)));
}

// The failure of a reservation the file system cannot hold, worded for the reader.
IoFailure shortage(int err, std::uint64_t length) {
  const IoErrorKind kind = io_error_kind_from_errno(err);
  const char* where = err == EDQUOT ? " within the disk quota" : " on the file system";
  return IoFailure::made(kind, "no space for a file of " + std::to_string(length) + " bytes" + where);
}

int fallocate_retrying(int fd, int mode, std::uint64_t offset, std::uint64_t length) {
  int rc;
  do rc = ::fallocate(fd, mode, static_cast<off_t>(offset), static_cast<off_t>(length));
  while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

// A reservation of a large file is the long step of its build (a memory file system
// clears every page it hands out: a gigabyte takes a second or more), and one system
// call of it cannot be stopped: a signal makes tmpfs give back what the call took and
// answer EINTR, so a retried whole would start again from nothing. The blocks are
// taken a piece at a time with the size kept (KEEP_SIZE), and the ambient interrupt
// is consulted between pieces. Told to stop, the call gives back the blocks it took
// past the file's end (where nobody can have written) and answers EINTR.
constexpr std::uint64_t kReservePiece = std::uint64_t{16} << 20;

int reserve_in_pieces(int fd, std::uint64_t length) {
  InterruptPacer pacer(ambient_interrupt());
  auto stopped = [&](std::uint64_t at) {
    struct stat st {};
    const std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : at;
    if (at > size) {
      int rc;
      do rc = ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(size),
                          static_cast<off_t>(at - size));
      while (rc != 0 && errno == EINTR);
    }
    return EINTR;
  };
  for (std::uint64_t at = 0; at < length;) {
    const std::uint64_t piece = std::min(kReservePiece, length - at);
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at), static_cast<off_t>(piece)) != 0) {
      if (errno != EINTR) return errno;
      // A signal came: look now, and take the piece again unless told to stop.
      if (pacer.stop_at_once()) return stopped(at);
      continue;
    }
    at += piece;
    if (at < length && pacer.stop_now()) return stopped(at);
  }
  return 0;
}

// The failure of a build whose init was told to stop.
IoFailure init_stopped(std::uint64_t length) {
  return IoFailure::made(IoErrorKind::Interrupted, "stopped building a file of " + std::to_string(length) + " bytes");
}

// Whether an init stopped before the file was whole: it answered false, or it paced
// its loop on the ambient interrupt and returned early when told to stop. The build
// then must not publish what it left half written. The interrupt is asked once more,
// which answers stop again (a check raised by signals stays raised); a stop asked
// just after a whole init refuses the build the same way, as it would have refused
// the caller's call.
bool init_left_unfinished(const FileInit& init, std::span<std::byte> bytes) {
  if (!init(bytes)) return true;
  const Interrupt& stop = ambient_interrupt();
  return stop && stop.requested();
}

// A file built in a fresh staging file: bytes reserved, initialised, magic last; not
// yet under its final name. A failure removes the staging file.
struct Built {
  MappedFile mapped;
  std::string staging;
};

std::expected<Built, IoFailure> build_staged(const std::string& target, const FileKind& kind, FileInit init) {
  remove_dead_staging_files(target);
  auto staging = create_staging_file(target);
  if (!staging) return std::unexpected(std::move(staging.error()));
  FdGuard fd(staging->fd);
  auto fail = [&](IoFailure e) { return std::unexpected(discard_staging_file(staging->path, std::move(e))); };

  if (auto reserved = reserve_file_bytes(fd.get(), kind.length); !reserved) return fail(std::move(reserved.error()));
  std::byte* base = map_shared(fd.get(), kind.length, Access::ReadWrite);
  if (base == nullptr) return fail(IoFailure::last_os_error());
  MappedFile mapped(fd.release(), base, kind.length);

  if (init_left_unfinished(init, mapped.bytes())) return fail(init_stopped(kind.length));
  kind.magic.publish(mapped.base());
  return Built{std::move(mapped), std::move(staging->path)};
}

// Builds in a private staging file and publishes it under `target` by a hard link,
// never a rename: the link fails when the name exists, so two builders cannot both
// publish and a published file is never replaced. The caller holds the marker.
std::expected<MappedFile, IoFailure> build_and_publish(const std::string& target, const FileKind& kind,
                                                       FileInit init) {
  auto built = build_staged(target, kind, init);
  if (!built) return std::unexpected(std::move(built.error()));
  if (link_at(built->staging, target) != 0) {
    IoFailure failure = IoFailure::last_os_error();
    return std::unexpected(discard_staging_file(built->staging, std::move(failure)));
  }
  note_created(target, built->mapped.fd());
  if (auto removed = remove_staging_file(built->staging); !removed) return std::unexpected(std::move(removed.error()));
  return std::move(built->mapped);
}

// What a replacing constructor may put its file in place of: nothing, or a regular file
// of this user's (may_take_over) that is empty or of its own kind. Anything else belongs
// to somebody else. A directory is refused as the system refuses to put a file there.
std::expected<void, IoFailure> replaceable(const std::string& target, Magic magic) {
  struct stat st {};
  if (lstat_held(target, &st) != 0) {
    if (errno == ENOENT) return {};
    return os_failure();
  }
  auto refuse = [&](std::string words) {
    note_refusal(target, [&] { return words; });
    return std::unexpected(IoFailure::foreign(std::move(words)));
  };
  if (S_ISDIR(st.st_mode)) {
    note_failed_file(target);
    return std::unexpected(IoFailure::from_errno(EISDIR));
  }
  if (auto ours = may_take_over(target, st, Takeover::Replace); !ours) return ours;
  if (st.st_size == 0) return {};
  int fd = open_existing_file(target, O_RDONLY);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(open_failure(target));
  }
  std::byte head[8] = {};
  const ssize_t n = ::pread(fd, head, magic.width, 0);
  ::close(fd);
  if (n != magic.width || !magic.matches(head)) {
    return refuse(target + " holds " + std::to_string(st.st_size) +
                  " bytes that are not a file of this kind; it is left as it is");
  }
  return {};
}

// Whether the first `memory.size()` bytes are all zero.
bool all_zero(std::span<const std::byte> memory) {
  const std::byte* p = memory.data();
  std::size_t n = memory.size();
  static constexpr std::byte zeros[4096] = {};
  while (n > 0) {
    const std::size_t chunk = n < sizeof zeros ? n : sizeof zeros;
    if (std::memcmp(p, zeros, chunk) != 0) return false;
    p += chunk;
    n -= chunk;
  }
  return true;
}

// An existing file this call neither created nor sized is ours only when its claim
// word says so (1: being initialised; the magic: ready). All zeros under a claim word of
// 0 is what a creator leaves between reserving the file and claiming it, alive or
// killed there: in a file of this process's user it is ours to claim as much as that
// creator's (whoever claims first builds, the other waits on the claim), so a creator
// that died there never locks the name out. Another user's is waited on a moment for
// its claim, and otherwise left to them.
constexpr auto kUnclaimedPatience = std::chrono::seconds(1);

bool claimed_as_ours(std::span<const std::byte> memory, Magic magic, bool our_users) {
  auto run = [&]<class Word>(Word*) {
    std::atomic_ref<Word> claim(*reinterpret_cast<Word*>(const_cast<std::byte*>(memory.data())));
    const auto ready = static_cast<Word>(magic.value);
    auto ours = [&](Word w) { return w == 1 || w == ready; };
    Word w = claim.load(std::memory_order_acquire);
    if (w != 0) return ours(w);
    // A creator that claimed while we looked writes only after its claim.
    if (!all_zero(memory)) return ours(claim.load(std::memory_order_acquire));
    if (our_users) return true;
    const auto deadline = Clock::now() + kUnclaimedPatience;
    WaitBackoff backoff(ambient_interrupt());
    while (Clock::now() < deadline && !backoff.stop_requested()) {
      if ((w = claim.load(std::memory_order_acquire)) != 0) return ours(w);
      backoff.refused();
    }
    return false;
  };
  return magic.width == 4 ? run(static_cast<std::uint32_t*>(nullptr)) : run(static_cast<std::uint64_t*>(nullptr));
}

// Reserves, maps and builds the whole file open as `fd` (empty, ours), magic last.
std::expected<MappedFile, IoFailure> build_in_open_file(int fd, const FileKind& kind, FileInit init) {
  if (auto reserved = reserve_file_bytes(fd, kind.length); !reserved) return std::unexpected(std::move(reserved.error()));
  std::byte* base = map_shared(fd, kind.length, Access::ReadWrite);
  if (base == nullptr) return os_failure();
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    unmap_pages(base, static_cast<std::size_t>(kind.length));
    return os_failure();
  }
  MappedFile mapped(own, base, kind.length);
  if (init_left_unfinished(init, mapped.bytes())) {
    // The file was empty: so it is left, its blocks given back with its length. Those
    // who wait for its magic look again, as after any builder that gave up.
    mapped = MappedFile();
    int rc;
    do rc = ::ftruncate(fd, 0);
    while (rc != 0 && errno == EINTR);
    return std::unexpected(init_stopped(kind.length));
  }
  kind.magic.publish(mapped.base());
  return mapped;
}

// The probe, for a call that knows the whole kind: a file shorter than the kind's
// length is told about in words (another geometry, or truncated) beside its failure.
std::expected<std::optional<MappedFile>, IoFailure> probe(std::string_view path, const FileKind& kind) {
  forget_refusal();
  auto p = structure_file_path(path);
  if (!p) return std::unexpected(std::move(p.error()));
  int raw = open_existing_file(*p, O_RDWR);
  if (raw < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(open_failure(*p));
  }
  FdGuard fd(raw);
  auto size = file_size(fd.get());
  if (!size) return std::unexpected(std::move(size.error()));
  if (*size == 0) return std::nullopt;
  if (*size < kind.length) {
    note_refused(*p, fd.get(), kind);
    return std::unexpected(IoFailure::size_mismatch({std::move(*p), *size, kind.length}));
  }
  std::byte* base = map_shared(fd.get(), kind.length, Access::ReadWrite);
  if (base == nullptr) return os_failure();
  MappedFile mapped(fd.release(), base, kind.length);
  if (!kind.magic.matches(base)) return std::nullopt;
  return std::optional<MappedFile>(std::move(mapped));
}

// The header check, telling a refusal about the file at `path` in words (named by its
// descriptor when the caller has no path).
std::expected<MappedFile, AttachError> checked_header(MappedFile mapped, const FileKind& kind,
                                                      std::string_view path) {
  if (!mapped || mapped.len() < kind.length || !kind.header_matches(mapped.base())) {
    if (mapped) note_refused(path.empty() ? name_of_open_file(mapped.fd()) : std::string(path), mapped.fd(), kind);
    return std::unexpected(AttachError::layout_mismatch());
  }
  return mapped;
}

// Holding the marker: look once more (a creator may have published meanwhile), else
// build: in a staging file published by link when nothing is at the path, in the file
// itself when it is an empty regular file nobody builds; anything else is refused.
std::expected<MappedFile, IoFailure> create_holding_marker(const std::string& target, const std::string& marker,
                                                           const FileKind& kind, FileInit init) {
  auto done = [&](std::expected<MappedFile, IoFailure> answer) -> std::expected<MappedFile, IoFailure> {
    // Our marker, unless something else has come to stand at its name: that stays.
    auto removed = remove_if_ours(marker);
    const bool gone = removed || removed.error().kind() == IoErrorKind::NotFound || removed.error().is_foreign();
    if (answer && !gone) return std::unexpected(std::move(removed.error()));
    return answer;
  };
  // Waits only for a builder in place that a stale marker let in beside us.
  const auto deadline = Clock::now() + kMarkerPatience;
  WaitBackoff backoff(ambient_interrupt());
  for (bool linked = false;;) {
    auto found = probe(target, kind);
    if (!found) return done(std::unexpected(std::move(found.error())));
    if (*found) return done(std::move(**found));
    auto in_place = build_in_empty_file(target, kind, init);
    if (in_place && *in_place) return done(std::move(**in_place));
    if (!in_place) {
      const bool missing = in_place.error().kind() == IoErrorKind::NotFound && !in_place.error().is_foreign();
      if (!missing || linked) return done(std::unexpected(std::move(in_place.error())));
      auto built = build_and_publish(target, kind, init);
      if (built || built.error().kind() != IoErrorKind::AlreadyExists) return done(std::move(built));
      // The link found a file under the target name: another creator published it,
      // or something else came to stand there. Look at it once more.
      linked = true;
      continue;
    }
    if (Clock::now() >= deadline) return done(std::unexpected(region_never_ready_error(target)));
    if (backoff.stop_requested()) {
      return done(std::unexpected(IoFailure::made(IoErrorKind::Interrupted, "stopped waiting for the creator of " + target)));
    }
    backoff.refused();
  }
}

}  // namespace

BuildLock::BuildLock(int fd) noexcept : fd_(fd) {
  int rc;
  do rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  held_ = rc == 0;
  err_ = held_ ? 0 : errno;
}

BuildLock::~BuildLock() {
  if (held_) ::flock(fd_, LOCK_UN);
}

const char* what_stands_at(const struct stat& st) noexcept {
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISCHR(st.st_mode)) return "a character device";
  if (S_ISBLK(st.st_mode)) return "a block device";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  return "something other than a regular file";
}

std::expected<void, IoFailure> may_take_over(std::string_view path, const struct stat& st, Takeover how) {
  if (owned_by_this_user(st)) return {};
  const std::string p(path);
  if (S_ISLNK(st.st_mode)) {
    // As every open that does not follow a link answers one.
    note_failed_file(p);
    return std::unexpected(IoFailure::from_errno(ELOOP));
  }
  std::string words = S_ISREG(st.st_mode) ? another_users_file(p, st, how) : not_a_structure_file(p, st);
  note_refusal(p, [&] { return words; });
  return std::unexpected(IoFailure::foreign(std::move(words)));
}

std::expected<void, IoFailure> may_reset_in_place(std::string_view path, int fd, const std::byte* base,
                                                  const FileKind& kind) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_failure();
  if (owned_by_this_user(st) || (S_ISREG(st.st_mode) && kind.fields_match(base))) return {};
  return may_take_over(path, st, Takeover::Replace);
}

std::size_t page_size() noexcept {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

void unmap_pages(void* base, std::size_t len) noexcept {
  if (base == nullptr) return;
  auto addr = reinterpret_cast<std::uintptr_t>(base);
  std::uintptr_t start = addr & ~(static_cast<std::uintptr_t>(page_size()) - 1);
  std::size_t total = len + (addr - start);
  ::munmap(reinterpret_cast<void*>(start), total == 0 ? 1 : total);
}

bool warm_mapping(void* base, std::size_t len) noexcept {
  if (len == 0) return true;
  if (!warming_enabled()) return false;
  // A piece at a time, the ambient interrupt consulted between pieces: one call over a
  // large mapping runs as long as its page faults and cannot be stopped. Told to stop,
  // the rest is left cold (the interrupt then refuses the caller's call).
  constexpr std::size_t kWarmPiece = std::size_t{16} << 20;
  auto* const bytes = static_cast<std::byte*>(base);
  InterruptPacer pacer(ambient_interrupt());
  for (std::size_t at = 0; at < len;) {
    const std::size_t piece = std::min(kWarmPiece, len - at);
    if (::madvise(bytes + at, piece, MADV_POPULATE_WRITE) != 0) {
      if (errno != EINTR) return ::madvise(bytes + at, len - at, MADV_WILLNEED) == 0;
      if (pacer.stop_at_once()) return false;
      continue;
    }
    at += piece;
    if (at < len && pacer.stop_now()) return false;
  }
  return true;
}

namespace {

// The bytes a file system can surely still give this process: those it leaves to
// unprivileged users. A file system's reserve (ext4's for its resuid and resgid, or for
// CAP_SYS_RESOURCE in the first user namespace) is not this process's to count on: who
// may draw on it is the file system's rule, which statvfs does not tell, and ext4 holds
// back a part of f_bfree even from those. Counting it would let fallocate take every
// block others may use before failing; counting without it refuses only a request that
// would have had to eat into the reserve.
unsigned __int128 free_bytes(const struct statvfs& vfs) noexcept {
  return static_cast<unsigned __int128>(vfs.f_bavail) * vfs.f_frsize;
}

std::uint64_t held_bytes(const struct stat& st) noexcept { return static_cast<std::uint64_t>(st.st_blocks) * 512; }

// Whether a file of `length` bytes is larger than the file system takes a file (ext4's
// 16 TiB): that is EFBIG, not a shortage of room, however little room is left. The
// system says so first of all when asked to punch a hole that ends there: the hole lies
// past the file's end, where there is nothing to punch, so nothing else changes. A file
// system that punches no holes (EOPNOTSUPP) is left to the allocation to refuse.
bool beyond_largest_file(int fd, std::uint64_t length) noexcept {
  int rc;
  do rc = ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(length - 1), 1);
  while (rc != 0 && errno == EINTR);
  return rc != 0 && errno == EFBIG;
}

}  // namespace

std::uint64_t bytes_to_take(std::string_view path, std::uint64_t length) noexcept {
  // A file takes whole pages (blocks) of its file system.
  const std::uint64_t page = page_size();
  length = length > UINT64_MAX - (page - 1) ? UINT64_MAX : (length + page - 1) / page * page;
  struct stat st {};
  const std::string p(path);
  if (lstat_held(p, &st) != 0 || !S_ISREG(st.st_mode)) return length;
  return length - std::min(length, held_bytes(st));
}

bool room_beside(std::string_view path, std::uint64_t bytes) noexcept {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string_view::npos ? "." : slash == 0 ? "/" : std::string(path.substr(0, slash));
  struct statvfs vfs {};
  const SystemPath at = system_path(dir);
  int looked = -1;
  if (at.dir == AT_FDCWD) {
    looked = ::statvfs(at.c_str(), &vfs);
  } else if (const int fd = ::openat(at.dir, at.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    looked = ::fstatvfs(fd, &vfs);
    ::close(fd);
  }
  if (looked != 0 || vfs.f_blocks == 0) return true;
  return bytes <= free_bytes(vfs);
}

std::expected<void, IoFailure> reserve_file_bytes(int fd, std::uint64_t length) {
  if (length > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(IoFailure::made(IoErrorKind::InvalidInput,
                                           "a length of " + std::to_string(length) + " bytes cannot be mapped"));
  }
  if (length == 0) return {};
  if (beyond_largest_file(fd, length)) return std::unexpected(IoFailure::from_errno(EFBIG));
  // Refused before anything is allocated: a request beyond what the file system holds
  // would fill it first (a memory file system, its whole memory) and fail only then.
  struct stat st {};
  struct statvfs vfs {};
  if (::fstat(fd, &st) == 0 && ::fstatvfs(fd, &vfs) == 0 && vfs.f_blocks != 0) {
    const std::uint64_t held = held_bytes(st);
    if (length > held && length - held > free_bytes(vfs)) return std::unexpected(shortage(ENOSPC, length));
  }
  // Every byte first, the size after: a racing opener never sees a length whose pages
  // are not all held. Growing by fallocate never shrinks a file another caller grew.
  int err = reserve_in_pieces(fd, length);
  if (err == 0) {
    // The size alone: the last byte's block is held already, so nothing is walked again.
    err = fallocate_retrying(fd, 0, length - 1, 1);
  } else if (err == EOPNOTSUPP || err == ENOSYS) {
    do err = ::posix_fallocate(fd, 0, static_cast<off_t>(length));  // writes the blocks where it must
    while (err == EINTR);
  }
  if (err == ENOSPC || err == EDQUOT) return std::unexpected(shortage(err, length));
  if (err == EINTR) {
    return std::unexpected(IoFailure::made(IoErrorKind::Interrupted,
                                           "stopped reserving a file of " + std::to_string(length) + " bytes"));
  }
  if (err != 0) return std::unexpected(IoFailure::from_errno(err));
  return {};
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    base_ = std::exchange(other.base_, nullptr);
    len_ = std::exchange(other.len_, 0);
  }
  return *this;
}

void MappedFile::release() noexcept {
  unmap_pages(base_, static_cast<std::size_t>(len_));
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  base_ = nullptr;
  len_ = 0;
}

std::expected<void, IoFailure> MappedFile::flush(FlushMode mode) const {
  auto addr = reinterpret_cast<std::uintptr_t>(base_);
  std::uintptr_t start = addr & ~(static_cast<std::uintptr_t>(page_size()) - 1);
  std::size_t total = static_cast<std::size_t>(len_) + (addr - start);
  if (::msync(reinterpret_cast<void*>(start), total, mode == FlushMode::Sync ? MS_SYNC : MS_ASYNC) != 0) {
    return os_failure();
  }
  return {};
}

std::expected<AnonymousMapping, IoFailure> AnonymousMapping::map(std::size_t len) {
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return os_failure();
  AnonymousMapping m;
  m.base_ = static_cast<std::byte*>(p);
  m.len_ = len;
  return m;
}

AnonymousMapping& AnonymousMapping::operator=(AnonymousMapping&& other) noexcept {
  if (this != &other) {
    release();
    base_ = std::exchange(other.base_, nullptr);
    len_ = std::exchange(other.len_, 0);
  }
  return *this;
}

void AnonymousMapping::release() noexcept {
  unmap_pages(base_, len_);
  base_ = nullptr;
  len_ = 0;
}

bool Magic::matches(const std::byte* base) const noexcept {
  return width == 4 ? load_le<std::uint32_t>(base) == static_cast<std::uint32_t>(value)
                    : load_le<std::uint64_t>(base) == value;
}

void Magic::publish(std::byte* base) const noexcept {
  if (width == 4) {
    std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(base))
        .store(static_cast<std::uint32_t>(value), std::memory_order_release);
  } else {
    std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(base)).store(value, std::memory_order_release);
  }
}

bool FileKind::header_matches(const std::byte* base) const noexcept {
  return magic.matches(base) && fields_match(base);
}

bool FileKind::fields_match(const std::byte* base) const noexcept {
  for (std::uint8_t i = 0; i < field_count; ++i) {
    const HeaderField& f = fields[i];
    if (f.offset + f.width > length) return false;
    std::uint64_t v = f.width == 4 ? load_le<std::uint32_t>(base + f.offset) : load_le<std::uint64_t>(base + f.offset);
    if (v != f.expected && !(f.has_also && v == f.also)) return false;
  }
  if (!exact.empty()) {
    if (exact_offset + exact.size() > length) return false;
    if (std::memcmp(base + exact_offset, exact.data(), exact.size()) != 0) return false;
  }
  return true;
}

std::expected<std::optional<MappedFile>, IoFailure> attach_existing(std::string_view path, std::uint64_t length,
                                                                     Magic magic) {
  return probe(path, FileKind{magic, length});
}

std::expected<MappedFile, AttachError> open_existing(std::string_view path, const FileKind& kind, Access access) {
  forget_refusal();
  auto p = structure_file_path(path);
  if (!p) return std::unexpected(AttachError::io(p.error().kind()));
  int raw = open_existing_file(*p, access == Access::ReadOnly ? O_RDONLY : O_RDWR);
  if (raw < 0) return std::unexpected(attach_error_from_io(open_failure(*p)));
  FdGuard fd(raw);
  auto size = file_size(fd.get());
  if (!size) return std::unexpected(AttachError::io(size.error().kind()));
  if (!is_regular_file(fd.get()) || *size < kind.length) {
    note_refused(*p, fd.get(), kind);
    return std::unexpected(AttachError::layout_mismatch());
  }
  std::byte* base = map_shared(fd.get(), kind.length, access);
  if (base == nullptr) return os_attach_error();
  MappedFile mapped(fd.release(), base, kind.length);
  if (kind.warm) warm_mapping(base, static_cast<std::size_t>(kind.length));
  return checked_header(std::move(mapped), kind, *p);
}

std::expected<MappedFile, IoFailure> open_existing_whole(std::string_view path, std::uint64_t at_least) {
  forget_refusal();
  auto p = structure_file_path(path);
  if (!p) return std::unexpected(std::move(p.error()));
  int raw = open_existing_file(*p, O_RDWR);
  if (raw < 0) return std::unexpected(open_failure(*p));
  FdGuard fd(raw);
  auto size = file_size(fd.get());
  if (!size) return std::unexpected(std::move(size.error()));
  if (!is_regular_file(fd.get()) || *size < at_least || *size == 0) {
    note_refusal(*p, [&] {
      struct stat st {};
      if (::fstat(fd.get(), &st) == 0 && !S_ISREG(st.st_mode)) return not_a_structure_file(*p, st);
      return *p + " is " + std::to_string(*size) + " bytes on disk, shorter than the " + std::to_string(at_least) +
             " bytes a file of this kind takes";
    });
    return std::unexpected(IoFailure::size_mismatch({std::move(*p), *size, at_least}));
  }
  std::byte* base = map_shared(fd.get(), *size, Access::ReadWrite);
  if (base == nullptr) return os_failure();
  return MappedFile(fd.release(), base, *size);
}

std::string truncated_words(std::string_view path, std::uint64_t size, std::uint64_t needed) {
  return std::string(path) + " is " + std::to_string(size) + " bytes on disk, shorter than the " +
         std::to_string(needed) + " bytes its header calls for: it was truncated or damaged";
}

std::string refusal_words_at(std::string_view path, const FileKind& kind) {
  const std::string p(path);
  const int raw = open_existing_file(p, O_RDONLY);
  if (raw < 0) {
    struct stat st {};
    if (errno == ENXIO && lstat_held(p, &st) == 0) return not_a_structure_file(p, st);
    return p + " could not be opened: " + IoFailure::last_os_error().text();
  }
  FdGuard fd(raw);
  return refusal_words(p, fd.get(), kind);
}

bool file_begins_with(std::string_view path, Magic magic) {
  std::byte head[8] = {};
  auto found = read_file_head(path, std::span(head, magic.width));
  return found && found->read == magic.width && magic.matches(head);
}

std::optional<FileHead> read_file_head(std::string_view path, std::span<std::byte> out) {
  auto p = c_path(path);
  if (!p) return std::nullopt;
  const int raw = open_existing_file(*p, O_RDONLY);
  if (raw < 0) return std::nullopt;
  FdGuard fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::size_t read = 0;
  while (read < out.size()) {
    const ssize_t n = ::pread(fd.get(), out.data() + read, out.size() - read, static_cast<off_t>(read));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    read += static_cast<std::size_t>(n);
  }
  return FileHead{static_cast<std::uint64_t>(st.st_size), read};
}

std::expected<std::optional<MappedFile>, IoFailure> build_in_empty_file(std::string_view path, const FileKind& kind,
                                                                        FileInit init) {
  forget_refusal();
  auto p = structure_file_path(path);
  if (!p) return std::unexpected(std::move(p.error()));
  const int raw = open_existing_file(*p, O_RDWR);
  if (raw < 0) return std::unexpected(open_failure(*p));
  FdGuard fd(raw);
  // Refused, untouched: what stands there, in words, for the failure and the caller.
  auto foreign = [&] {
    std::string words = refusal_words(*p, fd.get(), kind);
    note_refusal(*p, [&] { return words; });
    return std::unexpected(IoFailure::foreign(std::move(words)));
  };
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_failure();
  if (!S_ISREG(st.st_mode)) return foreign();
  BuildLock lock(fd.get());
  if (!lock.held()) {
    if (lock.busy()) return std::nullopt;  // a builder is at work: its magic comes
    return std::unexpected(IoFailure::from_errno(lock.error()));
  }
  auto size = file_size(fd.get());
  if (!size) return std::unexpected(std::move(size.error()));
  if (*size == 0) {
    // An empty file is ours to initialise only when it is ours: another user's empty
    // file (left writable in a shared directory, say) is theirs to fill, not ours.
    if (auto ours = may_take_over(*p, st, Takeover::BuildIn); !ours) return std::unexpected(std::move(ours.error()));
    auto built = build_in_open_file(fd.get(), kind, init);
    if (!built) return std::unexpected(std::move(built.error()));
    return std::optional<MappedFile>(std::move(*built));
  }
  // Finished meanwhile, or never ours: nobody is building it now.
  if (*size >= kind.length) {
    std::byte head[8] = {};
    if (::pread(fd.get(), head, kind.magic.width, 0) == kind.magic.width && kind.magic.matches(head)) {
      std::byte* base = map_shared(fd.get(), kind.length, Access::ReadWrite);
      if (base == nullptr) return os_failure();
      return std::optional<MappedFile>(MappedFile(fd.release(), base, kind.length));
    }
  } else {
    std::byte head[8] = {};
    if (::pread(fd.get(), head, kind.magic.width, 0) == kind.magic.width && kind.magic.matches(head)) {
      note_refused(*p, fd.get(), kind);
      return std::unexpected(IoFailure::size_mismatch({*p, *size, kind.length}));
    }
  }
  return foreign();
}

std::expected<MappedFile, AttachError> map_in_place(std::string_view path, std::uint64_t length, Magic magic) {
  if (length > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(AttachError::io(IoErrorKind::InvalidInput));
  }
  forget_refusal();
  auto p = structure_file_path(path);
  if (!p) return std::unexpected(AttachError::io(p.error().kind()));
  bool created = false;
  int raw = -1;
  for (int tries = 0; raw < 0; ++tries) {
    raw = open_existing_file(*p, O_RDWR);
    if (raw >= 0) break;
    if (errno != ENOENT || tries == 8) return std::unexpected(attach_error_from_io(open_failure(*p)));
    raw = open_retrying(*p, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (raw >= 0) {
      created = true;
      note_created(*p, raw);
    } else if (errno != EEXIST) {
      return std::unexpected(attach_error_from_io(open_failure(*p)));
    }  // else made by somebody else meanwhile: open it as theirs
  }
  FdGuard fd(raw);
  // A file this call made and could not finish goes again: a failure leaves nothing.
  auto undo = [&](AttachError e) {
    if (created) (void)remove_owned(*p, fd.get());
    return std::unexpected(e);
  };
  const FileKind kind{magic, length};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return undo(AttachError::io(IoFailure::last_os_error().kind()));
  if (!S_ISREG(st.st_mode)) {
    note_refused(*p, fd.get(), kind);
    return undo(AttachError::layout_mismatch());
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  bool ours = created;
  if (size == 0) {
    // Empty: ours to build in when this call made it, or when it is this user's.
    if (!created) {
      if (auto mine = may_take_over(*p, st, Takeover::BuildIn); !mine) return undo(attach_error_from_io(mine.error()));
    }
    if (auto reserved = reserve_file_bytes(fd.get(), length); !reserved) {
      return undo(AttachError::io(reserved.error().kind()));
    }
    ours = true;
  } else if (size < length) {
    note_refused(*p, fd.get(), kind);
    return undo(AttachError::layout_mismatch());
  }
  std::byte* base = map_shared(fd.get(), length, Access::ReadWrite);
  if (base == nullptr) return undo(AttachError::io(IoFailure::last_os_error().kind()));
  MappedFile mapped(fd.release(), base, length);
  if (!ours && !claimed_as_ours(mapped.bytes(), magic, owned_by_this_user(st))) {
    note_refused(*p, mapped.fd(), kind);
    return std::unexpected(AttachError::layout_mismatch());
  }
  return mapped;
}

std::expected<MappedFile, AttachError> map_for_reset(std::string_view path, const FileKind& kind) {
  auto mapped = map_in_place(path, kind.length, kind.magic);
  if (mapped) {
    auto may = may_reset_in_place(path, mapped->fd(), mapped->base(), kind);
    if (!may) return std::unexpected(attach_error_from_io(may.error()));
    return mapped;
  }
  if (mapped.error() != AttachError::layout_mismatch()) return mapped;
  // A file of this kind made shorter (for a smaller capacity) grows where it stands.
  auto p = c_path(path);
  if (!p) return mapped;
  const int raw = open_existing_file(*p, O_RDWR);
  if (raw < 0) return mapped;
  FdGuard fd(raw);
  struct stat st {};
  std::uint64_t head = 0;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::pread(fd.get(), &head, kind.magic.width, 0) != static_cast<ssize_t>(kind.magic.width) ||
      !kind.magic.matches(reinterpret_cast<const std::byte*>(&head))) {
    return mapped;
  }
  // Another user's, made for a smaller geometry, is theirs.
  if (auto ours = may_take_over(*p, st, Takeover::Replace); !ours) return std::unexpected(attach_error_from_io(ours.error()));
  if (auto grown = reserve_file_bytes(fd.get(), kind.length); !grown) {
    return std::unexpected(AttachError::io(grown.error().kind()));
  }
  return map_in_place(path, kind.length, kind.magic);
}

std::expected<MappedFile, IoFailure> create_in_place_exclusive(std::string_view path, const FileKind& kind,
                                                               FileInit init) {
  forget_refusal();
  auto p = structure_file_path(path);
  if (!p) return std::unexpected(std::move(p.error()));
  int raw = open_retrying(*p, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (raw < 0) return os_failure();
  FdGuard fd(raw);
  // Locked before its first byte: whoever finds it empty and unlocked may build it
  // (build_in_empty_file), and then it is theirs, not ours.
  BuildLock lock(fd.get());
  if (!lock.held()) return std::unexpected(IoFailure::from_errno(lock.busy() ? EEXIST : lock.error()));
  // Somebody found it empty and unlocked in the moment before our lock, and built it:
  // theirs now, as if they had created it.
  if (auto size = file_size(fd.get()); !size || *size != 0) return std::unexpected(IoFailure::from_errno(EEXIST));
  note_created(*p, raw);
  auto undo = [&](IoFailure e) {
    (void)remove_owned(*p, fd.get());
    return std::unexpected(std::move(e));
  };
  auto built = build_in_open_file(fd.get(), kind, init);
  if (!built) return undo(std::move(built.error()));
  return built;
}

std::expected<MappedFile, AttachError> check_header(MappedFile mapped, const FileKind& kind) {
  return checked_header(std::move(mapped), kind, {});
}

std::expected<MappedFile, IoFailure> create_or_attach(std::string_view path, const FileKind& kind, FileInit init) {
  auto marker = sibling_path(path, ".building");
  if (!marker) return std::unexpected(std::move(marker.error()));

  // A published file costs one open, one size query, one mapping and one comparison.
  auto first = probe(path, kind);
  if (!first) return std::unexpected(std::move(first.error()));
  if (*first) return std::move(**first);
  const std::string target(path);  // no NUL: the probe refused those

  auto deadline = Clock::now() + kMarkerPatience;
  bool denied = false;  // a run of PermissionDenied answers is open
  Clock::time_point denied_since{};
  WaitBackoff backoff(ambient_interrupt());
  for (;;) {
    if (take_marker(target, *marker)) return create_holding_marker(target, *marker, kind, init);
    const int err = errno;
    if (err != EEXIST && err != EACCES && err != EPERM) return std::unexpected(IoFailure::from_errno(err));

    // Someone else builds, or we may not create here: attach whatever gets published.
    auto found = probe(target, kind);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) return std::move(**found);

    if (err == EEXIST) {
      denied = false;
      if (Clock::now() >= deadline || marker_creator_dead(*marker)) {
        // Its creator has died, or has had five seconds of our waiting: count it
        // dead, and remove its marker when it is ours to remove.
        if (auto removed = remove_stale_marker(*marker, target); !removed) return std::unexpected(std::move(removed.error()));
        deadline = Clock::now() + kMarkerPatience;
      }
    } else {
      auto now = Clock::now();
      if (!denied) denied = true, denied_since = now;
      if (now - denied_since >= kMarkerPatience) return std::unexpected(IoFailure::from_errno(err));
    }
    if (backoff.stop_requested()) {
      return std::unexpected(IoFailure::made(IoErrorKind::Interrupted, "stopped waiting for the creator of " + target));
    }
    backoff.refused();
  }
}

StagedReplacement::StagedReplacement(StagedReplacement&& other) noexcept
    : staging_(std::exchange(other.staging_, {})),
      target_(std::move(other.target_)),
      magic_(other.magic_),
      fd_(std::exchange(other.fd_, -1)),
      made_(other.made_) {}

StagedReplacement::~StagedReplacement() {
  if (!staging_.empty()) unlink_at(staging_);
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, IoFailure> StagedReplacement::publish() {
  // Checked again: the path may have changed hands since the build began.
  if (auto ok = replaceable(target_, magic_); !ok) return ok;
  const SystemPath from = system_path(staging_), to = system_path(target_);
  if (::renameat(from.dir, from.c_str(), to.dir, to.c_str()) != 0) return os_failure();
  if (fd_ >= 0) {
    note_created(target_, fd_);
  } else if (made_) {
    note_created(target_, *made_);
  }
  staging_.clear();
  return {};
}

std::expected<std::pair<MappedFile, StagedReplacement>, IoFailure> stage_replacement(std::string_view path,
                                                                                    const FileKind& kind,
                                                                                    FileInit init) {
  forget_refusal();
  auto target = structure_file_path(path);
  if (!target) return std::unexpected(std::move(target.error()));
  if (auto ok = replaceable(*target, kind.magic); !ok) return std::unexpected(std::move(ok.error()));
  auto built = build_staged(*target, kind, init);
  if (!built) return std::unexpected(std::move(built.error()));
  const int fd = ::fcntl(built->mapped.fd(), F_DUPFD_CLOEXEC, 0);  // -1: reported by identity alone
  return std::pair{std::move(built->mapped),
                   StagedReplacement(std::move(built->staging), std::move(*target), kind.magic, fd,
                                     identity_of(built->mapped.fd()))};
}

std::expected<MappedFile, IoFailure> create_replacing(std::string_view path, const FileKind& kind, FileInit init) {
  auto staged = stage_replacement(path, kind, init);
  if (!staged) return std::unexpected(std::move(staged.error()));
  if (auto published = staged->second.publish(); !published) return std::unexpected(std::move(published.error()));
  return std::move(staged->first);
}

std::expected<MappedFile, AttachError> create_or_attach_checked(std::string_view path, const FileKind& kind,
                                                                FileInit init) {
  auto mapped = create_or_attach(path, kind, init);
  if (!mapped) return std::unexpected(attach_error_from_io(mapped.error()));
  if (kind.warm) warm_mapping(mapped->base(), static_cast<std::size_t>(kind.length));
  return checked_header(std::move(*mapped), kind, path);
}

std::expected<std::string, IoFailure> sibling_path(std::string_view path, std::string_view suffix) {
  // The last ordinary component: trailing slashes and "." components do not count.
  std::string_view rest = path;
  for (;;) {
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest.size() >= 2 && rest.substr(rest.size() - 2) == "/.") {
      rest.remove_suffix(2);
      continue;
    }
    break;
  }
  std::size_t slash = rest.rfind('/');
  std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(IoFailure::made(IoErrorKind::InvalidInput, std::string(path) + " does not name a region file"));
  }
  std::string out(rest);
  out += suffix;
  return out;
}

std::expected<void, IoFailure> remove_region_file(std::string_view path) {
  auto removed = remove_if_ours(path);
  if (!removed && removed.error().kind() == IoErrorKind::NotFound) return {};
  return removed;
}

IoFailure region_never_ready_error(std::string_view path) {
  return IoFailure::made(IoErrorKind::TimedOut,
                         "the region at " + std::string(path) +
                             " never became readable: it is empty or unfinished, which a creator that died while "
                             "building it in place leaves behind. Remove the file to let it be built again.");
}

InPlaceOutcome init_or_wait(std::span<std::byte> memory, Magic magic, const InPlaceWait& wait, FileInit init) {
  auto run = [&]<class Word>(Word*) {
    std::atomic_ref<Word> claim(*reinterpret_cast<Word*>(memory.data()));
    const auto ready = static_cast<Word>(magic.value);
    Word untouched = 0;
    if (claim.compare_exchange_strong(untouched, 1, std::memory_order_seq_cst)) {
      // Stopped, the claim stays taken: the memory is no longer untouched, and those
      // waiting on it give up as on a builder that died mid-way.
      if (!init(memory)) return InPlaceOutcome::TimedOut;
      claim.store(ready, std::memory_order_release);
      return InPlaceOutcome::Built;
    }
    const auto start = Clock::now();
    // Pausing passes take nanoseconds, so the clock is read every 1024; the other pace
    // is the shared backoff's, which naps once the wait has gone on.
    const bool pauses = wait.pace == InPlaceWait::Pace::Pause;
    InterruptPacer pacer(ambient_interrupt(), 1024);
    WaitBackoff backoff(ambient_interrupt());
    for (std::uint64_t reads = 1;; ++reads) {
      Word w = claim.load(std::memory_order_acquire);
      bool settled = wait.until == InPlaceWait::Until::Magic        ? w == ready
                     : wait.until == InPlaceWait::Until::NotClaimed ? w != 1
                                                                    : w != 0 && w != 1;
      if (settled) return InPlaceOutcome::Ready;
      if (wait.max_reads != 0 && reads >= wait.max_reads) return InPlaceOutcome::TimedOut;
      if (wait.deadline.count() != 0 && Clock::now() - start >= wait.deadline) return InPlaceOutcome::TimedOut;
      if (pauses ? pacer.stop_now() : backoff.stop_requested()) return InPlaceOutcome::TimedOut;
      if (pauses) {
        cpu_pause();
      } else {
        backoff.refused();
      }
    }
  };
  return magic.width == 4 ? run(static_cast<std::uint32_t*>(nullptr)) : run(static_cast<std::uint64_t*>(nullptr));
}

}  // namespace quenlor
