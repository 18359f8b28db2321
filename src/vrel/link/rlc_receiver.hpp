// The sliding code's receiving half: one `RlcReceiver` per receiving link end
// takes the sliding queue's datagrams, keeps one `RlcSession` per sender,
// rebuilds lost symbols, releases items in order and tells each sender what
// it is missing (rlc_receiver_sends.cpp).
//
// Anyone can send to the port, so a sender is trusted only once its address
// has answered a path check: until then nothing larger than three times what
// arrived from that address goes back to it, a known session takes nothing
// from a new address, and the number of sessions and pending checks is capped.
//
// Feedback names no session, so one address holds one session: a new session
// proven at the address of another is that sender started again, and replaces
// it. Once a newcomer is heard there, the old session sends nothing, since its
// acknowledgements would release the new sender's symbols by number: not
// while the newcomer's check is pending (it stays pending while the newcomer
// goes on sending, and lapses once it has sent nothing for the check's life),
// nor after it lapses until the old session's own sender is heard again (a
// newcomer that went quiet unproven may still count what reaches it).
// Sequences are serial numbers, and only those within a sender's reach of the
// cursor are taken in, so a forged far-off sequence moves nothing.
//
// What the acknowledgement names (type 13) is what the receiver's caller
// has: the items below it went to the caller, so a receiver that goes leaves
// a successor every other item, which its sender still keeps. Bare, the
// caller has what `service` released; an engine that holds released items
// for its own caller says instead what it handed over (`hand_over`), and its
// bitmap stays empty: what the receiver merely holds it may never hand out,
// and a sender may stop resending what a bitmap names.
//
// Where a sender's stream starts for this receiver is the sender's to say:
// the answer to the receiver's check of its path, given in its turn after
// everything the sender heard before the check, names the first item no
// reader's caller has acknowledged, and a session not yet delivering starts
// exactly there. Without it (a sender built to the bare protocol) the start
// is found as that protocol finds it: from the lowest sequence that follows
// the answer, once its sender has sent it again twice. The receiver marks
// its checks and acknowledgements with a number of its own, and names the
// session each acknowledgement is for, so that its sender takes no
// acknowledgement of a reader before it at its address, nor of another
// session, for its own.
//
// The engine above decides whose items it takes (the gate): a session it
// refuses releases nothing and is sent nothing but its path check, so its
// sender keeps every item and is never told one arrived. A sender's symbols
// shorter than this receiver's are read padded with zeros, as a symbol is
// padded; a session whose symbols are longer carries items past this
// receiver's largest, and is refused for good.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

#include "vrel/base/function_ref.hpp"
#include "vrel/base/interrupt.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/link/dgram.hpp"
#include "vrel/link/link_clock.hpp"
#include "vrel/link/loss_kind.hpp"
#include "vrel/link/path_budget.hpp"
#include "vrel/link/rlc_decoder.hpp"
#include "vrel/link/socket_address.hpp"

namespace quenlor {

struct RlcReleased {
  std::uint64_t session_id = 0;
  std::vector<std::uint8_t> item;
  std::uint32_t seq = 0;  // the item's sequence, so an engine can number items as the sender did
};

// A sender's sequences more than this far from where its session stands are
// forged or stale: beyond anything the sender keeps in flight (4096 at most).
inline constexpr std::uint32_t kRlcSeqReach = 8192;

// An address that has yet to echo a nonce, with what it may still be sent.
struct PathProbe {
  SocketAddress address;
  std::uint64_t nonce = 0;
  std::uint64_t issued_ns = 0;
  std::optional<std::uint64_t> last_sent_ns;  // when it was last due (the budget may have held it back)
  PathBudget budget;
  std::uint64_t heard_ns = 0;  // a new sender's check: its latest datagram
};

struct RlcLossStats {
  static constexpr std::size_t kRing = 1024;
  std::uint64_t events = 0, losses = 0, loss_pairs = 0;
  bool previous_event = false, previous_was_loss = false;
  std::bitset<kRing> ring;  // the loss flags of the last 1024 events
  std::size_t ring_next = 0, ring_size = 0;
  std::uint32_t ring_losses = 0;

