#include "vrel/link/rlc_receiver.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "vrel/base/little_endian.hpp"
#include "vrel/base/random_draw.hpp"
#include "vrel/link/link_env.hpp"
#include "vrel/link/rlc_fec.hpp"

namespace quenlor {

namespace {

constexpr std::size_t kReceiveSlack = 64;
constexpr int kResetsPerService = 64;
constexpr std::uint64_t kEmptyPollSleepNs = 100'000;
constexpr std::size_t kKeptLimit = 8192;  // what the sliding queue itself would hold

std::optional<std::uint64_t> data_session(std::span<const std::uint8_t> d) noexcept {
  if (d.size() < 9 || (d[0] != kRlcSourceType && d[0] != kRlcRepairType)) return std::nullopt;
  return load_le<std::uint64_t>(&d[1]);
}

// seq lies within the sender's reach of `base`, on either side.
bool within_reach(std::uint32_t seq, std::uint32_t base) noexcept {
  return seq - base + kRlcSeqReach < 2 * kRlcSeqReach;
}

template <typename Ordered>
void erase_below(Ordered& c, std::uint32_t seq) {
  c.erase(c.begin(), c.lower_bound(seq));
}

template <typename Ordered>
void erase_from(Ordered& c, std::uint32_t seq) {
  c.erase(c.lower_bound(seq), c.end());
}

// Keeps only sequences at or after `seq` and within reach of it; a container
// ordered around an older anchor is rebuilt rather than cut, since its order
// may not hold around the new one.
template <typename Ordered, typename Key>
void keep_from(Ordered& c, std::uint32_t seq, Key key) {
  Ordered kept;
  for (auto& e : c) {
    const std::uint32_t s = key(e);
    if (!seq_before(s, seq) && within_reach(s, seq)) kept.insert(kept.end(), std::move(e));
  }
  c = std::move(kept);
}

}  // namespace

void RlcLossStats::record(bool is_loss) noexcept {
  ++events;
  if (is_loss) {
    ++losses;
    if (previous_event && previous_was_loss) ++loss_pairs;
  }
  previous_event = true;
  previous_was_loss = is_loss;
  if (ring_size == kRing && ring[ring_next]) --ring_losses;
  ring[ring_next] = is_loss;
  if (is_loss) ++ring_losses;
  ring_next = (ring_next + 1) % kRing;
  ring_size = std::min(ring_size + 1, kRing);
}

RlcSession::RlcSession(std::uint64_t id, std::size_t symbol_size, std::uint64_t now_ns)
    : session_id(id),
      last_heard_ns(now_ns),
      smallest_spacing_us(kUnboundedMicroseconds),
      decoder(symbol_size),
      last_request_ns(now_ns),
      last_ack_ns(now_ns),
      last_report_ns(now_ns) {}

std::optional<std::uint32_t> RlcSession::anchor() const noexcept {
  if (delivering()) return next_seq;
  if (head_seen) return head_seq;
  return std::nullopt;
}

RlcReceiver::RlcReceiver(std::size_t symbol_size, LinkClock& clock, RlcReceiverLimits limits)
    : symbol_size_(symbol_size),
      clock_(clock),
      limits_(limits),
      mark_(random_u64()),
      opened_ns_(clock.now_ns()),
      pair_debug_(pair_debug_requested()),
      // Room for any datagram, so a sender whose symbols are longer than this
      // receiver's is seen as such rather than cut to size.
      buffer_(std::max(symbol_size + kReceiveSlack, kDatagramFrameBytes)),
      padded_(symbol_size) {}

void RlcReceiver::install_feedback_socket(DgramSocket socket) {
  socket_ = std::make_shared<DgramSocket>(std::move(socket));
}

const RlcSession* RlcReceiver::session(std::uint64_t id) const {
  const auto at = sessions_.find(id);
  return at == sessions_.end() ? nullptr : &at->second;
}

RlcSession& RlcReceiver::session_get_or_create(std::uint64_t id) {
  auto [at, created] = sessions_.try_emplace(id, id, symbol_size_, clock_.now_ns());
  if (created) order_.push_back(id);
  return at->second;
}

std::uint64_t RlcReceiver::micros_since_open() noexcept {
  const std::uint64_t now = clock_.now_ns();
  return now > opened_ns_ ? (now - opened_ns_) / 1000 : 0;
}

double RlcReceiver::arrival_us(const ReceivedDatagram& r) {
  if (r.received_ns) {
    if (!kernel_base_ns_) kernel_base_ns_ = *r.received_ns;
    // A stamp before the base (the kernel's clock was set back) reads as 0.
    return *r.received_ns > *kernel_base_ns_ ? static_cast<double>(*r.received_ns - *kernel_base_ns_) / 1000.0 : 0.0;
  }
  return static_cast<double>(micros_since_open());
}

// ---- the service ------------------------------------------------------------------------------

std::expected<std::vector<RlcReleased>, IoFailure> RlcReceiver::service(const Interrupt& stop, bool rest_when_idle) {
  std::vector<RlcReleased> released;
  bool accepted = false;
  if (socket_) {
    int resets = 0;
    InterruptPacer pacer(stop, 256);
    for (;;) {
      auto got = socket_->recv_meta(buffer_);
      if (!got) {
        const auto kind = got.error().kind();
        if (kind == IoErrorKind::WouldBlock || kind == IoErrorKind::TimedOut) break;
        if (kind == IoErrorKind::ConnectionReset && ++resets < kResetsPerService) continue;
        if (kind == IoErrorKind::ConnectionReset) break;
        return std::unexpected(got.error());
      }
      if (got->size == 0) continue;
      const double arrival = arrival_us(*got);
      const auto d = std::span(buffer_).first(std::min(got->size, buffer_.size()));
      if (set_aside_ && data_session(d) == set_aside_) {
        if (kept_.size() < kKeptLimit) {
          kept_.push_back({std::vector<std::uint8_t>(d.begin(), d.end()), got->source, arrival});
        } else {
          ++dropped_;
        }
        continue;
      }
      accepted |= dispatch(d, got->source, arrival);
      // The queue is bounded, so this loop ends; a stop still ends it early
      // and leaves the rest queued for the next service.
      if (pacer.stop_now()) break;
    }
  }
  if (auto checks = path_check_pass(stop); !checks) return std::unexpected(checks.error());
  expire_idle_sessions();
  for (const std::uint64_t id : order_) {
    if (id == set_aside_) continue;
    RlcSession& s = sessions_.at(id);
    if (s.oversized) continue;
    s.held = gate_ && !gate_(s);
    if (s.held) {
      // Refused: it releases nothing and acknowledges nothing, so its sender
      // keeps every item; only its path check goes on, which proves the path
      // and tells the sender nothing of its items.
      if (auto sent = path_challenge(s, stop); !sent) note_failed_service(s, sent.error());
      continue;
    }
    decode(s);
    const std::size_t before = released.size();
    const bool delivering = deliver(s, released);
    for (std::size_t i = before; i < released.size(); ++i) released[i].session_id = id;
    if (successor_checked(s)) continue;
    if (auto sent = session_sends(s, delivering, stop); !sent) note_failed_service(s, sent.error());
  }
  if (rest_when_idle && !accepted && released.empty()) clock_.sleep_ns(kEmptyPollSleepNs);
  return released;
}

void RlcReceiver::set_aside(std::uint64_t session_id) {
  if (set_aside_ != session_id) take_back();
  set_aside_ = session_id;
}

void RlcReceiver::take_back() {
  set_aside_.reset();
  std::deque<KeptDatagram> kept = std::move(kept_);
  kept_.clear();
  for (const KeptDatagram& k : kept) dispatch(k.bytes, k.source, k.arrival_us);
}

void RlcReceiver::retire(std::uint64_t session_id) {
  if (set_aside_ == session_id) {
    set_aside_.reset();
    kept_.clear();
  }
  if (sessions_.erase(session_id) != 0) std::erase(order_, session_id);
  if (retired_.size() >= kRetiredLimit) retired_.pop_front();
  retired_.push_back(session_id);
}

void RlcReceiver::take_early(std::uint64_t session_id, const SocketAddress& source) {
  std::deque<EarlyDatagram> early = std::move(early_);
  early_.clear();
  for (EarlyDatagram& e : early) {
    if (e.session_id == session_id && e.datagram.source == source) {
      dispatch(e.datagram.bytes, e.datagram.source, e.datagram.arrival_us);
    } else {
      early_.push_back(std::move(e));
    }
  }
}

void RlcReceiver::drop_early_without_check() {
  std::erase_if(early_, [&](const EarlyDatagram& e) { return !path_checks_.contains(e.session_id); });
}

bool RlcReceiver::successor_checked(const RlcSession& s) const {
  return s.superseded || (s.address && check_pending_at(*s.address));
}

bool RlcReceiver::check_pending_at(const SocketAddress& address) const {
  return std::ranges::any_of(path_checks_, [&](const auto& e) { return e.second.address == address; });
}

void RlcReceiver::expire_idle_sessions() {
  const std::uint64_t now = clock_.now_ns();
  std::erase_if(order_, [&](std::uint64_t id) {
    if (id == set_aside_) return false;  // quiet because another code carries its items
    const RlcSession& s = sessions_.at(id);
    const std::uint64_t limit = s.validated ? limits_.idle_ns : limits_.unproven_idle_ns;
    if (now - s.last_heard_ns < limit) return false;
    sessions_.erase(id);
    ++sessions_expired_;
    return true;
  });
}

bool RlcReceiver::serves_address(const SocketAddress& address) const {
  for (const auto& [id, s] : sessions_) {
    if (s.validated && s.address && *s.address == address) return true;
  }
  return false;
}

void RlcReceiver::for_each_session(FunctionRef<void(const RlcSession&)> visit) const {
  for (const auto& [id, s] : sessions_) visit(s);
}

std::optional<std::uint64_t> RlcReceiver::latest_session_at(const SocketAddress& address) const {
  std::optional<std::uint64_t> latest;
  std::uint64_t heard = 0;
  for (const auto& [id, s] : sessions_) {
    if (s.address && *s.address == address && (!latest || s.last_heard_ns > heard)) {
      latest = id;
      heard = s.last_heard_ns;
    }
  }
  return latest;
}

void RlcReceiver::reset_at_switch(std::uint32_t seq, std::optional<std::uint64_t> only) {
  for (auto& [id, s] : sessions_) {
    if (only && id != *only) continue;
    s.next_seq = s.highest_seen = seq;
    start_delivery(s);
    s.decoder.reset(seq);
    const auto self = [](std::uint32_t x) { return x; };
    keep_from(s.arrived, seq, self);
    keep_from(s.rebuilt, seq, self);
    keep_from(s.requested, seq, self);
    keep_from(s.missing_since_us, seq, [](const auto& e) { return e.first; });
    std::erase_if(s.loss_queue, [seq](const RlcSession::LossEntry& e) {
      return seq_before(e.seq, seq) || !within_reach(e.seq, seq);
    });
  }
}

// ---- intake -----------------------------------------------------------------------------------

bool RlcReceiver::dispatch(std::span<const std::uint8_t> d, const SocketAddress& source, double arrival) {
  if (d[0] == kPathCheckAnswerType && d.size() >= kPathCheckBytes) return take_echo(d, source);
  const auto session_id = data_session(d);
  if (!session_id) {
    ++dropped_;
    return false;
  }
  const std::uint64_t id = *session_id;
  auto at = sessions_.find(id);
  if (at == sessions_.end() && std::ranges::find(retired_, id) != retired_.end()) {
    ++dropped_;
    return false;
  }
  if (at == sessions_.end()) {
    if (!sessions_.empty()) {
      if (check_new_sender(id, source, d.size()) && early_.size() < kEarlyLimit) {
        early_.push_back({id, {std::vector<std::uint8_t>(d.begin(), d.end()), source, arrival}});
      } else {
        ++dropped_;
      }
      return false;
    }
    // The first sender is taken at once: what it sends is kept from the first
    // (and, bare, a stream from item 0 starts without a round trip); until its
    // address echoes a check, it is sent no more than three times what it sent.
    RlcSession& s = session_get_or_create(id);
    s.address = source;
    s.challenge = PathProbe{source, random_u64(), clock_.now_ns(), std::nullopt, {}};
    at = sessions_.find(id);
  }
  RlcSession& s = at->second;
  if (s.oversized) {
    ++dropped_;
    return false;
  }
  if (!(source == *s.address)) {
    // A known session from another address: only a proven session may move,
    // and only once the new address has echoed a check. Nothing it sends is
    // taken in meanwhile. An address another proven session holds is that
    // session's: a datagram of this one from there is a late copy (the path
    // re-sent it after its sender was started again there), and moving would
    // send that sender acknowledgements of this session's numbering, which
    // name none of its own items.
    if (s.validated && !serves_address(source)) {
      if (!s.challenge || !(s.challenge->address == source)) {
        s.challenge = PathProbe{source, random_u64(), clock_.now_ns(), std::nullopt, {}};
      }
      s.challenge->budget.received(d.size());
    }
    ++dropped_;
    return false;
  }
  s.last_heard_ns = clock_.now_ns();
  if (!s.validated) s.budget.received(d.size());
  // Its own sender is heard again, and no newcomer's check is pending: it lives.
  if (s.superseded && !check_pending_at(source)) s.superseded = false;
  if (d[0] == kRlcSourceType) {
    take_source(s, d, arrival);
  } else {
    take_repair(s, d);
  }
  return true;
}

bool RlcReceiver::check_new_sender(std::uint64_t id, const SocketAddress& source, std::size_t bytes) {
  if (sessions_.size() >= limits_.max_sessions) return false;
  auto at = path_checks_.find(id);
  if (at != path_checks_.end() && at->second.address == source) {
    at->second.budget.received(bytes);
    at->second.heard_ns = clock_.now_ns();
    return true;
  }
  if (at == path_checks_.end() && path_checks_.size() >= limits_.max_path_checks) return false;
  for (auto& [other, s] : sessions_) {
    if (s.address && *s.address == source) s.superseded = true;
  }
  ++path_checks_issued_;
  PathProbe check{source, random_u64(), clock_.now_ns(), std::nullopt, {}};
  check.budget.received(bytes);
  check.heard_ns = check.issued_ns;
  path_checks_.insert_or_assign(id, std::move(check));
  return true;
}

bool RlcReceiver::take_echo(std::span<const std::uint8_t> d, const SocketAddress& source) {
  const auto echo = parse_path_check_answer(d);
  if (!echo) return false;
  if (auto check = path_checks_.find(echo->session_id);
      check != path_checks_.end() && check->second.address == source && check->second.nonce == echo->nonce) {
    path_checks_.erase(check);
    // The sender at this address started again: its old session is over.
    std::vector<std::uint64_t> replaced;
    for (const auto& [id, old] : sessions_) {
      if (id != echo->session_id && old.address && *old.address == source) replaced.push_back(id);
    }
    for (const std::uint64_t id : replaced) retire(id);
    sessions_replaced_ += replaced.size();
    if (sessions_.size() >= limits_.max_sessions) {
      drop_early_without_check();
      return true;
    }
    RlcSession& s = session_get_or_create(echo->session_id);
    s.address = source;
    s.validated = true;
    if (echo->start && !s.delivering()) start_at(s, *echo->start);
    take_early(echo->session_id, source);
    return true;
  }
  const auto at = sessions_.find(echo->session_id);
  if (at == sessions_.end()) {
    ++dropped_;
    return false;
  }
  RlcSession& s = at->second;
  if (s.challenge && s.challenge->address == source && s.challenge->nonce == echo->nonce) {
    if (!(source == *s.address) && serves_address(source)) {
      s.challenge.reset();  // another proven session took the address meanwhile
      return true;
    }
    if (!(source == *s.address)) ++s.moves;
    s.address = source;
    // Where the stream starts the sender says, when it does. Else what came
    // before the answer may have left the sender before it took in a
    // predecessor reader's last acknowledgements (a resend of items that
    // reader's caller had, held up on a slow path): the stream's start is
    // found afresh from what follows the answer.
    if (!s.validated && !s.delivering()) {
      if (echo->start) {
        start_at(s, *echo->start);
      } else {
        forget_head(s);
      }
    }
    s.validated = true;
    s.budget.reset();
    s.challenge.reset();
    s.last_heard_ns = clock_.now_ns();
  }
  return true;
}

void RlcReceiver::refuse_oversized(RlcSession& s, std::size_t symbol) {
  s.oversized = symbol;
  s.decoder.reset(s.next_seq);
  if (said_oversized_) return;
  said_oversized_ = true;
  link_diagnostic("quenlor: the sender at " + (s.address ? s.address->text() : std::string("an unknown address")) +
                  " sends items of up to " + std::to_string(symbol - 2) + " bytes, past this reader's max_item_size of " +
                  std::to_string(symbol_size_ - 2) + ": its stream is refused and none of it acknowledged\n");
}

std::span<const std::uint8_t> RlcReceiver::padded(std::span<const std::uint8_t> symbol) {
  if (symbol.size() == symbol_size_) return symbol;
  std::copy(symbol.begin(), symbol.end(), padded_.begin());
  std::fill(padded_.begin() + static_cast<std::ptrdiff_t>(symbol.size()), padded_.end(), 0);
  return padded_;
}

void RlcReceiver::take_source(RlcSession& s, std::span<const std::uint8_t> d, double arrival) {
  // The sender's symbol is what follows the header; it holds at least the
  // item's length.
  if (d.size() < kRlcSourceHeader + 2) return;
  const std::size_t symbol = d.size() - kRlcSourceHeader;
  if (symbol > symbol_size_) {
    refuse_oversized(s, symbol);
    return;
  }
  const auto src = rlc_parse_source(d, symbol);
  if (!src) return;
  const std::uint32_t seq = src->seq;
  const auto anchor = s.anchor();
  if (anchor && !within_reach(seq, *anchor) && !(s.head_seen && !s.delivering() && seq_before(seq, *anchor))) {
    return;  // forged or stale: beyond anything the sender keeps in flight
  }
  // A raw copy below the cursor matters only to a rebuilt symbol's loss count.
  if (!s.delivering() || !seq_before(seq, s.next_seq) || s.rebuilt.contains(seq)) s.arrived.insert(seq);

  const double spacing = arrival - s.last_arrival_us;
  if (s.has_arrival && spacing > 0 && spacing < s.smallest_spacing_us) s.smallest_spacing_us = spacing;
  loss_kind_observe_delay(s.delays, arrival - static_cast<double>(src->send_time_us));
  if (s.has_arrival && seq_before(s.highest_seen + 1, seq)) {
    const double n = static_cast<double>(seq - s.highest_seen - 1);
    const bool by_spacing = std::isfinite(s.smallest_spacing_us) && s.smallest_spacing_us > 0;
    const double congestion = by_spacing ? (spacing >= (n + 1.25) * s.smallest_spacing_us ? 1.0 : 0.0)
                                         : (s.delays.elevated ? 1.0 : 0.0);
    s.congestion_share += (congestion - s.congestion_share) * 0.125;
    ++s.congestion_samples;
  }
  if (s.has_arrival && s.last_source_seq == seq - 1) {
    if (spacing >= 12) {
      if (s.pair_gaps.size() < RlcSession::kPairRing) {
        s.pair_gaps.push_back(spacing);
      } else {
        s.pair_gaps[s.pair_next] = spacing;
      }
      s.pair_next = (s.pair_next + 1) % RlcSession::kPairRing;
    }
    if (spacing > 0 && pair_debug_) s.pair_debug_gaps.push_back(spacing);
  }

  if (!s.delivering()) {
    if (!s.head_seen) {
      s.head_seen = true;
      s.head_seq = s.head_mark = seq;
      s.head_send_time = src->send_time_us;
    } else if (seq_before(seq, s.head_seq)) {
      s.head_seq = seq;
      s.head_send_time = src->send_time_us;
      s.delivery_state = 0;
      s.head_confirmations = 0;
      // What lies beyond reach of the new head is no longer kept.
      const std::uint32_t end = seq + kRlcSeqReach;
      s.decoder.forget_from(end);
      erase_from(s.arrived, end);
    } else if (seq == s.head_seq && static_cast<std::int32_t>(src->send_time_us - s.head_send_time) > 0) {
      s.head_send_time = src->send_time_us;
      if (s.delivery_state == 0) {
        s.delivery_state = 1;
        s.state1_start_us = arrival;
      }
    }
  }
  s.last_source_seq = seq;
  s.has_arrival = true;
  s.last_arrival_us = arrival;
  if (seq_before(s.highest_seen, seq)) s.highest_seen = seq;
  s.decoder.hold(seq, padded(src->symbol));
}

void RlcReceiver::take_repair(RlcSession& s, std::span<const std::uint8_t> d) {
  if (d.size() < kRlcRepairHeader) return;
  const std::uint32_t first = load_le<std::uint32_t>(&d[13]);
  const std::uint16_t count = load_le<std::uint16_t>(&d[17]);
  const std::uint8_t flags = d[19];
  const auto combination = d.subspan(kRlcRepairHeader);
  if (combination.size() > symbol_size_) {
    refuse_oversized(s, combination.size());
    return;
  }
  if (combination.size() < 2 || count == 0) return;
  const std::uint32_t last = first + count - 1u;
  // A repair needs an anchor to be judged by; before any source, only one
  // that starts the stream at 0 gives it one.
  auto anchor = s.anchor();
  if (!anchor && first != 0) return;
  if (first == 0 && !s.delivering()) {
    if (anchor && !within_reach(0, *anchor)) return;
    if (s.validated || !start_once_answered_) {
      start_delivery(s);  // at next_seq, 0 in a fresh session
      anchor = s.next_seq;
    } else if (!anchor) {
      anchor = 0;  // kept, to start nothing until the sender has said where
    }
  }
  if (!within_reach(last, *anchor)) return;
  if (seq_before(s.highest_seen, last)) s.highest_seen = last;
  if ((flags >> 4) != 1) return;
  const auto bytes = padded(combination);
  s.decoder.add_repair({std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                        load_le<std::uint32_t>(&d[9]), first, count, flags});
}

// ---- decoding and delivery --------------------------------------------------------------------

void RlcReceiver::decode(RlcSession& s) {
  for (const std::uint32_t seq : s.decoder.decode()) {
    s.rebuilt.insert(seq);
    ++s.rebuilt_total;
  }
}

namespace {

double hold_time_us(const LossKindDelays& delays) noexcept {
  return std::clamp(2.0 * delays.spread(), 1000.0, 50000.0);
}

}  // namespace

bool RlcReceiver::deliver(RlcSession& s, std::vector<RlcReleased>& out) {
  const double now = static_cast<double>(micros_since_open());
  const double hold = hold_time_us(s.delays);
  if (!s.delivering() && s.decoder.held(0) && (!s.head_seen || within_reach(0, s.head_seq)) &&
      (s.validated || !start_once_answered_)) {
    start_delivery(s);
  }
  if (s.delivery_state == 1 && s.head_seen && s.validated && now - s.state1_start_us >= hold) {
    s.delivery_state = 0;
    if (++s.head_confirmations >= 2) start_at(s, s.head_seq);
  }
  if (!s.delivering()) return false;
  const double deadline = now + hold;
  while (const auto* symbol = s.decoder.symbol(s.next_seq)) {
    const auto item = rlc_symbol_item(*symbol);
    out.push_back({0, std::vector<std::uint8_t>(item.begin(), item.end()), s.next_seq});
    s.loss_queue.push_back({deadline, s.next_seq, s.rebuilt.contains(s.next_seq), s.requested.contains(s.next_seq)});
    ++s.next_seq;
  }
  if (!hand_over_by_caller_) s.handed = s.next_seq;
  // Released symbols stay while a repair may still combine them: a repair
  // names up to 64 sources back from its newest, and without their bytes
  // it could rebuild nothing above the cursor.
  s.decoder.forget_below(s.next_seq - static_cast<std::uint32_t>(kRlcCoefficients));
  account_losses(s, now);
  return true;
}

void RlcReceiver::forget_head(RlcSession& s) noexcept {
  s.head_seen = false;
  s.delivery_state = 0;
  s.head_confirmations = 0;
}

void RlcReceiver::start_at(RlcSession& s, std::uint32_t seq) {
  s.next_seq = s.report_mark = seq;
  start_delivery(s);
  if (seq_before(s.highest_seen, seq)) s.highest_seen = seq;
  s.decoder.forget_below(seq);
  erase_below(s.arrived, seq);
  erase_below(s.rebuilt, seq);
  erase_below(s.missing_since_us, seq);
}

void RlcReceiver::start_delivery(RlcSession& s) noexcept {
  s.delivery_state = 2;
  s.handed = s.next_seq;
}

void RlcReceiver::account_losses(RlcSession& s, double now) {
  while (!s.loss_queue.empty() && s.loss_queue.front().deadline_us <= now) {
    const auto e = s.loss_queue.front();
    s.loss_queue.pop_front();
    // A rebuilt symbol whose raw copy turned up within the hold time was only late.
    const bool lost = e.requested || (e.rebuilt && !s.arrived.contains(e.seq));
    s.loss.record(lost);
    s.rebuilt.erase(e.seq);
    s.arrived.erase(e.seq);
    s.requested.erase(e.seq);
  }
}

}  // namespace quenlor
