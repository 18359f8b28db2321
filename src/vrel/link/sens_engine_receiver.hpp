// The reading end of the link as its class drives it: each poll drives the
// code in use once and answers the items it rebuilt, in the sender's order,
// numbered as the sender numbered them, so that a change of code (learned
// only from the sender's announcements, type 9) delivers nothing twice.
//
// The code a reader is made with is only the one it starts on: it takes a
// sender of any setting, meeting it on whichever code it uses, and on the
// block code it reads the sliding code's datagrams as they come, so none
// waits unread until a switch back takes a dead sender's for a live one's.
//
// One reader follows one sender at a time: the first heard. Every other
// sender is refused (said once on standard error): the two codes' numbering
// and the switch between them belong to one sending end, and a second
// sender's switch would otherwise strand the first one's items. A refused
// sender is never acknowledged in any form: the codes ask this end (their
// gate) before they release or acknowledge anything, and a session refused
// releases nothing and is told nothing, so its sender keeps every item and
// its wait ends with an error naming them. Its announcements and
// received-count reports count for nothing.
//
// A new session or stream at the followed address is that sender started
// again (its numbering starts afresh, and its old session and stream are
// over for good: their late datagrams hand nothing out); once the followed
// sender has been silent for a second (no datagram of either code), the
// sender heard most recently is followed instead, from the oldest item it
// still holds, since none of its items was acknowledged. A followed sender
// whose address changes (a NAT rebinding) is followed to the new one: its
// codes hand out nothing from an address until it has answered their path
// check there, so an item of its own session or stream from a new address is
// the sender itself, moved.
//
// The followed sender's datagrams come on a socket of their own at the end's
// port, connected to its address, which the reader thread reads first; every
// other address's (a newcomer's, a refused sender's, a flood aimed at the
// port) land on the end's own socket, read a batch at a time after them
// (peer_socket.hpp), and wait in bounded queues of their own that the codes
// take from only once the followed sender's are empty. So strangers neither
// hold up the followed sender's items nor crowd them out of a socket or a
// queue, and newcomers are still heard.
//
// An announcement carries no session: for a short while after its sender
// started again at the same address, announcements are taken for the dead
// one's late copies and ignored (the new one repeats its own until it is
// followed), and a switch never takes the sliding code back over items it
// has already handed out.
//
// A reader switches back to the sliding code only once it has every item of
// the block stretch, and its sender holds that stretch's blocks, and counts
// them as unacknowledged, until it hears the block code's acknowledgement of
// them, which may be lost: the reader repeats it, ever less often (1 ms
// doubling to 1 s) for as long as a sender waits for an acknowledgement.
//
// Every item of one sending end is handed out under one identifier, whichever
// code carried it: the identifier of the code that first brought its items
// (the sliding code's session id, or the block code's stream id widened).
//
// An acknowledgement, on either code, names only what poll has handed to its
// caller: a reader that goes, however it goes, leaves its sender holding
// every item its caller never got, for the next reader at its address. Each
// item the codes release carries a mark of what may be acknowledged once the
// caller has it (its sliding sequence, or its block); a poll hands its marks
// over when its answer is the caller's, and the codes acknowledge them at
// once. A reader that closes tells its senders once more what its caller
// has, so a successor hands none of it out again.
//
// While the caller is away from poll, the reader thread drives the code in
// use itself, about every millisecond: it takes in what arrived, rebuilds,
// answers path checks and holds the items for the next poll, acknowledging
// none of them. A sender's window therefore bounds what one thread that both
// sends and polls may send ahead of its poll: a sliding window (4,096 items)
// or a block window (256 blocks); past it, the send waits for an
// acknowledgement that only the poll can bring, and fails. What the thread
// holds is bounded too (kHeldFloorBytes, or several of a sender's full
// windows when larger): past that it stops. One lock keeps the caller and the
// reader thread apart (LinkEndLock).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/swap_cell.hpp"
#include "vrel/base/interrupt.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/link/demux_reader.hpp"
#include "vrel/link/end_lock.hpp"
#include "vrel/link/link_clock.hpp"
#include "vrel/link/link_sensor.hpp"
#include "vrel/link/rlc_receiver.hpp"
#include "vrel/link/sens_engine_sender.hpp"
#include "vrel/link/udp_bridge_receiver.hpp"