  void record(bool loss) noexcept;
};

using SeqSet = std::set<std::uint32_t, SerialLess>;

struct RlcSession {
  RlcSession(std::uint64_t id, std::size_t symbol_size, std::uint64_t now_ns);

  std::uint64_t session_id;
  // The path. `address` is where feedback goes; until `validated` it gets at
  // most three times what came from it (`budget`). `challenge` is a check of
  // `address` itself, or of an address the sender seems to have moved to.
  std::optional<SocketAddress> address;
  bool validated = false;
  // Refused by the gate in the last pass: it releases and acknowledges nothing.
  bool held = false;
  // A newcomer was heard at its address since its own sender last was: it
  // sends nothing until that sender is heard again.
  bool superseded = false;
  // The size of the symbols its sender sends, when larger than this
  // receiver's: the session is refused for good.
  std::optional<std::size_t> oversized;
  PathBudget budget;
  std::optional<PathProbe> challenge;
  std::uint64_t moves = 0;
  std::uint64_t last_heard_ns;

  // Arrivals.
  bool has_arrival = false;
  double last_arrival_us = 0;
  std::optional<std::uint32_t> last_source_seq;
  std::uint32_t highest_seen = 0;
  LossKindDelays delays;
  double smallest_spacing_us;
  double congestion_share = 0;
  std::uint64_t congestion_samples = 0;

  // Start of delivery: 0 waiting, 1 head confirmed once, 2 delivering.
  std::uint8_t delivery_state = 0;
  double state1_start_us = 0;
  bool head_seen = false;
  std::uint32_t head_seq = 0, head_send_time = 0, head_window = 16, head_mark = 0;
  std::uint32_t head_confirmations = 0;

  std::uint32_t next_seq = 0, report_mark = 0, acked_mark = UINT32_MAX;
  // Every item below it is the receiver's caller's, or came before delivery
  // started: the acknowledgement names it, and nothing further.
  std::uint32_t handed = 0;
  RlcDecoder decoder;
  SeqSet arrived, rebuilt, requested;
  std::uint64_t rebuilt_total = 0;  // symbols the decoder has rebuilt
  std::map<std::uint32_t, double, SerialLess> missing_since_us;
  struct LossEntry {
    double deadline_us;
    std::uint32_t seq;
    bool rebuilt, requested;
  };
  std::deque<LossEntry> loss_queue;
  RlcLossStats loss;

  std::uint64_t last_request_ns, last_ack_ns, last_report_ns;

  static constexpr std::size_t kPairRing = 512;
  std::vector<double> pair_gaps;  // at most kPairRing, then written over the oldest
  std::size_t pair_next = 0;
  std::vector<double> pair_debug_gaps;

  bool delivering() const noexcept { return delivery_state == 2; }
  // Where the session stands: the cursor, or the lowest sequence seen.
  std::optional<std::uint32_t> anchor() const noexcept;
};

struct RlcReceiverLimits {
  std::size_t max_sessions = 64;
  std::size_t max_path_checks = 64;
  std::uint64_t idle_ns = 60'000'000'000;            // a proven session heard from within
  std::uint64_t unproven_idle_ns = 5'000'000'000;    // a session never proven
};

class RlcReceiver {
 public:
  RlcReceiver(std::size_t symbol_size, LinkClock& clock = system_link_clock(), RlcReceiverLimits limits = {});

  // The sliding queue's Demux back end: datagrams come from it and feedback
  // goes out through it.
  void install_feedback_socket(DgramSocket socket);
  // Takes in every queued datagram, then serves each session once. Sleeps
  // 100 µs when nothing came in and nothing is released, if `rest_when_idle`.
  std::expected<std::vector<RlcReleased>, IoFailure> service(const Interrupt& stop = {},
                                                             bool rest_when_idle = true);
  // Released items are no longer the caller's by being answered: the caller
  // says what it handed over (hand_over), and acknowledgements name no more.
  void hand_over_by_caller() noexcept { hand_over_by_caller_ = true; }
  // No session delivers before its sender has answered a check of its path:
  // where the stream starts is then the sender's word (or, from a sender that
  // does not say, found as the bare protocol finds it). Else the first
  // sender's item 0 starts its stream at once, though it may be a resend,
  // decided before its sender took in what a reader before this one said,
  // of an item that reader's caller has.
  void start_once_answered() noexcept { start_once_answered_ = true; }
  // The session's items below `upto` are the caller's: the acknowledgement
  // names them, at once when it may be sent.
  void hand_over(std::uint64_t session_id, std::uint32_t upto, const Interrupt& stop = {});
  // For a receiver about to go: every session its caller took items from is
  // told once more what the caller has, as its last word.
  void acknowledge_handed(const Interrupt& stop = {});
  // A switch back to the sliding code at `seq`: every session (or the one
  // named) delivers from it.
  void reset_at_switch(std::uint32_t seq, std::optional<std::uint64_t> only = std::nullopt);
  // While another code carries a sender's items, its session is set aside:
  // its datagrams are kept as they came (up to a queue's worth), and it is
  // neither served nor expired, so the receiver can go on admitting and
  // serving other senders. `take_back` serves it again and takes in what was
  // kept, in order; `retire` ends a session for good (see `retired_`).
  void set_aside(std::uint64_t session_id);
  void take_back();
  void retire(std::uint64_t session_id);
  std::optional<std::uint64_t> set_aside_session() const noexcept { return set_aside_; }
  RlcSession& session_get_or_create(std::uint64_t session_id);
  // Asked in every pass, for each session about to release or acknowledge:
  // whether its items will be taken. None takes every session's.
  using Gate = std::function<bool(const RlcSession&)>;
  void set_gate(Gate gate) { gate_ = std::move(gate); }

  // Readings.
  const RlcSession* session(std::uint64_t id) const;
  // Whether a proven session's sender is at `address`.
  bool serves_address(const SocketAddress& address) const;
  // The session last heard from `address`, proven or not.
  std::optional<std::uint64_t> latest_session_at(const SocketAddress& address) const;
  void for_each_session(FunctionRef<void(const RlcSession&)> visit) const;
  std::size_t session_count() const noexcept { return sessions_.size(); }
  std::size_t pending_path_checks() const noexcept { return path_checks_.size(); }
  std::uint64_t path_checks_issued() const noexcept { return path_checks_issued_; }
  std::uint64_t failed_services() const noexcept { return failed_services_; }
  std::uint64_t dropped_datagrams() const noexcept { return dropped_; }
  std::uint64_t sessions_expired() const noexcept { return sessions_expired_; }
  std::uint64_t sessions_replaced() const noexcept { return sessions_replaced_; }
  // The number this receiver marks its checks and acknowledgements with.
  std::uint64_t mark() const noexcept { return mark_; }

  static constexpr std::uint64_t kPathCheckLifeNs = 500'000'000;
  static constexpr std::uint64_t kPathCheckEveryNs = 50'000'000;
  static constexpr std::uint64_t kChallengeEveryNs = 10'000'000;

 private:
  // Each answers whether the datagram was accepted.
  bool dispatch(std::span<const std::uint8_t> d, const SocketAddress& source, double arrival_us);
  // Refuses the session for good: its sender's symbols hold `symbol` bytes.
  void refuse_oversized(RlcSession& s, std::size_t symbol);
  // A symbol of the sender's size as one of this receiver's: zeros past its end.
  std::span<const std::uint8_t> padded(std::span<const std::uint8_t> symbol);
  bool take_echo(std::span<const std::uint8_t> d, const SocketAddress& source);
  // Takes in what a newly proven sender sent while it was being checked.
  void take_early(std::uint64_t session_id, const SocketAddress& source);
  void drop_early_without_check();
  // Whether a check of `source` for `id` is pending afterwards (none past the caps).
  bool check_new_sender(std::uint64_t id, const SocketAddress& source, std::size_t bytes);
  void take_source(RlcSession& s, std::span<const std::uint8_t> d, double arrival_us);
  void take_repair(RlcSession& s, std::span<const std::uint8_t> d);
  double arrival_us(const ReceivedDatagram& r);
  void expire_idle_sessions();
  // Whether a newcomer at the address `s` sends feedback to mutes it: one
  // whose check is pending, or one heard since `s`'s own sender was.
  bool successor_checked(const RlcSession& s) const;
  bool check_pending_at(const SocketAddress& address) const;
  std::uint64_t micros_since_open() noexcept;

