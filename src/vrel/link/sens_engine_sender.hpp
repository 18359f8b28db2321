// The sending end of the link as its class drives it: one item at a time on
// the sliding code or the block code, the loss the receiver reports watched,
// and the code changed when the loss stays high (or at once when the sliding
// code stalls) and back when it stays low. Every change is announced to the
// reader (type 9), and the items the old code had not yet delivered are sent
// again on the new one, so nothing is lost or delivered twice.
//
// On the block code each item travels behind one mark byte: a block's padding
// shard (an absent item) arrives empty, a real item never does, so the reader
// tells an empty item from padding and numbers every item as the sender did.
//
// The loss the link watches sets each of the reader's received-count reports
// against what had been sent a round trip and a margin before it arrived
// (from a trail of the data-sent count). A sample is the datagrams sent
// between two reports' points less those the reader counted between them,
// both points taken with the same lag: what is on its way at each end is
// about the same and cancels, so a clean path reads 0 and a steady loss reads
// steady; what a delay held back comes in a later sample with the other sign
// and nets to nothing in the average.
//
// The caller drives the end inside send_item and finish. While it is away,
// the reader thread the end already runs serves what the code in use owes its
// reader: challenges answered, acknowledgements taken, repairs sent, path
// checks, repeated announcements, and on the block code the part-filled group
// sent once the caller has been away 10 ms. One lock keeps the two apart
// (LinkEndLock).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "vrel/base/interrupt.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/link/demux_reader.hpp"
#include "vrel/link/end_lock.hpp"
#include "vrel/link/link_clock.hpp"
#include "vrel/link/link_env.hpp"
#include "vrel/link/sens_rlc.hpp"
#include "vrel/link/sens_unified.hpp"
#include "vrel/link/socket_address.hpp"
#include "vrel/link/udp_bridge.hpp"

namespace quenlor {

enum class LinkCodeSetting : std::uint8_t { Automatic = 0, Sliding = 1, Block = 2 };

// The record both ends open with.
struct SensLinkConfig {
  std::uint64_t symbol_size = 0;          // max_item_size + 2
  std::uint64_t block_data_shards = 8;
  std::uint64_t block_parity_shards = 2;
  std::uint64_t drop_seed = 1;            // the receiving reader's drop draw
  std::uint32_t in_flight_limit = 4096;   // 0 keeps the sliding sender's 128
  std::uint32_t drop_percent = 0;         // a loss simulator at the receiving reader; links pass 0
  std::uint16_t repair_interval = 4;      // below 2 taken as 1
  LinkCodeSetting code = LinkCodeSetting::Automatic;
  std::uint8_t up_threshold = 38;         // loss in 256ths
  std::uint8_t down_threshold = 26;
  bool fixed_rate = false;
};

// The largest item a link carries: its largest datagram (a sliding repair,
// item + 22 bytes) must fit the readers' 2,048-byte receive buffers.
inline constexpr std::size_t kLinkMaxItemBytes = kDatagramFrameBytes - 22;

// The block code's mark before every item it carries.
inline constexpr std::uint8_t kBlockItemMark = 1;

// Seams for tests; the class leaves them at their defaults.
struct SensEngineSetup {
  LinkClock* clock = nullptr;                  // none: the system clock (read from the reader thread too)
  std::unique_ptr<LinkSensor> sensor;          // none: the first interface up
  bool watch_net_events = true;
  // How long a wait on the reader's acknowledgements may go without progress
  // (room in the block code's window, a finish), and how long the reader may
  // wait for an item this sender no longer holds, before it fails with TimedOut.
  std::uint64_t ack_wait_limit_ns = link_ack_wait_ns();  // 10 s
};

inline constexpr std::uint64_t kStallNs = 750'000'000;
inline constexpr std::uint64_t kLossCheckEveryNs = 50'000'000;
inline constexpr std::uint64_t kAnnounceRepeatNs = 20'000'000;
inline constexpr std::size_t kAnnounceAttempts = 6;
inline constexpr std::size_t kHistoryLimit = 65'536;
inline constexpr std::size_t kSpareBufferLimit = 1'024;
// The block code's part-filled group goes out once the caller has been away this long.
inline constexpr std::uint64_t kIdleFlushNs = 10'000'000;
// A report counts what was sent at least this long before it arrived (and
// two of the path's least round trips), within the trail's reach.
inline constexpr std::uint64_t kReportLagNs = 20'000'000;
inline constexpr std::uint64_t kReportLagLimitNs = 500'000'000;
inline constexpr std::uint64_t kSentTrailEveryNs = 1'000'000;
inline constexpr std::size_t kSentTrailLength = 1'024;

class SensLinkSender {
 public:
  // Takes over the bound socket `fd` (closed on failure too).
  static std::expected<std::unique_ptr<SensLinkSender>, IoFailure> open(int fd, const SocketAddress& peer,
                                                                        const SensLinkConfig& config,
                                                                        SensEngineSetup setup = {});
  ~SensLinkSender();
  SensLinkSender(const SensLinkSender&) = delete;
  SensLinkSender& operator=(const SensLinkSender&) = delete;

