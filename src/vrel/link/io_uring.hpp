// A small io_uring layer of our own over the raw system calls: set up a ring,
// map its submission and completion rings, take submission entries, submit,
// and reap completions. The link's io_uring back end is built on it.
#pragma once

#include <linux/io_uring.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>

#include "vrel/base/io_failure.hpp"

namespace quenlor {

class IoUringRing {
 public:
  // io_uring_setup with `entries` and zeroed parameters, then the mapping.
  // On failure nothing stays mapped and the ring descriptor is closed.
  static std::expected<std::unique_ptr<IoUringRing>, IoFailure> open(unsigned entries);
  ~IoUringRing();
  IoUringRing(const IoUringRing&) = delete;
  IoUringRing& operator=(const IoUringRing&) = delete;

  // A zeroed submission entry, queued at the local tail; null when the
  // submission ring is full.
  io_uring_sqe* next_sqe() noexcept;
  // Hands the pending entries to the kernel; `wanted` completions are waited for.
  std::expected<unsigned, IoFailure> submit(unsigned wanted = 0) noexcept;
  // The oldest completion not yet seen, or null; `seen` retires it.
  const io_uring_cqe* peek_cqe() noexcept;
  void seen() noexcept;

  bool single_mapping() const noexcept { return cq_map_ == nullptr; }
  const io_uring_params& params() const noexcept { return params_; }
  int fd() const noexcept { return fd_; }

 private:
  IoUringRing() = default;
  std::expected<void, IoFailure> map(int fd, const io_uring_params& params);

  int fd_ = -1;
  io_uring_params params_{};
  void* sq_map_ = nullptr;
  std::size_t sq_len_ = 0;
  void* sqes_map_ = nullptr;
  std::size_t sqes_len_ = 0;
  void* cq_map_ = nullptr;  // null when the kernel maps both rings as one
  std::size_t cq_len_ = 0;

  unsigned* sq_head_ = nullptr;
  unsigned* sq_tail_ = nullptr;
  unsigned* sq_flags_ = nullptr;
  unsigned sq_mask_ = 0;
  unsigned sq_entries_ = 0;
  unsigned sq_local_tail_ = 0;
  io_uring_sqe* sqes_ = nullptr;

  unsigned* cq_head_ = nullptr;
  unsigned* cq_tail_ = nullptr;
  unsigned cq_mask_ = 0;
  io_uring_cqe* cqes_ = nullptr;
};

// For tests: make every following IoUringRing::open fail as a kernel without
// io_uring would (ENOSYS), or stop doing so; and how often open was called.
void io_uring_refuse_for_tests(bool refuse) noexcept;
std::uint64_t io_uring_open_attempts() noexcept;

}  // namespace quenlor
