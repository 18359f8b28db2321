// What the sliding receiver sends: path checks of new senders, each session's
// challenge, request lists and head requests, acknowledgements and path
// reports, with the packet-pair figure and its debug line.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <string>

#include "vrel/base/random_draw.hpp"
#include "vrel/link/link_env.hpp"
#include "vrel/link/quiet_pace.hpp"
#include "vrel/link/rlc_fec.hpp"
#include "vrel/link/rlc_receiver.hpp"

namespace quenlor {

namespace {

constexpr std::uint64_t kRequestEveryNs = 1'000'000;
constexpr std::uint64_t kAckEveryNs = 10'000'000;
constexpr std::uint64_t kReportEveryNs = 10'000'000;
constexpr std::uint32_t kRequestScan = 1024;
constexpr std::uint32_t kHeadWindowMax = 55;
constexpr std::size_t kPairDebugBatch = 4000;
constexpr double kPairOverheadBytes = 70;
constexpr double kSmallestPairGapUs = 12;

}  // namespace

std::expected<void, IoFailure> RlcReceiver::send_to(std::span<const std::uint8_t> d, const SocketAddress& to,
                                                    const Interrupt& stop) {
  if (!socket_) return {};
  return send_with_backoff([&] { return socket_->send_to(d, to); }, clock_, stop);
}

std::expected<void, IoFailure> RlcReceiver::send_feedback(RlcSession& s, std::span<const std::uint8_t> d,
                                                          const Interrupt& stop) {
  if (!s.validated && !s.budget.spend(d.size())) return {};
  return send_to(d, *s.address, stop);
}

std::expected<void, IoFailure> RlcReceiver::path_check_pass(const Interrupt& stop) {
  const std::uint64_t now = clock_.now_ns();
  // A newcomer that went on sending through its check's life keeps the check,
  // nonce and all, so the session at its address stays muted: it is most
  // likely that sender started again and slow to answer, and the old
  // session's acknowledgements, which name no session, would release its
  // items. A check lapses once its newcomer has sent nothing for a life.
  bool lapsed = false;
  for (auto at = path_checks_.begin(); at != path_checks_.end();) {
    PathProbe& check = at->second;
    const bool expired = now - check.issued_ns >= kPathCheckLifeNs;
    if (expired && check.heard_ns <= check.issued_ns) {
      at = path_checks_.erase(at);
      lapsed = true;
      continue;
    }
    if (expired) check.issued_ns = now;  // a life more, counted from now
    ++at;
  }
  if (lapsed) drop_early_without_check();
  for (auto& [id, check] : path_checks_) {
    if (check.last_sent_ns && now - *check.last_sent_ns < kPathCheckEveryNs) continue;
    check.last_sent_ns = now;
    // An unanswered source gets at most three times what came from it.
    if (!check.budget.spend(kPathCheckBytes)) continue;
    const auto datagram = path_check_datagram({id, check.nonce, mark_});
    if (auto sent = send_to(datagram, check.address, stop); !sent) return sent;
  }
  return {};
}

std::expected<void, IoFailure> RlcReceiver::session_sends(RlcSession& s, bool delivering, const Interrupt& stop) {
  if (auto r = path_challenge(s, stop); !r) return r;
  if (!s.address) return {};
  if (auto r = delivering ? request_list(s, stop) : head_request(s, stop); !r) return r;
  if (delivering) {
    if (auto r = acknowledge(s, stop); !r) return r;
  }
  return path_report(s, stop);
}

std::expected<void, IoFailure> RlcReceiver::path_challenge(RlcSession& s, const Interrupt& stop) {
  if (!s.challenge) return {};
  PathProbe& c = *s.challenge;
  const std::uint64_t now = clock_.now_ns();
  if (now - c.issued_ns > kPathCheckLifeNs) {
    if (s.validated) {
      // The move was never proven: the session stays where it was.
      s.challenge.reset();
      return {};
    }
    // The session's own address has yet to answer. While its sender goes on
    // sending, the check keeps its nonce, a life more counted from now, as a
    // newcomer's does: on a path whose round trip is longer than a life (a
    // relay or a loaded host holding the answers back), every answer would
    // come to a nonce already replaced, and the sender would never be taken.
    // One silent for a life is asked afresh.
    if (s.last_heard_ns <= c.issued_ns) c.nonce = random_u64();
    c.issued_ns = now;
    c.last_sent_ns.reset();
  }
  if (c.last_sent_ns && now - *c.last_sent_ns < kChallengeEveryNs) return {};
  c.last_sent_ns = now;
  const auto datagram = path_check_datagram({s.session_id, c.nonce, mark_});
  if (c.address == *s.address) {
    if (!s.validated && !s.budget.spend(datagram.size())) return {};
    return send_to(datagram, c.address, stop);
  }
  if (!c.budget.spend(datagram.size())) return {};
  return send_to(datagram, c.address, stop);
}

namespace {

// The pace of a session's repeats once its sender has gone quiet.
std::uint64_t quiet_every(const RlcSession& s, std::uint64_t every_ns, std::uint64_t now_ns) {
  return quiet_interval(every_ns, now_ns - std::min(now_ns, s.last_heard_ns));
}

}  // namespace

std::expected<void, IoFailure> RlcReceiver::request_list(RlcSession& s, const Interrupt& stop) {
  const std::uint64_t now_ns = clock_.now_ns();
  if (now_ns - s.last_request_ns < quiet_every(s, kRequestEveryNs, now_ns)) return {};
  const double now = static_cast<double>(micros_since_open());
  const double interval = std::clamp(2.0 * s.delays.spread(), 1000.0, 50000.0);
  std::vector<std::uint32_t> named;
  if (!seq_before(s.highest_seen, s.next_seq)) {
    const std::uint32_t span = std::min(s.highest_seen - s.next_seq, kRequestScan);
    for (std::uint32_t i = 0; i <= span; ++i) {
      const std::uint32_t seq = s.next_seq + i;
      if (s.decoder.held(seq)) {
        s.missing_since_us.erase(seq);
        continue;
      }
      auto [at, fresh] = s.missing_since_us.try_emplace(seq, now);
      if (!fresh && now - at->second >= interval && named.size() < kMaxRequestList) named.push_back(seq);
    }
  }
  s.missing_since_us.erase(s.missing_since_us.begin(), s.missing_since_us.lower_bound(s.next_seq));
  if (named.empty()) return {};
  for (const std::uint32_t seq : named) s.requested.insert(seq);
  s.last_request_ns = now_ns;
  return send_feedback(s, rlc_request_list(named), stop);
}

std::expected<void, IoFailure> RlcReceiver::head_request(RlcSession& s, const Interrupt& stop) {
  const std::uint64_t now_ns = clock_.now_ns();
  if (now_ns - s.last_request_ns < quiet_every(s, kRequestEveryNs, now_ns) || !s.head_seen) return {};
  const std::uint32_t h = s.head_seq;
  if (s.head_mark - h >= s.head_window) {
    bool all_held = true;
    for (std::uint32_t seq = h; seq != s.head_mark && all_held; ++seq) all_held = s.decoder.held(seq);
    if (all_held) {
      s.head_window = std::min(2 * s.head_window, kHeadWindowMax);
      s.head_mark = h;
    }
  }
  std::vector<std::uint32_t> range;
  if (h > 0) {
    for (std::uint32_t seq = h > s.head_window ? h - s.head_window : 1;; ++seq) {
      range.push_back(seq);
      if (seq == h) break;
    }
  }
  s.last_request_ns = now_ns;
  return send_feedback(s, rlc_head_request(range), stop);
}

std::expected<void, IoFailure> RlcReceiver::acknowledge(RlcSession& s, const Interrupt& stop, bool last_word) {
  const std::uint64_t now_ns = clock_.now_ns();
  if (s.handed == s.acked_mark && now_ns - s.last_ack_ns < quiet_every(s, kAckEveryNs, now_ns)) return {};
  s.last_ack_ns = now_ns;
  s.acked_mark = s.handed;
  // The symbols held past it, for a bare receiver, whose caller has what it
  // released. Under an engine none: what the receiver merely holds it may never
  // hand out (its caller may go first), and a sender may stop resending what a
  // bitmap names.
  std::uint64_t held = 0;
  if (!hand_over_by_caller_) {
    for (std::uint32_t k = 0; k < 64; ++k) {
      if (s.decoder.held(s.handed + k + 1)) held |= std::uint64_t{1} << k;
    }
  }
  return send_feedback(s, rlc_ack_datagram(s.handed, held, mark_, s.session_id, last_word), stop);
}

bool RlcReceiver::may_acknowledge(const RlcSession& s, bool handed_by_caller) const {
  // As in a pass: only a delivering session the gate admits, and none whose
  // address a newcomer's pending check names (its acknowledgement would
  // release that sender's items by number). A session set aside is not
  // served, but what the caller took of it before is still acknowledged:
  // otherwise a reader that moved to the block code while it held items of
  // this code never says its caller took them, and its successor is told to
  // start before them.
  return s.delivering() && s.address && !s.held && !s.oversized &&
         (handed_by_caller || s.session_id != set_aside_) && !successor_checked(s);
}

void RlcReceiver::hand_over(std::uint64_t session_id, std::uint32_t upto, const Interrupt& stop) {
  const auto at = sessions_.find(session_id);
  if (at == sessions_.end()) return;
  RlcSession& s = at->second;
  // Only forward, and never past what was released (a mark from before a
  // reset of the session's numbering names nothing now).
  if (!s.delivering() || !seq_before(s.handed, upto) || seq_before(s.next_seq, upto)) return;
  s.handed = upto;
  if (!may_acknowledge(s, true)) return;
  if (auto sent = acknowledge(s, stop); !sent) note_failed_service(s, sent.error());
}

void RlcReceiver::acknowledge_handed(const Interrupt& stop) {
  for (const std::uint64_t id : order_) {
    RlcSession& s = sessions_.at(id);
    if (!may_acknowledge(s, true)) continue;
    s.acked_mark = s.handed + 1;  // due, whatever went before
    if (auto sent = acknowledge(s, stop, true); !sent) note_failed_service(s, sent.error());
  }
}

namespace {

double percentile(const std::vector<double>& sorted, double f) {
  const auto at = std::min(sorted.size() - 1, static_cast<std::size_t>(std::floor(static_cast<double>(sorted.size()) * f)));
  return sorted[at];
}

std::uint8_t burst_share(const RlcLossStats& loss) {
  if (loss.events < 100 || loss.losses < 8) return 0;
  const double events = static_cast<double>(loss.events);
  const double p = static_cast<double>(loss.losses) / events;
  if (!(p > 0 && p < 1)) return 0;
  const double q = 1 - p;
  const double rho = std::clamp((static_cast<double>(loss.loss_pairs) / (events - 1) - p * p) / (p * q), 0.0, 0.999);
  const double leave = q * (1 - rho);
  if (!(leave > 0)) return 0;
  return scale_share(std::clamp(1 / leave, 1.0, 64.0) / 16);
}

}  // namespace

std::expected<void, IoFailure> RlcReceiver::path_report(RlcSession& s, const Interrupt& stop) {
  const std::uint64_t now_ns = clock_.now_ns();
  if (now_ns - s.last_report_ns < quiet_every(s, kReportEveryNs, now_ns)) return {};
  RlcPathReport report;
  report.loss = scale_share(static_cast<double>(s.loss.ring_losses) /
                            static_cast<double>(std::max<std::size_t>(s.loss.ring_size, 256)));
  report.burst = burst_share(s.loss);
  report.congestion = scale_share(s.congestion_samples != 0 ? s.congestion_share : 0.0);
  const double seconds = std::max(static_cast<double>(now_ns - s.last_report_ns) / 1e9, 0.001);
  const double delivered = static_cast<double>(s.next_seq - s.report_mark);
  report.delivered_mbps = scale_u16(delivered * static_cast<double>(symbol_size_) * 8 / seconds / 1e6);
  s.report_mark = s.next_seq;
  double capacity = 0;
  if (s.pair_gaps.size() >= 32) {
    std::vector<double> sorted = s.pair_gaps;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    const double g = sorted[std::min(n - 1, n * 25 / 100)];
    capacity = (static_cast<double>(symbol_size_) + kPairOverheadBytes) * 8 / std::max(g, kSmallestPairGapUs);
    report.pair_capacity_mbps = scale_u16(capacity);
  }
  if (pair_debug_ && s.pair_debug_gaps.size() >= kPairDebugBatch) {
    std::vector<double> gaps = std::move(s.pair_debug_gaps);
    s.pair_debug_gaps.clear();
    std::sort(gaps.begin(), gaps.end());
    const double p25 = percentile(gaps, 0.25);
    char line[320];
    std::snprintf(line, sizeof line,
                  "PAIRGAP n=%zu us[min=%.1f p1=%.1f p5=%.1f p10=%.1f p25=%.1f p50=%.1f p75=%.1f] cap_at_p25=%.0f "
                  "EST_FED=%.0f Mbit (floored p25, ring=%zu)\n",
                  gaps.size(), gaps.front(), percentile(gaps, 0.01), percentile(gaps, 0.05), percentile(gaps, 0.1),
                  p25, percentile(gaps, 0.5), percentile(gaps, 0.75),
                  p25 > 0 ? (static_cast<double>(symbol_size_) + kPairOverheadBytes) * 8 / p25 : 0.0, capacity,
                  s.pair_gaps.size());
    link_diagnostic(line);
  }
  s.last_report_ns = now_ns;
  return send_feedback(s, rlc_path_report_datagram(report), stop);
}

void RlcReceiver::note_failed_service(const RlcSession& s, const IoFailure& error) {
  if (failed_services_++ != 0) return;
  link_diagnostic("quenlor: RLC session " + std::to_string(s.session_id) + " could not be serviced: " +
                  error.text() + " - its peer has not been told what this receiver is missing\n");
}

}  // namespace quenlor