  void decode(RlcSession& s);
  bool deliver(RlcSession& s, std::vector<RlcReleased>& out);
  // Delivery starts (or starts again) at the cursor.
  static void start_delivery(RlcSession& s) noexcept;
  // The stream's start is looked for afresh.
  static void forget_head(RlcSession& s) noexcept;
  // Delivery starts at `seq`, as the sender said or as the head was found:
  // what was kept below it is forgotten.
  static void start_at(RlcSession& s, std::uint32_t seq);
  // Whether the session's sender may be sent its acknowledgement now.
  // What the caller was handed is acknowledged also of the session set aside
  // (the followed sender's, while it carries its items on the block code):
  // those items came by this code, and the sender reads this code's word on
  // them as what the caller has.
  bool may_acknowledge(const RlcSession& s, bool handed_by_caller = false) const;
  void account_losses(RlcSession& s, double now_us);

  // rlc_receiver_sends.cpp
  std::expected<void, IoFailure> path_check_pass(const Interrupt& stop);
  std::expected<void, IoFailure> session_sends(RlcSession& s, bool delivering, const Interrupt& stop);
  std::expected<void, IoFailure> path_challenge(RlcSession& s, const Interrupt& stop);
  std::expected<void, IoFailure> request_list(RlcSession& s, const Interrupt& stop);
  std::expected<void, IoFailure> head_request(RlcSession& s, const Interrupt& stop);
  std::expected<void, IoFailure> acknowledge(RlcSession& s, const Interrupt& stop, bool last_word = false);
  std::expected<void, IoFailure> path_report(RlcSession& s, const Interrupt& stop);
  // Sends to the session's address within its budget while unproven; a
  // datagram the budget holds back is no failure.
  std::expected<void, IoFailure> send_feedback(RlcSession& s, std::span<const std::uint8_t> d, const Interrupt& stop);
  std::expected<void, IoFailure> send_to(std::span<const std::uint8_t> d, const SocketAddress& to,
                                         const Interrupt& stop);
  void note_failed_service(const RlcSession& s, const IoFailure& error);

  std::size_t symbol_size_;
  LinkClock& clock_;
  RlcReceiverLimits limits_;
  std::uint64_t mark_;
  std::uint64_t opened_ns_;
  std::optional<std::uint64_t> kernel_base_ns_;
  std::shared_ptr<DgramSocket> socket_;
  std::unordered_map<std::uint64_t, RlcSession> sessions_;
  std::vector<std::uint64_t> order_;
  std::unordered_map<std::uint64_t, PathProbe> path_checks_;
  std::uint64_t path_checks_issued_ = 0;
  std::uint64_t failed_services_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t sessions_expired_ = 0;
  std::uint64_t sessions_replaced_ = 0;
  // Sessions ended by a successor at their address: their late datagrams are
  // dropped rather than taken for a new sender (which would need only the
  // successor's path-check answer, given to any session id, to come back).
  static constexpr std::size_t kRetiredLimit = 64;
  std::deque<std::uint64_t> retired_;
  bool pair_debug_;
  bool said_oversized_ = false;
  bool hand_over_by_caller_ = false;
  bool start_once_answered_ = false;
  Gate gate_;
  std::vector<std::uint8_t> buffer_;
  std::vector<std::uint8_t> padded_;

  struct KeptDatagram {
    std::vector<std::uint8_t> bytes;
    SocketAddress source;
    double arrival_us;
  };
  std::optional<std::uint64_t> set_aside_;
  std::deque<KeptDatagram> kept_;
  // What senders sent while their path check was pending, taken in once they
  // answer, so a sender admitted later than the first (one started again) is
  // read from its first symbol. A flood of forged newcomers costs no more.
  static constexpr std::size_t kEarlyLimit = 1024;
  struct EarlyDatagram {
    std::uint64_t session_id;
    KeptDatagram datagram;
  };
  std::deque<EarlyDatagram> early_;
};

}  // namespace quenlor