namespace quenlor {

struct LinkItem {
  std::uint64_t sender = 0;  // the sending end's identifier, the same on either code
  std::vector<std::uint8_t> bytes;
};

struct SensReceiverCounters {
  std::uint64_t foreign_items = 0;      // items of a sender this reader does not follow
  std::uint64_t foreign_switches = 0;   // announcements from anyone but the followed sender
  std::uint64_t stale_switches = 0;     // repeats and late copies of followed announcements
  std::uint64_t stale_blocks = 0;       // blocks from before the block code's current stretch
  std::uint64_t duplicates = 0;         // items already handed out
  std::uint64_t malformed_items = 0;    // a block slot without the item mark
  std::uint64_t moves = 0;              // the followed sender seen at a new, proven address
  std::uint64_t followed_next = 0;      // senders followed after the one before fell silent
};

class SensLinkReceiver {
 public:
  // Takes over the bound socket `fd` (closed on failure too).
  static std::expected<std::unique_ptr<SensLinkReceiver>, IoFailure> open(int fd, const SensLinkConfig& config,
                                                                          SensEngineSetup setup = {});
  ~SensLinkReceiver();
  SensLinkReceiver(const SensLinkReceiver&) = delete;
  SensLinkReceiver& operator=(const SensLinkReceiver&) = delete;

  // The items the reader thread held since the last poll, then what this
  // poll rebuilds. A failure the reader thread met is answered once the
  // items before it have been. With `hand_over`, the answer is the caller's
  // as it returns, and acknowledged at once; without, it becomes the
  // caller's with handed() (or the next poll), or comes back by give_back.
  std::expected<std::vector<LinkItem>, IoFailure> poll(const Interrupt& stop = {}, bool hand_over = true);
  // The last poll's answer reached the caller: it may be acknowledged.
  void handed(const Interrupt& stop = {});
  // Items a poll answered that its caller could not take (Ctrl-C ended the
  // call): the next poll answers them first, and none is acknowledged.
  void give_back(std::vector<LinkItem>&& items);

  // Readings; each waits for the reader thread's turn to end.
  LinkCode code() const;
  std::uint64_t switches() const;
  std::uint64_t delivered() const;
  // The reader's failed answers and the sliding code's failed feedback.
  std::uint64_t send_failures() const;
  bool alive() const noexcept { return stats_->alive.load(std::memory_order_acquire); }
  int fd() const noexcept { return socket_->fd(); }
  SensReceiverCounters counters() const;
  std::optional<SocketAddress> followed() const;
  // Items the reader thread rebuilt and holds for the next poll, with their bytes.
  std::size_t held_items() const;
  std::size_t held_bytes() const;
  // The followed sender's silence after which the next sender is followed.
  static constexpr std::uint64_t kFollowQuietNs = 1'000'000'000;
  // How long after a restart at the followed address announcements are
  // taken for the old sender's late copies.
  static constexpr std::uint64_t kRestartQuarantineNs = 500'000'000;
  static constexpr std::uint64_t kBlockTailNs = 10'000'000'000;
  // The least the reader thread holds for a poll before it stops: several of
  // a sender's full windows of the largest items, and at least this.
  static constexpr std::size_t kHeldFloorBytes = 16u << 20;
  static constexpr std::size_t kHeldItemOverhead = sizeof(LinkItem);
  // How many times a closing reader sends its last acknowledgements, 1 ms apart.
  static constexpr int kLastAcknowledgements = 3;

