/*
 * Carries the link's datagrams over one of three back ends: plain UDP calls, a pair of io_uring
 * rings with 32 fixed frames each way, or the queue a demux reader fills. The socket class keeps
 * the back end in a variant, and each operation picks its path by what the variant holds; ring
 * operations fall back on plain calls or report would-block when the ring is lent out. Received
 * datagrams leave with source, size and, where known, the kernel's receive time, and the kernel's
 * drop count is gathered on the way. Small builders and parsers for received counts and path
 * checks come first.
 */
#include "vrel/link/dgram.hpp"

#include <linux/sock_diag.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <thread>
#include <variant>

#include "vrel/base/little_endian.hpp"
#include "vrel/link/io_uring.hpp"
#include "vrel/link/link_env.hpp"

namespace quenlor {

// The type byte, then the count in little-endian from byte 1: a count of 258 goes out as 2, 1 and
// then zeros. The layout must stay in step with parse_received_count.
std::array<std::uint8_t, kReceivedCountBytes> received_count_datagram(std::uint64_t received) noexcept {
  std::array<std::uint8_t, kReceivedCountBytes> out{};
  out[0] = kReceivedCountType;
  store_le(&out[1], received);
  return out;
}

// A longer datagram is accepted and its tail ignored. The size is tested first, so an empty or
// short one is refused before any byte is read.
std::optional<std::uint64_t> parse_received_count(std::span<const std::uint8_t> d) noexcept {
  if (d.size() < kReceivedCountBytes || d[0] != kReceivedCountType) return std::nullopt;
  return load_le<std::uint64_t>(&d[1]);
}

// The answer is the check's own first bytes with another type byte, so the session at byte 1 comes
// back unchanged and the demux reader can read it from the answer. What follows those bytes is not
// echoed, so an answer is never longer than its check.
std::optional<std::array<std::uint8_t, kPathCheckBytes>> path_check_answer(std::span<const std::uint8_t> check) noexcept {
  if (check.size() < kPathCheckBytes || check[0] != kPathCheckType) return std::nullopt;
  std::array<std::uint8_t, kPathCheckBytes> out{};
  std::copy_n(check.begin(), kPathCheckBytes, out.begin());
  out[0] = kPathCheckAnswerType;
  return out;
}

}  // namespace quenlor

