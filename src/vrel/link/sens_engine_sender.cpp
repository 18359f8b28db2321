#include "vrel/link/sens_engine_sender.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "vrel/link/link_env.hpp"
#include "vrel/link/peer_socket.hpp"

namespace quenlor {

namespace {

IoFailure interrupted() { return IoFailure::fixed(IoErrorKind::Interrupted, "interrupted"); }

bool is_would_block(const IoFailure& f) { return f.kind() == IoErrorKind::WouldBlock; }

// The sockets the reader thread reads: the one its peer's words come on and,
// where the kernel keeps the two apart, the end's own, where every other
// address's datagrams land.
struct ReaderSockets {
  int heard = -1;
  int strangers = -1;  // none: everything comes on `heard`
};

std::expected<ReaderSockets, IoFailure> reader_sockets(int fd, const SocketAddress& peer) {
  const auto dup = reader_duplicate(fd);
  if (!dup) return std::unexpected(dup.error());
  // The peer's words on a socket of their own where the kernel grants one;
  // else the end's socket hears every address in one queue, as it once did.
  ReaderSockets sockets{*dup, -1};
  if (auto own = open_peer_socket(fd, peer)) sockets = {*own, *dup};
  // Room for what the reader says while this end does not read (stopped,
  // or starved of the processor), and for a path that lets a stretch of it
  // go in one bunch: a full socket drops the newest datagrams, which are the
  // reader's latest acknowledgements and, of a reader that went, its last
  // word, and a reader started after it would hand out again what its
  // caller had. 8 MiB is some two seconds of what a block-code reader says
  // at its quickest (a frame every 0.25 ms); the kernel grants at most twice
  // net.core.rmem_max (it counts each datagram's overhead in it). Other
  // addresses' datagrams get none of it: their socket keeps its default.
  give_peer_room(sockets.heard, link_sender_receive_room());
  const int on = 1;
  // The reader's receive times date the reader's reports (the loss figure).
  (void)::setsockopt(sockets.heard, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  return sockets;
}

}  // namespace

SensLinkSender::SensLinkSender(LinkClock& clock, const SocketAddress& peer, const SensLinkConfig& config,
                               std::shared_ptr<SharedSocket> socket, RlcSender sliding, RsLink block)
    : clock_(clock),
      peer_(peer),
      config_(config),
      socket_(std::move(socket)),
      sliding_(std::move(sliding)),
      block_(std::move(block)) {}

std::expected<std::unique_ptr<SensLinkSender>, IoFailure> SensLinkSender::open(int fd, const SocketAddress& peer,
                                                                               const SensLinkConfig& config,
                                                                               SensEngineSetup setup) {
  auto sockets = reader_sockets(fd, peer);
  if (!sockets) {
    ::close(fd);
    return std::unexpected(sockets.error());
  }
  auto shared = std::make_shared<SharedSocket>(fd);
  DemuxContext reader;
  reader.socket = std::make_shared<SharedSocket>(sockets->heard);
  if (sockets->strangers >= 0) reader.strangers = std::make_shared<SharedSocket>(sockets->strangers);
  LinkClock& clock = setup.clock != nullptr ? *setup.clock : system_link_clock();
  auto data_sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto peer_received = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto peer_report = std::make_shared<OptionalSwapCell<PeerCount>>();

  // The sliding code's session id comes from getrandom, so it needs no socket
  // of its own to seed it: it sends on the end's socket from the start.
  DgramSocket sliding_socket = DgramSocket::demux(shared, reader.sliding_queue, data_sent, reader.socket);
  if (auto c = sliding_socket.connect(peer); !c) return std::unexpected(c.error());
  RlcSenderConfig rc;
  rc.symbol_size = config.symbol_size;
  rc.outstanding_limit = config.in_flight_limit != 0 ? config.in_flight_limit : 128;
  rc.repair_cap = std::max<std::uint16_t>(config.repair_interval, 1);
  rc.fixed_rate = config.fixed_rate;
  rc.fec_debug = std::getenv("QUENLOR_FEC_DEBUG") != nullptr;
  rc.owed_limit_ns = setup.ack_wait_limit_ns;
  auto own_check = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto own_checkers = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto own_checker_ns = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto drops_said = std::make_shared<std::atomic<bool>>(false);
  // The drops of the socket the reader's words come on (its own count, else
  // the largest its datagrams reported), and what the reader thread saw.
  const DroppedWords::Record socket_record = [heard = reader.socket, reported = reader.kernel_drops,
                                              stats = reader.stats] {
    return SocketRecord{socket_drop_count(heard->fd()).value_or(reported->load(std::memory_order_relaxed)),
                        stats->strangers_in_room.load(std::memory_order_relaxed),
                        stats->unread_ns.load(std::memory_order_relaxed)};
  };
  rc.socket_record = socket_record;
  rc.drops_said = drops_said;
  rc.path_checked_ns = own_check;
  rc.path_checkers = own_checkers;
  rc.newest_checker_ns = own_checker_ns;
  RlcSender sliding(std::move(sliding_socket), peer, rc, clock);

  // The block code carries each item behind its mark byte.
  RsLinkSetup bs;
  bs.clock = &clock;
  bs.sensor = std::move(setup.sensor);
  bs.watch_net_events = setup.watch_net_events;
  bs.sliding_session = sliding.session_id();
  bs.socket_record = socket_record;
  bs.drops_said = drops_said;
  auto block = RsLink::open(peer, config.block_data_shards, config.block_parity_shards, config.symbol_size - 1,
                            std::move(bs));
  if (!block) return std::unexpected(block.error());
  DgramSocket block_socket = DgramSocket::demux(shared, reader.block_queue, data_sent, reader.socket);
  if (auto c = block_socket.connect(peer); !c) return std::unexpected(c.error());
  block->replace_socket(std::move(block_socket), fd);

  std::unique_ptr<SensLinkSender> self(
      new SensLinkSender(clock, peer, config, shared, std::move(sliding), std::move(*block)));
  self->ack_wait_limit_ns_ = setup.ack_wait_limit_ns;
  self->data_sent_ = data_sent;
  self->peer_received_ = peer_received;
  self->peer_report_ = peer_report;
  self->stop_ = reader.stop;
  self->stats_ = reader.stats;
  const bool block_code = config.code == LinkCodeSetting::Block;
  self->block_chosen_ = block_code;
  self->code_ = block_code ? LinkCode::Block : LinkCode::Sliding;
  self->open_ns_ = self->last_check_ns_ = self->idle_since_ns_ = self->ack_progress_ns_ = clock.now_ns();
  self->block_.set_handed_from_held([end = self.get()](std::uint64_t held) { return end->handed_from_held(held); });

  // The reader serves the end while its caller is away; it is joined before
  // the end goes.
  reader.link_start_ns = monotonic_ns();
  reader.peer_count = peer_received;
  reader.peer_report = peer_report;
  reader.peer = peer;
  reader.answer_checks_of = self->sliding_.session_id();
  reader.own_check_ns = own_check;
  reader.own_checkers = own_checkers;
  reader.own_checker_ns = own_checker_ns;
  // Reports are stamped on the clock the loss figure reads.
  if (setup.clock != nullptr) reader.clock_ns = [&clock] { return clock.now_ns(); };
  reader.service = [end = self.get()] { end->serve_idle(); };
  auto thread = spawn_demux_reader(std::move(reader));
  if (!thread) return std::unexpected(thread.error());
  self->reader_ = std::move(*thread);
  return self;
}

SensLinkSender::~SensLinkSender() { close(); }

void SensLinkSender::close() noexcept {
  if (stop_) stop_->store(true, std::memory_order_release);
  if (reader_.joinable()) reader_.join();
}

void SensLinkSender::serve_idle() {
  LinkEndLock::Turn turn(lock_);
  if (!turn.held()) return;  // a caller is inside, and serves the reader itself
  const std::uint64_t now = clock_.now_ns();
  if (!turn.idle()) {
    // A caller was here since the last turn: it took in what was waiting.
    idle_since_ns_ = now;
    return;
  }
  auto step_aside = [this] { return stop_->load(std::memory_order_acquire) || lock_.caller_waiting(); };
  const Interrupt stop(step_aside);
  auto served = serve(stop, now - idle_since_ns_ >= kIdleFlushNs);
  if (!served) defer(served.error());
  note_acknowledgements(clock_.now_ns());
}

std::expected<void, IoFailure> SensLinkSender::serve(const Interrupt& stop, bool flush) {
  if (code_ == LinkCode::Sliding) {
    if (auto taken = sliding_.feedback(stop); !taken) return taken;
    if (auto tail = serve_block_tail(stop); !tail) return tail;
  } else {
    block_.refresh_link();
    if (auto taken = take_carried_acknowledgements(stop); !taken) return taken;
    if (auto carried = carry_backlog(stop, false); !carried) return carried;
    if (flush) {
      if (auto sent = flush_block(stop); !sent) return sent;
    }
    if (block_.state().held_count() != 0) {
      // The path report feeds the reader's timing while blocks are out.
      auto frame = block_.periodic_frame(stop);
      if (!frame && !is_would_block(frame.error())) return std::unexpected(frame.error());
    }
    if (auto c = block_.control(stop); !c && !is_would_block(c.error())) return c;
  }
  repeat_announcement_if_due();
  return {};
}

std::expected<void, IoFailure> SensLinkSender::flush_block(const Interrupt& stop) {
  if (block_.state().pending_items() == 0 && block_.pending_blocks() == 0) return {};
  auto sent = block_.flush(stop);
  mark_blocks();
  return sent;
}

void SensLinkSender::mark_blocks() {
  const auto& state = block_.state();
  if (state.next_count == marked_blocks_) return;
  marked_blocks_ = state.next_count;
  block_marks_.push_back({state.next_count, block_next_item_ - state.pending_items()});
}

std::uint64_t SensLinkSender::acknowledged_items() {
  const std::uint64_t acked = block_.state().acked_count;
  while (!block_marks_.empty() && block_marks_.front().blocks_end <= acked) {
    block_acked_items_ = block_marks_.front().items_end;
    released_marks_.push_back(block_marks_.front());
    if (released_marks_.size() > kReleasedMarks) released_marks_.pop_front();
    block_marks_.pop_front();
  }
  // A stretch carried again is the caller's as far as either code says.
  const std::uint64_t stretch_acked = std::max(block_acked_items_, sliding_handed_);
  if (code_ == LinkCode::Block) return stretch_acked;
  // The sliding code carries only items after the block stretch it followed.
  if (block_tail_end_ && stretch_acked < *block_tail_end_) return stretch_acked;
  block_tail_end_.reset();
  // Everything below the sliding code's acknowledged-through sequence.
  const std::uint32_t behind = sliding_.next_seq() - sliding_.acked_through();
  return items_ >= behind ? items_ - behind : 0;
}

std::expected<void, IoFailure> SensLinkSender::serve_block_tail(const Interrupt& stop) {
  if (!block_tail_end_) return {};
  if (auto c = block_.control(stop); !c && !is_would_block(c.error())) return c;
  (void)acknowledged_items();
  return {};
}

std::uint64_t SensLinkSender::acknowledged() {
  LinkEndLock::Call hold(lock_);
  return acknowledged_items();
}

std::uint64_t SensLinkSender::false_claims() const {
  std::lock_guard hold(lock_.mutex());
  return sliding_.false_claims() + block_.counters().false_claims;
}

std::uint64_t SensLinkSender::reader_waits_at(std::uint64_t now_ns) const {
  std::uint64_t at = items_;
  if (code_ == LinkCode::Sliding) {
    // A successor that waits below what its predecessor acknowledged lacks
    // what that one's caller has: those items stay acknowledged.
    if (const auto seq = sliding_.owed_item(now_ns, 0); seq && !sliding_.owed_to_successor()) {
      const std::uint32_t behind = sliding_.next_seq() - *seq;
      if (items_ >= behind) at = items_ - behind;
    }
    if (!block_tail_end_) return at;
  }
  const auto block = block_.owed_block(now_ns, 0);
  if (!block || block_.owed_to_successor()) return at;
  // The items before the block: those of the last released block below it.
  for (auto m = released_marks_.rbegin(); m != released_marks_.rend(); ++m) {
    if (m->blocks_end <= *block) return std::min(at, m->items_end);
  }
  return at;
}

std::string SensLinkSender::unacknowledged_items(const std::string& one, const std::string& many) {
  // Acknowledged, unless the reader says it still waits below: then an
  // acknowledgement claimed what it lacks (forged or altered on the way), and
  // the items from where it waits are what it lacks. (Not so a successor at
  // its address: what it waits for, its predecessor's caller has.)
  const std::uint64_t from = std::min(acknowledged_items(), reader_waits_at(clock_.now_ns()));
  const std::uint64_t n = items_ - from;
  const std::string which = n == 1 ? " (item " + std::to_string(from)
                                   : " (items " + std::to_string(from) + " to " + std::to_string(items_ - 1);
  return std::to_string(n) + " of the " + std::to_string(items_) + " items sent " + (n == 1 ? one : many) + which +
         ")";
}

IoFailure SensLinkSender::unacknowledged(IoErrorKind kind, const std::string& why) {
  return IoFailure::made(kind, unacknowledged_items("was not acknowledged", "were not acknowledged") + ": " + why);
}

std::optional<IoFailure> SensLinkSender::owed_failure(std::uint64_t now_ns) const {
  if (code_ == LinkCode::Sliding) {
    if (auto owed = sliding_.owed_failure(now_ns)) return owed;
    if (!block_tail_end_) return std::nullopt;
  }
  const auto block = block_.owed_block(now_ns, ack_wait_limit_ns_);
  if (!block) return std::nullopt;
  return IoFailure::made(IoErrorKind::TimedOut, "the reader has waited " +
                                                    std::to_string(ack_wait_limit_ns_ / 1'000'000'000) +
                                                    " s for block " + std::to_string(block_wire_number(*block)) +
                                                    ", which this sender no longer holds" +
                                                    (block_.owed_to_successor()
                                                         ? std::string(": the reader before it acknowledged it")
                                                         : std::string()));
}

bool SensLinkSender::owed_said(std::uint64_t now_ns) const {
  if (code_ == LinkCode::Sliding) {
    if (sliding_.owed_item(now_ns, 0)) return true;
    if (!block_tail_end_) return false;
  }
  return block_.owed_block(now_ns, 0).has_value();
}

std::optional<IoFailure> SensLinkSender::pending_failure(std::uint64_t now_ns) {
  if (failure_) return std::exchange(failure_, std::nullopt);
  return owed_failure(now_ns);
}

std::expected<void, IoFailure> SensLinkSender::finish(const Interrupt& stop) {
  LinkEndLock::Call hold(lock_);
  // Whatever ends the wait, the answer names what the reader lacks.
  const auto failed = [this](const IoFailure& why) { return std::unexpected(unacknowledged(why.kind(), why.text())); };
  const std::uint64_t start = clock_.now_ns();
  InterruptPacer pacer(stop);
  for (;;) {
    // What the reader said is taken in before its silence is judged: the
    // acknowledgement of a poll made just before this call ends it. Flushing,
    // so that what the block code holds back, and what a switch left to
    // carry, goes out as room comes.
    const auto served = serve(stop, true);
    const std::uint64_t now = clock_.now_ns();
    note_acknowledgements(now);
    if (acked_seen_ == items_) return {};
    if (!served) return failed(served.error());
    if (auto earlier = pending_failure(now)) return failed(*earlier);
    // Counted from the later of this wait's start and the reader's last
    // acknowledgement: a reader silent before the wait (gone a while, or a
    // new one at its address not yet heard) has the whole bound to answer.
    if (now - std::max(start, ack_progress_ns_) >= ack_wait_limit_ns_) {
      const std::string waited = std::to_string(ack_wait_limit_ns_ / 1'000'000'000) + " s";
      // A reader whose acknowledgements the fence kept out is told that first:
      // they came, and the items are only not taken as acknowledged.
      if (const std::string held = held_out(); !held.empty()) {
        return std::unexpected(IoFailure::made(
            IoErrorKind::TimedOut, held + "; for " + waited + " none counted, so " +
                                       unacknowledged_items("stands unacknowledged", "stand unacknowledged") +
                                       still_heard(now)));
      }
      // A reader that never took an item of this sender may be refusing it:
      // its own line on standard error says why.
      const std::string never =
          acked_seen_ != 0
              ? ""
              : ", and none of this sender's items (a reader refuses a sender while it follows another, and items "
                "larger than its max_item_size; this sender's is " +
                    std::to_string(config_.symbol_size - 2) + ")";
      return std::unexpected(unacknowledged(IoErrorKind::TimedOut,
                                            "the reader acknowledged nothing for " + waited + never + still_heard(now)));
    }
    if (pacer.stop_now()) return failed(interrupted());
    clock_.sleep_ns(200'000);
  }
}

std::uint64_t SensLinkSender::last_heard_ns() const {
  // Anything from the reader's address that the end takes as the reader's,
  // on either code, before the reader took this sender as after: a reader
  // whose acknowledgements queue on the path behind its older words may
  // have had its check answered (and its caller items) while all that
  // arrives is its checks, requests, reports or received counts.
  std::uint64_t heard = std::max(sliding_.last_heard_ns(), block_.last_heard_ns());
  if (const Shared<PeerCount> count = peer_report_->load()) heard = std::max(heard, count->at_ns);
  return heard;
}

std::string SensLinkSender::still_heard(std::uint64_t now_ns) const {
  const std::uint64_t heard = last_heard_ns();
  // Heard within the last second, or the last half of a shorter wait: a
  // reader gone as the wait began was last heard about a whole wait ago.
  // Whether or not its acknowledgements moved meanwhile: a wait that ran out
  // while it spoke may name what its caller has.
  const std::uint64_t recent = std::min(kStillHeardNs, ack_wait_limit_ns_ / 2);
  if (heard == 0 || now_ns - std::min(now_ns, heard) >= recent) return "";
  char ago[32];
  std::snprintf(ago, sizeof ago, "%.2f", static_cast<double>(now_ns - std::min(now_ns, heard)) / 1e9);
  // A reader that answers and acknowledges nothing new has a caller that does
  // not poll, or acknowledgements queued on the path behind its older words
  // (a path slower than the link's traffic holds them for seconds): the
  // sender cannot tell which, and says both.
  return std::string(", though it was still heard ") + ago +
         " s ago: its caller may not be polling, or its acknowledgements may be held up on the path (its caller "
         "then having some of these items)";
}

std::string SensLinkSender::held_out() const {
  const std::uint64_t n = sliding_.fenced_acks();
  if (code_ != LinkCode::Sliding || sliding_.fence_passed() || n == 0) return "";
  std::string what = "the reader acknowledged";
  if (const auto through = sliding_.fenced_through()) {
    const std::uint32_t behind = sliding_.next_seq() - *through;
    if (items_ > behind) what += " the items up to item " + std::to_string(items_ - behind - 1) + ",";
  }
  const std::string they = n == 1 ? "it" : "they";
  what += n == 1 ? " but this sender held out its acknowledgement: "
                 : " but this sender held out all " + std::to_string(n) + " of its acknowledgements: ";
  // Why, and what a reader does for its acknowledgements to count.
  if (sliding_.path_checked()) {
    const std::string ms = std::to_string(RlcSender::kAckFenceNs / 1'000'000);
    return what + they + " came within " + ms + " ms of its check of this sender's path, when a reader's of a " +
           "sender before this one at its address may still arrive (acknowledgements count from " + ms +
           " ms after the check)";
  }
  const std::string ms = std::to_string(RlcSender::kUncheckedAckNs / 1'000'000);
  return what + "no check of this sender's path came, and " + (n == 1 ? "no other" : "none") + " came " + ms +
         " ms or more after the first, so " + they + " could be a reader's of a sender before this one at its " +
         "address (a reader that checks no path counts from " + ms + " ms after its first acknowledgement, so it " +
         "repeats its latest every 10 ms while it is polled)";
}

void SensLinkSender::note_acknowledgements(std::uint64_t now_ns) {
  const std::uint64_t acked = acknowledged_items();
  // With nothing owed the reader's silence means nothing: the clock starts
  // again with the next item.
  if (acked != acked_seen_ || acked == items_) ack_progress_ns_ = now_ns;
  acked_seen_ = acked;
}

std::expected<void, IoFailure> SensLinkSender::send_item(std::span<const std::uint8_t> item, const Interrupt& stop) {
  LinkEndLock::Call hold(lock_);
  const std::uint64_t now = clock_.now_ns();
  if (auto failed = pending_failure(now)) return std::unexpected(*failed);
  note_acknowledgements(now);
  note_sent(now);
  ++calls_;
  if (calls_ <= 32 && send_trace_enabled()) {
    char self[32];
    std::snprintf(self, sizeof self, "%p", static_cast<const void*>(this));
    link_diagnostic("quenlor: send_item enter self=" + std::string(self) + " len=" + std::to_string(item.size()) +
                    " calls=" + std::to_string(calls_) + "\n");
  }
  std::vector<std::uint8_t> buffer;
  if (!spare_buffers_.empty()) {
    buffer = std::move(spare_buffers_.back());
    spare_buffers_.pop_back();
  }
  buffer.assign(item.begin(), item.end());
  if (code_ == LinkCode::Sliding) {
    if (auto tail = serve_block_tail(stop); !tail) return tail;
  } else if (auto earlier = carry_backlog(stop, true); !earlier) {
    return earlier;
  }
  auto carried = code_ == LinkCode::Block ? send_block(buffer, stop) : send_sliding(buffer, stop);
  if (!carried) {
    if (!took_item()) return carried;
    // The code took the item before the failure (a datagram of it not sent,
    // Ctrl-C while the socket was full): it travels, resent on request, so
    // the call sent it, and the failure is the next call's answer.
    defer(carried.error());
  }
  record(std::move(buffer));
  repeat_announcement_if_due();
  // So does a change of code the check makes after the item went: what its
  // wait left undone, the calls after do.
  if (auto checked = loss_check(stop); !checked) defer(checked.error());
  return {};
}

void SensLinkSender::defer(const IoFailure& failure) {
  // Ctrl-C is answered by the call it stopped, which answers the item as sent.
  if (failure.kind() != IoErrorKind::Interrupted && !failure_) failure_ = failure;
}

bool SensLinkSender::took_item() const noexcept {
  if (code_ == LinkCode::Block) return block_next_item_ == items_ + 1;
  return sliding_.next_seq() == static_cast<std::uint32_t>(items_ + 1);
}

std::expected<void, IoFailure> SensLinkSender::carry_backlog(const Interrupt& stop, bool wait) {
  const auto& state = block_.state();
  while (code_ == LinkCode::Block && block_next_item_ < items_) {
    if (!wait && state.blocks_in_flight() >= state.window) return {};
    // The history keeps far more than a backlog can hold (the sliding code's
    // window at a switch), and trims the block code's items only by its bound.
    if (auto sent = send_block(history_[block_next_item_ - history_base_], stop); !sent) return sent;
  }
  return {};
}

std::expected<void, IoFailure> SensLinkSender::send_sliding(std::vector<std::uint8_t>& item, const Interrupt& stop) {
  std::uint32_t acked = sliding_.acked_through();
  // Both bounds count from this wait's start or the reader's latest
  // acknowledgement within it: a reader silent before the wait (gone a
  // while, or a new one at its address not yet heard) has all of each.
  std::uint64_t progress_ns = clock_.now_ns();
  InterruptPacer pacer(stop);
  for (;;) {
    auto sent = sliding_.offer(item, stop);
    if (!sent) return std::unexpected(sent.error());
    if (*sent) return {};
    if (auto f = sliding_.feedback(stop); !f) return f;
    repeat_announcement_if_due();
    const std::uint64_t now = clock_.now_ns();
    if (sliding_.acked_through() != acked) {
      acked = sliding_.acked_through();
      progress_ns = now;
    }
    // Stalled once the receiver has acknowledged nothing for 0.75 s: the
    // automatic code moves to the block code; a code that stays waits on,
    // but only as long as a block-code send would, so a reader that stopped
    // acknowledging (gone, cut off, answering from elsewhere) ends the send.
    const bool stays = config_.code != LinkCodeSetting::Automatic || block_chosen_;
    if (now - progress_ns <= kStallNs || stays) {
      if (auto owed = sliding_.owed_failure(now)) return std::unexpected(*owed);
      if (now - progress_ns >= ack_wait_limit_ns_ && !owed_said(now)) {
        const std::string waited = std::to_string(ack_wait_limit_ns_ / 1'000'000'000) + " s";
        const std::string held = held_out();
        return std::unexpected(IoFailure::made(
            IoErrorKind::TimedOut, (held.empty() ? "the reader acknowledged no item for " + waited
                                                 : held + "; for " + waited + " none counted") +
                                       " and the sliding code's window is full" + still_heard(now)));
      }
      if (pacer.stop_now()) return std::unexpected(interrupted());
      clock_.sleep_ns(50'000);
      continue;
    }
    block_chosen_ = stall_latch_ = true;
    ++switches_;
    up_run_ = down_run_ = 0;
    if (auto s = switch_to_block_from_sliding(stop); !s) return s;
    return send_block(item, stop);
  }
}

std::expected<void, IoFailure> SensLinkSender::send_block(std::span<const std::uint8_t> item, const Interrupt& stop) {
  if (auto room = wait_block_room(stop); !room) return room;
  marked_.resize(item.size() + 1);
  marked_[0] = kBlockItemMark;
  std::copy(item.begin(), item.end(), marked_.begin() + 1);
  // The code may fail after it took the item into a block (sending the
  // block's datagrams): the item is then in the block and counts.
  const auto& state = block_.state();
  const std::uint64_t blocks = state.next_count;
  const std::size_t in_group = state.pending_items();
  auto sent = block_.send(marked_, stop);
  if (state.next_count != blocks || state.pending_items() != in_group) {
    ++block_next_item_;
    mark_blocks();
  }
  return sent;
}

std::expected<void, IoFailure> SensLinkSender::wait_block_room(const Interrupt& stop) {
  const auto& state = block_.state();
  if (state.blocks_in_flight() < state.window) return {};
  std::uint64_t acked = state.acked_count;
  std::uint64_t progress_ns = clock_.now_ns();  // as the sliding code's bound
  InterruptPacer pacer(stop);
  while (state.blocks_in_flight() >= state.window) {
    block_.refresh_link();
    if (auto taken = take_carried_acknowledgements(stop); !taken) return taken;
    auto frame = block_.periodic_frame(stop);
    if (!frame && !is_would_block(frame.error())) return std::unexpected(frame.error());
    if (frame && !*frame) {
      if (auto c = block_.control(stop); !c && !is_would_block(c.error())) return c;
    }
    if (state.blocks_in_flight() < state.window) break;
    repeat_announcement_if_due();
    const std::uint64_t now = clock_.now_ns();
    if (state.acked_count != acked) {
      acked = state.acked_count;
      progress_ns = now;
    }
    // What the reader waits for in vain is the better answer, when it is one.
    if (auto owed = owed_failure(now)) return std::unexpected(*owed);
    if (now - progress_ns >= ack_wait_limit_ns_ && !owed_said(now)) {
      // A reader that stopped acknowledging must not hold the sender for ever.
      return std::unexpected(IoFailure::made(
          IoErrorKind::TimedOut, "the reader acknowledged no block for " +
                                     std::to_string(ack_wait_limit_ns_ / 1'000'000'000) +
                                     " s and the block code's window is full" + still_heard(now)));
    }
    if (pacer.stop_now()) return std::unexpected(interrupted());
    clock_.sleep_ns(50'000);
  }
  return {};
}

void SensLinkSender::start_block_stretch(std::uint64_t first_item) {
  code_ = LinkCode::Block;
  block_next_item_ = first_item;
  marked_blocks_ = block_.state().next_count;
  if (block_tail_end_) {
    // The earlier stretch's unacknowledged blocks come first in the block
    // count: its marks keep counting them until the reader has them.
    block_tail_end_.reset();
    return;
  }
  block_acked_items_ = first_item;
  block_marks_.clear();
}

void SensLinkSender::record(std::vector<std::uint8_t>&& buffer) {
  history_.push_back(std::move(buffer));
  ++items_;
  trim_history();
}

void SensLinkSender::trim_history() {
  if (code_ == LinkCode::Sliding) {
    const std::uint64_t acked = acknowledged_items();
    while (!history_.empty() && history_base_ < acked) {
      give_back(std::move(history_.front()));
      history_.pop_front();
      ++history_base_;
    }
  }
  while (history_.size() > kHistoryLimit) {
    give_back(std::move(history_.front()));
    history_.pop_front();
    ++history_base_;
  }
}

void SensLinkSender::give_back(std::vector<std::uint8_t>&& buffer) {
  if (spare_buffers_.size() < kSpareBufferLimit) spare_buffers_.push_back(std::move(buffer));
}

void SensLinkSender::note_sent(std::uint64_t now_ns) {
  if (trail_size_ != 0) {
    const SentMark& last = sent_trail_[(trail_next_ + kSentTrailLength - 1) % kSentTrailLength];
    if (now_ns - last.at_ns < kSentTrailEveryNs) return;
  }
  sent_trail_[trail_next_] = {now_ns, data_sent()};
  trail_next_ = (trail_next_ + 1) % kSentTrailLength;
  trail_size_ = std::min(trail_size_ + 1, kSentTrailLength);
}

std::optional<std::uint64_t> SensLinkSender::sent_by(std::uint64_t ns) const {
  for (std::size_t back = 1; back <= trail_size_; ++back) {
    const SentMark& m = sent_trail_[(trail_next_ + kSentTrailLength - back) % kSentTrailLength];
    if (m.at_ns <= ns) return m.sent;
  }
  return std::nullopt;
}

std::uint64_t SensLinkSender::sent_since(std::uint64_t ns) const {
  std::uint64_t sent = data_sent();
  for (std::size_t back = 1; back <= trail_size_; ++back) {
    const SentMark& m = sent_trail_[(trail_next_ + kSentTrailLength - back) % kSentTrailLength];
    if (m.at_ns < ns) break;
    sent = m.sent;
  }
  return sent;
}

bool SensLinkSender::take_loss_sample(std::uint64_t now_ns) {
  const Shared<PeerCount> report = peer_report_->load();
  // A count that has not grown says nothing new (nothing arrived, or nothing
  // was sent): a path gone black leaves the figure where it was, for the
  // stall to judge. A reader started again on its port counts from nothing:
  // its count falls far below the one last taken, where a report the path
  // merely held back lies just under it; the figure reads on from its count.
  if (!report) return false;
  const bool afresh = report->count < count_taken_ / 2;
  if (!afresh && report->count <= count_taken_) return false;
  count_taken_ = report->count;
  // Each count is set against what had been sent a lag before it arrived:
  // two of the path's least round trips and a margin, which is about where
  // the count stands. (The smoothed round trip would not do: the block
  // code's counts the time a block waits to be sent.)
  std::uint64_t rtt_us = block_.filters().min_rtt_us().value_or(0);
  if (const auto r = sliding_.min_rtt_us()) rtt_us = std::max(rtt_us, *r);
  const std::uint64_t lag = std::min(kReportLagNs + 2 * rtt_us * 1000, kReportLagLimitNs);
  const auto sent = report->at_ns > lag ? sent_by(report->at_ns - lag) : std::nullopt;
  if (!sent) return false;
  // What was sent within the lag of the report's arrival may be in its count
  // or still on its way.
  const auto on_its_way = static_cast<std::int64_t>(sent_since(report->at_ns) - *sent);
  if (afresh || !sample_mark_) {
    // Samples count from the reader's first report (or the first of a reader
    // counting afresh): what it counts is what reached it from then on.
    sample_mark_ = SampleMark{report->at_ns, *sent, report->count};
    shortfall_ = -on_its_way;
    return false;
  }
  // The first second takes no sample: the first after it spans the whole
  // stretch from that report, so the loss of the first second counts, at
  // the weight of what was sent in it. (Were the point counted from moved to
  // each report of the first second, what was on its way there, taken as
  // having arrived, would have to be lost over again before any loss read:
  // for a fast sender, hundreds of datagrams, and a lossy path reading none
  // for a second and more.)
  if (now_ns - open_ns_ < 1'000'000'000) return false;
  // A sample is what was sent between two counts' points, less what the
  // reader counted between them, both ends taken with one lag: a lag that
  // moved between them (a round trip learnt) would read the datagrams sent
  // in the move as sent or lost. What is on its way at either end is about
  // the same, so it cancels; what it differs by (the pace changed, a delay
  // came or went) comes back in a later sample with the other sign, and is
  // averaged, never taken as loss for good or rectified into it.
  const std::uint64_t from = sample_mark_->at_ns > lag ? sent_by(sample_mark_->at_ns - lag).value_or(sample_mark_->sent)
                                                       : sample_mark_->sent;
  const std::uint64_t d = *sent > from ? *sent - from : 0;
  if (d < 30) return false;  // the next sample spans the longer stretch
  const auto counted = static_cast<std::int64_t>(report->count - sample_mark_->count);
  sample_mark_ = SampleMark{report->at_ns, *sent, report->count};
  // Summed, the samples are the shortfall against the count: at most what was
  // lost, and no lower than what may still be on its way, so a clean path
  // reads none at all. Only the shortfall above none is loss.
  const std::int64_t before = std::max<std::int64_t>(shortfall_, 0);
  shortfall_ = std::max(shortfall_ + static_cast<std::int64_t>(d) - counted, -on_its_way);
  const std::int64_t lost = std::max<std::int64_t>(shortfall_, 0) - before;
  // A delay that came and went nets to nothing: what arrives late counts
  // against what was read as lost, so the sum may stand below none (by at
  // most half of what it weighs as sent), and the figure then reads none.
  sent_sum_ = 0.95 * sent_sum_ + static_cast<double>(d);
  lost_sum_ = std::max(0.95 * lost_sum_ + static_cast<double>(lost), -0.5 * sent_sum_);
  loss_ = sent_sum_ > 0 ? std::clamp(lost_sum_ / sent_sum_, 0.0, 1.0) : 0.0;
  return true;
}

std::expected<void, IoFailure> SensLinkSender::loss_check(const Interrupt& stop) {
  const std::uint64_t now = clock_.now_ns();
  if (now - last_check_ns_ < kLossCheckEveryNs) return {};
  last_check_ns_ = now;
  if (!take_loss_sample(now)) return {};
  if (samples_ < 6) {
    ++samples_;
    return {};
  }
  if (config_.code != LinkCodeSetting::Automatic) return {};
  const auto level = static_cast<std::uint32_t>(std::clamp(loss_ * 256.0, 0.0, 255.0));
  if (!block_chosen_) {
    if (level < config_.up_threshold) {
      up_run_ = 0;
      return {};
    }
    down_run_ = 0;
    if (++up_run_ < 3) return {};
    block_chosen_ = true;
    up_run_ = 0;
    ++switches_;
    return switch_to(LinkCode::Block, stop);
  }
  if (level > config_.down_threshold || stall_latch_) {
    down_run_ = 0;
    return {};
  }
  up_run_ = 0;
  if (++down_run_ < 8) return {};
  block_chosen_ = false;
  down_run_ = 0;
  ++switches_;
  return switch_to(LinkCode::Sliding, stop);
}

std::expected<void, IoFailure> SensLinkSender::switch_to(LinkCode target, const Interrupt& stop) {
  if (target == LinkCode::Block && code_ == LinkCode::Sliding) return switch_to_block_from_sliding(stop);
  if (code_ == LinkCode::Block) {
    if (auto d = drain_block(stop); !d) return d;
  } else {
    auto w = sliding_.wait_acked(sliding_.next_seq(), 5'000'000'000, stop);
    if (!w) return std::unexpected(w.error());
  }
  carried_.reset();
  CodeSwitch s{items_, target, {}, {}, {}};
  if (target == LinkCode::Block) s.first_block = block_.state().next_block;
  announce(s);
  if (target == LinkCode::Block) {
    start_block_stretch(items_);
  } else {
    // Blocks the drain's wait left unacknowledged are still held and still
    // owed: the reader waits for them before it reads the sliding code.
    if (code_ == LinkCode::Block && acknowledged_items() < items_) block_tail_end_ = block_next_item_;
    code_ = target;
    sliding_.restart(static_cast<std::uint32_t>(items_));
  }
  return {};
}

std::expected<void, IoFailure> SensLinkSender::switch_to_block_from_sliding(const Interrupt& stop) {
  const std::uint32_t behind = sliding_.next_seq() - sliding_.acked_through();
  const std::uint64_t from = items_ >= behind ? items_ - behind : 0;
  if (from < history_base_) {
    // The unacknowledged items are no longer kept: let the sliding code
    // finish them, then carry on from the next item (the design announced
    // the old acknowledged-through sequence here, which the block items
    // that follow would not have matched).
    auto w = sliding_.wait_acked(sliding_.next_seq(), 30'000'000'000, stop);
    if (!w) return std::unexpected(w.error());
    announce({items_, LinkCode::Block, block_.state().next_block, {}, {}});
    start_block_stretch(items_);
    return {};
  }
  announce({from, LinkCode::Block, block_.state().next_block, {}, {}});
  // The kept items from there on go again on the block code. A wait for room
  // that fails leaves the rest for the calls after (and the reader thread's
  // turns): a reader that was gone at the switch gets them once it is back.
  carried_ = CarriedStretch{block_.state().next_count, from, items_};
  start_block_stretch(from);
  return carry_backlog(stop, true);
}

std::expected<void, IoFailure> SensLinkSender::take_carried_acknowledgements(const Interrupt& stop) {
  // The sliding code's word, though it is not in use: its path checks are
  // answered, and its acknowledgements only taken in (nothing of it is resent
  // or recovered); those of a stretch carried again say what the caller has.
  if (auto taken = sliding_.take_acknowledgements(stop); !taken) return taken;
  if (!carried_ || sliding_handed_ >= carried_->sliding_end) return {};
  const std::uint64_t behind = sliding_.next_seq() - sliding_.acked_through();
  if (behind <= carried_->sliding_end) sliding_handed_ = std::max(sliding_handed_, carried_->sliding_end - behind);
  return {};
}

std::optional<std::uint64_t> SensLinkSender::handed_from_held(std::uint64_t held_count) {
  if (!carried_) return std::nullopt;
  // What the reader that went said before a new one's challenge came is
  // waiting at the socket already: the path keeps their order.
  (void)take_carried_acknowledgements({});
  (void)acknowledged_items();  // the marks of the blocks acknowledged so far released
  if (block_acked_items_ >= carried_->sliding_end) {
    carried_.reset();  // every item carried again is acknowledged on the block code
    return std::nullopt;
  }
  // The first item of the held block: the stretch's first, or where the
  // last block acknowledged ended (its mark, when it is that block's).
  std::uint64_t first = 0;
  if (held_count == carried_->first_block) {
    first = carried_->from;
  } else if (held_count > carried_->first_block && !released_marks_.empty() &&
             released_marks_.back().blocks_end == held_count) {
    first = released_marks_.back().items_end;
  } else {
    return std::nullopt;
  }
  if (sliding_handed_ <= first) return std::nullopt;
  return sliding_handed_ - first;
}

std::expected<void, IoFailure> SensLinkSender::drain_block(const Interrupt& stop) {
  if (auto carried = carry_backlog(stop, true); !carried) return carried;
  // Marked, so the items of the part-filled block count once acknowledged.
  if (auto f = flush_block(stop); !f) return f;
  const std::uint64_t start = clock_.now_ns();
  InterruptPacer pacer(stop);
  while (block_.state().held_count() != 0 && clock_.now_ns() - start <= 5'000'000'000) {
    if (auto taken = take_carried_acknowledgements(stop); !taken) return taken;
    auto frame = block_.periodic_frame(stop);
    if (!frame && !is_would_block(frame.error())) return std::unexpected(frame.error());
    if (auto c = block_.control(stop); !c && !is_would_block(c.error())) return c;
    if (pacer.stop_now()) return std::unexpected(interrupted());
    clock_.sleep_ns(200'000);
  }
  return {};
}

bool SensLinkSender::send_announcement_once() {
  const auto d = code_switch_datagram_long(*announced_);
  announcements_sent_.fetch_add(1, std::memory_order_relaxed);
  return ::sendto(socket_->fd(), d.data(), d.size(), MSG_NOSIGNAL, peer_.get(), peer_.size()) ==
         static_cast<ssize_t>(d.size());
}

void SensLinkSender::announce(CodeSwitch s) {
  s.serial = static_cast<std::uint32_t>(switches_);
  announced_ = s;
  announced_block_ = block_.state().next_count;
  bool any = false;
  for (std::size_t i = 0; i < kAnnounceAttempts; ++i) {
    any = send_announcement_once() || any;
    clock_.sleep_ns(2'000'000);
  }
  last_announce_ns_ = clock_.now_ns();
  if (any) return;
  ++announcement_failures_;
  if (!said_announcement_failure_) {
    said_announcement_failure_ = true;
    link_diagnostic("quenlor: no code-switch announcement reached " + peer_.text() + " in " +
                    std::to_string(kAnnounceAttempts) +
                    " attempts - this sender is changing code and its peer has not been told\n");
  }
}

bool SensLinkSender::announcement_followed() const {
  // Acknowledgements of the new stretch's blocks come only from a reader
  // that numbers them from the switch.
  if (announced_->code == LinkCode::Block) return block_.state().acked_count > announced_block_;
  // The reader acknowledges past the switch only once it reads the sliding code from there.
  return seq_before(static_cast<std::uint32_t>(announced_->switch_seq), sliding_.acked_through());
}

void SensLinkSender::repeat_announcement_if_due() {
  if (!announced_) return;
  if (announcement_followed()) {
    announced_.reset();
    return;
  }
  const std::uint64_t now = clock_.now_ns();
  if (now - last_announce_ns_ < kAnnounceRepeatNs) return;
  last_announce_ns_ = now;
  (void)send_announcement_once();
}

}  // namespace quenlor
