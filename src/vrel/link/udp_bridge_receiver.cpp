#include "vrel/link/udp_bridge_receiver.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "vrel/base/random_draw.hpp"
#include "vrel/link/control_frame.hpp"
#include "vrel/link/link_env.hpp"
#include "vrel/link/quiet_pace.hpp"

namespace quenlor {

// ---- the feedback --------------------------------------------------------------------------

namespace {

// Rounds half away from zero into 0 .. 2^64 - 1.
std::uint64_t round_saturating(double v) noexcept {
  const double r = std::round(v);
  if (!(r > 0)) return 0;
  if (r >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

std::uint64_t truncate_saturating(double v) noexcept {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

void capacity_sample(RsSession& s, std::uint64_t now_ns) {
  if (now_ns < s.sample_time_ns || now_ns - s.sample_time_ns < 50'000'000) return;
  const double e = static_cast<double>(now_ns - s.sample_time_ns) / 1e9;
  const double y = static_cast<double>(s.bytes_since_sample) / e;
  if (!s.capacity_ready) {
    s.capacity_est = y;
    s.capacity_var = (0.15 * y) * (0.15 * y);
    s.capacity_ready = true;
  } else {
    const double p = (0.25 * s.capacity_est) * (0.25 * s.capacity_est) + s.capacity_var;
    const double noise = std::max((0.15 * y) * (0.15 * y), 1.0);
    const double g = p / (noise + p);
    s.capacity_est += g * (y - s.capacity_est);
    s.capacity_var = (1 - g) * p;
  }
  s.bytes_since_sample = 0;
  s.sample_time_ns = now_ns;
}

}  // namespace

std::optional<PeriodicityField> periodicity_field(const std::optional<Beat>& beat,
                                                  const std::optional<double>& seconds_to_next) {
  if (!beat) return std::nullopt;
  const double strength = std::isnan(beat->strength) ? 0.0 : std::clamp(beat->strength, 0.0, 1.0);
  return PeriodicityField{round_saturating(10 * beat->seconds), round_saturating(10 * seconds_to_next.value_or(0.0)),
                          static_cast<std::uint8_t>(strength * 255)};
}

std::vector<std::uint8_t> rs_feedback_frame(RsSession& s, const FeedbackRequest& request, std::uint64_t now_ns) {
  capacity_sample(s, now_ns);
  ++s.ticks_sent;
  ControlFrame f;
  f.acked_through = request.summary.ack;
  f.nak = request.nak;
  f.loss_report = LossReport{request.summary.loss, request.summary.jitter, request.summary.trend, request.summary.kind};
  f.frame_counts = FrameCounts{s.ticks_sent, s.control_received};
  if (s.mtu != 0) f.mtu = s.mtu;
  if (s.capacity_kbps != 0) f.capacity = CapacityField{s.available_kbps, s.capacity_kbps};
  if (s.capacity_ready) {
    const double spread = std::sqrt((0.25 * s.capacity_est) * (0.25 * s.capacity_est) + s.capacity_var);
    const double lower = std::max(0.0, s.capacity_est - 1.645 * spread);
    if (const std::uint64_t kbps = truncate_saturating(lower * 8 / 1000); kbps != 0) f.forecast_kbps = kbps;
  }
  if (auto beat = periodicity_period(s.periodicity_state)) {
    f.periodicity = periodicity_field(beat, periodicity_seconds_to_next(s.periodicity_state));
  }
  f.stream_id = s.stream_id;
  f.reader = request.reader;
  f.last_word = request.last_word;
  // Rebuilt past what the caller has: the sender times the path by it.
  if (s.handed && *s.handed < s.next_block) f.rebuilt_through = block_wire_number(s.next_block);
  return control_frame_encode(f);
}

void rs_send_feedback(RsSession& s, DgramSocket& socket, std::span<const std::uint8_t> frame) {
  if (!s.peer) return;
  if (auto sent = socket.send_to(frame, *s.peer); !sent) {
    if (s.feedback_send_failures++ == 0) {
      link_diagnostic("quenlor: feedback to " + s.peer->text() + " could not be sent: " + sent.error().text() +
                      " - the peer will not learn what this receiver is missing\n");
    }
  }
}

void rs_session_tick(RsSession& s, DgramSocket& socket, const FeedbackRequest& request, std::uint64_t now_ns) {
  const std::vector<std::uint8_t> frame = rs_feedback_frame(s, request, now_ns);
  rs_send_feedback(s, socket, frame);
}

void rs_session_control(RsSession& s, std::span<const std::uint8_t> datagram, std::uint64_t now_ns) {
  const auto f = control_frame_decode(datagram);
  if (!f) return;
  ++s.control_received;
  // The sender's path report (it carries the sender's clock) says where its
  // stream stands, or never will.
  if (s.finding && !s.finding->answered && f->send_time && (!f->stream_id || f->stream_id == s.stream_id)) {
    if (f->held_from) {
      s.finding->held_from = *f->held_from & kBlockNumberMask;
      s.finding->handed_from_held = f->handed_from_held;
    } else {
      s.finding->held_unsaid = true;
    }
  }
  if (f->sliding_session && !s.sliding_session && (!f->stream_id || f->stream_id == s.stream_id)) {
    s.sliding_session = f->sliding_session;
  }
  if (f->frame_counts) s.peer_received_max = std::max(s.peer_received_max, f->frame_counts->decoded);
  const std::uint64_t r = s.micros_at(now_ns);
  if (f->send_time) {
    const std::uint64_t sent = f->send_time->micros;
    timing_observe(s.timing_state, sent, r);
    const double delay = signed_difference(r, sent);
    loss_kind_observe_delay(s.loss_kind_delays, delay);
    periodicity_observe(s.periodicity_state, delay, r);
  }
  if (!f->train_probes.empty()) {
    const double now = static_cast<double>(r);
    for (const TrainProbe& p : f->train_probes) {
      if (s.probe_train != p.train) {
        s.pairs.dispersions_us.clear();
        s.pair_open_us.reset();
        s.train_first_us.reset();
        s.train_last_us = 0;
        s.train_count = 0;
        s.probe_train = p.train;
      }
      if (p.index >= 16) {
        if (!s.train_first_us) s.train_first_us = now;
        s.train_last_us = now;
        s.train_count += 1;
      } else if (p.index % 2 == 0) {
        s.pair_open_us = now;
      } else if (s.pair_open_us) {
        const double d = now - *s.pair_open_us;
        s.pair_open_us.reset();
        // One pair per probe index at most: a train has 8 pairs.
        if (d > 0.5 && s.pairs.dispersions_us.size() < 64) s.pairs.dispersions_us.push_back(d);
      }
    }
    if (auto c = wbest_median_capacity(s.pairs)) {
      s.capacity_kbps = truncate_saturating(*c / 1000);
      const double span = s.train_last_us - s.train_first_us.value_or(0);
      if (s.train_first_us && s.train_count >= 2 && span > 0) {
        const double rate = 11200.0 * 1e6 / (span / static_cast<double>(s.train_count - 1));
        if (rate > 0) s.available_kbps = truncate_saturating(std::min(*c, std::max(0.0, *c * (2 - *c / rate))) / 1000);
      }
    }
  }
  const std::uint32_t sent = s.ticks_sent >= s.ticks_at_check ? s.ticks_sent - s.ticks_at_check : 0;
  const std::uint32_t got =
      s.peer_received_max >= s.peer_received_at_check ? s.peer_received_max - s.peer_received_at_check : 0;
  s.ticks_at_check = s.ticks_sent;
  s.peer_received_at_check = s.peer_received_max;
  if (sent >= 10) {
    s.feedback_loss_share = got >= sent ? 0.0f : static_cast<float>(sent - got) / static_cast<float>(sent);
    s.tick_interval_ns = s.feedback_loss_share > 0.2f ? 250'000 : 1'000'000;
  }
}

// ---- the service -----------------------------------------------------------------------------

RsReceiveService::RsReceiveService(DgramSocket socket, LinkClock& clock, RsReceiveConfig config,
                                   std::shared_ptr<const NetEventsState> net_events)
    : socket_(std::move(socket)),
      clock_(clock),
      config_(config),
      mark_(random_u64()),
      net_events_(std::move(net_events)) {}

FeedbackRequest RsReceiveService::feedback(const RsSession& s, std::optional<NakField> nak) const {
  return {rs_feedback_summary(s), nak, mark_};
}

bool RsReceiveService::serves_address(const SocketAddress& address) const {
  for (const auto& [id, s] : sessions_) {
    if (s.peer && *s.peer == address) return true;
  }
  return false;
}

void RsReceiveService::for_each_session(FunctionRef<void(std::uint32_t, const RsSession&)> visit) const {
  for (const auto& [id, s] : sessions_) visit(id, s);
}

bool RsReceiveService::admitted(std::uint32_t stream_id, RsSession& s) {
  s.held = gate_ && !gate_(stream_id, s);
  return !s.held;
}

void RsReceiveService::say_oversized(const RsSession& s) {
  if (said_oversized_ || !s.oversized) return;
  said_oversized_ = true;
  // A shard holds the item's length, the engine's mark and the item.
  link_diagnostic("quenlor: the sender at " + (s.peer ? s.peer->text() : std::string("an unknown address")) +
                  " sends items of up to " + std::to_string(*s.oversized - 3) +
                  " bytes, past this reader's max_item_size of " + std::to_string(config_.max_shard_len - 3) +
                  ": its stream is refused and none of it acknowledged\n");
}

const RsSession* RsReceiveService::session(std::uint32_t stream_id) const {
  auto it = sessions_.find(stream_id);
  return it == sessions_.end() ? nullptr : &it->second;
}

std::optional<std::uint64_t> RsReceiveService::take_handed_at_start(std::uint32_t stream_id) {
  auto it = sessions_.find(stream_id);
  return it == sessions_.end() ? std::nullopt : std::exchange(it->second.handed_at_start, std::nullopt);
}

void RsReceiveService::repeat_acknowledgement(std::uint32_t stream_id) {
  auto it = sessions_.find(stream_id);
  if (it == sessions_.end() || it->second.finding || !it->second.peer) return;
  RsSession& s = it->second;
  const std::uint64_t now = clock_.now_ns();
  s.last_tick_ns = now;
  rs_session_tick(s, socket_, feedback(s), now);
}

void RsReceiveService::hand_over(std::uint32_t stream_id, std::uint64_t upto) {
  auto it = sessions_.find(stream_id);
  if (it == sessions_.end() || !it->second.handed) return;
  RsSession& s = it->second;
  const std::uint32_t before = s.ack_wire();
  s.handed = std::max(*s.handed, std::min(upto, s.next_block));
  // As the service would: nothing to a session finding its start or refused.
  if (s.ack_wire() == before || s.finding || s.held || s.oversized || !s.peer) return;
  const std::uint64_t now = clock_.now_ns();
  s.last_tick_ns = now;
  rs_session_tick(s, socket_, feedback(s), now);
}

void RsReceiveService::acknowledge_handed() {
  for (const std::uint32_t id : session_order_) {
    RsSession& s = sessions_.at(id);
    if (s.finding || s.held || s.oversized || !s.peer) continue;
    const std::uint64_t now = clock_.now_ns();
    s.last_tick_ns = now;
    FeedbackRequest last = feedback(s);
    last.last_word = true;
    rs_session_tick(s, socket_, last, now);
  }
}

std::optional<std::uint32_t> RsReceiveService::idle_at_cap(std::uint64_t now_ns) const {
  if (sessions_.size() < config_.session_cap) return std::nullopt;
  const auto quietest = std::ranges::min_element(
      sessions_, [](const auto& a, const auto& b) { return a.second.last_heard_ns < b.second.last_heard_ns; });
  if (quietest == sessions_.end() || now_ns - std::min(now_ns, quietest->second.last_heard_ns) < config_.idle_ns) {
    return std::nullopt;
  }
  return quietest->first;
}

void RsReceiveService::end_session(std::uint32_t stream_id, bool started_again) {
  if (sessions_.erase(stream_id) == 0) return;
  std::erase(session_order_, stream_id);
  ++counters_.sessions_ended;
  // A session that gave way for silence comes back by a challenge, as any
  // sender does; one whose sender started again is over for good.
  if (!started_again) return;
  if (ended_.size() >= kEndedLimit) ended_.pop_front();
  ended_.push_back(stream_id);
}

RsSession* RsReceiveService::session_for(std::uint32_t stream_id, std::uint64_t now_ns) {
  if (auto it = sessions_.find(stream_id); it != sessions_.end()) return &it->second;
  if (const auto idle = idle_at_cap(now_ns)) end_session(*idle, false);
  if (sessions_.size() >= config_.session_cap) {
    ++counters_.sessions_refused;
    return nullptr;
  }
  RsSession s = rs_session_new(now_ns);
  if (hand_over_by_caller_) s.handed = 0;
  s.nak_limit = config_.nak_limit;
  s.max_shard_len = config_.max_shard_len;
  s.last_heard_ns = now_ns;
  session_order_.push_back(stream_id);
  return &sessions_.emplace(stream_id, std::move(s)).first->second;
}

RsReceiveService::PendingChallenge* RsReceiveService::challenge(std::uint32_t stream_id, const SocketAddress& source,
                                                                std::size_t bytes, std::uint64_t now_ns) {
  for (PendingChallenge& c : challenges_) {
    if (c.stream_id == stream_id && c.source == source) {
      c.budget.received(bytes);
      c.heard_ns = now_ns;
      return &c;
    }
  }
  if (challenges_.size() >= config_.challenge_cap) {
    ++counters_.challenges_refused;
    return nullptr;
  }
  PendingChallenge c{.stream_id = stream_id, .source = source, .value = random_u64() & kVarintMax, .heard_ns = now_ns};
  c.budget.received(bytes);
  challenges_.push_back(c);
  ++counters_.challenges_issued;
  return &challenges_.back();
}

RsReceiveService::PendingChallenge* RsReceiveService::challenge_newcomer(std::uint32_t stream_id,
                                                                         const SocketAddress& source,
                                                                         std::size_t bytes, std::uint64_t now_ns) {
  const bool known = sessions_.contains(stream_id);
  if (!known && std::ranges::find(ended_, stream_id) != ended_.end()) {
    // A late datagram of a sender started again: the one now at its address
    // (a sender built to answer any challenge) would bring it back.
    ++counters_.ended_datagrams;
    return nullptr;
  }
  if (!known && sessions_.size() >= config_.session_cap && !idle_at_cap(now_ns)) {
    ++counters_.sessions_refused;
    return nullptr;
  }
  return challenge(stream_id, source, bytes, now_ns);
}

std::expected<void, IoFailure> RsReceiveService::send_challenges(std::uint64_t now_ns) {
  // Kept while its address sends, value and all: a new value would make the
  // answer already on its way a wrong one.
  std::erase_if(challenges_, [&](const PendingChallenge& c) {
    const bool lapsed = now_ns - std::min(now_ns, c.heard_ns) > kChallengeLifeNs;
    if (lapsed) kept_bytes_ -= c.kept_bytes;
    return lapsed;
  });
  for (PendingChallenge& c : challenges_) {
    if (c.last_sent_ns && now_ns - *c.last_sent_ns < kChallengeEveryNs) continue;
    const auto frame =
        control_frame_encode(ControlFrame{.challenge = Challenge{c.stream_id, c.value}, .reader = mark_});
    if (!c.budget.spend(frame.size())) {
      ++counters_.challenges_refused;
      continue;
    }
    c.last_sent_ns = now_ns;
    if (auto sent = socket_.send_to(frame, c.source); !sent) return std::unexpected(sent.error());
    ++counters_.challenges_sent;
  }
  return {};
}

void RsReceiveService::take_shard(std::span<const std::uint8_t> d, const SocketAddress& source, std::uint64_t now_ns,
                                  std::vector<RsDelivery>& out) {
  const auto h = parse_shard_header(d);
  if (!h) {
    ++counters_.unroutable;
    return;
  }
  auto it = sessions_.find(h->stream_id);
  // A sender is heard only from the address that answered its challenge; a
  // new address must answer one of its own before anything from it counts.
  if (it == sessions_.end() || !it->second.peer || !(*it->second.peer == source)) {
    if (PendingChallenge* c = challenge_newcomer(h->stream_id, source, d.size(), now_ns)) {
      c->seen.note(h->block, (h->flags & kShardResend) != 0, now_ns);
      keep(*c, d);
    }
    return;
  }
  it->second.last_heard_ns = now_ns;
  file(h->stream_id, it->second, d, now_ns, out);
}

void RsReceiveService::file(std::uint32_t stream_id, RsSession& s, std::span<const std::uint8_t> d,
                            std::uint64_t now_ns, std::vector<RsDelivery>& out) {
  if (s.oversized) return;
  admitted(stream_id, s);
  std::vector<DeliveredBlock> blocks;
  rs_receive_datagram(s, d, now_ns, blocks);
  if (s.oversized) say_oversized(s);
  for (DeliveredBlock& b : blocks) out.push_back({stream_id, s.peer.value_or(SocketAddress{}), std::move(b)});
}

void RsReceiveService::keep(PendingChallenge& c, std::span<const std::uint8_t> d) {
  const std::size_t cost = d.size() + kKeptOverhead;
  if (c.kept_bytes + cost > config_.kept_per_challenge || kept_bytes_ + cost > config_.kept_total) {
    ++counters_.kept_refused;
    return;
  }
  c.kept.emplace_back(d.begin(), d.end());
  c.kept_bytes += cost;
  kept_bytes_ += cost;
  ++counters_.kept_shards;
}

bool RsReceiveService::take_answer(const ControlFrame& f, const SocketAddress& source, std::uint64_t now_ns,
                                   std::vector<RsDelivery>& out) {
  const Challenge& a = *f.challenge_answer;
  auto it = std::find_if(challenges_.begin(), challenges_.end(), [&](const PendingChallenge& c) {
    return c.stream_id == a.stream_id && c.source == source;
  });
  if (it == challenges_.end() || it->value != a.value) {
    ++counters_.wrong_answers;
    return false;
  }
  StreamStart seen = it->seen;
  const std::vector<std::vector<std::uint8_t>> kept = std::move(it->kept);
  kept_bytes_ -= it->kept_bytes;
  challenges_.erase(it);
  if (f.held_from) {
    // Where the sender holds, judged on everything it heard before the
    // challenge, with what of it the caller of a reader before this one has
    // (said by a sender that switched codes under it): the session starts
    // there, whatever it saw before.
    seen.held_from = *f.held_from & kBlockNumberMask;
    seen.handed_from_held = f.handed_from_held;
    seen.answered = true;
  }
  const bool known = sessions_.contains(a.stream_id);
  if (!known) {
    // A new stream from a session's address: its sender started again there.
    std::vector<std::uint32_t> replaced;
    for (const auto& [id, s] : sessions_) {
      if (s.peer && *s.peer == source) replaced.push_back(id);
    }
    for (const std::uint32_t id : replaced) end_session(id, true);
  }
  RsSession* s = session_for(a.stream_id, now_ns);
  if (s == nullptr) return true;
  s->peer = source;
  s->last_heard_ns = now_ns;
  if (known) {
    ++counters_.moved;  // the same stream from its new address: it goes on where it was
  } else {
    rs_session_join(*s, a.stream_id, seen, now_ns);
    s->sliding_session = f.sliding_session;
    ++counters_.admitted;
  }
  // What the sender sent while it was being challenged, as if it came now.
  for (const std::vector<std::uint8_t>& d : kept) file(a.stream_id, *s, d, now_ns, out);
  counters_.kept_filed += kept.size();
  return true;
}

void RsReceiveService::take_control(std::span<const std::uint8_t> d, const ControlFrame& f,
                                    const SocketAddress& source, std::uint64_t now_ns) {
  // Only from a session's own peer: the one whose stream the frame names, or
  // else the first admitted at that address.
  RsSession* chosen = nullptr;
  for (std::uint32_t id : session_order_) {
    RsSession& s = sessions_.at(id);
    if (!s.peer || !(*s.peer == source)) continue;
    if (!chosen || (f.stream_id && *f.stream_id == id)) chosen = &s;
    if (f.stream_id && *f.stream_id == id) break;
  }
  if (chosen == nullptr) {
    ++counters_.unroutable;
    // A stream's path report, from an address not admitted for it: as its
    // shards would, it draws a challenge (a sender that holds a full window
    // sends none until its reader has been quiet for eight round trips).
    if (f.stream_id) challenge_newcomer(*f.stream_id, source, d.size(), now_ns);
    return;
  }
  chosen->last_heard_ns = now_ns;
  rs_session_control(*chosen, d, now_ns);
}

void RsReceiveService::service(std::uint32_t stream_id, RsSession& s, bool idle, std::uint64_t now_ns,
                               std::vector<RsDelivery>& out) {
  if (net_events_) s.mtu = static_cast<std::uint16_t>(net_events_->mtu.load(std::memory_order_relaxed));
  // A refused session is told nothing: no acknowledgement, no request, no
  // block given up (which would acknowledge it), so its sender keeps every item.
  if (s.oversized || !admitted(stream_id, s)) return;
  std::vector<DeliveredBlock> blocks;
  if (!s.finding) rs_deliver_blocks(s, blocks);  // what waited while the session was held
  if (s.finding) {
    // Quiet until the stream's start is known: an acknowledgement or a
    // request now would name blocks the sender may no longer hold, and its
    // silence is what makes the sender send its oldest held block again.
    rs_find_start(s, now_ns, blocks);
    if (s.finding) return;
    s.stall_mark = s.next_block;
    s.stall_since_ns = now_ns;
  }
  if (s.peer) {
    // Idle or not, at most one feedback frame per tick interval: a caller that
    // polls in a tight loop must not turn each poll into a datagram. Once the
    // sender has gone quiet, its feedback and requests go ever less often.
    const std::uint64_t quiet = now_ns - std::min(now_ns, s.last_heard_ns);
    if (now_ns - std::min(now_ns, s.last_tick_ns) >= quiet_interval(s.tick_interval_ns, quiet) ||
        (idle && s.ticks_sent == 0)) {
      s.last_tick_ns = now_ns;
      rs_session_tick(s, socket_, feedback(s), now_ns);
    }
    const bool tail = idle || s.next_block > s.highest_seen;
    const std::uint64_t nak_every = quiet_interval(kNakEveryNs, quiet);
    for (const MissingShards& m : rs_missing_list(s, s.nak_limit, tail)) {
      if (m.mask == 0) continue;
      const std::uint64_t b = block_count_near(s.next_block, m.block);
      if (auto t = s.nak_times.find(b); t != s.nak_times.end() && now_ns - t->second < nak_every) continue;
      rs_session_tick(s, socket_, feedback(s, NakField{m.block, m.mask}), now_ns);
      s.nak_times[b] = now_ns;
    }
    s.nak_times.erase(s.nak_times.begin(), s.nak_times.lower_bound(s.next_block));
  }
  if (s.next_block == s.stall_mark && now_ns - s.stall_since_ns > config_.stall_timeout_ns && !s.blocks.empty()) {
    rs_give_up_block(s, blocks);
    ++counters_.given_up;
  }
  if (s.next_block != s.stall_mark) {
    s.stall_mark = s.next_block;
    s.stall_since_ns = now_ns;
  }
  for (DeliveredBlock& b : blocks) out.push_back({s.stream_id.value_or(0), s.peer.value_or(SocketAddress{}), std::move(b)});
}

std::expected<std::vector<RsDelivery>, IoFailure> RsReceiveService::receive(const Interrupt& stop) {
  std::vector<RsDelivery> out;
  std::uint8_t buffer[kDatagramFrameBytes];
  bool idle = true;
  InterruptPacer pacer(stop, 256);
  // At most a queue's worth per call, so that a flood cannot keep the
  // sessions from being serviced or the poll from answering.
  for (std::size_t read = 0; read < kDatagramsPerPoll; ++read) {
    auto got = socket_.recv_from(buffer);
    if (!got) {
      const IoErrorKind kind = got.error().kind();
      if (kind == IoErrorKind::WouldBlock || kind == IoErrorKind::TimedOut || kind == IoErrorKind::ConnectionReset) break;
      return std::unexpected(got.error());
    }
    idle = false;
    const auto& [size, source] = *got;
    const std::span<const std::uint8_t> d(buffer, std::min(size, sizeof buffer));
    const std::uint64_t now = clock_.now_ns();
    if (d.empty()) continue;
    if (d[0] == kBlockShardType && d.size() >= kShardHeaderBytes) {
      take_shard(d, source, now, out);
    } else if (d[0] == kControlFrameType) {
      const auto frame = control_frame_decode(d);
      if (!frame) {
        ++counters_.unroutable;
      } else if (!(frame->challenge_answer && take_answer(*frame, source, now, out))) {
        take_control(d, *frame, source, now);
      }
    } else {
      ++counters_.unroutable;
    }
    if (pacer.stop_now()) return std::unexpected(IoFailure::fixed(IoErrorKind::Interrupted, "interrupted"));
  }
  const std::uint64_t now = clock_.now_ns();
  if (auto sent = send_challenges(now); !sent) return std::unexpected(sent.error());
  for (std::uint32_t id : session_order_) service(id, sessions_.at(id), idle, now, out);
  return out;
}

}  // namespace quenlor
