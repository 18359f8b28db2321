// The block code's receiving end inside one poll: it reads the datagrams the
// demux reader queued for the block code, admits each new sender by a
// challenge its address must answer, files every datagram with the session
// of its sender, and services the sessions: the feedback frame every
// millisecond, repair requests (each block at most every 12 ms) and giving
// up a block that has held delivery back for a minute.
//
// Strangers get little: a session moves to a new address only after that
// address answers a challenge, control frames count only from a session's
// peer, challenges are paced (each at most every 50 ms) and capped, and what
// goes to an address that has not answered is at most three times what came
// from it.
//
// A sender that says where its stream stands in its answer (the oldest block
// it holds, judged on every frame that came before the challenge) is taken at
// its word: the session starts exactly there. The receiver marks its
// challenges and feedback with a number of its own, so that its sender takes
// no acknowledgement of a reader before it at its address for its own.
//
// Admission costs a round trip, however long: a sender's path report draws a
// challenge as its shards do (a sender whose window is full sends no shard
// for a while); a challenge keeps its value while its address goes on
// sending (and `kChallengeLifeNs` after), so an answer that takes longer than
// a fast path's round trip still admits; and the shards its address sent
// meanwhile are kept (bounded per challenge and in all) and filed once it
// answers, so its blocks are not asked for again. Nothing of them is
// delivered or acknowledged before the answer.
//
// Sessions are capped, and end so that the cap never shuts out the next
// sender for good: a new stream admitted at a session's address is that
// sender started again (one address, one sending socket), which ends the old
// session for good (its late datagrams are dropped unchallenged); and at the
// cap a newly admitted sender takes the place of the session silent longest,
// once that has been silent for `idle_ns` (it is challenged again if it
// comes back).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "vrel/base/function_ref.hpp"
#include "vrel/base/interrupt.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/link/control_frame.hpp"
#include "vrel/link/dgram.hpp"
#include "vrel/link/link_clock.hpp"
#include "vrel/link/link_sensor.hpp"
#include "vrel/link/path_budget.hpp"
#include "vrel/link/reliable_udp_receiver.hpp"

