// The sliding code's sending half: each item leaves at once as a source symbol
// (type 10), every few items a repair (type 11) combines the window of recent
// symbols over GF(256), every symbol is kept until the receiver acknowledges it,
// and the receiver's reports (types 12, 13, 14) release, resend and set how
// strong the code is.
//
// Sequence numbers wrap modulo 2^32 and are compared as serial numbers, so the
// sender keeps working past 2^32 items. Reports count only when they come from
// the connected peer's address, and only when they claim nothing that was
// never sent: an acknowledgement or request past the last symbol sent is
// ignored whole and counted. A symbol stays kept until the reader's cumulative
// acknowledgement passes it, so a symbol the reader said it held (the bitmap)
// can still be sent again when it asks. A reader whose acknowledgements keep
// naming an item below what was released waits for what this sender no longer
// holds: after the owed limit that is a failure, never a silent stall.
//
// Where a reader starts is this sender's to say, not the reader's to guess:
// the end's reader thread queues each check of this session's path (type 18)
// among the reports, and the intake answers it in its turn, after every
// acknowledgement that arrived before it, with the first item no reader's
// caller has acknowledged. A reader that marks its checks (ours) is then the
// one this sender serves: acknowledgements marked by another reader (one
// that was at the address before it, late on the path) release nothing, so
// what the new one was told to start at stays kept for it. Marked
// acknowledgements name their session too, so one of a sender that was at
// this address before counts for nothing and needs no fence; unmarked ones (a
// reader built to the bare protocol) go by the fence below.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vrel/base/function_ref.hpp"
#include "vrel/base/interrupt.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/link/dgram.hpp"
#include "vrel/link/dropped_words.hpp"
#include "vrel/link/heard_all.hpp"
#include "vrel/link/link_clock.hpp"
#include "vrel/link/owed_watch.hpp"

namespace quenlor {

// a before b in serial-number order (RFC 1982 style, over 32 bits).
constexpr bool seq_before(std::uint32_t a, std::uint32_t b) noexcept {
  return static_cast<std::int32_t>(a - b) < 0;
}

struct RlcCodeRate {
  std::uint32_t window = 32;
  std::uint32_t repair_interval = 4;
  std::uint8_t level = 15;
  bool operator==(const RlcCodeRate&) const = default;
};

// The code rate for a loss share p, a burst share b and a burst factor x,
// computed in single precision.
RlcCodeRate rlc_code_rate(float p, float b, float x) noexcept;

// More protection at once, less only after a run of reports that ask for it.
struct RlcCodeHysteresis {
  std::uint32_t looser_count = 0;
  std::uint32_t relax_after = 8;
  float rtt_ms = 0;
  std::uint16_t repair_cap = 4;
  std::uint16_t window_floor = 32;
  RlcCodeRate current{32, 4, 15};

  RlcCodeRate update(float loss, float burst) noexcept;
};

// The FECDEC line the sender writes when QUENLOR_FEC_DEBUG asks for it.
std::string fec_debug_line(float loss, float burst, float congestion, const RlcCodeRate& rate);

// Sends one datagram through `send`, sleeping while it would block (20 µs,
// doubling to 1 ms) for at most 30 s; then the would-block error is answered.
std::expected<void, IoFailure> send_with_backoff(FunctionRef<std::expected<std::size_t, IoFailure>()> send,
                                                 LinkClock& clock, const Interrupt& stop = {});

// A session identifier no other host can guess (from getrandom), never 0.
std::uint64_t random_session_id() noexcept;

struct RlcSenderConfig {
  std::size_t symbol_size = 0;           // the link's max_item_size + 2
  std::uint32_t outstanding_limit = 128;  // unacknowledged symbols before offers stop
  std::uint16_t repair_cap = 4;           // the largest repair interval
  bool fixed_rate = false;                // loss reports change nothing
  bool fec_debug = false;                 // write the FECDEC line on each change
  std::uint64_t session_id = 0;           // 0: drawn by random_session_id()
  // How long the reader may wait for an item this sender no longer holds
  // before pace_send fails with TimedOut.
  std::uint64_t owed_limit_ns = 10'000'000'000;
  // When (on the sender's clock, plus one; 0: not yet) the reader first
  // checked this session's path, as the end's demux reader records it. Set, an
  // acknowledgement its reader did not mark counts only when it arrived
  // `kAckFenceNs` after that, or, while no check has come, `kUncheckedAckNs`
  // after the first one; null, every acknowledgement counts as it comes (a
  // bare sender).
  std::shared_ptr<const std::atomic<std::uint64_t>> path_checked_ns;
  // How many readers have checked this session's path, as the end's demux
  // reader counts them (a check of a new nonce); null: never counted.
  std::shared_ptr<const std::atomic<std::uint64_t>> path_checkers;
  // When (on the sender's clock, plus one; 0: not yet) the latest of those
  // readers' first check arrived; null: never recorded.
  std::shared_ptr<const std::atomic<std::uint64_t>> newest_checker_ns;
  // What the end's socket has dropped so far (and what it saw of why), and
  // the end's word that a successor may repeat because of it, said once
  // (null: never said).
  DroppedWords::Record socket_record;
  std::shared_ptr<std::atomic<bool>> drops_said;
};

class RlcSender {
 public:
  // `socket` sends to `peer` and receives the reports; `clock` times everything.
  RlcSender(DgramSocket socket, SocketAddress peer, const RlcSenderConfig& config,
            LinkClock& clock = system_link_clock());

