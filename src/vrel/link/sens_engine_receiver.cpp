#include "vrel/link/sens_engine_receiver.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "vrel/link/link_env.hpp"
#include "vrel/link/peer_socket.hpp"

namespace quenlor {

namespace {

constexpr std::uint32_t kWireMask = 0x7FFF'FFFF;  // block numbers wrap at 2^31
constexpr std::uint32_t kWireHalf = 0x4000'0000;

}  // namespace

SensLinkReceiver::SensLinkReceiver(LinkClock& clock, std::shared_ptr<SharedSocket> socket, std::size_t symbol_size,
                                   DgramSocket block_socket, std::optional<NetEventsWatcher> watcher)
    : clock_(clock),
      socket_(std::move(socket)),
      sliding_(symbol_size, clock),
      watcher_(std::move(watcher)),
      // A block shard holds an item's length, the item's mark and the item.
      block_(std::move(block_socket), clock, RsReceiveConfig{.max_shard_len = symbol_size + 1},
             watcher_ ? watcher_->shared_state() : nullptr) {
  sliding_.set_gate(
      [this](const RlcSession& s) { return admits(s.address, s.session_id, std::nullopt, s.last_heard_ns); });
  // What the codes release is held, or answered, until the caller has it.
  sliding_.hand_over_by_caller();
  sliding_.start_once_answered();
  block_.hand_over_by_caller();
  block_.set_gate([this](std::uint32_t stream, const RsSession& s) {
    return admits(s.peer, std::nullopt, stream, s.last_heard_ns);
  });
}

std::expected<std::unique_ptr<SensLinkReceiver>, IoFailure> SensLinkReceiver::open(int fd,
                                                                                   const SensLinkConfig& config,
                                                                                   SensEngineSetup setup) {
  const auto dup = reader_duplicate(fd);
  if (!dup) {
    ::close(fd);
    return std::unexpected(dup.error());
  }
  auto shared = std::make_shared<SharedSocket>(fd);
  DemuxContext reader;
  reader.socket = std::make_shared<SharedSocket>(*dup);
  const int on = 1;
  (void)::setsockopt(*dup, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  // The number the reader thread reads first, behind which goes the socket
  // connected to the sender this reader follows (hear_first). Until it follows
  // one, and where the system refuses it that socket, the number names the
  // end's own socket, read first as it always was; where the system refuses
  // the number, the own socket alone hears every address.
  std::shared_ptr<SharedSocket> heard;
  if (const int number = ::fcntl(*dup, F_DUPFD_CLOEXEC, 3); number >= 0) {
    heard = std::make_shared<SharedSocket>(number);
    reader.strangers = std::exchange(reader.socket, heard);
  }
  reader.sliding_strangers = std::make_shared<DemuxQueue>(kStrangersDepth);
  reader.block_strangers = std::make_shared<DemuxQueue>(kStrangersDepth);
  LinkClock& clock = setup.clock != nullptr ? *setup.clock : system_link_clock();

  std::optional<NetEventsWatcher> watcher;
  if (setup.watch_net_events) watcher.emplace(NetEventsWatcher::spawn(std::nullopt));
  std::unique_ptr<SensLinkReceiver> self(new SensLinkReceiver(
      clock, shared, config.symbol_size,
      DgramSocket::demux(shared, reader.block_queue, nullptr, nullptr, reader.block_strangers), std::move(watcher)));
  self->sliding_.install_feedback_socket(
      DgramSocket::demux(shared, reader.sliding_queue, nullptr, nullptr, reader.sliding_strangers));
  self->heard_ = std::move(heard);

  reader.link_start_ns = monotonic_ns();
  reader.pending_switch = std::make_shared<OptionalSwapCell<CodeSwitch>>();
  reader.received = std::make_shared<std::atomic<std::uint64_t>>(0);
  reader.report_to = std::make_shared<OptionalSwapCell<SocketAddress>>();
  reader.drop_percent = config.drop_percent;
  reader.drop_state = config.drop_seed;
  self->switch_cell_ = reader.pending_switch;
  self->report_to_ = reader.report_to;
  self->failures_ = reader.failures;
  self->stop_ = reader.stop;
  self->stats_ = reader.stats;
  self->code_ = config.code == LinkCodeSetting::Block ? LinkCode::Block : LinkCode::Sliding;
  if (self->code_ == LinkCode::Block) self->block_first_ = self->block_next_wire_ = 0;
  // Several of a sender's full windows (its in-flight limit) of the largest items.
  const std::size_t window = config.in_flight_limit != 0 ? config.in_flight_limit : 128;
  self->held_limit_ = std::max(kHeldFloorBytes, 4 * window * (config.symbol_size + kHeldItemOverhead));
  // The reader drives the code while the caller is away; it is joined before the end goes.
  reader.service = [end = self.get()] { end->serve_idle(); };
  // Held until the handle is the end's: a turn of the thread's that takes a
  // sender puts that sender's socket behind a number the handle holds.
  LinkEndLock::Call hold(self->lock_);
  auto thread = spawn_demux_reader(std::move(reader));
  if (!thread) {
    // Without its stop flag the end counts as never opened: its drop closes
    // what the open made and says nothing to any sender.
    self->stop_.reset();
    return std::unexpected(thread.error());
  }
  self->reader_ = std::move(*thread);
  return self;
}

SensLinkReceiver::~SensLinkReceiver() { close(); }

void SensLinkReceiver::close(const Interrupt& stop) noexcept {
  if (!stop_) return;  // never opened
  // A forked child's copy: the end, its reader thread and what it owes its
  // senders are the parent's. It says nothing, and lets go of the thread.
  if (!reader_.ours()) return;
  bool closing = false;
  {
    LinkEndLock::Call hold(lock_);
    closing = !std::exchange(closed_, true);
    // The last answer was the caller's unless it came back.
    if (closing) hand_over(handing_, stop);
  }
  stop_->store(true, std::memory_order_release);
  if (reader_.joinable()) reader_.join();
  if (!closing) return;
  LinkEndLock::Call hold(lock_);
  last_acknowledgements(stop);
}

void SensLinkReceiver::last_acknowledgements(const Interrupt& stop) {
  // Once more, in case the path lost them.
  for (int i = 0; i < kLastAcknowledgements; ++i) {
    if (i != 0) clock_.sleep_ns(1'000'000);
    sliding_.acknowledge_handed(stop);
    block_.acknowledge_handed();
  }
}

std::expected<std::vector<LinkItem>, IoFailure> SensLinkReceiver::poll(const Interrupt& stop, bool hand_over_now) {
  LinkEndLock::Call hold(lock_);
  // A poll without handed() between: the last answer was the caller's.
  hand_over(handing_, stop);
  std::vector<LinkItem> out = std::move(held_);
  held_.clear();
  held_bytes_ = 0;
  if (out.empty() && failure_) return std::unexpected(*std::exchange(failure_, std::nullopt));
  // Only a poll with nothing to answer rests when nothing came.
  auto driven = drive(stop, out.empty(), out);
  if (!driven) {
    if (out.empty()) return std::unexpected(driven.error());
    failure_ = driven.error();  // answered by the next poll, after these items
  }
  // Every mark now stands after items of this answer, or after none held.
  handing_.swap(marks_);
  marks_.clear();
  if (hand_over_now) hand_over(handing_, stop);
  return out;
}

void SensLinkReceiver::handed(const Interrupt& stop) {
  LinkEndLock::Call hold(lock_);
  hand_over(handing_, stop);
}

void SensLinkReceiver::give_back(std::vector<LinkItem>&& items) {
  LinkEndLock::Call hold(lock_);
  for (const LinkItem& it : items) held_bytes_ += it.bytes.size() + kHeldItemOverhead;
  items.insert(items.end(), std::make_move_iterator(held_.begin()), std::make_move_iterator(held_.end()));
  held_ = std::move(items);
  handing_.insert(handing_.end(), marks_.begin(), marks_.end());
  marks_.swap(handing_);
  handing_.clear();
}

void SensLinkReceiver::mark(LinkCode code, std::uint64_t id, std::uint64_t upto) {
  // Items come in order, so a run of one sender's needs one mark.
  if (!marks_.empty() && marks_.back().code == code && marks_.back().id == id) {
    marks_.back().upto = upto;
    return;
  }
  marks_.push_back({code, id, upto});
}

void SensLinkReceiver::hand_over(std::vector<HandOver>& marks, const Interrupt& stop) {
  for (const HandOver& m : marks) {
    if (m.code == LinkCode::Sliding) {
      sliding_.hand_over(m.id, static_cast<std::uint32_t>(m.upto), stop);
    } else {
      block_.hand_over(static_cast<std::uint32_t>(m.id), m.upto);
    }
  }
  marks.clear();
}

void SensLinkReceiver::serve_idle() {
  LinkEndLock::Turn turn(lock_);
  // A caller polls, or was here since the last look and polls on: it drives
  // the code itself. What is held waits for it, within the bound.
  if (!turn.idle() || failure_ || held_bytes_ >= held_limit_) return;
  // The turn runs to its end unless the end closes: a pass stopped part way
  // may have taken in what it has not yet answered.
  auto closing = [this] { return stop_->load(std::memory_order_acquire); };
  const Interrupt stop(closing);
  const std::size_t before = held_.size();
  auto driven = drive(stop, false, held_);
  for (std::size_t i = before; i < held_.size(); ++i) held_bytes_ += held_[i].bytes.size() + kHeldItemOverhead;
  if (!driven && driven.error().kind() != IoErrorKind::Interrupted) failure_ = driven.error();
}

std::expected<void, IoFailure> SensLinkReceiver::drive(const Interrupt& stop, bool rest_when_idle,
                                                       std::vector<LinkItem>& out) {
  follow_next_if_quiet();
  take_announcement();
  if (code_ == LinkCode::Block) {
    auto got = block_.receive(stop);
    if (!got) return std::unexpected(got.error());
    for (const RsDelivery& d : *got) take_block(d, out);
    // The followed sender's sliding session is set aside, so anything the
    // sliding code releases now is from a sender started again (an automatic
    // one opens on the sliding code), one on the sliding code for good, or a
    // new one after the followed went quiet. A reader that met its sender on
    // this code never saw that session: it sets it aside once the sender has
    // announced its switch back. Whatever code this reader was made with, the
    // sliding code is read as it comes: datagrams left waiting there would be
    // a dead sender's once a switch back read them.
    if (pending_ && pending_->code == LinkCode::Sliding) set_aside_switched_back();
    auto fresh = sliding_.service(stop, false);
    if (!fresh) return std::unexpected(fresh.error());
    for (RlcReleased& r : *fresh) take_sliding(r, out);
  } else {
    auto got = sliding_.service(stop, rest_when_idle);
    if (!got) return std::unexpected(got.error());
    for (RlcReleased& r : *got) take_sliding(r, out);
    if (block_tail_) repeat_block_acknowledgement();
    if (!followed_ || !followed_->handed_out || followed_quiet(clock_.now_ns())) {
      // A reader that follows no one yet, or nothing of whose sender it has
      // handed out, may meet a sender already on the block code (this reader
      // started again beside it, or it follows a sender it refused, which
      // stalled onto that code, or one on the block code for good): it hears
      // that code too, and its announcement once the code has admitted it.
      // So does a reader whose sender fell silent, so that it hears the next.
      auto met = block_.receive(stop);
      if (!met) return std::unexpected(met.error());
      for (const RsDelivery& d : *met) take_block(d, out);
    }
  }
  apply_pending_switch();
  return {};
}

LinkCode SensLinkReceiver::code() const {
  std::lock_guard hold(lock_.mutex());
  return code_;
}

std::uint64_t SensLinkReceiver::switches() const {
  std::lock_guard hold(lock_.mutex());
  return switches_;
}

std::uint64_t SensLinkReceiver::delivered() const {
  std::lock_guard hold(lock_.mutex());
  return delivered_;
}

std::uint64_t SensLinkReceiver::send_failures() const {
  std::lock_guard hold(lock_.mutex());
  return failures_->load(std::memory_order_relaxed) + sliding_.failed_services();
}

SensReceiverCounters SensLinkReceiver::counters() const {
  std::lock_guard hold(lock_.mutex());
  return counters_;
}

std::optional<SocketAddress> SensLinkReceiver::followed() const {
  std::lock_guard hold(lock_.mutex());
  return followed_ ? std::optional(followed_->address) : std::nullopt;
}

std::size_t SensLinkReceiver::held_items() const {
  std::lock_guard hold(lock_.mutex());
  return held_.size();
}

std::size_t SensLinkReceiver::held_bytes() const {
  std::lock_guard hold(lock_.mutex());
  return held_bytes_;
}

void SensLinkReceiver::take_announcement() {
  Shared<CodeSwitch> taken = switch_cell_->swap({});
  if (!taken) return;
  const CodeSwitch& s = *taken;
  // Only the followed sender changes this reader's code; before it follows
  // anyone, only a sender one of the codes has admitted may.
  bool from_followed = followed_ ? (s.source && *s.source == followed_->address)
                                 : (s.source && (sliding_.serves_address(*s.source) ||
                                                 block_.serves_address(*s.source)));
  if (!from_followed && followed_ && s.source && proven_move(*s.source)) {
    // The followed sender moved, and announces from its new address before
    // an item of it came from there.
    move_followed(*s.source);
    from_followed = true;
  }
  if (!from_followed) {
    ++counters_.foreign_switches;
    return;
  }
  // A sender changing code is heard by its announcements (repeated until
  // this reader follows them) while its new code's datagrams wait unread.
  if (followed_) followed_->heard_ns = std::max(followed_->heard_ns, clock_.now_ns());
  if (clock_.now_ns() < quarantine_until_ns_) {
    // Likely a late copy of the sender this one replaced at the address.
    ++counters_.stale_switches;
    return;
  }
  if (s.serial && last_serial_ && !seq_before(*last_serial_, *s.serial)) {
    ++counters_.stale_switches;
    return;
  }
  if (pending_) {
    // Only a later switch of the sender replaces the one waiting: the
    // sender may change code again before this reader got to the last one.
    if (!s.serial || !pending_->serial || !seq_before(*pending_->serial, *s.serial)) {
      ++counters_.stale_switches;
      return;
    }
  }
  if (!followed_ && s.source) adopt(*s.source);
  pending_ = s;
}

void SensLinkReceiver::apply_pending_switch() {
  if (!pending_) return;
  // A reader that has handed out nothing of its sender met it mid-stream:
  // what came before the switch went to an earlier reader, so the switch
  // applies at once and numbers what follows.
  const bool joined = followed_ && !followed_->handed_out;
  // A reader that met its sender on the block code numbered that stretch
  // from its own count, where the sender's next switch cannot be placed: it
  // switches once the block code has handed out every block it heard of.
  const bool placed_here = block_numbered_here_;
  if (placed_here ? !block_caught_up() : delivered_ < pending_->switch_seq && !joined) return;
  if (joined || placed_here) delivered_ = pending_->switch_seq;
  block_numbered_here_ = false;
  // A switch to the code in use still starts a new stretch when the sender
  // numbered it (a reader that missed the stretch of the other code between).
  const bool numbered = pending_->serial.has_value();
  if (pending_->code == LinkCode::Block && (pending_->code != code_ || numbered)) {
    block_first_ = block_next_wire_ = pending_->first_block;
    block_next_item_ = pending_->switch_seq;
    // The sender's sliding session waits, untouched, for its switch back.
    const auto session = followed_ && followed_->session ? followed_->session
                         : followed_                     ? live_session_at(followed_->address)
                                                         : std::nullopt;
    if (session) sliding_.set_aside(*session);
    block_tail_.reset();
  } else if (pending_->code == LinkCode::Sliding && (pending_->code != code_ || numbered)) {
    const auto session = followed_sliding_session();
    const auto switch_seq = static_cast<std::uint32_t>(pending_->switch_seq);
    // The sender's sliding code never carried an item past the switch that
    // ends it: a switch from before what the session released is a late copy
    // (of a sender replaced at this address), and following it would take
    // the session back and hand those items out again.
    if (const RlcSession* live = session ? sliding_.session(*session) : nullptr;
        live != nullptr && live->delivering() && seq_before(switch_seq, live->next_seq)) {
      ++counters_.stale_switches;
      pending_.reset();
      return;
    }
    // Numbering goes on from the switch: a given-up last block may have
    // moved `delivered_` over positions its padding held. Only the followed
    // sender's session moves; another sender's, refused, keeps its place.
    if (session) sliding_.reset_at_switch(switch_seq, session);
    sliding_.take_back();
    delivered_ = pending_->switch_seq;
    if (followed_ && followed_->stream) {
      const std::uint64_t now = clock_.now_ns();
      block_tail_ = BlockTail{*followed_->stream, now + kBlockTailNs, now, 1'000'000};
    }
  }
  if (pending_->code != code_) {
    code_ = pending_->code;
    ++switches_;
  }
  if (pending_->serial) last_serial_ = pending_->serial;
  pending_.reset();
}

void SensLinkReceiver::set_aside_switched_back() {
  if (!followed_) return;
  const auto session = followed_->session ? followed_->session : live_session_at(followed_->address);
  if (session && sliding_.set_aside_session() != session) sliding_.set_aside(*session);
}

bool SensLinkReceiver::block_caught_up() const {
  const RsSession* s = followed_ && followed_->stream ? block_.session(*followed_->stream) : nullptr;
  return s == nullptr || (!s->finding && s->next_block > s->highest_seen);
}

void SensLinkReceiver::repeat_block_acknowledgement() {
  const std::uint64_t now = clock_.now_ns();
  if (now >= block_tail_->until_ns) {
    block_tail_.reset();
    return;
  }
  if (now < block_tail_->next_ns) return;
  block_.repeat_acknowledgement(block_tail_->stream);
  block_tail_->next_ns = now + block_tail_->every_ns;
  block_tail_->every_ns = std::min<std::uint64_t>(2 * block_tail_->every_ns, 1'000'000'000);
}

std::optional<std::uint64_t> SensLinkReceiver::followed_sliding_session() const {
  if (const auto aside = sliding_.set_aside_session()) return aside;  // only ever the followed sender's
  if (!followed_) return std::nullopt;
  if (followed_->session) return followed_->session;
  return live_session_at(followed_->address);
}

std::optional<std::uint64_t> SensLinkReceiver::live_session_at(const SocketAddress& address) const {
  // Not that of a sender before it at the address (one started again there).
  const auto latest = sliding_.latest_session_at(address);
  return latest && !ended(*latest, std::nullopt) ? latest : std::nullopt;
}

bool SensLinkReceiver::ended(std::optional<std::uint64_t> session, std::optional<std::uint32_t> stream) const {
  const auto ended_session = [this](std::uint64_t id) {
    return std::ranges::find(ended_sessions_, id) != ended_sessions_.end();
  };
  if (session && ended_session(*session)) return true;
  if (!stream) return false;
  if (std::ranges::find(ended_streams_, *stream) != ended_streams_.end()) return true;
  // A stream whose sender names an ended sliding session is that dead sender's.
  const auto tie = tied_session(*stream);
  return tie && ended_session(*tie);
}

std::optional<std::uint64_t> SensLinkReceiver::tied_session(std::uint32_t stream) const {
  const RsSession* s = block_.session(stream);
  return s != nullptr ? s->sliding_session : std::nullopt;
}

bool SensLinkReceiver::admits(const std::optional<SocketAddress>& source, std::optional<std::uint64_t> session,
                              std::optional<std::uint32_t> stream, std::uint64_t heard_ns) {
  if (!source || ended(session, stream)) return false;
  if (!followed_) {
    adopt(*source);
    return true;
  }
  if (stream && code_ == LinkCode::Sliding && followed_->handed_out &&
      (is_followed(source, std::nullopt, stream) || names_followed_session(*stream)) &&
      (followed_->stream == stream || !unannounced_stream(*stream))) {
    // The followed sender's block stretch waits for the announcement that
    // numbers it (repeated until this reader follows it): the block code is
    // heard on the sliding one only to find other senders.
    return false;
  }
  if (followed_->address == *source) return true;
  if ((session && followed_->session == session) || (stream && followed_->stream == stream)) return true;
  if (stream && names_followed_session(*stream)) return true;
  // Said of a sender that is sending. The codes ask about every session in
  // every pass, and the one this reader followed before its sender went
  // silent is refused from then on: saying so would name a gone sender as
  // the one kept out.
  if (!said_foreign_ && clock_.now_ns() < heard_ns + kFollowQuietNs) {
    said_foreign_ = true;
    link_diagnostic("quenlor: this reader follows the sender at " + followed_->address.text() + "; the items of " +
                    source->text() + " are refused, and none acknowledged, until that sender has been silent for " +
                    std::to_string(kFollowQuietNs / 1'000'000'000) + " s\n");
  }
  return false;
}

bool SensLinkReceiver::is_followed(const std::optional<SocketAddress>& at, std::optional<std::uint64_t> session,
                                   std::optional<std::uint32_t> stream) const {
  // Its own session or stream wherever it now is (it may have moved), or
  // anything at its address.
  return (session && followed_->session == session) || (stream && followed_->stream == stream) ||
         (at && *at == followed_->address);
}

bool SensLinkReceiver::proven_move(const SocketAddress& to) const {
  const RlcSession* session = followed_->session ? sliding_.session(*followed_->session) : nullptr;
  const RsSession* stream = followed_->stream ? block_.session(*followed_->stream) : nullptr;
  if ((session != nullptr && session->validated && session->address == to) ||
      (stream != nullptr && stream->peer == to)) {
    return true;
  }
  // Or a stream its sender admitted at `to` names the followed session as its
  // own: the sender moved while on the block code, before any block of it
  // was handed out.
  bool named = false;
  block_.for_each_session([&](std::uint32_t id, const RsSession& s) {
    named = named || (s.peer == to && names_followed_session(id));
  });
  return named;
}

bool SensLinkReceiver::names_followed_session(std::uint32_t stream) const {
  return followed_->session && tied_session(stream) == followed_->session;
}

std::uint64_t SensLinkReceiver::followed_heard_ns() const {
  std::uint64_t heard = followed_->heard_ns;
  sliding_.for_each_session([&](const RlcSession& s) {
    if (is_followed(s.address, s.session_id, std::nullopt)) heard = std::max(heard, s.last_heard_ns);
  });
  block_.for_each_session([&](std::uint32_t id, const RsSession& s) {
    if (owns_stream(id, s.peer)) heard = std::max(heard, s.last_heard_ns);
  });
  return heard;
}

bool SensLinkReceiver::unannounced_stream(std::uint32_t stream) const {
  // A stream that names its sliding session says whose it is: the followed
  // sender's own stretch waits for its announcement, another session's
  // stream is a sender started again at the address.
  if (const auto tie = tied_session(stream); tie && followed_->session) return *tie != *followed_->session;
  // Else, a sender started again at the followed address on the block code,
  // which no announcement numbers: its stream has gone on for the quiet time
  // with nothing from the followed sender, whose own stretch would have been
  // announced (repeated every 20 ms until followed) within it.
  const RsSession* s = block_.session(stream);
  return s != nullptr && clock_.now_ns() >= std::max(followed_heard_ns(), s->created_ns) + kFollowQuietNs;
}

bool SensLinkReceiver::owns_stream(std::uint32_t id, const std::optional<SocketAddress>& peer) const {
  if (followed_->stream == id) return true;
  if (const auto tie = tied_session(id); tie && followed_->session) return *tie == *followed_->session;
  // On the sliding code, with items handed out, a stream at the followed
  // address is its own only once announced: a sender started again there
  // must not keep the dead one heard.
  return !(code_ == LinkCode::Sliding && followed_->handed_out) && peer && *peer == followed_->address;
}

bool SensLinkReceiver::followed_quiet(std::uint64_t now_ns) const {
  return followed_ && now_ns >= followed_heard_ns() + kFollowQuietNs;
}

void SensLinkReceiver::follow_next_if_quiet() {
  const std::uint64_t now = clock_.now_ns();
  if (!followed_quiet(now)) return;
  // The sender heard most recently, within the quiet time, that this reader
  // may take items from.
  std::optional<SocketAddress> next;
  std::uint64_t next_heard = 0;
  bool on_block = false;
  const auto consider = [&](const std::optional<SocketAddress>& at, std::uint64_t heard, bool block) {
    if (!at || heard + kFollowQuietNs <= now || (next && heard <= next_heard)) return;
    next = *at;
    next_heard = heard;
    on_block = block;
  };
  sliding_.for_each_session([&](const RlcSession& s) {
    if (!s.oversized && !ended(s.session_id, std::nullopt) && !is_followed(s.address, s.session_id, std::nullopt)) {
      consider(s.address, s.last_heard_ns, false);
    }
  });
  block_.for_each_session([&](std::uint32_t id, const RsSession& s) {
    if (!s.oversized && !ended(std::nullopt, id) && !is_followed(s.peer, std::nullopt, id)) {
      consider(s.peer, s.last_heard_ns, true);
    }
  });
  if (!next) return;
  link_diagnostic("quenlor: this reader now follows the sender at " + next->text() + "\n");
  ++counters_.followed_next;
  adopt(*next);
  said_foreign_ = false;
  if (on_block) {
    // Heard last on the block code, it stalled onto it while refused and
    // carries there every item it holds: its sliding session is left behind.
    if (const auto left = live_session_at(*next)) sliding_.set_aside(*left);
  }
}

void SensLinkReceiver::adopt(const SocketAddress& source) {
  block_tail_.reset();
  // A sender after another: its block stretch is placed afresh, not by the
  // stretch of the one before it.
  if (followed_) forget_block_stretch();
  block_numbered_here_ = false;
  handed_before_ = 0;
  followed_ = Followed{source, std::nullopt, std::nullopt, std::nullopt, clock_.now_ns(), false,
                       delivered_ != 0 || switches_ != 0};
  report_to_->store(make_shared_value<SocketAddress>(source));
  hear_first(source);
  pending_.reset();
  last_serial_.reset();
}

void SensLinkReceiver::move_followed(const SocketAddress& to) {
  followed_->address = to;
  report_to_->store(make_shared_value<SocketAddress>(to));
  hear_first(to);
  ++counters_.moves;
}

void SensLinkReceiver::hear_first(const SocketAddress& sender) {
  if (!heard_ || heard_from_ == sender) return;
  // What came for the socket it replaces goes with it: the sender before, or
  // this one at the address it left; the codes ask again for what they miss.
  auto made = open_peer_socket(socket_->fd(), sender, heard_->fd());
  if (made) {
    // Room for what the sender sends while this reader does not read
    // (stopped, or starved of the processor): a full socket drops the
    // newest, which the sender then sends again, and again while it stays
    // full. Strangers keep the own socket's default room.
    give_peer_room(*made, kPeerReceiveRoom);
  }
  // Refused, the number names the own socket again: every address is heard
  // there, in one queue, as it once was.
  const bool put = reader_.replace_held_descriptor(heard_->fd(), made ? *made : socket_->fd()).has_value();
  if (made) ::close(*made);
  if (put) heard_from_ = made ? std::optional(sender) : std::nullopt;
}

std::optional<std::uint64_t> SensLinkReceiver::follow(const std::optional<SocketAddress>& source,
                                                      std::optional<std::uint64_t> session,
                                                      std::optional<std::uint32_t> stream, bool& restarted) {
  restarted = false;
  if (!source) return std::nullopt;
  const std::uint64_t now = clock_.now_ns();
  // The sliding session the stream's sender names as its own, if it does.
  const auto tie = stream ? tied_session(*stream) : std::nullopt;
  if (followed_ && !(followed_->address == *source)) {
    const bool same_end = (session && followed_->session == session) || (stream && followed_->stream == stream) ||
                          (tie && followed_->session == tie);
    if (!same_end) return std::nullopt;  // the gate refused it: nothing of it was acknowledged
    // The code that carried the item took it from this address only after
    // the address answered its path check: the followed sender has moved.
    move_followed(*source);
  }
  if (!followed_) adopt(*source);
  Followed& f = *followed_;
  if (f.renumber) {
    restarted = true;
    f.renumber = false;
  }
  // A new identifier at the followed address: the sender started again. On
  // the block code the sender's own sliding session is set aside, so a
  // sliding item of another session is from a sender started again; on the
  // sliding code, with items handed out, a stream the sender never announced
  // is (the gate lets one through only once it has gone on a while
  // unannounced). A stream that names its sliding session is the followed
  // sender's exactly when that is the followed session.
  const bool new_session =
      session && ((f.session && *f.session != *session) || (code_ == LinkCode::Block && f.session != session));
  const bool new_stream =
      stream && (tie && f.session ? *tie != *f.session
                                  : (f.stream && *f.stream != *stream) ||
                                        (!f.stream && code_ == LinkCode::Sliding && f.handed_out));
  if (new_session || new_stream) {
    restarted = true;
    // The old sending end is over: its late datagrams hand nothing out, and
    // its late announcements are not this one's.
    const auto own_session = session ? session : tie;
    if (f.session && f.session != own_session) ended_sessions_.push_back(*f.session);
    if (f.stream && f.stream != stream) ended_streams_.push_back(*f.stream);
    // A sender that names its sliding session ends any other session at its
    // address, known to be followed or not: the dead sender's, whose
    // acknowledgements there would name the new one's items by number.
    if (tie) {
      if (const auto other = live_session_at(f.address); other && other != tie) ended_sessions_.push_back(*other);
    }
    while (ended_sessions_.size() > kEndedLimit) ended_sessions_.pop_front();
    while (ended_streams_.size() > kEndedLimit) ended_streams_.pop_front();
    quarantine_until_ns_ = now + kRestartQuarantineNs;
    pending_.reset();
    last_serial_.reset();
    block_tail_.reset();
    // A stretch this reader numbered itself was the old sender's: the new
    // one's switches are placed by their announcements. (Kept, the new
    // sender's first switch to the block code took the numbering back to its
    // acknowledged-through item, and what lay between went out twice.)
    block_numbered_here_ = false;
    handed_before_ = 0;
    f.session.reset();
    f.stream.reset();
    f.id.reset();
    f.handed_out = false;
  }
  if (session) f.session = session;
  if (tie && !f.session) f.session = tie;
  if (stream) f.stream = stream;
  if (!f.id) f.id = session ? *session : static_cast<std::uint64_t>(*stream);
  f.heard_ns = now;
  return f.id;
}

void SensLinkReceiver::forget_block_stretch() {
  block_first_.reset();
  block_next_wire_.reset();
  block_numbered_here_ = false;
}

void SensLinkReceiver::take_block(const RsDelivery& d, std::vector<LinkItem>& out) {
  bool restarted = false;
  const auto sender = follow(d.peer, std::nullopt, d.stream_id, restarted);
  if (!sender) {
    counters_.foreign_items += d.block.slots.size();
    return;
  }
  if (restarted) {
    // A sender new to this reader starts its block numbering at this block.
    block_next_item_ = delivered_;
    block_numbered_here_ = true;
    block_first_.reset();
    block_next_wire_.reset();
    // Its sliding session, when it names it, carried nothing this reader
    // handed out, and this stretch carries every item it holds: the session
    // waits for the sender's switch back.
    if (followed_->session) sliding_.set_aside(*followed_->session);
  }
  if (code_ != LinkCode::Block) {
    // Met on the block code, past the announcement that numbers it: this
    // reader is on it from here on, numbering from its own count.
    code_ = LinkCode::Block;
    block_numbered_here_ = true;
    ++switches_;
  }
  // Said of the stream's start block, which comes first.
  const auto handed = block_.take_handed_at_start(d.stream_id);
  // Whatever becomes of its items here (handed out, known already, stale or
  // given up), the block is acknowledged once the caller has what came before.
  mark(LinkCode::Block, d.stream_id, d.block.block + 1);
  const auto wire = static_cast<std::uint32_t>(d.block.block) & kWireMask;
  if (!block_first_) block_first_ = wire;  // an announcement without it: the first block delivered
  if (!block_next_wire_) block_next_wire_ = *block_first_;
  // The code hands blocks out in order, so each starts where the one before
  // ended: a block the sender sent part-filled (it does so whenever its
  // caller pauses) carries fewer than k items, and its padding takes no item
  // numbers. Only blocks past a gap are placed as if every block were full.
  const std::uint32_t gap = (wire - *block_next_wire_) & kWireMask;
  if (((wire - *block_first_) & kWireMask) >= kWireHalf || gap >= kWireHalf) {
    ++counters_.stale_blocks;
    return;
  }
  // A reader that joins a stream where an earlier one left it passes over
  // what that one's caller had, as a reader that stays does; one that has
  // handed out items of this sender knows them itself.
  if (handed && !followed_->handed_out) handed_before_ = *handed;
  const std::uint64_t base = block_next_item_ + static_cast<std::uint64_t>(gap) * d.block.k;
  block_next_wire_ = (wire + 1) & kWireMask;
  block_next_item_ = base + d.block.k;
  if (d.block.given_up) {
    // Its items are lost; the numbering goes on past them (and past as
    // many passed over, at most: the block may have carried fewer).
    delivered_ = std::max(delivered_, base + d.block.k);
    handed_before_ -= std::min<std::uint64_t>(handed_before_, d.block.k);
    return;
  }
  // A part-filled block's items fill its first slots; the empty rest is padding.
  std::size_t items = d.block.slots.size();
  while (items > 0 && d.block.slots[items - 1].empty()) --items;
  block_next_item_ = base + items;
  for (std::size_t j = 0; j < items; ++j) {
    const auto& slot = d.block.slots[j];
    if (slot.empty()) {
      ++counters_.malformed_items;  // a hole among the items: the sender never leaves one
      continue;
    }
    if (slot[0] != kBlockItemMark) {
      ++counters_.malformed_items;
      continue;
    }
    const std::uint64_t position = base + j;
    if (handed_before_ != 0) {
      --handed_before_;
      ++counters_.duplicates;  // an earlier reader's caller has it
      delivered_ = std::max(delivered_, position + 1);
      continue;
    }
    if (position < delivered_) {
      ++counters_.duplicates;  // already handed out by the sliding code
      continue;
    }
    out.push_back({*sender, std::vector<std::uint8_t>(slot.begin() + 1, slot.end())});
    delivered_ = position + 1;
    followed_->handed_out = true;
  }
}

void SensLinkReceiver::take_sliding(RlcReleased& r, std::vector<LinkItem>& out) {
  const RlcSession* session = sliding_.session(r.session_id);
  bool restarted = false;
  const auto sender = follow(session != nullptr ? session->address : std::nullopt, r.session_id, std::nullopt,
                             restarted);
  if (!sender) {
    ++counters_.foreign_items;
    return;
  }
  if (!restarted && code_ == LinkCode::Block) {
    // The followed sender's own session, not yet set aside, while its block
    // stretch carries its items: the stretch has these too. Unmarked, none
    // is acknowledged.
    ++counters_.duplicates;
    return;
  }
  if (restarted) {
    delivered_ = r.seq;  // a sender new to this reader numbers from here
    // Its block stretch, when it moves to the block code, is placed by its
    // own announcement, not by the stretch of the sender before it.
    forget_block_stretch();
    // Its sliding code carries on; the old sender's set-aside session (a
    // sender at another address, after the followed went quiet) is over.
    if (const auto old = sliding_.set_aside_session()) sliding_.retire(*old);
    code_ = LinkCode::Sliding;
  }
  // The sliding code releases in order from its cursor; its 32-bit sequence
  // places the item after what was handed out.
  const std::uint64_t position =
      delivered_ + static_cast<std::uint32_t>(r.seq - static_cast<std::uint32_t>(delivered_));
  out.push_back({*sender, std::move(r.item)});
  mark(LinkCode::Sliding, r.session_id, static_cast<std::uint32_t>(r.seq + 1));
  delivered_ = position + 1;
  followed_->handed_out = true;
}

}  // namespace quenlor
