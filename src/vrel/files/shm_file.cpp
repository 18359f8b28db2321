#include "vrel/files/shm_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "vrel/base/interrupt.hpp"
#include "vrel/base/wait_backoff.hpp"
#include "vrel/files/created_files.hpp"
#include "vrel/files/mmf_attach.hpp"
#include "vrel/files/owned_removal.hpp"
#include "vrel/files/refusal_notes.hpp"

namespace quenlor {

namespace {

constexpr mode_t kShmMode = 0600;
// Where the system keeps the objects as files.
constexpr char kShmDirectory[] = "/dev/shm";

// Every operation refuses a name holding a NUL before it reaches the system.
std::expected<void, IoFailure> check_name(const std::string& name) {
  const auto nul = name.find('\0');
  if (nul == std::string::npos) return {};
  return std::unexpected(IoFailure::made(
      IoErrorKind::InvalidInput, "nul byte found in provided data at position: " + std::to_string(nul)));
}

void require_size(std::uint64_t size) {
  // Every caller asks for a header plus content; 0 can only be a fault in the caller.
  if (size == 0) throw std::logic_error("ShmFile size must be > 0");
}

std::unexpected<IoFailure> close_and_fail(int fd, IoFailure failure) {
  ::close(fd);
  return std::unexpected(std::move(failure));
}

// The object `name` was refused: for permission, the caller's notes hear which
// object under /dev/shm it was, and whose when another user's (the path the caller
// named holds none of it).
std::unexpected<IoFailure> object_refused(const std::string& name, IoFailure failure) {
  if (failure.kind() != IoErrorKind::PermissionDenied) return std::unexpected(std::move(failure));
  const std::string at = kShmDirectory + name;
  struct stat st {};
  if (::lstat(at.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
    note_refusal(at, [&] {
      return at + " belongs to " + another_user(st.st_uid) + ": shared memory is opened only by the user that made it";
    });
  } else {
    note_failed_file(at);
  }
  return std::unexpected(std::move(failure));
}

// A creator makes its object empty and sizes it in a second call (every byte
// at once, reserve_file_bytes): an opener that finds it empty has come between
// the two, and waits for the size rather than take the object for a smaller
// one. A creator that died between them leaves it empty for good: after as
// long as a file's creator is given (5 s), the object is answered as it is.
// Stops early, answering Interrupted, when the ambient interrupt asks.
std::expected<void, IoFailure> wait_until_sized(int fd) {
  constexpr auto kPatience = std::chrono::seconds(5);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  WaitBackoff backoff(ambient_interrupt());
  for (;;) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(IoFailure::last_os_error());
    if (st.st_size != 0 || std::chrono::steady_clock::now() >= deadline) return {};
    if (backoff.stop_requested()) {
      return std::unexpected(IoFailure::made(IoErrorKind::Interrupted, "stopped waiting for an object's creator"));
    }
    backoff.refused();
  }
}

}  // namespace

std::expected<ShmFile, IoFailure> map_shm_object(std::string name, int fd, std::uint64_t size, bool extend,
                                                 bool owner) {
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return close_and_fail(fd, IoFailure::made(IoErrorKind::InvalidData,
                                              "the map length " + std::to_string(size) +
                                                  " overflows the signed size range"));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return close_and_fail(fd, IoFailure::last_os_error());
  // An object another user made under our name is not ours to read or write,
  // whatever its mode allows: it could be anyone's planted memory.
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return object_refused(name, IoFailure::made(IoErrorKind::PermissionDenied,
                                                 name + " belongs to another user; it is left as it is"));
  }
  const auto have = static_cast<std::uint64_t>(st.st_size);
  if (have < size) {
    if (!extend) {
      return close_and_fail(fd, IoFailure::made(IoErrorKind::InvalidData,
                                                name + " holds " + std::to_string(have) + " bytes where " +
                                                    std::to_string(size) + " were expected"));
    }
    // Held before it is mapped: a full /dev/shm is this failure, never SIGBUS later.
    if (auto reserved = reserve_file_bytes(fd, size); !reserved) return close_and_fail(fd, std::move(reserved.error()));
  }
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) return close_and_fail(fd, IoFailure::last_os_error());
  warm_mapping(base, size);
  ShmFile shm;
  shm.name_ = std::move(name);
  shm.base_ = static_cast<std::byte*>(base);
  shm.len_ = size;
  shm.fd_ = fd;
  shm.owner_ = owner;
  return shm;
}