  // Sends the item when fewer than `outstanding_limit` symbols wait for an
  // acknowledgement; otherwise only takes in reports. Answers whether it sent.
  std::expected<bool, IoFailure> offer(std::span<const std::uint8_t> item, const Interrupt& stop = {});
  // The whole send of one item: source symbol, maybe a repair, then the reports.
  std::expected<void, IoFailure> send_symbol(std::span<const std::uint8_t> item, const Interrupt& stop = {});
  // Waits up to 60 s for room, then sends the item whether or not room
  // appeared; fails with TimedOut once the reader has waited the owed limit
  // for an item no longer held (owed_failure).
  std::expected<void, IoFailure> pace_send(std::span<const std::uint8_t> item, const Interrupt& stop = {});
  // Takes in every waiting report, answers the requests among them, then
  // resends the oldest symbols when acknowledgements have stalled, and after
  // a stall the next run of what went before it each time the reader
  // acknowledges more (recovery_): each judged only when no report that had
  // arrived was left unread (HeardAll), so a request is answered only once
  // every acknowledgement that came after it is taken in too.
  std::expected<void, IoFailure> feedback(const Interrupt& stop = {});
  // Takes in every waiting report for its acknowledgements alone: requests
  // and path reports are read and left unanswered, and nothing is resent.
  // For a code no longer in use whose reader may still say what its caller has.
  std::expected<void, IoFailure> take_acknowledgements(const Interrupt& stop = {});
  // Sends the symbol again unless it went out within the last 1.2 round trips.
  std::expected<bool, IoFailure> resend(std::uint32_t seq, const Interrupt& stop = {});
  std::expected<void, IoFailure> resend_oldest(const Interrupt& stop = {});
  // Waits until every symbol below `target` is acknowledged, resending the
  // oldest now and then; answers whether it got there within `limit_ns`.
  std::expected<bool, IoFailure> wait_acked(std::uint32_t target, std::uint64_t limit_ns, const Interrupt& stop = {});
  // Numbering starts afresh at `seq`; every kept symbol is forgotten.
  void restart(std::uint32_t seq);
  // The sliding sender holds nothing back.
  std::expected<void, IoFailure> flush() { return {}; }