  // Stops the reader thread and sends the last acknowledgements: marked as
  // this reader's, they count at once (no wait for a sender's fence). A forked
  // child's copy sends nothing.
  void close(const Interrupt& stop = {}) noexcept;
  // Whether this process opened the end: false in a forked child's copy,
  // whose reader thread stayed in the parent. Such a copy must not be driven
  // (the parent's thread may have held its lock at the fork); dropping it
  // closes the child's descriptors and nothing else.
  bool ours() const noexcept { return reader_.ours(); }

 private:
  SensLinkReceiver(LinkClock& clock, std::shared_ptr<SharedSocket> socket, std::size_t symbol_size,
                   DgramSocket block_socket, std::optional<NetEventsWatcher> watcher);

  // The reader thread's turn: drives the code in use when no poll came since
  // its last look and it holds less than its bound.
  void serve_idle();
  // One pass of the code in use, its items appended to `out` (kept there
  // when it fails part way).
  std::expected<void, IoFailure> drive(const Interrupt& stop, bool rest_when_idle, std::vector<LinkItem>& out);

  // What acknowledgements may name once the caller has every item before it:
  // a sliding session's items below `upto`, or a block stream's blocks.
  struct HandOver {
    LinkCode code = LinkCode::Sliding;
    std::uint64_t id = 0;  // session or stream
    std::uint64_t upto = 0;
  };
  // Marks what the items appended last leave for acknowledgement.
  void mark(LinkCode code, std::uint64_t id, std::uint64_t upto);
  void hand_over(std::vector<HandOver>& marks, const Interrupt& stop);
  void last_acknowledgements(const Interrupt& stop);

  void take_announcement();
  void apply_pending_switch();
  void repeat_block_acknowledgement();
  // The followed sender's sliding session, set aside until its announced
  // switch back applies, when this reader never saw it (it met the sender on
  // the block code).
  void set_aside_switched_back();
  // Whether the block code has handed out every block of the followed
  // sender it heard of.
  bool block_caught_up() const;
  struct Followed {
    SocketAddress address;
    std::optional<std::uint64_t> session;  // the sliding code's session id
    std::optional<std::uint32_t> stream;   // the block code's stream id
    std::optional<std::uint64_t> id;       // what its items are handed out under
    std::uint64_t heard_ns = 0;
    bool handed_out = false;               // any of its items, since it was followed or started again
    bool renumber = false;                 // its first item starts this reader's numbering afresh
  };
  // The gate both codes ask: whether the sender at `source`, of that session
  // or stream, last heard at `heard_ns`, is the one followed (the first heard
  // becomes it).
  bool admits(const std::optional<SocketAddress>& source, std::optional<std::uint64_t> session,
              std::optional<std::uint32_t> stream, std::uint64_t heard_ns);
  bool ended(std::optional<std::uint64_t> session, std::optional<std::uint32_t> stream) const;
  // The sliding session a block stream's sender names as its own, if it does.
  std::optional<std::uint64_t> tied_session(std::uint32_t stream) const;
  bool is_followed(const std::optional<SocketAddress>& at, std::optional<std::uint64_t> session,
                   std::optional<std::uint32_t> stream) const;
  // Whether the stream's sender names the followed sender's sliding session as its own.
  bool names_followed_session(std::uint32_t stream) const;
  // The block stretch's placement, of a sender before the one now followed:
  // the next stretch is placed afresh.
  void forget_block_stretch();
  // Whether the followed sender's own session or stream has proven `to`
  // (answered the path check there).
  bool proven_move(const SocketAddress& to) const;
  // The last datagram heard from the followed sender, on either code.
  std::uint64_t followed_heard_ns() const;
  // Whether a block session is the followed sender's own, as far as it is known.
  bool owns_stream(std::uint32_t id, const std::optional<SocketAddress>& peer) const;
  // Whether a stream at the followed address is a sender started again there
  // (judged on the sliding code, once items were handed out).
  bool unannounced_stream(std::uint32_t stream) const;
  bool followed_quiet(std::uint64_t now_ns) const;
  // Once the followed sender has been silent for kFollowQuietNs: follows
  // the sender heard most recently, if any.
  void follow_next_if_quiet();
  // The followed sender's sliding session, as far as it is known.
  std::optional<std::uint64_t> followed_sliding_session() const;
  // The sliding session last heard at `address`, unless it has ended.
  std::optional<std::uint64_t> live_session_at(const SocketAddress& address) const;
  // The identifier to hand an item from this sender out under, or none when
  // it is not followed; `restarted` is set when its numbering starts afresh.
  std::optional<std::uint64_t> follow(const std::optional<SocketAddress>& source,
                                      std::optional<std::uint64_t> session, std::optional<std::uint32_t> stream,
                                      bool& restarted);
  void adopt(const SocketAddress& source);
  void move_followed(const SocketAddress& to);
  // Puts a socket connected to `sender` behind the number the reader thread
  // reads first, so that its datagrams neither wait behind strangers' nor
  // share their room.
  void hear_first(const SocketAddress& sender);
  void take_block(const RsDelivery& d, std::vector<LinkItem>& out);
  void take_sliding(RlcReleased& r, std::vector<LinkItem>& out);