namespace quenlor {

// ---- the feedback --------------------------------------------------------------------------

struct FeedbackRequest {
  FeedbackSummary summary;
  std::optional<NakField> nak;
  std::optional<std::uint64_t> reader;  // the receiver's mark (tag 25)
  bool last_word = false;               // the receiver is going (tag 26)
};

// Tag 14 from the periodicity estimate: tenths of a second, rounded half away
// from zero, and the strength as a byte; none without a period.
std::optional<PeriodicityField> periodicity_field(const std::optional<Beat>& beat,
                                                  const std::optional<double>& seconds_to_next);
// The feedback frame the session sends for one request (and the capacity
// sample it takes at most every 50 ms).
std::vector<std::uint8_t> rs_feedback_frame(RsSession& session, const FeedbackRequest& request,
                                            std::uint64_t now_ns);
// Builds the frame and sends it to the session's peer through `socket`.
void rs_session_tick(RsSession& session, DgramSocket& socket, const FeedbackRequest& request, std::uint64_t now_ns);
// One send; a failure is counted and the first one reported.
void rs_send_feedback(RsSession& session, DgramSocket& socket, std::span<const std::uint8_t> frame);

// ---- the service -----------------------------------------------------------------------------

struct RsReceiveConfig {
  std::size_t session_cap = 16;    // admitted senders
  std::size_t challenge_cap = 64;  // challenges pending at once
  std::uint64_t idle_ns = 5'000'000'000;  // a session this silent gives way to a newcomer at the cap
  std::uint64_t stall_timeout_ns = 60'000'000'000;
  std::size_t nak_limit = 64;
  // The longest shard that carries only items this receiver takes (its
  // largest item, the engine's mark and the length before it).
  std::size_t max_shard_len = SIZE_MAX;
  // Bytes of the shards kept while challenges are pending: for one, and for
  // all of them (what a session's own store holds).
  std::size_t kept_per_challenge = 4u << 20;
  std::size_t kept_total = 8u << 20;
};

// A challenge lapses once its address has sent nothing for this long: longer
// than any sane round trip, so a slow path's answer still finds it.
inline constexpr std::uint64_t kChallengeLifeNs = 3'000'000'000;
inline constexpr std::uint64_t kChallengeEveryNs = 50'000'000;
inline constexpr std::uint64_t kNakEveryNs = 12'000'000;
inline constexpr std::size_t kDatagramsPerPoll = 8192;

// What one poll delivers: a block of one sender, in that sender's order.
struct RsDelivery {
  std::uint32_t stream_id = 0;
  SocketAddress peer;
  DeliveredBlock block;
};

struct RsServiceCounters {
  std::uint64_t challenges_issued = 0;
  std::uint64_t challenges_sent = 0;
  std::uint64_t challenges_refused = 0;  // cap reached or no budget left toward the address
  std::uint64_t kept_shards = 0;         // kept while their challenge was pending
  std::uint64_t kept_refused = 0;        // past the bound on what challenges keep
  std::uint64_t kept_filed = 0;          // filed once their sender answered
  std::uint64_t admitted = 0;
  std::uint64_t moved = 0;               // a session's peer moved after a correct answer
  std::uint64_t wrong_answers = 0;
  std::uint64_t sessions_refused = 0;
  std::uint64_t sessions_ended = 0;      // their sender started again at their address, or silent at the cap
  std::uint64_t ended_datagrams = 0;     // shards of an ended session, dropped unchallenged
  std::uint64_t unroutable = 0;          // control frames from no session's peer, malformed datagrams
  std::uint64_t given_up = 0;
};

class RsReceiveService {
 public:
  // `socket` reads the block-code queue and sends feedback and challenges;
  // `net_events` (optional) gives the local MTU for tag 9.
  explicit RsReceiveService(DgramSocket socket, LinkClock& clock = system_link_clock(), RsReceiveConfig config = {},
                            std::shared_ptr<const NetEventsState> net_events = nullptr);

  // One poll: every waiting datagram read and filed, every session serviced.
  std::expected<std::vector<RsDelivery>, IoFailure> receive(const Interrupt& stop = {});

  const RsSession* session(std::uint32_t stream_id) const;
  void for_each_session(FunctionRef<void(std::uint32_t, const RsSession&)> visit) const;
  // Asked before a session files a shard and before each service of it:
  // whether its items will be taken. A session refused delivers,
  // acknowledges and asks for nothing. None takes every session's.
  using Gate = std::function<bool(std::uint32_t stream_id, const RsSession&)>;
  void set_gate(Gate gate) { gate_ = std::move(gate); }
  // Delivered blocks are no longer the caller's by being answered: the caller
  // says what it handed over (hand_over), and acknowledgements name no more.
  void hand_over_by_caller() noexcept { hand_over_by_caller_ = true; }
  // The stream's blocks below `upto` (counts as delivered) are the caller's:
  // the acknowledgement names them, at once when it changed.
  void hand_over(std::uint32_t stream_id, std::uint64_t upto);
  // What the sender said, as the stream's start was found, of the items
  // from there on its reader's caller already has; said once.
  std::optional<std::uint64_t> take_handed_at_start(std::uint32_t stream_id);
  // Every admitted session is sent its acknowledgement once more, as the
  // receiver's last word: for a receiver about to go.
  void acknowledge_handed();
  // Sends the session's feedback once more (its acknowledgement, no request),
  // reading nothing: for a reader that has left the block code while its
  // sender may not yet have heard the last acknowledgement.
  void repeat_acknowledgement(std::uint32_t stream_id);
  // Whether an admitted session's sender is at `address`.
  bool serves_address(const SocketAddress& address) const;
  std::size_t session_count() const noexcept { return sessions_.size(); }
  std::size_t pending_challenges() const noexcept { return challenges_.size(); }
  std::size_t kept_bytes() const noexcept { return kept_bytes_; }
  // The number this receiver marks its challenges and feedback with.
  std::uint64_t mark() const noexcept { return mark_; }
  const RsServiceCounters& counters() const noexcept { return counters_; }
  DgramSocket& socket() noexcept { return socket_; }