  // Readings.
  std::uint32_t next_seq() const noexcept { return next_seq_; }
  std::uint32_t acked_through() const noexcept { return acked_through_; }
  std::size_t unacked_count() const noexcept { return unacked_count_; }
  bool is_unacked(std::uint32_t seq) const noexcept;
  std::optional<std::uint64_t> min_rtt_us() const noexcept;
  RlcCodeRate code_rate() const noexcept { return {window_limit_, repair_interval_, level_}; }
  std::uint64_t session_id() const noexcept { return session_id_; }
  std::size_t window_size() const noexcept { return window_.size(); }
  // Whether the symbols sent before a stall are being sent again.
  bool recovering() const noexcept { return recovery_.has_value(); }
  std::uint32_t window_front() const noexcept { return window_.empty() ? next_seq_ : window_.front_seq(); }
  std::uint64_t foreign_reports() const noexcept { return foreign_reports_; }
  // Acknowledgements and requests from the peer that claimed a symbol never
  // sent, each ignored whole.
  std::uint64_t false_claims() const noexcept { return false_claims_; }
  // Acknowledgements that arrived before the reader's path check of this
  // session had fenced off its predecessor's, each ignored whole.
  std::uint64_t fenced_acks() const noexcept { return fenced_acks_; }
  // Marked acknowledgements of another session, or of a reader before the
  // one that checked the path last, each ignored whole.
  std::uint64_t other_acks() const noexcept { return other_acks_; }
  // When (on the sender's clock) the reader last spoke for this session from
  // the peer's address: an acknowledgement, whatever it released, a request,
  // a path report or a check of this session's path, before the reader took
  // this sender as after (0: none yet).
  std::uint64_t last_heard_ns() const noexcept { return last_heard_ns_; }
  // Path checks answered, and the mark of the reader that checked last.
  std::uint64_t checks_answered() const noexcept { return checks_answered_; }
  std::uint64_t answer_failures() const noexcept { return answer_failures_; }
  std::optional<std::uint64_t> reader() const noexcept { return reader_; }
  // The furthest sequence those named (everything below it acknowledged).
  std::optional<std::uint32_t> fenced_through() const noexcept { return fenced_floor_; }
  // Whether acknowledgements count now, and whether the reader has checked
  // this session's path.
  bool fence_passed() const noexcept { return fence_passed_; }
  bool path_checked() const noexcept;
  // The item the reader has waited for, at least `limit_ns` and still at
  // `now_ns` (said within the last second), that this sender released.
  std::optional<std::uint32_t> owed_item(std::uint64_t now_ns, std::uint64_t limit_ns) const noexcept;
  // owed_item with the configured limit, as the TimedOut failure that names it.
  std::optional<IoFailure> owed_failure(std::uint64_t now_ns) const;
  // Whether the reader that waits for the owed item checked the path after the
  // acknowledgement that released it: a reader after the one whose caller had
  // it (a successor begun too early), not a claim its reader never made.
  bool owed_to_successor() const noexcept { return owed_to_successor_; }
  void set_code_rate(const RlcCodeRate& rate);
  DgramSocket& socket() noexcept { return socket_; }

  static constexpr std::uint64_t kBackoffLimitNs = 30'000'000'000;
  static constexpr std::uint64_t kPaceLimitNs = 60'000'000'000;
  // Acknowledgements name no session, so those of a dead sender that had this
  // end's address (or path) can reach it. The reader sends this session none
  // before it has checked its path, and none of the dead session once it has
  // seen this one: what arrives before the check, or with it (a copy the
  // path held back and let go just after it), is not this session's. This
  // is how long after the check the path may still let such a copy go.
  static constexpr std::uint64_t kAckFenceNs = 50'000'000;
  // A reader may admit its first sender without a path check. When none has
  // come this long after the first acknowledgement, the reader is taken for
  // one that never checks (and so checks every later session, which guards a
  // sender started again): acknowledgements count from then on. Ours checks
  // within a round trip of hearing a session, and stops acknowledging the
  // one before at once, so by then the path has let go of the old one's;
  // it is shorter than a stall (kStallNs), so the wait for the first
  // acknowledgements moves no code.
  static constexpr std::uint64_t kUncheckedAckNs = 500'000'000;

 private:
  // The most recent source symbols, oldest first, in fixed slots: a ring of
  // at most 64, so the send path copies a symbol in and allocates nothing.
  class SymbolWindow {
   public:
    static constexpr std::size_t kSlots = 64;
    explicit SymbolWindow(std::size_t symbol_size) : symbol_size_(symbol_size), bytes_(kSlots * symbol_size) {}
    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    std::uint32_t front_seq() const noexcept { return seqs_[head_]; }
    std::span<const std::uint8_t> symbol(std::size_t i) const noexcept {
      return {&bytes_[((head_ + i) % kSlots) * symbol_size_], symbol_size_};
    }
    void push(std::uint32_t seq, std::span<const std::uint8_t> symbol) noexcept;
    void pop_front() noexcept { head_ = (head_ + 1) % kSlots, --count_; }
    void clear() noexcept { head_ = count_ = 0; }

   private:
    std::size_t symbol_size_;
    std::vector<std::uint8_t> bytes_;
    std::uint32_t seqs_[kSlots] = {};
    std::size_t head_ = 0;
    std::size_t count_ = 0;
  };
  // One sequence number from acked_through_ on: its symbol, when it last went
  // out, and whether the reader's bitmap said it holds it (which frees its room
  // under the outstanding limit and spares it the stall resends, but keeps it
  // for a request).
  struct Kept {
    std::vector<std::uint8_t> symbol;
    std::optional<std::uint64_t> last_sent_ns;
    bool reader_holds = false;
  };

  struct Repair {
    std::uint32_t repair_no, first;
    std::uint16_t count;
    std::uint8_t flags;
    std::vector<std::uint8_t> symbol;
  };