  LinkClock& clock_;
  std::shared_ptr<SharedSocket> socket_;
  RlcReceiver sliding_;
  std::optional<NetEventsWatcher> watcher_;
  RsReceiveService block_;

  std::optional<CodeSwitch> pending_;
  std::optional<std::uint32_t> last_serial_;
  std::uint64_t delivered_ = 0;  // the sender's sequence of the next item to hand out
  // The block code's stretch: the wire number of its first block (older
  // blocks are stale), and the next block in order with the item it starts at.
  std::optional<std::uint32_t> block_first_;
  std::optional<std::uint32_t> block_next_wire_;
  std::uint64_t block_next_item_ = 0;
  // The stretch is numbered from this reader's own count, not the sender's:
  // it met its sender on the block code, past the announcement that numbers it.
  bool block_numbered_here_ = false;
  // Items of the stream joined, from its start, that an earlier reader's
  // caller already has (as its sender says): passed over, not handed out.
  std::uint64_t handed_before_ = 0;
  std::uint64_t switches_ = 0;
  // Since the switch back to the sliding code: the block stream whose last
  // acknowledgement is repeated, until when, when next and at what interval.
  struct BlockTail {
    std::uint32_t stream = 0;
    std::uint64_t until_ns = 0, next_ns = 0, every_ns = 0;
  };
  std::optional<BlockTail> block_tail_;
  LinkCode code_ = LinkCode::Sliding;
  std::optional<Followed> followed_;
  // The sender the socket behind the reader thread's first number is
  // connected to (none: the number names the end's own socket).
  std::optional<SocketAddress> heard_from_;
  bool said_foreign_ = false;
  // The sessions and streams of senders started again at their address.
  static constexpr std::size_t kEndedLimit = 64;
  std::deque<std::uint64_t> ended_sessions_;
  std::deque<std::uint32_t> ended_streams_;
  std::uint64_t quarantine_until_ns_ = 0;
  SensReceiverCounters counters_;

  // The lock of everything above and the six below.
  mutable LinkEndLock lock_;
  std::vector<LinkItem> held_;
  // The marks of the items held and of those the poll under way answers, in
  // their order; and of those the last poll answered, until they are handed.
  std::vector<HandOver> marks_;
  std::vector<HandOver> handing_;
  bool closed_ = false;
  std::size_t held_bytes_ = 0;
  std::size_t held_limit_ = kHeldFloorBytes;
  std::optional<IoFailure> failure_;  // met by the reader thread's turn

  // The number the reader thread reads first (null: the system refused it).
  std::shared_ptr<SharedSocket> heard_;
  std::shared_ptr<OptionalSwapCell<CodeSwitch>> switch_cell_;
  std::shared_ptr<OptionalSwapCell<SocketAddress>> report_to_;
  std::shared_ptr<std::atomic<std::uint64_t>> failures_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<DemuxStats> stats_;
  ThreadHandle reader_;
};

}  // namespace quenlor