// ---- the socket and its back ends ------------------------------------------------------

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace quenlor {
namespace {

// Twice the frames, so that a receive and a cancel for each of the 32 frames can be queued
// together. Receives carry user data 0 to 31 and their cancels 32 to 63.
constexpr unsigned kRingEntries = 64;
constexpr unsigned kFrames = 32;
// As large as sockaddr_storage on Linux, so an address of any family fits before
// SocketAddress::from judges it.
constexpr std::size_t kAddressArea = 128;
// Holds both ancillary entries asked for in open: on 64-bit Linux the 4-byte drop count takes 24
// bytes and the timespec 32, together 56.
constexpr std::size_t kControlArea = 64;

IoFailure non_ip_source() { return IoFailure::fixed(IoErrorKind::Other, "non-IP source"); }

// Keeps the highest value seen. The kernel's count is a running total, so it is compared, not
// added: with 7 stored, a late 5 changes nothing. A failed exchange reloads `seen`, and the loop
// ends once another thread has stored as much or more. A null counter means nobody wants the
// count.
void raise_to(std::atomic<std::uint64_t>* counter, std::uint64_t value) noexcept {
  if (counter == nullptr) return;
  std::uint64_t seen = counter->load(std::memory_order_relaxed);
  while (seen < value && !counter->compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// Walks the ancillary data of a received message: the drop count and the
// receive time. CMSG_NXTHDR refuses an entry that runs past the area.
std::optional<std::uint64_t> read_ancillary(msghdr& msg, std::atomic<std::uint64_t>* drops) noexcept {
  std::optional<std::uint64_t> received_ns;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SO_RXQ_OVFL && c->cmsg_len >= CMSG_LEN(sizeof(std::uint32_t))) {
      std::uint32_t count;
      // Copied out byte by byte, because the data of a control entry need not be aligned for the
      // type it holds. The length test above keeps a shortened entry from being read past its end.
      std::memcpy(&count, CMSG_DATA(c), sizeof count);
      raise_to(drops, count);
    } else if (c->cmsg_type == SO_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      received_ns = static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
    }
  }
  return received_ns;
}

// Takes the result of a socket call directly: the error is read from the thread's last OS error,
// so no other call may come between the two.
std::expected<std::size_t, IoFailure> sent_or_error(ssize_t n) {
  if (n < 0) return std::unexpected(IoFailure::last_os_error());
  return static_cast<std::size_t>(n);
}

std::expected<void, IoFailure> send_segmented_on(int fd, std::span<const std::uint8_t> train, std::size_t segment,
                                                 const SocketAddress& to) {
  // The casts are there because iovec and msghdr have no const form; sendmsg reads these buffers
  // and does not write them.
  iovec iov{const_cast<std::uint8_t*>(train.data()), train.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.get());
  msg.msg_namelen = to.size();
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_UDP;
  // The kernel cuts the one buffer into datagrams of this size, the last taking what is left: 3000
  // bytes at 1200 leave as 1200, 1200 and 600. The option's value must be a 16-bit integer.
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const auto size = static_cast<std::uint16_t>(segment);
  std::memcpy(CMSG_DATA(c), &size, sizeof size);
  for (;;) {
    if (::sendmsg(fd, &msg, 0) >= 0) return {};
    if (errno != EINTR) return std::unexpected(IoFailure::last_os_error());
  }
}

// Everything a posted receive points at lives in the frame, headers included, since the kernel
// writes to it until the completion arrives. Frames must therefore not move or be freed while
// armed.
struct RecvFrame {
  std::uint8_t data[kDatagramFrameBytes];
  alignas(8) std::uint8_t address[kAddressArea];
  alignas(cmsghdr) std::uint8_t control[kControlArea];
  iovec iov;
  msghdr msg;
};

// Holds its own copy of the payload and the address, so the caller may reuse both as soon as the
// send returns, though the kernel may read them later.
struct SendFrame {
  std::uint8_t data[kDatagramFrameBytes];
  SocketAddress to;
  iovec iov;
  msghdr msg;
};

// Waits, briefly, until `done()`: the kernel finishes or cancels the
// operations that still point into a ring's frames before those are freed.
template <typename Reap, typename Done>
void settle(IoUringRing& ring, Reap reap, Done done) {
  // A bound on the wait, so that an operation that never completes cannot hang the destructor: at
  // most about half a second, looking again every 50 microseconds.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (!done() && std::chrono::steady_clock::now() < give_up) {
    (void)ring.submit();
    // Done is asked again after reaping, so the last completion ends the wait without another
    // sleep.
    reap();
    if (!done()) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

struct RecvRing {
  std::unique_ptr<IoUringRing> ring;
  std::unique_ptr<RecvFrame[]> frames = std::make_unique<RecvFrame[]>(kFrames);
  // The byte count of a completed receive, valid for a frame from its completion until it is
  // handed out.
  std::uint32_t lengths[kFrames] = {};
  // True from the moment a receive is queued, even before it is submitted, until its completion is
  // reaped; the destructor waits on these flags.
  bool armed[kFrames] = {};
  // Filled frames in the order their completions were reaped, which is the order ring_recv hands
  // them out.
  std::deque<std::uint32_t> ready;

  // Every posted receive is cancelled and its completion collected first, so
  // that no datagram lands in a freed frame.
  ~RecvRing() {
    // Members are destroyed in reverse order, so the frames would go before the ring is closed.
    // Closing the ring thus cannot be relied on to stop the kernel writing, and the receives have
    // to be settled here.
    if (!ring) return;
    auto reap = [this] {
      while (const io_uring_cqe* cqe = ring->peek_cqe()) {
        // The completions of the cancels themselves have user data of 32 and up and are passed
        // over. A frame counts as disarmed once its own receive completes, cancelled or filled.
        if (cqe->user_data < kFrames) armed[cqe->user_data] = false;
        ring->seen();
      }
    };
    auto none_armed = [this] { return std::none_of(armed, armed + kFrames, [](bool a) { return a; }); };
    for (std::uint32_t i = 0; i < kFrames; ++i) {
      if (!armed[i]) continue;
      if (io_uring_sqe* sqe = ring->next_sqe()) {
        sqe->opcode = IORING_OP_ASYNC_CANCEL;
        // A cancel names its target by user data, which for a receive is the frame's number.
        sqe->addr = i;
        sqe->user_data = kFrames + i;
      }
    }
    settle(*ring, reap, none_armed);
  }
};

struct SendRing {
  std::unique_ptr<IoUringRing> ring;
  std::unique_ptr<SendFrame[]> frames = std::make_unique<SendFrame[]>(kFrames);
  std::vector<std::uint32_t> free_frames;

  // Sends still in flight read their frames: let them finish first.
  ~SendRing() {
    // No cancel is needed here, since a send finishes by itself. All is settled when the free list
    // holds all 32 frames again.
    if (!ring) return;
    settle(*ring, [this] {
      while (const io_uring_cqe* cqe = ring->peek_cqe()) {
        if (cqe->user_data < kFrames) free_frames.push_back(static_cast<std::uint32_t>(cqe->user_data));
        ring->seen();
      }
    }, [this] { return free_frames.size() >= kFrames; });
  }
};

// Queues a receive on frame `i`; false when the submission ring is full.
bool arm_recv(RecvRing& r, int fd, std::uint32_t i) noexcept {
  io_uring_sqe* sqe = r.ring->next_sqe();
  if (sqe == nullptr) return false;
  RecvFrame& f = r.frames[i];
  f.iov = {f.data, sizeof f.data};
  // Reset on each use, because the kernel overwrites the address length, control length and flags
  // with what it received. Whatever the last datagram left here must be read before the frame is
  // armed again.
  f.msg = {};
  f.msg.msg_name = f.address;
  f.msg.msg_namelen = kAddressArea;
  f.msg.msg_iov = &f.iov;
  f.msg.msg_iovlen = 1;
  f.msg.msg_control = f.control;
  f.msg.msg_controllen = kControlArea;
  // This only queues the entry; the kernel sees it at the next submit, which the caller must make.
  sqe->opcode = IORING_OP_RECVMSG;
  sqe->fd = fd;
  sqe->addr = reinterpret_cast<std::uint64_t>(&f.msg);
  sqe->len = 1;
  sqe->user_data = i;
  r.armed[i] = true;
  return true;
}

// A ring state lent to one operation at a time: take() empties the slot, put()
// fills it again. A second thread that finds it empty falls back.
template <typename T>
class RingSlot {
 public:
  // The slot is initialised from owned_, so owned_ must stay declared before it.
  explicit RingSlot(std::unique_ptr<T> state) : owned_(std::move(state)), slot_(owned_.get()) {}
  // Acquire here pairs with the release in put, so the next borrower sees all the last one did to
  // the ring and its frames. It never waits: a null result means another thread has the state.
  T* take() noexcept { return slot_.exchange(nullptr, std::memory_order_acquire); }
  void put(T* state) noexcept { slot_.store(state, std::memory_order_release); }

 private:
  // Keeps ownership while the raw pointer is lent, so the state is freed with the slot whether or
  // not it was put back. No operation may still be running when the back end is destroyed.
  std::unique_ptr<T> owned_;
  std::atomic<T*> slot_;
};

struct UdpBackend {
  int fd;
};

// The descriptor is borrowed; the socket's Impl closes it. The atomics inside make this type
// immovable, which is why the variant holds it by pointer.
struct IoUringBackend {
  IoUringBackend(int socket, std::unique_ptr<RecvRing> r, std::unique_ptr<SendRing> s)
      : fd(socket), recv(std::move(r)), send(std::move(s)) {}
  int fd;
  RingSlot<RecvRing> recv;
  RingSlot<SendRing> send;
  std::atomic<std::uint64_t> rearm_failures{0};
};

// The consumer's side of a demux reader: sends go straight out on `socket`, receives come from the
// queues. `strangers` and `data_sent` may be null, and `peer` is empty until connect.
struct DemuxBackend {
  std::shared_ptr<SharedSocket> socket;
  std::shared_ptr<SharedSocket> heard;  // where the queue's datagrams arrive
  std::shared_ptr<DemuxQueue> queue;
  std::shared_ptr<DemuxQueue> strangers;  // popped once `queue` is empty
  OptionalSwapCell<SocketAddress> peer;
  std::shared_ptr<std::atomic<std::uint64_t>> data_sent;
  std::atomic<std::uint64_t> attempts{0};
  std::atomic<std::uint64_t> taken{0};
};

// Any failure returns an error and leaves the descriptor open, so the caller can go on with plain
// UDP. Receives already armed are cancelled by RecvRing's destructor.
std::expected<std::unique_ptr<IoUringBackend>, IoFailure> build_io_uring(int fd) {
  auto recv_ring = IoUringRing::open(kRingEntries);
  if (!recv_ring) return std::unexpected(recv_ring.error());
  auto send_ring = IoUringRing::open(kRingEntries);
  if (!send_ring) return std::unexpected(send_ring.error());
  auto recv = std::make_unique<RecvRing>();
  recv->ring = std::move(*recv_ring);
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    if (!arm_recv(*recv, fd, i)) return std::unexpected(IoFailure::fixed(IoErrorKind::Other, "io_uring SQ full (recv)"));
  }
  // All 32 receives reach the kernel in this one call, so datagrams can land before the first
  // recv_meta.
  if (auto submitted = recv->ring->submit(); !submitted) return std::unexpected(submitted.error());
  auto send = std::make_unique<SendRing>();
  send->ring = std::move(*send_ring);
  // Pushed from 31 down to 0, since frames are taken from the back: the first send uses frame 0.
  for (std::uint32_t i = kFrames; i-- > 0;) send->free_frames.push_back(i);
  return std::make_unique<IoUringBackend>(fd, std::move(recv), std::move(send));
}

}  // namespace

struct DgramSocket::Impl {
  std::variant<UdpBackend, std::unique_ptr<IoUringBackend>, std::unique_ptr<DemuxBackend>> backend;
  std::atomic<std::uint64_t> drops{0};

  // The descriptor this socket has to close. A demux socket gives -1, because its descriptor
  // belongs to the SharedSocket it shares with others.
  int own_fd() const noexcept {
    if (auto* u = std::get_if<UdpBackend>(&backend)) return u->fd;
    if (auto* r = std::get_if<std::unique_ptr<IoUringBackend>>(&backend)) return (*r)->fd;
    return -1;
  }
  ~Impl() {
    // Read first: the assignment below replaces the back end that knows the number.
    const int fd = own_fd();
    // The rings go first: their receives still point at the socket's frames.
    backend = UdpBackend{-1};
    if (fd >= 0) ::close(fd);
  }
};

// One recvmsg, with no flag of its own: whether it waits depends on how the descriptor is set up.
// An empty datagram is a success of size 0. A datagram with a non-IP source is consumed and
// reported as an error, its drop count unread. `drops` may be null.
std::expected<ReceivedDatagram, IoFailure> recv_with_source(int fd, std::span<std::uint8_t> buffer,
                                                            std::atomic<std::uint64_t>* drops) noexcept {
  alignas(8) std::uint8_t address[kAddressArea];
  alignas(cmsghdr) std::uint8_t control[kControlArea];
  iovec iov{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_name = address;
  msg.msg_namelen = sizeof address;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &msg, 0);
  if (n < 0) return std::unexpected(IoFailure::last_os_error());
  auto source = SocketAddress::from(reinterpret_cast<sockaddr*>(address), msg.msg_namelen);
  if (!source) return std::unexpected(non_ip_source());
  ReceivedDatagram d;
  d.size = static_cast<std::size_t>(n);
  d.source = *source;
  d.received_ns = read_ancillary(msg, drops);
  // The kernel sets this flag when the datagram was longer than the buffer; `size` is then the
  // part that was copied.
  d.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
  return d;
}

// Errors that tell of the way to the peer, raised by an earlier send and delivered by the next
// call on the socket. Callers use it to try again instead of treating the socket as broken.
bool is_path_news(const IoFailure& failure) noexcept {
  switch (failure.kind()) {
    case IoErrorKind::ConnectionRefused:
    case IoErrorKind::HostUnreachable:
    case IoErrorKind::NetworkUnreachable:
    case IoErrorKind::NetworkDown:
      return true;
    default: {
      const int code = failure.os_code();
      return code == EHOSTDOWN || code == ENONET || code == ENOPROTOOPT;
    }
  }
}

std::optional<std::uint64_t> socket_drop_count(int fd) noexcept {
  std::uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  // The kernel writes back how much it filled in, and one that knows fewer fields stops short. The
  // drop count is at index 8, so 36 bytes are needed; with fewer the answer is none, which is not
  // the same as zero drops.
  if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len) != 0 || len < (SK_MEMINFO_DROPS + 1) * sizeof info[0]) {
    return std::nullopt;
  }
  return info[SK_MEMINFO_DROPS];
}

