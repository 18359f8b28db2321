#include "vrel/link/sens_engine_receiver.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "vrel/link/link_env.hpp"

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
      block_(std::move(block_socket), clock, {}, watcher_ ? watcher_->shared_state() : nullptr) {}

std::expected<std::unique_ptr<SensLinkReceiver>, IoFailure> SensLinkReceiver::open(int fd,
                                                                                   const SensLinkConfig& config,
                                                                                   SensEngineSetup setup) {
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (dup < 0) {
    const IoFailure f = IoFailure::last_os_error();
    ::close(fd);
    return std::unexpected(f);
  }
  auto shared = std::make_shared<SharedSocket>(fd);
  DemuxContext reader;
  reader.socket = std::make_shared<SharedSocket>(dup);
  const int flags = ::fcntl(dup, F_GETFL);
  if (flags < 0 || ::fcntl(dup, F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(IoFailure::last_os_error());
  const int on = 1;
  (void)::setsockopt(dup, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  LinkClock& clock = setup.clock != nullptr ? *setup.clock : system_link_clock();

  std::optional<NetEventsWatcher> watcher;
  if (setup.watch_net_events) watcher.emplace(NetEventsWatcher::spawn(std::nullopt));
  std::unique_ptr<SensLinkReceiver> self(new SensLinkReceiver(
      clock, shared, config.symbol_size, DgramSocket::demux(shared, reader.block_queue), std::move(watcher)));
  self->sliding_.install_feedback_socket(DgramSocket::demux(shared, reader.sliding_queue));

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
  self->automatic_ = config.code == LinkCodeSetting::Automatic;
  if (self->code_ == LinkCode::Block) self->block_first_ = self->block_next_wire_ = 0;
  // Several of a sender's full windows (its in-flight limit) of the largest items.
  const std::size_t window = config.in_flight_limit != 0 ? config.in_flight_limit : 128;
  self->held_limit_ = std::max(kHeldFloorBytes, 4 * window * (config.symbol_size + kHeldItemOverhead));
  // The reader drives the code while the caller is away; it is joined before the end goes.
  reader.service = [end = self.get()] { end->serve_idle(); };
  auto thread = spawn_demux_reader(std::move(reader));
  if (!thread) return std::unexpected(IoFailure::fixed(IoErrorKind::Other, "failed to spawn thread"));
  self->reader_ = std::move(*thread);
  return self;
}

SensLinkReceiver::~SensLinkReceiver() { close(); }

void SensLinkReceiver::close() noexcept {
  if (stop_) stop_->store(true, std::memory_order_release);
  if (reader_.joinable()) reader_.join();
}

std::expected<std::vector<LinkItem>, IoFailure> SensLinkReceiver::poll(const Interrupt& stop) {
  LinkEndLock::Call hold(lock_);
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
  return out;
}

void SensLinkReceiver::give_back(std::vector<LinkItem>&& items) {
  if (items.empty()) return;
  LinkEndLock::Call hold(lock_);
  for (const LinkItem& it : items) held_bytes_ += it.bytes.size() + kHeldItemOverhead;
  items.insert(items.end(), std::make_move_iterator(held_.begin()), std::make_move_iterator(held_.end()));
  held_ = std::move(items);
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
  take_announcement();
  if (code_ == LinkCode::Block) {
    auto got = block_.receive(stop);
    if (!got) return std::unexpected(got.error());
    for (const RsDelivery& d : *got) take_block(d, out);
    if (automatic_) {
      // The followed sender's sliding session is set aside, so anything the
      // sliding code releases now is from a sender started again (which
      // opens on the sliding code) or a new one after the followed went quiet.
      // A reader that met its sender on this code never saw that session: it
      // sets it aside once the sender has announced its switch back.
      if (pending_ && pending_->code == LinkCode::Sliding) set_aside_switched_back();
      auto fresh = sliding_.service(stop, false);
      if (!fresh) return std::unexpected(fresh.error());
      for (RlcReleased& r : *fresh) take_sliding(r, out);
    }
  } else {
    auto got = sliding_.service(stop, rest_when_idle);
    if (!got) return std::unexpected(got.error());
    for (RlcReleased& r : *got) take_sliding(r, out);
    if (block_tail_) repeat_block_acknowledgement();
    if (automatic_ && !followed_) {
      // A reader that follows no one yet may meet a sender already on the
      // block code (this reader started again beside it): it hears that
      // code too, and its announcement once the code has admitted it.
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
  const bool from_followed = followed_ ? (s.source && *s.source == followed_->address)
                                       : (s.source && (sliding_.serves_address(*s.source) ||
                                                       block_.serves_address(*s.source)));
  if (!from_followed) {
    ++counters_.foreign_switches;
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
                         : followed_                     ? sliding_.latest_session_at(followed_->address)
                                                         : std::nullopt;
    if (session) sliding_.set_aside(*session);
    block_tail_.reset();
  } else if (pending_->code == LinkCode::Sliding && (pending_->code != code_ || numbered)) {
    // Numbering goes on from the switch: a given-up last block may have
    // moved `delivered_` over positions its padding held.
    sliding_.reset_at_switch(static_cast<std::uint32_t>(pending_->switch_seq));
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
  if (!followed_ || followed_->session) return;
  const auto session = sliding_.latest_session_at(followed_->address);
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

void SensLinkReceiver::adopt(const SocketAddress& source) {
  block_tail_.reset();
  block_numbered_here_ = false;
  followed_ = Followed{source, std::nullopt, std::nullopt, std::nullopt, clock_.now_ns(), false};
  report_to_->store(make_shared_value<SocketAddress>(source));
  pending_.reset();
  last_serial_.reset();
}

void SensLinkReceiver::move_followed(const SocketAddress& to) {
  followed_->address = to;
  report_to_->store(make_shared_value<SocketAddress>(to));
  ++counters_.moves;
}

std::optional<std::uint64_t> SensLinkReceiver::follow(const std::optional<SocketAddress>& source,
                                                      std::optional<std::uint64_t> session,
                                                      std::optional<std::uint32_t> stream, bool& restarted) {
  restarted = false;
  if (!source) return std::nullopt;
  const std::uint64_t now = clock_.now_ns();
  if (followed_ && !(followed_->address == *source)) {
    const bool same_end = (session && followed_->session == session) || (stream && followed_->stream == stream);
    if (same_end) {
      // The code that carried the item took it from this address only after
      // the address answered its path check: the followed sender has moved.
      move_followed(*source);
    } else if (now - followed_->heard_ns < kFollowIdleNs) {
      if (!said_foreign_) {
        said_foreign_ = true;
        link_diagnostic("quenlor: this reader follows the sender at " + followed_->address.text() +
                        "; items from " + source->text() + " are being discarded\n");
      }
      return std::nullopt;
    } else {
      // The followed sender has gone quiet: follow this one from here on.
      link_diagnostic("quenlor: this reader now follows the sender at " + source->text() + "\n");
      followed_.reset();
    }
  }
  if (!followed_) {
    adopt(*source);
    restarted = delivered_ != 0 || switches_ != 0;
  }
  Followed& f = *followed_;
  // A new identifier at the followed address: the sender started again. On
  // the block code the sender's own sliding session is set aside, so any
  // sliding item is from a sender started again.
  if ((session && ((f.session && *f.session != *session) || code_ == LinkCode::Block)) ||
      (stream && f.stream && *f.stream != *stream)) {
    restarted = true;
    pending_.reset();
    last_serial_.reset();
    block_tail_.reset();
    f.session.reset();
    f.stream.reset();
    f.id.reset();
    f.handed_out = false;
  }
  if (session) f.session = session;
  if (stream) f.stream = stream;
  if (!f.id) f.id = session ? *session : static_cast<std::uint64_t>(*stream);
  f.heard_ns = now;
  return f.id;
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
  }
  if (code_ != LinkCode::Block) {
    // Met on the block code, past the announcement that numbers it: this
    // reader is on it from here on, numbering from its own count.
    code_ = LinkCode::Block;
    block_numbered_here_ = true;
    ++switches_;
  }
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
  const std::uint64_t base = block_next_item_ + static_cast<std::uint64_t>(gap) * d.block.k;
  block_next_wire_ = (wire + 1) & kWireMask;
  block_next_item_ = base + d.block.k;
  if (d.block.given_up) {
    // Its items are lost; the numbering goes on past them.
    delivered_ = std::max(delivered_, base + d.block.k);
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
  if (restarted) {
    delivered_ = r.seq;  // a sender new to this reader numbers from here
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
  delivered_ = position + 1;
  followed_->handed_out = true;
}

}  // namespace quenlor