ShmFile& ShmFile::operator=(ShmFile&& other) noexcept {
  if (this != &other) {
    release();
    name_ = std::move(other.name_);
    base_ = std::exchange(other.base_, nullptr);
    len_ = std::exchange(other.len_, 0);
    fd_ = std::exchange(other.fd_, -1);
    owner_ = std::exchange(other.owner_, false);
  }
  return *this;
}

void ShmFile::release() noexcept {
  // Only the object this handle maps: its name may hold another's by now.
  if (owner_) (void)remove_owned(kShmDirectory + name_, fd_);
  owner_ = false;
  if (base_) unmap_pages(base_, static_cast<std::size_t>(len_));
  if (fd_ >= 0) ::close(fd_);
  base_ = nullptr;
  len_ = 0;
  fd_ = -1;
}

std::expected<void, IoFailure> ShmFile::release_and_remove() {
  owner_ = false;
  const std::string at = kShmDirectory + name_;
  const std::optional<ObjectIdentity> mapped = identity_of(fd_);
  release();
  if (!mapped) return std::unexpected(IoFailure::fixed(IoErrorKind::NotFound, "the handle maps no object"));
  return remove_owned(at, *mapped);
}

std::string shm_object_name(std::string_view key) {
  std::string name = "/quenlor_";
  name.reserve(name.size() + key.size());
  for (char c : key) name += (c == '/' || c == '\\') ? '_' : c;
  return name;
}

std::string shm_object_path(std::string_view key) { return kShmDirectory + shm_object_name(key); }

std::expected<ShmFile, IoFailure> shm_file_open(std::string_view key, std::uint64_t size) {
  require_size(size);
  std::string name = shm_object_name(key);
  if (auto ok = check_name(name); !ok) return std::unexpected(ok.error());
  const int fd = ::shm_open(name.c_str(), O_RDWR, kShmMode);
  if (fd < 0) return object_refused(name, IoFailure::last_os_error());
  if (auto sized = wait_until_sized(fd); !sized) return close_and_fail(fd, std::move(sized.error()));
  return map_shm_object(std::move(name), fd, size, /*extend=*/false, /*owner=*/false);
}

namespace {

std::expected<ShmFile, IoFailure> create_or_open(std::string name, std::uint64_t size, bool own_created,
                                                 bool own_existing) {
  require_size(size);
  if (auto ok = check_name(name); !ok) return std::unexpected(ok.error());
  for (;;) {
    int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, kShmMode);
    if (fd >= 0) {
      // Noted as the call's own (by the file the system keeps it as), so a call
      // that fails later takes it away again.
      note_created(kShmDirectory + name, fd);
      const std::optional<ObjectIdentity> created = identity_of(fd);
      auto made = map_shm_object(name, fd, size, /*extend=*/true, own_created);
      // A creator that cannot finish removes what it made; a racing opener that then
      // finds nothing creates it afresh.
      if (!made && created) (void)remove_owned(kShmDirectory + name, *created);
      return made;
    }
    if (errno != EEXIST) return std::unexpected(IoFailure::last_os_error());
    fd = ::shm_open(name.c_str(), O_RDWR, kShmMode);
    if (fd >= 0) return map_shm_object(std::move(name), fd, size, /*extend=*/true, own_existing);
    if (errno != ENOENT) return object_refused(name, IoFailure::last_os_error());
    // Removed between the two calls: try to create it again.
  }
}

}  // namespace

std::expected<ShmFile, IoFailure> shm_file_create_or_open(std::string_view name, std::uint64_t size,
                                                          bool own_existing) {
  return create_or_open(std::string(name), size, true, own_existing);
}

std::expected<ShmFile, IoFailure> shm_file_create_named(std::string_view key, std::uint64_t size) {
  return create_or_open(shm_object_name(key), size, false, false);
}

std::expected<void, IoFailure> shm_file_remove(std::string_view key) {
  std::string name = shm_object_name(key);
  if (auto ok = check_name(name); !ok) return ok;
  return remove_if_ours(kShmDirectory + name);
}

}  // namespace quenlor