// Runs when the last holder lets go, so the descriptor stays valid for each back end or reader
// that still shares it.
SharedSocket::~SharedSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// These members are defined here because Impl is a complete type only in this source, and
// destroying the pointer needs that.
DgramSocket::DgramSocket(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
DgramSocket::DgramSocket(DgramSocket&&) noexcept = default;
DgramSocket& DgramSocket::operator=(DgramSocket&&) noexcept = default;
DgramSocket::~DgramSocket() = default;

// Takes over the descriptor, which Impl will close. The two options are set before a ring can post
// its receives, so that their datagrams carry the extra data too. A refusal of either is ignored:
// receives then merely lack the time or the drop count.
DgramSocket DgramSocket::open(int fd) {
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  auto impl = std::make_unique<Impl>();
  impl->backend = UdpBackend{fd};
  const auto choice = dgram_choice();
  if (choice == "udp") return DgramSocket(std::move(impl));
  auto ring = build_io_uring(fd);
  // Plain UDP is already in place, so a ring that cannot be built changes nothing. That is
  // reported only when the ring was asked for by name; otherwise the fallback is silent.
  if (ring) {
    impl->backend = std::move(*ring);
  } else if (choice == "iouring") {
    link_diagnostic("QUENLOR_DGRAM=iouring requested but the ring is unavailable (" + ring.error().text() +
                    "); using plain UDP\n");
  }
  return DgramSocket(std::move(impl));
}

DgramSocket DgramSocket::demux(std::shared_ptr<SharedSocket> socket, std::shared_ptr<DemuxQueue> queue,
                               std::shared_ptr<std::atomic<std::uint64_t>> data_sent,
                               std::shared_ptr<SharedSocket> heard, std::shared_ptr<DemuxQueue> strangers) {
  auto impl = std::make_unique<Impl>();
  auto d = std::make_unique<DemuxBackend>();
  // Must come before the next line, which moves `socket` away. Without a separate socket to listen
  // on, datagrams arrive on the one used for sending.
  d->heard = heard ? std::move(heard) : socket;
  d->socket = std::move(socket);
  d->queue = std::move(queue);
  d->strangers = std::move(strangers);
  d->data_sent = std::move(data_sent);
  impl->backend = std::move(d);
  return DgramSocket(std::move(impl));
}

// The variant's index is cast straight to the enum, so the order of its alternatives must match
// the order of the enumerators.
DgramSocket::Backend DgramSocket::backend() const noexcept { return static_cast<Backend>(impl_->backend.index()); }

namespace {

IoFailure unsupported(const char* what) { return IoFailure::fixed(IoErrorKind::Unsupported, what); }

// A data datagram counts once the socket has taken it: an attempt that would
// block is tried again, and one that failed never left, and counting either
// would read as loss.
std::expected<std::size_t, IoFailure> demux_send_to(DemuxBackend& d, std::span<const std::uint8_t> datagram,
                                                    const SocketAddress& to) {
  auto sent = sent_or_error(::sendto(d.socket->fd(), datagram.data(), datagram.size(), MSG_NOSIGNAL, to.get(), to.size()));
  // The counter is optional, and the emptiness test guards the read of the first byte.
  if (sent && d.data_sent && !datagram.empty() && is_data_datagram(datagram[0])) {
    d.data_sent->fetch_add(1, std::memory_order_relaxed);
  }
  return sent;
}

std::optional<DemuxRecord> demux_pop(DemuxBackend& d) {
  // Counts each look at the queues, empty ones included, while `taken` counts those that gave a
  // record.
  d.attempts.fetch_add(1, std::memory_order_relaxed);
  auto record = d.queue->pop();
  if (!record && d.strangers) record = d.strangers->pop();
  if (record) d.taken.fetch_add(1, std::memory_order_relaxed);
  return record;
}

IoFailure queue_empty() { return IoFailure::fixed(IoErrorKind::WouldBlock, "demux queue empty"); }

std::size_t copy_out(const std::vector<std::uint8_t>& bytes, std::span<std::uint8_t> buffer) noexcept {
  const std::size_t n = std::min(bytes.size(), buffer.size());
  // An empty vector or span may have a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (n != 0) std::memcpy(buffer.data(), bytes.data(), n);
  return n;
}

// The ring receive: reap completions, enter the kernel once when nothing is
// ready, hand out the first ready frame and post it again.
std::expected<ReceivedDatagram, IoFailure> ring_recv(IoUringBackend& b, std::span<std::uint8_t> buffer,
                                                     std::atomic<std::uint64_t>* drops) {
  RecvRing* r = b.recv.take();
  // Another thread has the ring. Would-block lets the caller treat it as no datagram yet and come
  // back.
  if (r == nullptr) return std::unexpected(IoFailure::fixed(IoErrorKind::WouldBlock, "receive ring busy"));
  // Returns the ring on every way out, the error returns included; otherwise later receives would
  // find it busy for good.
  struct PutBack {
    IoUringBackend& b;
    RecvRing* r;
    ~PutBack() { b.recv.put(r); }
  } put_back{b, r};

  auto reap = [&] {
    while (const io_uring_cqe* cqe = r->ring->peek_cqe()) {
      // Both values are copied before seen(), which gives the entry back to the kernel to
      // overwrite.
      const auto i = static_cast<std::uint32_t>(cqe->user_data);
      const int res = cqe->res;
      r->ring->seen();
      if (i >= kFrames) continue;
      r->armed[i] = false;
      if (res >= 0) {
        r->lengths[i] = static_cast<std::uint32_t>(res);
        r->ready.push_back(i);
      } else if (!arm_recv(*r, b.fd, i)) {
        b.rearm_failures.fetch_add(1, std::memory_order_relaxed);
      }
    }
  };
  reap();
  if (r->ready.empty()) {
    if (auto entered = r->ring->submit(); !entered) return std::unexpected(entered.error());
    reap();
    if (r->ready.empty()) return std::unexpected(IoFailure::fixed(IoErrorKind::WouldBlock, "no datagram ready"));
  }
  const std::uint32_t i = r->ready.front();
  r->ready.pop_front();
  RecvFrame& f = r->frames[i];
  const std::size_t n = std::min<std::size_t>(r->lengths[i], buffer.size());
  // Payload, source, flags and ancillary data are all taken out before the frame is armed again,
  // since from then on it belongs to the kernel.
  std::memcpy(buffer.data(), f.data, n);
  auto source = SocketAddress::from(reinterpret_cast<sockaddr*>(f.address), f.msg.msg_namelen);
  ReceivedDatagram d;
  d.size = n;
  // A datagram can be cut twice: by the frame, which the kernel flags, or by a caller's buffer
  // shorter than what the frame holds.
  d.truncated = (f.msg.msg_flags & MSG_TRUNC) != 0 || r->lengths[i] > buffer.size();
  d.received_ns = read_ancillary(f.msg, drops);
  if (!arm_recv(*r, b.fd, i)) return std::unexpected(IoFailure::fixed(IoErrorKind::Other, "io_uring SQ full (recv)"));
  if (auto submitted = r->ring->submit(); !submitted) return std::unexpected(submitted.error());
  // Checked only after the frame has been posted again, so a datagram with an unusable source does
  // not cost the ring a frame.
  if (!source) return std::unexpected(non_ip_source());
  d.source = *source;
  return d;
}

std::expected<std::size_t, IoFailure> ring_send_to(IoUringBackend& b, std::span<const std::uint8_t> datagram,
                                                   const SocketAddress& to) {
  // The payload is copied into a fixed frame below, so anything longer has to be refused first.
  if (datagram.size() > kDatagramFrameBytes) {
    return std::unexpected(IoFailure::fixed(IoErrorKind::Other, "datagram exceeds frame cap"));
  }
  auto plain = [&] {
    return sent_or_error(::sendto(b.fd, datagram.data(), datagram.size(), MSG_NOSIGNAL, to.get(), to.size()));
  };
  SendRing* s = b.send.take();
  // The ring is lent to another thread: an ordinary sendto does the job without waiting for it.
  if (s == nullptr) return plain();
  struct PutBack {
    IoUringBackend& b;
    SendRing* s;
    ~PutBack() { b.send.put(s); }
  } put_back{b, s};
  auto reap = [&] {
    while (const io_uring_cqe* cqe = s->ring->peek_cqe()) {
      const auto i = static_cast<std::uint32_t>(cqe->user_data);
      s->ring->seen();
      // A completion only frees its frame; the result of the send is not looked at. Success from
      // this function means the datagram was handed to the ring.
      if (i < kFrames) s->free_frames.push_back(i);
    }
  };
  reap();
  // All 32 frames are in flight. The kernel is entered once to let some finish, and if none has,
  // the datagram goes out by a plain call.
  if (s->free_frames.empty()) {
    if (auto entered = s->ring->submit(); !entered) return std::unexpected(entered.error());
    reap();
    if (s->free_frames.empty()) return plain();
  }
  // Taken before a frame is, so that a full submission ring leaves the free list as it was.
  io_uring_sqe* sqe = s->ring->next_sqe();
  if (sqe == nullptr) return std::unexpected(IoFailure::fixed(IoErrorKind::Other, "io_uring SQ full (send)"));
  const std::uint32_t i = s->free_frames.back();
  s->free_frames.pop_back();
  SendFrame& f = s->frames[i];
  std::memcpy(f.data, datagram.data(), datagram.size());
  f.to = to;
  f.iov = {f.data, datagram.size()};
  f.msg = {};
  f.msg.msg_name = const_cast<sockaddr*>(f.to.get());
  f.msg.msg_namelen = f.to.size();
  f.msg.msg_iov = &f.iov;
  f.msg.msg_iovlen = 1;
  sqe->opcode = IORING_OP_SENDMSG;
  sqe->fd = b.fd;
  sqe->addr = reinterpret_cast<std::uint64_t>(&f.msg);
  sqe->len = 1;
  sqe->msg_flags = MSG_NOSIGNAL;
  sqe->user_data = i;
  if (auto submitted = s->ring->submit(); !submitted) return std::unexpected(submitted.error());
  return datagram.size();
}

}  // namespace

std::expected<std::size_t, IoFailure> DgramSocket::send(std::span<const std::uint8_t> datagram) {
  if (auto* u = std::get_if<UdpBackend>(&impl_->backend)) {
    return sent_or_error(::send(u->fd, datagram.data(), datagram.size(), MSG_NOSIGNAL));
  }
  if (auto* d = std::get_if<std::unique_ptr<DemuxBackend>>(&impl_->backend)) {
    // Loaded once, so the address stays the same for this send even if connect replaces it
    // meanwhile.
    auto peer = (*d)->peer.load();
    if (!peer) return std::unexpected(IoFailure::fixed(IoErrorKind::NotConnected, "demux send before connect"));
    return demux_send_to(**d, datagram, *peer);
  }
  return std::unexpected(unsupported("send on a non-Udp/Demux backend"));
}

std::expected<std::size_t, IoFailure> DgramSocket::send_to(std::span<const std::uint8_t> datagram,
                                                           const SocketAddress& to) {
  if (auto* u = std::get_if<UdpBackend>(&impl_->backend)) {
    return sent_or_error(::sendto(u->fd, datagram.data(), datagram.size(), MSG_NOSIGNAL, to.get(), to.size()));
  }
  if (auto* d = std::get_if<std::unique_ptr<DemuxBackend>>(&impl_->backend)) return demux_send_to(**d, datagram, to);
  return ring_send_to(*std::get<std::unique_ptr<IoUringBackend>>(impl_->backend), datagram, to);
}

std::expected<void, IoFailure> DgramSocket::send_segmented(std::span<const std::uint8_t> train, std::size_t segment,
                                                           const SocketAddress& to) {
  if (auto* d = std::get_if<std::unique_ptr<DemuxBackend>>(&impl_->backend)) {
    // The queue back end sends the pieces one by one, so each is counted as a data datagram by its
    // own first byte. 2500 bytes at 1200 go out from offsets 0, 1200 and 2400, the last with 100
    // bytes. A segment of 0 becomes 1, or the loop would not advance. On an error the pieces
    // before it have already left.
    const std::size_t step = segment < 2 ? 1 : segment;
    for (std::size_t at = 0; at < train.size(); at += step) {
      auto sent = demux_send_to(**d, train.subspan(at, std::min(step, train.size() - at)), to);
      if (!sent) return std::unexpected(sent.error());
    }
    return {};
  }
  // A ring socket takes this way as well: segmented sends go straight to the descriptor, not
  // through the ring.
  return send_segmented_on(impl_->own_fd(), train, segment, to);
}

std::expected<std::size_t, IoFailure> DgramSocket::recv(std::span<std::uint8_t> buffer) {
  if (auto* u = std::get_if<UdpBackend>(&impl_->backend)) {
    return sent_or_error(::recv(u->fd, buffer.data(), buffer.size(), 0));
  }
  if (auto* d = std::get_if<std::unique_ptr<DemuxBackend>>(&impl_->backend)) {
    auto record = demux_pop(**d);
    if (!record) return std::unexpected(queue_empty());
    return copy_out(record->bytes, buffer);
  }
  return std::unexpected(unsupported("recv on a non-Udp/Demux backend"));
}

std::expected<ReceivedDatagram, IoFailure> DgramSocket::recv_meta(std::span<std::uint8_t> buffer) {
  if (auto* u = std::get_if<UdpBackend>(&impl_->backend)) return recv_with_source(u->fd, buffer, &impl_->drops);
  if (auto* d = std::get_if<std::unique_ptr<DemuxBackend>>(&impl_->backend)) {
    auto record = demux_pop(**d);
    if (!record) return std::unexpected(queue_empty());
    ReceivedDatagram r;
    r.size = copy_out(record->bytes, buffer);
    // Compared with the whole record, since the copy above stops at the end of the buffer without
    // saying so.
    r.truncated = record->bytes.size() > buffer.size();
    r.source = record->source;
    r.received_ns = record->received_ns;
    return r;
  }
  return ring_recv(*std::get<std::unique_ptr<IoUringBackend>>(impl_->backend), buffer, &impl_->drops);
}

std::expected<std::pair<std::size_t, SocketAddress>, IoFailure> DgramSocket::recv_from(std::span<std::uint8_t> buffer) {
  // Plain UDP asks for no ancillary data here, so this path does not update the drop count; the
  // other back ends go through recv_meta.
  if (auto* u = std::get_if<UdpBackend>(&impl_->backend)) {
    alignas(8) std::uint8_t address[kAddressArea];
    socklen_t len = sizeof address;
    const ssize_t n = ::recvfrom(u->fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(address), &len);
    if (n < 0) return std::unexpected(IoFailure::last_os_error());
    auto source = SocketAddress::from(reinterpret_cast<sockaddr*>(address), len);
    if (!source) return std::unexpected(non_ip_source());
    return std::pair{static_cast<std::size_t>(n), *source};
  }
  auto r = recv_meta(buffer);
  if (!r) return std::unexpected(r.error());
  return std::pair{r->size, r->source};
}

std::expected<void, IoFailure> DgramSocket::connect(const SocketAddress& peer) {
  if (auto* u = std::get_if<UdpBackend>(&impl_->backend)) {
    if (::connect(u->fd, peer.get(), peer.size()) != 0) return std::unexpected(IoFailure::last_os_error());
    return {};
  }
  // Only the address used by send is set. The kernel's socket is not connected, and what the
  // queues hand out is not filtered by it.
  if (auto* d = std::get_if<std::unique_ptr<DemuxBackend>>(&impl_->backend)) {
    (*d)->peer.store(make_shared_value<SocketAddress>(peer));
    return {};
  }
  return std::unexpected(unsupported("connect on a non-Udp/Demux backend"));
}

namespace {

// Whether the socket holds no datagram (an empty one included), by a peek.
// The path's news of an earlier send, which the peek consumes, is no answer:
// it is asked again.
bool nothing_waiting(int fd) noexcept {
  std::uint8_t byte;
  for (int news = 0;;) {
    if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    // Up to four such errors are passed over; a fifth, or any other error, answers false. Doubt
    // thus counts as something waiting, and caught_up does not claim more than it knows.
    if (!is_path_news(IoFailure::from_errno(errno)) || ++news > 4) return false;
  }
}

}  // namespace

// True means that what had arrived is in the queue, not that it has been popped. Back ends without
// a reader thread have no such gap and are always caught up.
bool DgramSocket::caught_up() const noexcept {
  auto* d = std::get_if<std::unique_ptr<DemuxBackend>>(&impl_->backend);
  if (d == nullptr) return true;
  // The socket first, the reader's mark after: a datagram the reader took
  // before the peek is either queued or still marked.
  return nothing_waiting((*d)->heard->fd()) && !(*d)->queue->receiving();
}

std::uint64_t DgramSocket::reader_receives() const noexcept {
  auto* d = std::get_if<std::unique_ptr<DemuxBackend>>(&impl_->backend);
  return d ? (*d)->queue->receives_begun() : 0;
}

// The highest count carried by a datagram received so far, so drops show up only with a later
// receive. On a demux socket it stays 0, as its receives do not touch this counter.
std::uint64_t DgramSocket::kernel_drops() const noexcept { return impl_->drops.load(std::memory_order_relaxed); }

std::uint64_t DgramSocket::receive_attempts() const noexcept {
  auto* d = std::get_if<std::unique_ptr<DemuxBackend>>(&impl_->backend);
  return d ? (*d)->attempts.load(std::memory_order_relaxed) : 0;
}

std::uint64_t DgramSocket::datagrams_taken() const noexcept {
  auto* d = std::get_if<std::unique_ptr<DemuxBackend>>(&impl_->backend);
  return d ? (*d)->taken.load(std::memory_order_relaxed) : 0;
}

std::uint64_t DgramSocket::rearm_failures() const noexcept {
  auto* r = std::get_if<std::unique_ptr<IoUringBackend>>(&impl_->backend);
  return r ? (*r)->rearm_failures.load(std::memory_order_relaxed) : 0;
}

}  // namespace quenlor
