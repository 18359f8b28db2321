// POSIX shared-memory objects ("/quenlor_{key}"), sized and mapped shared and
// read-write: the memory behind structures that live in no file. The structures
// placed in one write their own headers with the in-place handshake.
//
//   auto shm = shm_file_create_or_open(shm_object_name("ring/a"), 4096, false);
//   if (!shm) return fold(shm.error());
//   std::byte* mem = shm->base();             // shm->len() bytes, warmed
//
// An object that another user owns is never opened (PermissionDenied).
//
// A handle that created its object owns it, and an owning handle removes the name
// when it is released, even while other processes still map the object (their
// mappings stay valid; later openers no longer find it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "vrel/base/io_failure.hpp"

namespace quenlor {

class ShmFile {
 public:
  ShmFile() noexcept = default;
  ShmFile(ShmFile&& other) noexcept { *this = std::move(other); }
  ShmFile& operator=(ShmFile&& other) noexcept;
  ShmFile(const ShmFile&) = delete;
  ShmFile& operator=(const ShmFile&) = delete;
  ~ShmFile() { release(); }

  const std::string& name() const noexcept { return name_; }  // "/quenlor_..."
  std::byte* base() const noexcept { return base_; }
  std::uint64_t len() const noexcept { return len_; }
  std::span<std::byte> bytes() const noexcept { return {base_, static_cast<std::size_t>(len_)}; }
  int fd() const noexcept { return fd_; }
  bool owner() const noexcept { return owner_; }
  explicit operator bool() const noexcept { return base_ != nullptr; }

  // Removes the name when this handle owns it and it still names the object mapped
  // here (a failure is ignored), then unmaps and closes. The handle is empty afterwards. Never fails.
  void release() noexcept;

  // Unmaps and closes, then removes the name whether or not this handle owns it, while
  // it still names the object mapped here: the last holder of a shared region
  // letting it go.
  std::expected<void, IoFailure> release_and_remove();

 private:
  friend std::expected<ShmFile, IoFailure> map_shm_object(std::string name, int fd, std::uint64_t size,
                                                          bool extend, bool owner);
  std::string name_;
  std::byte* base_ = nullptr;
  std::uint64_t len_ = 0;
  int fd_ = -1;
  bool owner_ = false;
};

// "/quenlor_" followed by the key with every '/' and '\' replaced by '_'.
std::string shm_object_name(std::string_view key);
// Where the system keeps the key's object as a file (under /dev/shm), for measuring
// room before objects are made.
std::string shm_object_path(std::string_view key);

// Opens an existing object; never extends it (a shorter object is InvalidData); the
// handle does not own it. An empty object is one whose creator has not sized it yet:
// it is waited for (up to 5 s, or until the ambient interrupt stops the wait).
std::expected<ShmFile, IoFailure> shm_file_open(std::string_view key, std::uint64_t size);

// Creates the object named `name` (already formed) or opens it when it exists,
// extending it to `size` when shorter. Owns what it created, and an existing object
// only when `own_existing`.
std::expected<ShmFile, IoFailure> shm_file_create_or_open(std::string_view name, std::uint64_t size,
                                                          bool own_existing);

// shm_file_create_or_open on the key's object; the handle never owns it.
std::expected<ShmFile, IoFailure> shm_file_create_named(std::string_view key, std::uint64_t size);

// Removes the key's object when it is one this process's user owns (NotFound when
// there is none; another user's object or a link is left, a foreign failure).
std::expected<void, IoFailure> shm_file_remove(std::string_view key);

}  // namespace quenlor