  // After a stall, what went before it is presumed lost: a reader that went
  // left its successor nothing to name it by (it asks only for what lies
  // below the highest sequence it saw), and neither does a path that dropped
  // the tail of a burst. So each intake in which the reader acknowledges
  // more resends the next run of it, twice as long as the last, until the
  // reader has it all: a held window reaches a new reader at the pace of its
  // acknowledgements, not eight symbols a stall. A reader that holds the
  // symbols but whose caller has not polled them acknowledges nothing, and
  // gets no more than each stall's eight.
  //
  // Its runs also time the path. An acknowledgement waits for the reader's
  // caller, so a round trip sampled while that caller was slow (one thread
  // that sends a window ahead of its poll) reads seconds, and an idle sender
  // takes no new sample: every guard and stall would wait its longest, each
  // hole in a run 240 ms for its repair. A run's first symbol,
  // acknowledged with nothing past what this recovery resent, came to the
  // reader by that run (a reader that held it all along would most likely
  // have handed out what it held past the run too): the time it took is a
  // round trip. It serves only while the recovery lasts.
  struct Recovery {
    std::uint32_t end;    // next_seq_ at the stall
    std::uint32_t next;   // the next sequence to resend
    std::uint32_t acked;  // acked_through_ when the last run began
    std::uint32_t run;    // the length of the last run
    std::uint32_t left;   // what is left of it (a call stopped midway)
    std::uint64_t rtt_us = UINT64_MAX;
    std::optional<std::pair<std::uint32_t, std::uint64_t>> probe;  // a run's first symbol, and when it went
  };
  static constexpr std::uint32_t kTailRun = 8;
  // The round trip the guards and the stall go by: the recovery's, while it
  // knows a shorter one.
  std::uint64_t round_trip_us() const noexcept;
  // Takes the recovery's sample when the reader has acknowledged its probe.
  void time_recovery(std::uint64_t now_ns) noexcept;
  // The next run of the recovery, its first symbol timed when none is.
  std::expected<void, IoFailure> resend_recovery_run(std::uint64_t now_ns, const Interrupt& stop);
  // Resends up to `count` kept symbols the reader has not said it holds, from
  // `cursor` up to `end`: each one chosen moves `cursor` past it and takes one
  // from `count`.
  std::expected<void, IoFailure> resend_run(std::uint32_t& cursor, std::uint32_t end, std::uint32_t& count,
                                            const Interrupt& stop);
  std::optional<Repair> add_to_window(const std::vector<std::uint8_t>& symbol);
  std::expected<void, IoFailure> send_source(std::uint32_t seq, std::span<const std::uint8_t> symbol,
                                             const Interrupt& stop);
  std::expected<void, IoFailure> send_with_backoff(std::span<const std::uint8_t> datagram, const Interrupt& stop);
  // `received_ns`: the kernel's stamp of its arrival, when it gave one.
  void take_ack(std::span<const std::uint8_t> report, std::optional<std::uint64_t> received_ns);
  bool past_fence(std::optional<std::uint64_t> received_ns) noexcept;
  // Where a resend this sender makes unasked begins: what was acknowledged,
  // or, while the fence holds, what an acknowledgement it kept out names.
  std::uint32_t resend_from() const noexcept;
  std::uint64_t path_checkers() const noexcept;
  // Whether `seq` was ever sent: before next_seq_ in serial order.
  bool was_sent(std::uint32_t seq) const noexcept { return seq_before(seq, next_seq_); }
  // Whether acknowledgements have stalled long enough for the oldest symbols
  // to go again.
  bool stall_due(std::uint64_t now_ns) const noexcept;
  // With `answer`, keeps what a request names for serve_requests; a request
  // naming a symbol never sent is ignored whole.
  void take_request(std::span<const std::uint8_t> report, bool answer);
  // Answers a check of this session's path from `source`; from the peer,
  // with where the stream stands, and its reader's mark taken as the reader's
  // (a reader new at the address only after successor_grace_ns).
  std::expected<void, IoFailure> answer_check(std::span<const std::uint8_t> check, const SocketAddress& source,
                                              const Interrupt& stop);
  // Sends again what the requests taken in asked for, once nothing that had
  // arrived is left unread (what arrived meanwhile taken in first).
  std::expected<void, IoFailure> serve_requests(const Interrupt& stop);
  // Whether a request for `seq` is left unanswered: while the fence holds,
  // one below what an acknowledgement it kept out names, once another reader
  // has checked the path since that acknowledgement arrived (by arrival: the
  // acknowledgement may be read after the check). Those items the
  // reader that acknowledged them has; its successor at the port asks for
  // them only to find the stream's start (a head request names 0), and would
  // hand them out again.
  bool held_from_successor(std::uint32_t seq) const noexcept;
  // Reads every waiting report from the peer; with `answer`, requests are
  // kept for serve_requests and path reports set the code rate, else only
  // acknowledgements count. Every one is heard either way.
  std::expected<void, IoFailure> intake(bool answer, const Interrupt& stop);
  void take_loss_report(std::span<const std::uint8_t> report, bool answer);
  void heard() noexcept { last_heard_ns_ = clock_.now_ns(); }
  const Kept* kept(std::uint32_t seq) const noexcept;
  Kept* kept(std::uint32_t seq) noexcept;
  void forget(std::uint32_t seq) noexcept;
  std::uint64_t micros_since_open() noexcept;

