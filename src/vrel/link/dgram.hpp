// The link's datagram socket with its three back ends (`Udp`, a plain UDP
// socket; `IoUring`, the same socket driven through two io_uring rings;
// `Demux`, which sends on a socket shared with its link end's reader thread and
// receives from the queue that thread fills), the receive call that reports a
// datagram's source and the kernel's ancillary data, the link's datagrams by
// first byte, and the two small ones the reader itself writes: the
// received-count report (type 8) and the answer to a path check (type 19).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "core/swap_cell.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/link/demux_queue.hpp"
#include "vrel/link/rlc_fec.hpp"
#include "vrel/link/socket_address.hpp"

namespace quenlor {

inline constexpr std::uint8_t kBlockShardType = 1;
inline constexpr std::uint8_t kReceivedCountType = 8;
inline constexpr std::uint8_t kCodeSwitchType = 9;
inline constexpr std::size_t kReceivedCountBytes = 9;

// Data datagrams are the ones the received-count report counts.
constexpr bool is_data_datagram(std::uint8_t type) noexcept {
  return type == kBlockShardType || type == kRlcSourceType || type == kRlcRepairType;
}

// Type 8: how many data datagrams the writing end has received since it opened.
std::array<std::uint8_t, kReceivedCountBytes> received_count_datagram(std::uint64_t received) noexcept;
// None for fewer than 9 bytes.
std::optional<std::uint64_t> parse_received_count(std::span<const std::uint8_t> d) noexcept;

// The type-19 answer to a type-18 path check of at least 17 bytes: bytes 1 to
// 16 copied back unchanged. None for a shorter check, which is queued instead.
std::optional<std::array<std::uint8_t, kPathCheckBytes>> path_check_answer(std::span<const std::uint8_t> check) noexcept;

// The largest datagram a receive frame or the reader's buffer holds.
inline constexpr std::size_t kDatagramFrameBytes = 2048;

struct ReceivedDatagram {
  std::size_t size = 0;  // bytes placed in the caller's buffer
  SocketAddress source;
  std::optional<std::uint64_t> received_ns;  // since the Unix epoch
  bool truncated = false;                    // the datagram was longer than the buffer
};

// One recvmsg with room for the source address and 64 bytes of ancillary data:
// a drop-count entry raises `drops` to the kernel's cumulative count, a
// timestamp entry gives the receive time. A source that is neither IPv4 nor
// IPv6 fails with kind Other, "non-IP source".
std::expected<ReceivedDatagram, IoFailure> recv_with_source(int fd, std::span<std::uint8_t> buffer,
                                                            std::atomic<std::uint64_t>* drops) noexcept;

// Whether an error a connected socket's receive answers is the path's news of
// an earlier send (an ICMP error the kernel queued on it, such as the peer's
// port closed for a moment between two readers), consumed by that receive.
bool is_path_news(const IoFailure& failure) noexcept;

// How many datagrams the socket has dropped for want of receive room, as the
// kernel counts them (SO_MEMINFO); none where the kernel does not say.
std::optional<std::uint64_t> socket_drop_count(int fd) noexcept;

// A socket descriptor shared by a link end's reader and its Demux back ends;
// closed with the last holder.
class SharedSocket {
 public:
  explicit SharedSocket(int fd) noexcept : fd_(fd) {}
  ~SharedSocket();
  SharedSocket(const SharedSocket&) = delete;
  SharedSocket& operator=(const SharedSocket&) = delete;
  int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

class DgramSocket {
 public:
  enum class Backend { Udp, IoUring, Demux };

  // Takes over the bound socket `fd`: asks for receive timestamps and drop
  // counts, then picks the back end from QUENLOR_DGRAM ("udp": Udp; anything
  // else or unset: IoUring when it can be built, else Udp, saying so only when
  // the value was exactly "iouring").
  static DgramSocket open(int fd);
  // A Demux back end over a link end's shared socket and one of its queues;
  // `data_sent` counts the data datagrams it sends (types 1, 10 and 11).
  // `heard`: the socket whose datagrams the reader queues, where a sending
  // end keeps its peer's apart (none: `socket` itself). `strangers`: a queue
  // of other addresses' datagrams, received from once `queue` is empty.
  static DgramSocket demux(std::shared_ptr<SharedSocket> socket, std::shared_ptr<DemuxQueue> queue,
                           std::shared_ptr<std::atomic<std::uint64_t>> data_sent = nullptr,
                           std::shared_ptr<SharedSocket> heard = nullptr,
                           std::shared_ptr<DemuxQueue> strangers = nullptr);

  DgramSocket(DgramSocket&&) noexcept;
  DgramSocket& operator=(DgramSocket&&) noexcept;
  ~DgramSocket();

  Backend backend() const noexcept;

  std::expected<std::size_t, IoFailure> send(std::span<const std::uint8_t> datagram);
  std::expected<std::size_t, IoFailure> send_to(std::span<const std::uint8_t> datagram, const SocketAddress& to);
  // One train of equal segments: one sendmsg with UDP_SEGMENT (Udp, IoUring),
  // or each segment in turn (Demux; a segment size below 2 counts as 1).
  std::expected<void, IoFailure> send_segmented(std::span<const std::uint8_t> train, std::size_t segment,
                                                const SocketAddress& to);
  std::expected<std::size_t, IoFailure> recv(std::span<std::uint8_t> buffer);
  std::expected<ReceivedDatagram, IoFailure> recv_meta(std::span<std::uint8_t> buffer);
  std::expected<std::pair<std::size_t, SocketAddress>, IoFailure> recv_from(std::span<std::uint8_t> buffer);
  std::expected<void, IoFailure> connect(const SocketAddress& peer);
  // Whether every datagram that arrived before this call is where the next
  // receives take from. Udp and IoUring: always (they read the socket
  // itself). Demux: when the socket it hears holds nothing and its reader
  // has queued what it took. Asked before a run of receives, it says they will see
  // everything that had arrived.
  bool caught_up() const noexcept;
  // Demux: how many receives from the socket its reader has begun (0 for
  // the others), so a consumer can tell a reader that is falling behind a
  // flood from one that is not running at all.
  std::uint64_t reader_receives() const noexcept;

  // The largest kernel count of datagrams dropped for want of buffer seen so far.
  std::uint64_t kernel_drops() const noexcept;
  // Demux: receive attempts and datagrams taken from the queue.
  std::uint64_t receive_attempts() const noexcept;
  std::uint64_t datagrams_taken() const noexcept;
  // IoUring: receive frames that could not be re-armed.
  std::uint64_t rearm_failures() const noexcept;

  struct Impl;

 private:
  explicit DgramSocket(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenlor
