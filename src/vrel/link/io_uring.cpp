/*
 * Opens an io_uring with raw system calls and drives it through words shared with the kernel.
 * `open` makes the descriptor and `map` turns the kernel's offsets into pointers; then `next_sqe`
 * hands out entries at a local tail that the kernel does not see until `submit` publishes it, and
 * completions come back through `peek_cqe` followed by `seen`. The local tail and the completion
 * head move without a lock, so one thread at a time may use a ring.
 */
#include "vrel/link/io_uring.hpp"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace quenlor {
namespace {

std::atomic<bool> g_refused{false};
std::atomic<std::uint64_t> g_attempts{0};

// The kernel reads and writes the ring words from the other side: every access
// to them is atomic, acquire when we learn of the kernel's work, release when
// we hand ours over.
unsigned load_acquire(const unsigned* p) noexcept { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void store_release(unsigned* p, unsigned v) noexcept { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

// Prefaults the pages, and turns MAP_FAILED into null so that the destructor can test each
// mapping; errno is still mmap's when the caller reads it.
void* map_ring(int fd, std::size_t len, off_t offset) noexcept {
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, offset);
  return p == MAP_FAILED ? nullptr : p;
}

template <typename T>
T* at(void* base, std::uint32_t offset) noexcept {
  return reinterpret_cast<T*>(static_cast<char*>(base) + offset);
}

}  // namespace

void io_uring_refuse_for_tests(bool refuse) noexcept { g_refused.store(refuse, std::memory_order_relaxed); }
std::uint64_t io_uring_open_attempts() noexcept { return g_attempts.load(std::memory_order_relaxed); }

std::expected<std::unique_ptr<IoUringRing>, IoFailure> IoUringRing::open(unsigned entries) {
  // Counted before the refusal is looked at, so refused attempts count too.
  g_attempts.fetch_add(1, std::memory_order_relaxed);
  if (g_refused.load(std::memory_order_relaxed)) return std::unexpected(IoFailure::from_errno(ENOSYS));
  io_uring_params params{};
  const long fd = ::syscall(__NR_io_uring_setup, entries, &params);
  if (fd < 0) return std::unexpected(IoFailure::last_os_error());
  std::unique_ptr<IoUringRing> ring(new IoUringRing());
  ring->fd_ = static_cast<int>(fd);  // closed by the destructor whatever happens next
  if (auto mapped = ring->map(static_cast<int>(fd), params); !mapped) return std::unexpected(mapped.error());
  return ring;
}

std::expected<void, IoFailure> IoUringRing::map(int fd, const io_uring_params& p) {
  params_ = p;
  // Sized by the entries the kernel granted, not by those asked for: it rounds up to a power of
  // two, so asking for 100 gives 128.
  sqes_len_ = p.sq_entries * sizeof(io_uring_sqe);
  sqes_map_ = map_ring(fd, sqes_len_, IORING_OFF_SQES);
  if (!sqes_map_) return std::unexpected(IoFailure::last_os_error());

  sq_len_ = p.sq_off.array + p.sq_entries * sizeof(unsigned);
  cq_len_ = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
  void* cq_base;
  if (p.features & IORING_FEAT_SINGLE_MMAP) {
    // Both rings share one region here, so it must be as long as the longer of them. `cq_map_`
    // stays null, which keeps the destructor from unmapping the region twice.
    sq_len_ = cq_len_ = std::max(sq_len_, cq_len_);
    sq_map_ = map_ring(fd, sq_len_, IORING_OFF_SQ_RING);
    if (!sq_map_) return std::unexpected(IoFailure::last_os_error());
    cq_base = sq_map_;
  } else {
    sq_map_ = map_ring(fd, sq_len_, IORING_OFF_SQ_RING);
    if (!sq_map_) return std::unexpected(IoFailure::last_os_error());
    cq_map_ = map_ring(fd, cq_len_, IORING_OFF_CQ_RING);
    if (!cq_map_) return std::unexpected(IoFailure::last_os_error());
    cq_base = cq_map_;
  }

  sq_head_ = at<unsigned>(sq_map_, p.sq_off.head);
  sq_tail_ = at<unsigned>(sq_map_, p.sq_off.tail);
  sq_flags_ = at<unsigned>(sq_map_, p.sq_off.flags);
  sq_mask_ = *at<unsigned>(sq_map_, p.sq_off.ring_mask);
  sq_entries_ = *at<unsigned>(sq_map_, p.sq_off.ring_entries);
  sqes_ = static_cast<io_uring_sqe*>(sqes_map_);
  sq_local_tail_ = *sq_tail_;
#ifdef IORING_SETUP_NO_SQARRAY
  const bool has_array = !(p.flags & IORING_SETUP_NO_SQARRAY);
#else
  const bool has_array = true;
#endif
  if (has_array) {
    unsigned* array = at<unsigned>(sq_map_, p.sq_off.array);
    // Slot i names entry i for good, so `submit` has nothing but the tail to publish.
    for (unsigned i = 0; i < sq_entries_; ++i) array[i] = i;
  }

  cq_head_ = at<unsigned>(cq_base, p.cq_off.head);
  cq_tail_ = at<unsigned>(cq_base, p.cq_off.tail);
  cq_mask_ = *at<unsigned>(cq_base, p.cq_off.ring_mask);
  cqes_ = at<io_uring_cqe>(cq_base, p.cq_off.cqes);
  return {};
}

IoUringRing::~IoUringRing() {
  if (sqes_map_) ::munmap(sqes_map_, sqes_len_);
  if (sq_map_) ::munmap(sq_map_, sq_len_);
  if (cq_map_) ::munmap(cq_map_, cq_len_);
  if (fd_ >= 0) ::close(fd_);
}

io_uring_sqe* IoUringRing::next_sqe() noexcept {
  // Unsigned subtraction stays right when the counters wrap: tail 2 and head 0xFFFFFFFE give 4
  // entries in use.
  if (sq_local_tail_ - load_acquire(sq_head_) >= sq_entries_) return nullptr;
  io_uring_sqe* sqe = &sqes_[sq_local_tail_ & sq_mask_];
  std::memset(sqe, 0, sizeof *sqe);
  ++sq_local_tail_;
  return sqe;
}

std::expected<unsigned, IoFailure> IoUringRing::submit(unsigned wanted) noexcept {
  // Release: the kernel that reads the new tail sees the entries written.
  store_release(sq_tail_, sq_local_tail_);
  // Also counts entries that an earlier call handed over and the kernel did not take.
  const unsigned pending = sq_local_tail_ - load_acquire(sq_head_);
  unsigned flags = 0;
  const unsigned sq_flags = __atomic_load_n(sq_flags_, __ATOMIC_RELAXED);
  // Even with nothing to wait for, the kernel must be entered for events when completions are
  // polled, task work is pending or completions overflowed.
  if (wanted > 0 || (params_.flags & IORING_SETUP_IOPOLL) || (sq_flags & (IORING_SQ_TASKRUN | IORING_SQ_CQ_OVERFLOW))) {
    flags |= IORING_ENTER_GETEVENTS;
  }
  if (params_.flags & IORING_SETUP_SQPOLL) {
    // Keeps the tail store ahead of the flag load. Without it the polling thread could fall asleep
    // on the old tail while we still read it as awake, and the entries would lie there.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (__atomic_load_n(sq_flags_, __ATOMIC_RELAXED) & IORING_SQ_NEED_WAKEUP) {
      flags |= IORING_ENTER_SQ_WAKEUP;
    } else if (!(flags & IORING_ENTER_GETEVENTS)) {
      return pending;
    }
  }
  for (;;) {
    const long taken = ::syscall(__NR_io_uring_enter, fd_, pending, wanted, flags, nullptr, 0);
    if (taken >= 0) return static_cast<unsigned>(taken);
    if (errno != EINTR) return std::unexpected(IoFailure::last_os_error());
  }
}

const io_uring_cqe* IoUringRing::peek_cqe() noexcept {
  // This side alone moves the head, so a plain read is enough.
  const unsigned head = *cq_head_;
  if (head == load_acquire(cq_tail_)) return nullptr;
  return &cqes_[head & cq_mask_];
}

// Needs a completion from `peek_cqe` first. The kernel may reuse the slot afterwards, so copy what
// is needed before; release keeps those reads ahead of the store.
void IoUringRing::seen() noexcept { store_release(cq_head_, *cq_head_ + 1); }

}  // namespace quenlor