  DgramSocket socket_;
  SocketAddress peer_;
  LinkClock& clock_;
  std::size_t symbol_size_;
  bool fixed_rate_;
  bool fec_debug_;

  SymbolWindow window_;
  std::vector<std::uint8_t> datagram_;  // scratch for the datagram being sent
  std::uint32_t window_limit_ = 32;
  std::uint32_t repair_interval_ = 4;
  std::uint32_t since_repair_ = 0;
  std::uint32_t next_seq_ = 0;
  std::uint32_t repair_no_ = 0;
  std::uint8_t level_ = 15;
  std::uint64_t opened_ns_;

  // kept_[i] is sequence number acked_through_ + i; it ends at next_seq_.
  std::deque<Kept> kept_;
  std::size_t unacked_count_ = 0;
  std::uint32_t acked_through_ = 0;
  std::uint32_t outstanding_limit_;
  std::optional<std::pair<std::uint32_t, std::uint64_t>> rtt_probe_;  // seq, sent at
  std::uint64_t min_rtt_us_ = UINT64_MAX;
  std::uint64_t last_ack_progress_ns_;
  std::uint64_t last_tail_resend_ns_;
  std::optional<Recovery> recovery_;
  RlcCodeHysteresis hysteresis_;
  std::uint64_t session_id_;
  std::uint64_t owed_limit_ns_;
  std::uint64_t foreign_reports_ = 0;
  std::uint64_t false_claims_ = 0;
  std::shared_ptr<const std::atomic<std::uint64_t>> path_checked_ns_;
  bool fence_passed_;
  std::uint64_t first_fenced_ns_ = 0;  // arrival of the first acknowledgement fenced, plus one
  std::uint64_t fenced_acks_ = 0;
  std::uint64_t other_acks_ = 0;
  std::uint64_t last_heard_ns_ = 0;
  std::uint64_t checks_answered_ = 0;
  std::uint64_t answer_failures_ = 0;
  // The mark of the reader that checked the path last, from the peer, and
  // whether it said its last word (it went); and a reader new at the address,
  // unanswered, with when it first checked.
  std::optional<std::uint64_t> reader_;
  bool reader_gone_ = false;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> successor_;
  // How long a new reader's check waits for what the reader before it said
  // last: about the path's spread of delays, here two round trips.
  std::uint64_t successor_grace_ns() const noexcept;
  static constexpr std::uint64_t kSuccessorGraceMinUs = 25'000;
  static constexpr std::uint64_t kSuccessorGraceMaxUs = 250'000;
  // The furthest an acknowledgement the fence kept out reached. It may be a
  // dead sender's, so it releases nothing; but what it names the reader says
  // it has, whoever's it is, and resent unasked it could only reach a
  // successor at the reader's port, which would take it for the stream's
  // start. So nothing below it is resent unasked while the fence holds, nor
  // asked for by a reader that checked the path after it came (a request of
  // the reader that sent it is answered: if the acknowledgement was a dead
  // sender's, that reader may lack what it names).
  std::optional<std::uint32_t> fenced_floor_;
  std::uint64_t fenced_floor_arrived_ns_ = 0;  // arrival of the acknowledgement that set it, plus one
  std::shared_ptr<const std::atomic<std::uint64_t>> newest_checker_ns_;
  // The sequences requests asked for, not yet answered (at most kAskedLimit).
  std::vector<std::uint32_t> asked_;
  static constexpr std::size_t kAskedLimit = 4096;
  HeardAll heard_;
  std::shared_ptr<const std::atomic<std::uint64_t>> path_checkers_;
  std::uint64_t checkers_at_release_ = 0;  // path_checkers when acknowledgements last released
  bool owed_to_successor_ = false;
  OwedWatch owed_;
  DroppedWords dropped_words_;
};

}  // namespace quenlor