  std::expected<void, IoFailure> send_item(std::span<const std::uint8_t> item, const Interrupt& stop = {});
  // Sends what the block code holds back (the part-filled group and the groups
  // waiting to be interleaved), then waits until the reader has acknowledged
  // every item sent. Fails, naming the items not acknowledged, with TimedOut
  // once the reader acknowledges nothing for the limit (counted from this
  // call's start at the earliest, as every wait's bound) or waits for an item
  // this sender no longer holds, with Interrupted when `stop` asks, or with the
  // error a send met. The end stays open either way.
  std::expected<void, IoFailure> finish(const Interrupt& stop = {});

  // Readings.
  LinkCode code() const noexcept { return code_; }
  std::uint64_t switches() const noexcept { return switches_; }
  std::optional<double> loss() const noexcept { return loss_ < 0 ? std::nullopt : std::optional(loss_); }
  std::uint64_t data_sent() const noexcept { return data_sent_->load(std::memory_order_relaxed); }
  std::uint64_t peer_received() const noexcept { return peer_received_->load(std::memory_order_relaxed); }
  std::uint64_t items() const noexcept { return items_; }
  std::uint64_t announcement_failures() const noexcept { return announcement_failures_; }
  std::uint64_t announcements_sent() const noexcept { return announcements_sent_.load(std::memory_order_relaxed); }
  bool stall_latched() const noexcept { return stall_latch_; }
  int fd() const noexcept { return socket_->fd(); }
  bool reader_alive() const noexcept { return stats_->alive.load(std::memory_order_acquire); }
  // These two wait for the reader's service to step aside.
  // Items the reader has acknowledged, each with every item before it.
  std::uint64_t acknowledged();
  // Reports the reader sent that claimed what was never sent, each ignored.
  std::uint64_t false_claims() const;

  // Sets the stop flag and joins the reader (the destructor does it too).
  void close() noexcept;
  // Whether this process opened the end: false in a forked child's copy,
  // whose reader thread stayed in the parent. Such a copy must not be driven
  // (the parent's thread may have held its lock at the fork); dropping it
  // closes the child's descriptors and nothing else.
  bool ours() const noexcept { return reader_.ours(); }

 private:
  SensLinkSender(LinkClock& clock, const SocketAddress& peer, const SensLinkConfig& config,
                 std::shared_ptr<SharedSocket> socket, RlcSender sliding, RsLink block);

  // The reader thread's turn, about every millisecond: serves the reader when
  // no caller has been here since its last look.
  void serve_idle();
  // One round of what the code in use owes the reader, as a call's waits and
  // the reader's turns do it; `flush` also sends what the block code holds back.
  std::expected<void, IoFailure> serve(const Interrupt& stop, bool flush);
  std::expected<void, IoFailure> flush_block(const Interrupt& stop);
  // A failure the reader's turn met, or the item the reader waits for in vain.
  std::optional<IoFailure> pending_failure(std::uint64_t now_ns);
  std::optional<IoFailure> owed_failure(std::uint64_t now_ns) const;
  // Whether the reader names, lately, an item this sender no longer holds:
  // its silence is then that wait, which owed_failure answers once it lasts.
  bool owed_said(std::uint64_t now_ns) const;
  // The block code's record of which items its blocks end with.
  void mark_blocks();
  std::uint64_t acknowledged_items();
  // Notes the reader's progress: when it last acknowledged something new, or
  // when nothing was owed.
  void note_acknowledgements(std::uint64_t now_ns);
  // The first item the reader says it still lacks, below what its own
  // acknowledgement claimed (items_ when it says nothing of the kind).
  std::uint64_t reader_waits_at(std::uint64_t now_ns) const;
  // Said, before anything else, of a reader that did acknowledge, but nothing
  // the sliding code's fence let count: what came, why it did not count and
  // what would have (empty when that is not what happened).
  std::string held_out() const;
  // When the reader last spoke, on either code (0: never).
  std::uint64_t last_heard_ns() const;
  // Said of a wait that ran out while the reader was still heard, its
  // acknowledgement not moving: what came of it may be on its way (empty when
  // the reader fell silent).
  std::string still_heard(std::uint64_t now_ns) const;
  static constexpr std::uint64_t kStillHeardNs = 1'000'000'000;
  // "{n} of the {items} items sent {many} (items {a} to {b})", or for one item
  // "1 of the {items} items sent {one} (item {a})".
  std::string unacknowledged_items(const std::string& one, const std::string& many);
  // "{n} of the {items} items sent were not acknowledged (items {a} to {b}): {why}"
  IoFailure unacknowledged(IoErrorKind kind, const std::string& why);

  std::expected<void, IoFailure> send_sliding(std::vector<std::uint8_t>& item, const Interrupt& stop);
  // Hands one item to the block code; block_next_item_ counts it once the
  // code took it, whatever became of its datagrams.
  std::expected<void, IoFailure> send_block(std::span<const std::uint8_t> item, const Interrupt& stop);
  // Whether the code in use took the item this call was sending (the one
  // after items_), so that it travels whether or not the call failed after.
  bool took_item() const noexcept;
  // A failure met after the item went: the next call answers it.
  void defer(const IoFailure& failure);
  // The kept items the block code has yet to carry since it took over, in
  // order, before any new one: waiting for room in its window (`wait`), or
  // as far as the room goes.
  std::expected<void, IoFailure> carry_backlog(const Interrupt& stop, bool wait);
  std::expected<void, IoFailure> wait_block_room(const Interrupt& stop);
  std::expected<void, IoFailure> loss_check(const Interrupt& stop);
  // The loss sample of the latest report: false when there is none to take.
  bool take_loss_sample(std::uint64_t now_ns);
  // The data-sent count at `now_ns`, kept about every millisecond; and the
  // count as it stood at `ns`: at most what it was (none before the trail's
  // start), or at least (the count now when the trail ends before it).
  void note_sent(std::uint64_t now_ns);
  std::optional<std::uint64_t> sent_by(std::uint64_t ns) const;
  std::uint64_t sent_since(std::uint64_t ns) const;
  std::expected<void, IoFailure> switch_to(LinkCode target, const Interrupt& stop);
  std::expected<void, IoFailure> switch_to_block_from_sliding(const Interrupt& stop);
  std::expected<void, IoFailure> drain_block(const Interrupt& stop);
  void announce(CodeSwitch s);
  void repeat_announcement_if_due();
  bool announcement_followed() const;
  bool send_announcement_once();
  // The block code carries the items from `first_item` on.
  void start_block_stretch(std::uint64_t first_item);
  // The sliding code's word while the block code is in use: its path checks
  // answered, and the acknowledgements that still come for the stretch the
  // block code carries again taken in; and how many items from the first
  // that the block `held_count` carries the reader's caller has by them.
  std::expected<void, IoFailure> take_carried_acknowledgements(const Interrupt& stop);
  std::optional<std::uint64_t> handed_from_held(std::uint64_t held_count);
  // Serves the reader's requests for a block stretch left unacknowledged.
  std::expected<void, IoFailure> serve_block_tail(const Interrupt& stop);
  void record(std::vector<std::uint8_t>&& buffer);
  void trim_history();
  void give_back(std::vector<std::uint8_t>&& buffer);

  LinkClock& clock_;
  SocketAddress peer_;
  SensLinkConfig config_;
  std::shared_ptr<SharedSocket> socket_;
  RlcSender sliding_;
  RsLink block_;
  std::uint64_t ack_wait_limit_ns_ = 0;

