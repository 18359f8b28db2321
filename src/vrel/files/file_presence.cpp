#include "vrel/files/file_presence.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "vrel/base/process_id.hpp"

namespace quenlor {
namespace {

// The byte locked: far past any file this system maps, and never written.
constexpr off_t kPresenceByte = off_t{1} << 62;

struct flock presence_lock(short type) noexcept {
  struct flock l{};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = kPresenceByte;
  l.l_len = 1;
  return l;
}

// Announcements are rare (once per handle and process): one lock for all of them.
std::mutex announcing;

}  // namespace

FilePresence::FilePresence(FilePresence&& other) noexcept
    : fd_(other.fd_.exchange(-1)), pid_(other.pid_.exchange(0)) {}

FilePresence& FilePresence::operator=(FilePresence&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_.exchange(-1);
    pid_ = other.pid_.exchange(0);
  }
  return *this;
}

FilePresence::~FilePresence() { release(); }

bool FilePresence::announced_here() const noexcept {
  return pid_.load(std::memory_order_acquire) == this_process_id();
}

void FilePresence::release() noexcept {
  // A description inherited from a parent is closed in the child only: that releases
  // nothing the parent holds (its own copy stays open).
  pid_.store(0, std::memory_order_relaxed);
  if (const int fd = fd_.exchange(-1); fd >= 0) ::close(fd);
}

bool FilePresence::announce(int fd) noexcept {
  if (announced_here()) return true;
  std::lock_guard hold(announcing);
  if (announced_here()) return true;
  release();
  // A description of our own (not a dup, which would share the caller's), reopened
  // through the descriptor, so the lock is ours alone and ends with us.
  char path[40];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  const int own = ::open(path, O_RDONLY | O_CLOEXEC);
  if (own < 0) return false;
  struct flock l = presence_lock(F_RDLCK);
  if (::fcntl(own, F_OFD_SETLK, &l) != 0) {
    ::close(own);
    return false;
  }
  fd_.store(own, std::memory_order_relaxed);
  pid_.store(this_process_id(), std::memory_order_release);
  return true;
}

bool FilePresence::others_present() const noexcept {
  if (!announced_here()) return true;
  struct flock l = presence_lock(F_WRLCK);
  if (::fcntl(fd_.load(std::memory_order_relaxed), F_OFD_GETLK, &l) != 0) return true;
  return l.l_type != F_UNLCK;
}

}  // namespace quenlor
