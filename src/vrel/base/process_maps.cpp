#include "vrel/base/process_maps.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

namespace quenlor {
namespace {

// What a maps line says of one mapping: its address range, and the device and inode
// of the file behind it (inode 0: none, as for a heap or a stack).
struct Mapping {
  std::uint64_t start = 0, end = 0;
  std::uint64_t offset = 0;  // of `start` in the file
  std::uint64_t major = 0, minor = 0, inode = 0;
  bool same_file(const Mapping& o) const noexcept {
    return inode != 0 && inode == o.inode && major == o.major && minor == o.minor;
  }
};

bool hex(const char*& p, std::uint64_t& out) noexcept {
  const char* from = p;
  out = 0;
  for (;; ++p) {
    const char c = *p;
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) break;
    out = out << 4 | static_cast<std::uint64_t>(digit);
  }
  return p != from && p - from <= 16;
}

bool decimal(const char*& p, std::uint64_t& out) noexcept {
  const char* from = p;
  out = 0;
  for (; *p >= '0' && *p <= '9'; ++p) out = out * 10 + static_cast<std::uint64_t>(*p - '0');
  return p != from && p - from <= 19;
}

bool skip(const char*& p, char c) noexcept { return *p == c ? (++p, true) : false; }

// "start-end perms offset major:minor inode path": the path, which may hold anything,
// is never read.
bool parse(const char* p, Mapping& m) noexcept {
  if (!hex(p, m.start) || !skip(p, '-') || !hex(p, m.end) || !skip(p, ' ')) return false;
  while (*p != ' ' && *p != 0) ++p;
  return skip(p, ' ') && hex(p, m.offset) && skip(p, ' ') && hex(p, m.major) && skip(p, ':') && hex(p, m.minor) &&
         skip(p, ' ') && decimal(p, m.inode);
}

// A /proc maps file read a line at a time through a fixed buffer, however many
// mappings it lists: of each line only the fields before the path are kept.
class MapsFile {
 public:
  explicit MapsFile(const char* path) noexcept : fd_(::open(path, O_RDONLY | O_CLOEXEC)) {}
  ~MapsFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  MapsFile(const MapsFile&) = delete;
  MapsFile& operator=(const MapsFile&) = delete;

  // The next mapping; false at the end, and on a failure to read or a line that does
  // not parse (failed() then says so: nothing may be concluded from what was read).
  bool next(Mapping& m) noexcept {
    if (fd_ < 0) return failed_ = true, false;
    char line[128];
    std::size_t n = 0;
    bool ended = false;
    for (;;) {
      if (at_ == len_ && !fill()) {
        ended = true;
        break;
      }
      const char c = buf_[at_++];
      if (c == '\n') break;
      if (n + 1 < sizeof line) line[n++] = c;
    }
    if (failed_ || (ended && n == 0)) return false;
    line[n] = 0;
    if (!parse(line, m)) return failed_ = true, false;
    return true;
  }
  bool failed() const noexcept { return failed_; }

 private:
  bool fill() noexcept {
    for (;;) {
      const ssize_t got = ::read(fd_, buf_, sizeof buf_);
      if (got > 0) {
        len_ = static_cast<std::size_t>(got), at_ = 0;
        return true;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) failed_ = true;
      return false;
    }
  }

  int fd_;
  char buf_[8192];
  std::size_t len_ = 0, at_ = 0;
  bool failed_ = false;
};

}  // namespace

std::optional<bool> process_maps_file_at(std::int32_t pid, const void* address) noexcept {
  if (pid <= 0) return std::nullopt;
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  Mapping ours;
  {
    MapsFile self("/proc/self/maps");
    Mapping m;
    bool found = false;
    while (!found && self.next(m)) found = m.start <= at && at < m.end;
    if (!found || m.inode == 0) return std::nullopt;
    ours = m;
  }
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%d/maps", static_cast<int>(pid));
  MapsFile theirs(path);
  Mapping m;
  while (theirs.next(m)) {
    if (m.same_file(ours)) return true;
  }
  if (theirs.failed()) return std::nullopt;
  return false;
}

namespace {

// Where the byte at address `at` lies in the file mapping `m` covers.
std::uint64_t file_offset(const Mapping& m, std::uintptr_t at) noexcept { return m.offset + (at - m.start); }

}  // namespace

std::size_t find_same_file_bytes(const void* address, std::span<const void* const> others) noexcept {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  // One pass over our own maps: the mapping of `address`, and of each of `others`,
  // kept in a few fixed places (a lookup past them is not found, never a fault).
  constexpr std::size_t kKept = 64;
  Mapping of_others[kKept];
  std::size_t found_for = others.size();
  const std::size_t kept = others.size() < kKept ? others.size() : kKept;
  bool have_ours = false;
  Mapping ours;
  for (std::size_t i = 0; i < kept; ++i) of_others[i] = {};
  MapsFile self("/proc/self/maps");
  Mapping m;
  while (self.next(m)) {
    if (m.start <= at && at < m.end) ours = m, have_ours = true;
    for (std::size_t i = 0; i < kept; ++i) {
      const auto o = reinterpret_cast<std::uintptr_t>(others[i]);
      if (m.start <= o && o < m.end) of_others[i] = m;
    }
  }
  if (self.failed() || !have_ours || ours.inode == 0) return found_for;
  for (std::size_t i = 0; i < kept; ++i) {
    const auto o = reinterpret_cast<std::uintptr_t>(others[i]);
    if (of_others[i].same_file(ours) && file_offset(of_others[i], o) == file_offset(ours, at)) return i;
  }
  return found_for;
}

}  // namespace quenlor