  // Taken by the caller for each call and tried by the reader's turn; every
  // field below is the lock's unless it says otherwise.
  mutable LinkEndLock lock_;
  std::uint64_t idle_since_ns_ = 0;
  std::optional<IoFailure> failure_;     // met by the reader's turn, answered by the next call
  std::uint64_t acked_seen_ = 0;         // items acknowledged at the last note
  std::uint64_t ack_progress_ns_ = 0;    // and when that last changed, or nothing was owed

  // The block code's stretch: the next item it takes (below items_ while the
  // items a switch handed it still wait for room in its window), and after
  // each block (as a block count) the items it ends with, until acknowledged.
  struct BlockMark {
    std::uint64_t blocks_end, items_end;
  };
  std::uint64_t block_next_item_ = 0;
  std::uint64_t marked_blocks_ = 0;
  std::deque<BlockMark> block_marks_;
  // The latest marks of acknowledged blocks, to place a block the reader
  // still waits for (a window's worth and more).
  static constexpr std::size_t kReleasedMarks = 512;
  std::deque<BlockMark> released_marks_;
  std::uint64_t block_acked_items_ = 0;
  // A switch from the sliding code hands the block code the items from the
  // sliding code's acknowledged-through point on, while the acknowledgement
  // of what the reader's caller took last may still be on its way: the
  // sliding code's acknowledgements are taken in until they reach the end of
  // what it sent. Items below what they name (sliding_handed_) are the
  // caller's, and a reader that joins on the block code is told so.
  struct CarriedStretch {
    std::uint64_t first_block;  // the block count the stretch starts at
    std::uint64_t from;         // its first item
    std::uint64_t sliding_end;  // the item after the sliding code's last
  };
  std::optional<CarriedStretch> carried_;
  std::uint64_t sliding_handed_ = 0;
  // After a switch back to the sliding code, the end of the block stretch
  // while some of its blocks are still unacknowledged: they are repaired on
  // request and count as unacknowledged until the reader has them.
  std::optional<std::uint64_t> block_tail_end_;

  std::deque<std::vector<std::uint8_t>> history_;
  std::uint64_t history_base_ = 0;
  std::vector<std::vector<std::uint8_t>> spare_buffers_;
  std::vector<std::uint8_t> marked_;  // scratch: the mark and the item for the block code

  std::uint64_t open_ns_ = 0;
  std::uint64_t last_check_ns_ = 0;
  std::uint64_t switches_ = 0;
  std::uint32_t up_run_ = 0, down_run_ = 0;
  bool block_chosen_ = false;
  bool stall_latch_ = false;
  LinkCode code_ = LinkCode::Sliding;

  // The latest announcement, repeated until the reader is seen to follow it.
  std::optional<CodeSwitch> announced_;
  std::uint64_t announced_block_ = 0;  // the block count of the new stretch's first block
  std::uint64_t last_announce_ns_ = 0;
  std::atomic<std::uint64_t> announcements_sent_{0};  // read by the getter without the lock
  std::uint64_t announcement_failures_ = 0;
  bool said_announcement_failure_ = false;

  std::uint64_t items_ = 0;
  std::uint64_t calls_ = 0;
  // The loss figure's state: the trail, the count of the latest report
  // taken, the point the next sample counts from (a report's arrival, what
  // had been sent a lag before it, its count) and the samples' sum.
  struct SentMark {
    std::uint64_t at_ns, sent;
  };
  std::array<SentMark, kSentTrailLength> sent_trail_{};
  std::size_t trail_next_ = 0, trail_size_ = 0;
  std::uint64_t count_taken_ = 0;
  struct SampleMark {
    std::uint64_t at_ns, sent, count;
  };
  std::optional<SampleMark> sample_mark_;
  std::int64_t shortfall_ = 0;  // the samples' sum: above none, what was lost
  double loss_ = -1.0;
  double lost_sum_ = 0, sent_sum_ = 0;
  std::uint32_t samples_ = 0;

  std::shared_ptr<std::atomic<std::uint64_t>> data_sent_;
  std::shared_ptr<std::atomic<std::uint64_t>> peer_received_;
  std::shared_ptr<OptionalSwapCell<PeerCount>> peer_report_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<DemuxStats> stats_;
  ThreadHandle reader_;
};

}  // namespace quenlor