 private:
  struct PendingChallenge {
    std::uint32_t stream_id = 0;
    SocketAddress source;
    std::uint64_t value = 0;  // below 2^62
    std::uint64_t heard_ns = 0;  // the address's latest shard of the stream
    std::optional<std::uint64_t> last_sent_ns;
    PathBudget budget;        // bytes from the address, and challenge bytes sent to it
    StreamStart seen;         // where the stream stands, from the shards the address sent
    std::vector<std::vector<std::uint8_t>> kept;  // its shards, in arrival order
    std::size_t kept_bytes = 0;
  };
  // Each kept shard costs its bytes and this, so that tiny ones cost too.
  static constexpr std::size_t kKeptOverhead = 64;

  RsSession* session_for(std::uint32_t stream_id, std::uint64_t now_ns);
  // The session silent longest, when the sessions are at the cap and it has
  // been silent for the idle time: a newcomer may take its place.
  std::optional<std::uint32_t> idle_at_cap(std::uint64_t now_ns) const;
  void end_session(std::uint32_t stream_id, bool started_again);
  void take_shard(std::span<const std::uint8_t> d, const SocketAddress& source, std::uint64_t now_ns,
                  std::vector<RsDelivery>& out);
  bool take_answer(const ControlFrame& frame, const SocketAddress& source, std::uint64_t now_ns,
                   std::vector<RsDelivery>& out);
  void keep(PendingChallenge& c, std::span<const std::uint8_t> d);
  // Files one shard of an admitted session's sender.
  void file(std::uint32_t stream_id, RsSession& session, std::span<const std::uint8_t> d, std::uint64_t now_ns,
            std::vector<RsDelivery>& out);
  void take_control(std::span<const std::uint8_t> d, const ControlFrame& frame, const SocketAddress& source,
                    std::uint64_t now_ns);
  PendingChallenge* challenge(std::uint32_t stream_id, const SocketAddress& source, std::size_t bytes,
                              std::uint64_t now_ns);
  // The challenge of a stream heard from an address not admitted for it;
  // none for an ended stream, or when the sessions are full.
  PendingChallenge* challenge_newcomer(std::uint32_t stream_id, const SocketAddress& source, std::size_t bytes,
                                       std::uint64_t now_ns);
  std::expected<void, IoFailure> send_challenges(std::uint64_t now_ns);
  void service(std::uint32_t stream_id, RsSession& session, bool idle, std::uint64_t now_ns,
               std::vector<RsDelivery>& out);
  bool admitted(std::uint32_t stream_id, RsSession& session);
  // Feedback for the session, with its request for `nak` when there is one.
  FeedbackRequest feedback(const RsSession& session, std::optional<NakField> nak = std::nullopt) const;
  void say_oversized(const RsSession& session);

  DgramSocket socket_;
  LinkClock& clock_;
  RsReceiveConfig config_;
  std::uint64_t mark_;
  std::shared_ptr<const NetEventsState> net_events_;
  std::unordered_map<std::uint32_t, RsSession> sessions_;
  std::vector<std::uint32_t> session_order_;
  std::vector<PendingChallenge> challenges_;  // at most challenge_cap
  std::size_t kept_bytes_ = 0;                 // of every pending challenge
  // The streams of senders started again at their address, the oldest first out.
  static constexpr std::size_t kEndedLimit = 64;
  std::deque<std::uint32_t> ended_;
  RsServiceCounters counters_;
  Gate gate_;
  bool said_oversized_ = false;
  bool hand_over_by_caller_ = false;
};

}  // namespace quenlor
