#include "vrel/link/sens_rlc.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "vrel/base/little_endian.hpp"
#include "vrel/base/random_draw.hpp"
#include "vrel/link/fec.hpp"
#include "vrel/link/link_env.hpp"
#include "vrel/link/resend_guard.hpp"
#include "vrel/link/rlc_fec.hpp"

namespace quenlor {

// ---- code rate ----------------------------------------------------------------------------

RlcCodeRate rlc_code_rate(float p, float b, float x) noexcept {
  if (p <= 0.0f && b <= 0.0f) return {8, 16, 15};
  const float r_raw = std::floor(1.0f / (std::max(x, 1.0f) * std::max(p, 0.001f)) - 1.0f);
  // Saturate into the 32-bit range before the clamp.
  const std::int64_t r_int = r_raw >= 2147483647.0f ? INT32_MAX : r_raw <= -2147483648.0f ? INT32_MIN
                                                                                            : static_cast<std::int64_t>(r_raw);
  const auto r = static_cast<std::uint32_t>(std::clamp<std::int64_t>(r_int, 1, 16));
  const float w_raw = std::ceil(1.5f * static_cast<float>(r) * std::max(16.0f * b, 1.0f));
  std::int64_t w = w_raw >= 2147483647.0f ? INT32_MAX : static_cast<std::int64_t>(w_raw);
  w = std::clamp<std::int64_t>(std::max<std::int64_t>(w, 2 * static_cast<std::int64_t>(r)), 8, 64);
  // roundf rounds halves away from zero.
  auto l = static_cast<std::int64_t>(std::round(15.0f * std::clamp(0.5f + 0.5f * b, 0.0f, 1.0f)));
  l = std::clamp<std::int64_t>(l, 0, 255);
  if (l < 5) l = 4;
  if (l > 15) l = 15;
  return {static_cast<std::uint32_t>(w), r, static_cast<std::uint8_t>(l)};
}

RlcCodeRate RlcCodeHysteresis::update(float loss, float burst) noexcept {
  const float x = std::min(std::max(rtt_ms, 0.0f) * 0.8f + 1.4f, 2.8f);
  RlcCodeRate want = rlc_code_rate(loss, burst, x);
  want.repair_interval = std::min<std::uint32_t>(want.repair_interval, repair_cap);
  want.window = std::max<std::uint32_t>(want.window, window_floor);
  RlcCodeRate& c = current;
  if (want.repair_interval < c.repair_interval || want.window > c.window || want.level > c.level) {
    c.repair_interval = std::min(want.repair_interval, c.repair_interval);
    c.window = std::max(want.window, c.window);
    c.level = std::max(want.level, c.level);
    looser_count = 0;
  } else if (want == c) {
    looser_count = 0;
  } else if (++looser_count >= relax_after) {
    c = want;
    looser_count = 0;
  }
  return c;
}

std::string fec_debug_line(float loss, float burst, float congestion, const RlcCodeRate& rate) {
  char line[160];
  std::snprintf(line, sizeof line, "FECDEC loss=%.3f burst=%.3f cong=%.3f -> win=%u step=%u dt=%u coding=true\n",
                static_cast<double>(loss), static_cast<double>(burst), static_cast<double>(congestion), rate.window,
                rate.repair_interval, static_cast<unsigned>(rate.level));
  return line;
}

// ---- the session identifier -----------------------------------------------------------------

std::uint64_t random_session_id() noexcept {
  // 0 asks for a draw in the configuration, so it is never answered.
  for (;;) {
    if (const std::uint64_t id = random_u64(); id != 0) return id;
  }
}

// ---- the sender ----------------------------------------------------------------------------

namespace {

IoFailure interrupted() { return IoFailure::fixed(IoErrorKind::Interrupted, "interrupted"); }

}  // namespace

std::expected<void, IoFailure> send_with_backoff(FunctionRef<std::expected<std::size_t, IoFailure>()> send,
                                                 LinkClock& clock, const Interrupt& stop) {
  const std::uint64_t start = clock.now_ns();
  std::uint64_t pause_ns = 20'000;
  InterruptPacer pacer(stop);
  for (;;) {
    auto sent = send();
    if (sent) return {};
    if (sent.error().kind() != IoErrorKind::WouldBlock) return std::unexpected(sent.error());
    if (clock.now_ns() - start >= RlcSender::kBackoffLimitNs) return std::unexpected(sent.error());
    if (pacer.stop_now()) return std::unexpected(interrupted());
    clock.sleep_ns(pause_ns);
    pause_ns = std::min<std::uint64_t>(pause_ns * 2, 1'000'000);
  }
}

namespace {

std::uint64_t clamp_rtt(std::uint64_t rtt_us, std::uint64_t low, std::uint64_t high) noexcept {
  return std::clamp(rtt_us, low, high);
}

}  // namespace

RlcSender::RlcSender(DgramSocket socket, SocketAddress peer, const RlcSenderConfig& config, LinkClock& clock)
    : socket_(std::move(socket)),
      peer_(peer),
      clock_(clock),
      symbol_size_(config.symbol_size),
      fixed_rate_(config.fixed_rate),
      fec_debug_(config.fec_debug),
      window_(config.symbol_size),
      opened_ns_(clock.now_ns()),
      outstanding_limit_(config.outstanding_limit == 0 ? 128 : config.outstanding_limit),
      last_ack_progress_ns_(opened_ns_),
      last_tail_resend_ns_(opened_ns_),
      session_id_(config.session_id != 0 ? config.session_id : random_session_id()),
      owed_limit_ns_(config.owed_limit_ns),
      path_checked_ns_(config.path_checked_ns),
      fence_passed_(path_checked_ns_ == nullptr),
      newest_checker_ns_(config.newest_checker_ns),
      path_checkers_(config.path_checkers),
      dropped_words_(config.socket_record, config.drops_said) {
  hysteresis_.repair_cap = config.repair_cap;
}

std::uint64_t RlcSender::micros_since_open() noexcept {
  const std::uint64_t now = clock_.now_ns();
  return now >= opened_ns_ ? (now - opened_ns_) / 1000 : 0;
}

const RlcSender::Kept* RlcSender::kept(std::uint32_t seq) const noexcept {
  if (seq_before(seq, acked_through_)) return nullptr;
  const std::size_t i = seq - acked_through_;
  return i < kept_.size() ? &kept_[i] : nullptr;
}

RlcSender::Kept* RlcSender::kept(std::uint32_t seq) noexcept {
  return const_cast<Kept*>(std::as_const(*this).kept(seq));
}

bool RlcSender::is_unacked(std::uint32_t seq) const noexcept {
  const Kept* k = kept(seq);
  return k != nullptr && !k->reader_holds;
}

void RlcSender::forget(std::uint32_t seq) noexcept {
  if (Kept* k = kept(seq); k && !k->reader_holds) {
    k->reader_holds = true;
    --unacked_count_;
  }
}

std::optional<std::uint32_t> RlcSender::owed_item(std::uint64_t now_ns, std::uint64_t limit_ns) const noexcept {
  const auto seq = owed_.owed(now_ns, limit_ns);
  if (!seq) return std::nullopt;
  return static_cast<std::uint32_t>(*seq);
}

std::optional<IoFailure> RlcSender::owed_failure(std::uint64_t now_ns) const {
  const auto seq = owed_item(now_ns, owed_limit_ns_);
  if (!seq) return std::nullopt;
  return IoFailure::made(IoErrorKind::TimedOut, "the reader has waited " + std::to_string(owed_limit_ns_ / 1'000'000'000) +
                                                    " s for item " + std::to_string(*seq) +
                                                    ", which this sender no longer holds");
}

std::optional<std::uint64_t> RlcSender::min_rtt_us() const noexcept {
  if (min_rtt_us_ == UINT64_MAX) return std::nullopt;
  return min_rtt_us_;
}

void RlcSender::SymbolWindow::push(std::uint32_t seq, std::span<const std::uint8_t> symbol) noexcept {
  if (count_ == kSlots) pop_front();
  const std::size_t slot = (head_ + count_) % kSlots;
  seqs_[slot] = seq;
  std::memcpy(&bytes_[slot * symbol_size_], symbol.data(), symbol_size_);
  ++count_;
}

void RlcSender::set_code_rate(const RlcCodeRate& rate) {
  // A repair names at most 64 window positions; the code never asks for more.
  window_limit_ = std::clamp<std::uint32_t>(rate.window, 1, SymbolWindow::kSlots);
  repair_interval_ = std::max<std::uint32_t>(rate.repair_interval, 1);
  level_ = std::min<std::uint8_t>(rate.level, 15);
  while (window_.size() > window_limit_) window_.pop_front();
  hysteresis_.current = {window_limit_, repair_interval_, level_};
}

std::optional<RlcSender::Repair> RlcSender::add_to_window(const std::vector<std::uint8_t>& symbol) {
  const std::uint32_t q = next_seq_++;
  window_.push(q, symbol);
  while (window_.size() > window_limit_) window_.pop_front();
  if (++since_repair_ < repair_interval_) return std::nullopt;
  since_repair_ = 0;
  Repair r{repair_no_++, window_.front_seq(), static_cast<std::uint16_t>(window_.size()),
           static_cast<std::uint8_t>(0x10 | level_), std::vector<std::uint8_t>(symbol_size_, 0)};
  const std::size_t count = window_.size();
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t d = count - 1 - i;
    if (d >= kRlcCoefficients || (d & 15) > level_) continue;
    const std::uint8_t c = kRlcCoefficientTable[d];
    if (c == 1) {
      xor_into(r.symbol, window_.symbol(i));
    } else {
      gf256_mul_add(r.symbol, window_.symbol(i), c);
    }
  }
  return r;
}

std::expected<void, IoFailure> RlcSender::send_with_backoff(std::span<const std::uint8_t> datagram,
                                                            const Interrupt& stop) {
  return quenlor::send_with_backoff([&] { return socket_.send_to(datagram, peer_); }, clock_, stop);
}

std::expected<void, IoFailure> RlcSender::send_source(std::uint32_t seq, std::span<const std::uint8_t> symbol,
                                                      const Interrupt& stop) {
  write_rlc_source_datagram(datagram_, {session_id_, seq, static_cast<std::uint32_t>(micros_since_open()), symbol});
  return send_with_backoff(datagram_, stop);
}

std::expected<void, IoFailure> RlcSender::send_symbol(std::span<const std::uint8_t> item, const Interrupt& stop) {
  if (item.size() + 2 > symbol_size_) {
    return std::unexpected(IoFailure::made(
        IoErrorKind::InvalidInput, "an item of " + std::to_string(item.size()) + " bytes does not fit a symbol of " +
                                       std::to_string(symbol_size_) + ", which holds a 2 byte length prefix as well"));
  }
  std::vector<std::uint8_t> symbol = rlc_source_symbol(item, symbol_size_);
  const std::uint32_t q = next_seq_;
  auto repair = add_to_window(symbol);
  kept_.push_back({std::move(symbol), std::nullopt, false});
  ++unacked_count_;
  const std::uint64_t now = clock_.now_ns();
  if (!rtt_probe_) rtt_probe_ = {q, now};
  Kept& k = kept_.back();
  if (auto sent = send_source(q, k.symbol, stop); !sent) return sent;
  k.last_sent_ns = clock_.now_ns();
  if (repair) {
    write_rlc_repair_datagram(datagram_, {session_id_, repair->repair_no, repair->first, repair->count,
                                          static_cast<std::uint8_t>(repair->flags & 0x0F), repair->symbol});
    if (auto sent = send_with_backoff(datagram_, stop); !sent) return sent;
  }
  return feedback(stop);
}

std::expected<bool, IoFailure> RlcSender::offer(std::span<const std::uint8_t> item, const Interrupt& stop) {
  if (unacked_count_ < outstanding_limit_) {
    if (auto sent = send_symbol(item, stop); !sent) return std::unexpected(sent.error());
    return true;
  }
  if (auto taken = feedback(stop); !taken) return std::unexpected(taken.error());
  return false;
}

std::expected<void, IoFailure> RlcSender::pace_send(std::span<const std::uint8_t> item, const Interrupt& stop) {
  const std::uint64_t start = clock_.now_ns();
  InterruptPacer pacer(stop);
  while (unacked_count_ >= outstanding_limit_) {
    if (auto taken = feedback(stop); !taken) return taken;
    if (unacked_count_ < outstanding_limit_) break;
    if (auto owed = owed_failure(clock_.now_ns())) return std::unexpected(*owed);
    if (clock_.now_ns() - start > kPaceLimitNs) break;
    if (pacer.stop_now()) return std::unexpected(interrupted());
    clock_.sleep_ns(50'000);
  }
  return send_symbol(item, stop);
}

std::expected<bool, IoFailure> RlcSender::resend(std::uint32_t seq, const Interrupt& stop) {
  Kept* k = kept(seq);
  if (k == nullptr) return false;
  const std::uint64_t guard_us = resend_guard_us(round_trip_us());
  const std::uint64_t now = clock_.now_ns();
  if (k->last_sent_ns && (now < *k->last_sent_ns || now - *k->last_sent_ns < guard_us * 1000)) return false;
  if (auto sent = send_source(seq, k->symbol, stop); !sent) return std::unexpected(sent.error());
  k->last_sent_ns = clock_.now_ns();
  return true;
}

std::expected<void, IoFailure> RlcSender::resend_oldest(const Interrupt& stop) {
  std::uint32_t cursor = acked_through_;
  std::uint32_t count = kTailRun;
  return resend_run(cursor, next_seq_, count, stop);
}

std::uint64_t RlcSender::round_trip_us() const noexcept {
  return recovery_ ? std::min(min_rtt_us_, recovery_->rtt_us) : min_rtt_us_;
}

void RlcSender::time_recovery(std::uint64_t now_ns) noexcept {
  auto& probe = recovery_->probe;
  if (!probe || !seq_before(probe->first, acked_through_)) return;
  if (!seq_before(recovery_->next, acked_through_)) {
    recovery_->rtt_us = std::min(recovery_->rtt_us, (now_ns - probe->second) / 1000);
  }
  probe.reset();
}

std::expected<void, IoFailure> RlcSender::resend_recovery_run(std::uint64_t now_ns, const Interrupt& stop) {
  Recovery& r = *recovery_;
  if (r.left == 0) return {};
  if (seq_before(r.next, acked_through_)) r.next = acked_through_;
  if (!r.probe) {
    std::uint32_t first = r.next;
    while (seq_before(first, r.end) && kept(first) != nullptr && kept(first)->reader_holds) ++first;
    if (seq_before(first, r.end)) r.probe = {first, now_ns};
  }
  return resend_run(r.next, r.end, r.left, stop);
}

std::expected<void, IoFailure> RlcSender::resend_run(std::uint32_t& cursor, std::uint32_t end, std::uint32_t& count,
                                                     const Interrupt& stop) {
  if (const std::uint32_t from = resend_from(); seq_before(cursor, from)) cursor = from;
  InterruptPacer pacer(stop, 64);
  for (; count > 0 && seq_before(cursor, end); ++cursor) {
    const Kept* k = kept(cursor);
    if (k == nullptr) break;
    if (k->reader_holds) continue;
    if (auto sent = resend(cursor, stop); !sent) return std::unexpected(sent.error());
    --count;
    if (pacer.stop_now()) {
      ++cursor;
      return std::unexpected(interrupted());
    }
  }
  return {};
}

std::uint32_t RlcSender::resend_from() const noexcept {
  if (!fence_passed_ && fenced_floor_ && seq_before(acked_through_, *fenced_floor_)) return *fenced_floor_;
  return acked_through_;
}

bool RlcSender::path_checked() const noexcept {
  return path_checked_ns_ != nullptr && path_checked_ns_->load(std::memory_order_relaxed) != 0;
}

std::uint64_t RlcSender::path_checkers() const noexcept {
  // Acquire: pairs with the reader thread's count of a check, made before it
  // queued the acknowledgements that came after.
  return path_checkers_ != nullptr ? path_checkers_->load(std::memory_order_acquire) : 0;
}

bool RlcSender::past_fence(std::optional<std::uint64_t> received_ns) noexcept {
  if (fence_passed_) return true;
  // Acquire: pairs with the reader thread's record of the check, made before
  // it queued what came after the check.
  const std::uint64_t checked = path_checked_ns_->load(std::memory_order_acquire);
  const std::uint64_t arrived = arrival_on_clock(clock_.now_ns(), received_ns) + 1;
  // Reports are taken in the order they arrived: once one is past, all are.
  // A check that came is the rule, however late.
  if (checked != 0) {
    fence_passed_ = arrived >= checked + kAckFenceNs;
  } else {
    if (first_fenced_ns_ == 0) first_fenced_ns_ = arrived;
    fence_passed_ = arrived >= first_fenced_ns_ + kUncheckedAckNs;
  }
  return fence_passed_;
}

void RlcSender::take_ack(std::span<const std::uint8_t> report, std::optional<std::uint64_t> received_ns) {
  const auto ack = rlc_parse_ack(report);
  if (!ack) return;
  // Marked, it is exactly whose it is: another session's (a sender that was at
  // this address before), or a reader's before the one that checked last
  // (late on the path: what it says its caller has, the one now reading was
  // told to start before, and may still want), counts for nothing.
  const bool marked = ack->reader.has_value();
  if (ack->session && *ack->session != session_id_) {
    ++other_acks_;
    return;
  }
  if (marked && reader_ && *ack->reader != *reader_) {
    // Still this session's reader address speaking: its words come late.
    heard();
    ++other_acks_;
    return;
  }
  const std::uint32_t e = ack->next_seq;
  // The reader has released everything below e and holds what its bitmap
  // names: anything at or past next_seq_ was never sent, so the report is
  // wrong (a corrupted acknowledgement) and releasing by it could drop items
  // the reader still needs.
  bool claims_unsent = seq_before(next_seq_, e);
  if (ack->held) {
    for (unsigned k = 0; k < 64 && !claims_unsent; ++k) {
      if ((*ack->held >> k) & 1) claims_unsent = !was_sent(e + k + 1);
    }
  }
  if (claims_unsent) {
    ++false_claims_;
    return;
  }
  const std::uint64_t now = clock_.now_ns();
  last_heard_ns_ = now;
  // Even an acknowledgement that may not be this session's times the path: at
  // worst it reads the round trip short, and resends come early. Without it the
  // round trip stays unknown through the fence, every resend waits its longest
  // guard, and a loss early in the stream holds back everything behind it.
  if (rtt_probe_ && seq_before(rtt_probe_->first, e)) {
    min_rtt_us_ = std::min(min_rtt_us_, (now - rtt_probe_->second) / 1000);
    rtt_probe_.reset();
  }
  if (!marked && !past_fence(received_ns)) {
    ++fenced_acks_;
    if (!fenced_floor_ || seq_before(*fenced_floor_, e)) {
      fenced_floor_ = e;
      fenced_floor_arrived_ns_ = arrival_on_clock(now, received_ns) + 1;
    }
    return;
  }
  if (seq_before(acked_through_, e)) {
    while (!window_.empty() && seq_before(window_.front_seq(), e)) window_.pop_front();
    for (std::uint32_t n = e - acked_through_; n > 0 && !kept_.empty(); --n) {
      if (!kept_.front().reader_holds) --unacked_count_;
      kept_.pop_front();
    }
    acked_through_ = e;
    last_ack_progress_ns_ = now;
    checkers_at_release_ = path_checkers();
  }
  if (marked && ack->last_word) reader_gone_ = true;  // what the reader's caller had, said last
  const bool behind = seq_before(e, acked_through_);
  if (behind) owed_to_successor_ = path_checkers() != checkers_at_release_;
  owed_.heard(e, behind, now);
  if (ack->held) {
    for (unsigned k = 0; k < 64; ++k) {
      if ((*ack->held >> k) & 1) forget(e + k + 1);
    }
  }
}

void RlcSender::take_request(std::span<const std::uint8_t> report, bool answer) {
  const auto seqs = rlc_parse_requests(report);
  if (!seqs) return;
  // A request names what the reader lacks, which it knows of only because it
  // was sent; a leading 0 is also the head request's mark.
  for (std::size_t i = 0; i < seqs->size(); ++i) {
    if (!was_sent((*seqs)[i]) && !(i == 0 && (*seqs)[i] == 0)) {
      if (answer) ++false_claims_;  // counted where requests are served
      return;
    }
  }
  heard();
  if (!answer) return;
  for (std::uint32_t seq : *seqs) {
    if (asked_.size() < kAskedLimit) asked_.push_back(seq);
  }
}

std::expected<void, IoFailure> RlcSender::answer_check(std::span<const std::uint8_t> check,
                                                       const SocketAddress& source, const Interrupt& stop) {
  const auto c = parse_path_check(check);
  if (!c || c->session_id != session_id_) return {};
  PathCheckAnswer answer{c->session_id, c->nonce, std::nullopt};
  if (source == peer_) {
    heard();  // a reader that has yet to take this sender, or a successor, speaks too
    if (c->reader && reader_ && *c->reader != *reader_ && !reader_gone_) {
      // A reader new at the address while the one before it has not said its
      // last word: that may still be on the path, overtaken by this check. It
      // is answered once the last word came or had the time to come (it
      // checks again until answered), and what the one before says counts
      // meanwhile.
      const std::uint64_t now = clock_.now_ns();
      if (!successor_ || successor_->first != *c->reader) successor_ = {*c->reader, now};
      if (now - successor_->second < successor_grace_ns()) return {};
    }
    // Taken in its turn: every acknowledgement that came before it counts.
    answer.start = acked_through_;
    if (c->reader && c->reader != reader_) {
      if (reader_ && !reader_gone_) dropped_words_.successor_answered(source);
      dropped_words_.serving();
      reader_ = c->reader;
      reader_gone_ = false;
      successor_.reset();
    }
  }
  const auto datagram = path_check_answer_datagram(answer);
  auto sent = quenlor::send_with_backoff([&] { return socket_.send_to(datagram, source); }, clock_, stop);
  if (sent) {
    ++checks_answered_;
  } else if (sent.error().kind() == IoErrorKind::Interrupted) {
    return sent;
  } else {
    ++answer_failures_;  // the reader checks again; its send is no failure of ours
  }
  return {};
}

std::uint64_t RlcSender::successor_grace_ns() const noexcept {
  const std::uint64_t two_trips_us = 2 * std::min<std::uint64_t>(round_trip_us(), UINT32_MAX);
  return clamp_rtt(two_trips_us, kSuccessorGraceMinUs, kSuccessorGraceMaxUs) * 1000;
}

bool RlcSender::held_from_successor(std::uint32_t seq) const noexcept {
  if (fence_passed_ || !fenced_floor_ || !seq_before(seq, *fenced_floor_) || newest_checker_ns_ == nullptr) {
    return false;
  }
  // Acquire: pairs with the reader thread's record of the check.
  return newest_checker_ns_->load(std::memory_order_acquire) > fenced_floor_arrived_ns_;
}

std::expected<void, IoFailure> RlcSender::serve_requests(const Interrupt& stop) {
  if (asked_.empty()) return {};
  // A request that came before the reader's later acknowledgements would
  // send what its caller has since (to a reader started at its port since,
  // the stream's start): answered only once those are taken in, as a stall
  // is judged. Asked after the intake, so what came meanwhile is queued now.
  if (!heard_.ask(socket_).enough) return {};
  if (auto taken = intake(true, stop); !taken) return taken;
  const std::vector<std::uint32_t> asked = std::exchange(asked_, {});
  for (const std::uint32_t seq : asked) {
    if (held_from_successor(seq)) continue;
    if (auto sent = resend(seq, stop); !sent) return std::unexpected(sent.error());
  }
  return {};
}

void RlcSender::take_loss_report(std::span<const std::uint8_t> report, bool answer) {
  const auto r = rlc_parse_path_report(report);
  if (!r) return;
  heard();
  if (!answer || fixed_rate_) return;
  const float loss = static_cast<float>(r->loss) / 255.0f;
  const float burst = static_cast<float>(r->burst) / 255.0f;
  const float congestion = static_cast<float>(r->congestion) / 255.0f;
  if (min_rtt_us_ != UINT64_MAX) hysteresis_.rtt_ms = std::max(static_cast<float>(min_rtt_us_) / 1000.0f, 0.0f);
  const RlcCodeRate want = hysteresis_.update(loss, burst);
  if (want == code_rate()) return;
  set_code_rate(want);
  if (fec_debug_) link_diagnostic(fec_debug_line(loss, burst, congestion, want));
}

bool RlcSender::stall_due(std::uint64_t now_ns) const noexcept {
  if (unacked_count_ == 0) return false;
  const std::uint64_t stall_ns = std::max<std::uint64_t>(30'000, 3 * clamp_rtt(round_trip_us(), 1'000, 100'000)) * 1000;
  return now_ns - last_ack_progress_ns_ >= stall_ns && now_ns - last_tail_resend_ns_ >= stall_ns;
}

std::expected<void, IoFailure> RlcSender::feedback(const Interrupt& stop) {
  // What this end resends on its own (a stall's, a recovery's runs) is judged
  // on everything the reader has said: a resend made with its
  // acknowledgements still waiting at the socket (this end descheduled, or
  // stopped) sends what its caller already has, and a reader started again at
  // its port since takes that for the stream's start.
  const bool heard_all = (stall_due(clock_.now_ns()) || recovery_) && heard_.ask(socket_).caught_up;
  if (auto taken = intake(true, stop); !taken) return taken;
  if (auto served = serve_requests(stop); !served) return served;
  if (unacked_count_ == 0) {
    recovery_.reset();
    return {};
  }
  const std::uint64_t now = clock_.now_ns();
  if (recovery_ && !seq_before(acked_through_, recovery_->end)) recovery_.reset();
  if (recovery_) time_recovery(now);
  if (heard_all && stall_due(now)) {
    // The oldest eight, and the recovery of everything sent so far starts
    // (again, when its last run was lost too) behind them.
    last_tail_resend_ns_ = now;
    Recovery again{next_seq_, acked_through_, acked_through_, kTailRun, kTailRun};
    if (recovery_) again.rtt_us = recovery_->rtt_us;
    recovery_ = again;
  } else if (recovery_ && seq_before(recovery_->acked, acked_through_)) {
    recovery_->acked = acked_through_;
    recovery_->run = static_cast<std::uint32_t>(std::min<std::uint64_t>(2ull * recovery_->run, outstanding_limit_));
    recovery_->left = recovery_->run;
  }
  if (!heard_all || !recovery_) return {};
  return resend_recovery_run(now, stop);
}

std::expected<void, IoFailure> RlcSender::take_acknowledgements(const Interrupt& stop) { return intake(false, stop); }

std::expected<void, IoFailure> RlcSender::intake(bool answer, const Interrupt& stop) {
  std::uint8_t buffer[256];
  InterruptPacer pacer(stop, 64);
  for (;;) {
    auto got = socket_.recv_meta(buffer);
    if (!got) {
      const IoErrorKind kind = got.error().kind();
      if (kind == IoErrorKind::WouldBlock || kind == IoErrorKind::TimedOut || kind == IoErrorKind::ConnectionReset) break;
      return std::unexpected(got.error());
    }
    const std::size_t size = got->size;
    const SocketAddress& source = got->source;
    if (size == 0) continue;
    // The reader routes by first byte from anyone: a report that does not come
    // from our peer could release or resend anything, so it counts for nothing.
    if (!(source == peer_) && buffer[0] != kPathCheckType) {
      ++foreign_reports_;
      continue;
    }
    const std::span<const std::uint8_t> report(buffer, size);
    switch (report[0]) {
      case kPathCheckType:
        if (auto answered = answer_check(report, source, stop); !answered) return answered;
        break;
      case kRlcRequestType: take_request(report, answer); break;
      case kRlcAckType: take_ack(report, got->received_ns); break;
      case kRlcPathReportType: take_loss_report(report, answer); break;
      default: break;
    }
    if (pacer.stop_now()) return std::unexpected(interrupted());
  }
  return {};
}

std::expected<bool, IoFailure> RlcSender::wait_acked(std::uint32_t target, std::uint64_t limit_ns, const Interrupt& stop) {
  const std::uint64_t start = clock_.now_ns();
  std::uint64_t last_resend = start;
  InterruptPacer pacer(stop);
  for (;;) {
    const std::uint64_t period_ns = std::max<std::uint64_t>(20'000, 2 * clamp_rtt(round_trip_us(), 1'000, 100'000)) * 1000;
    if (!seq_before(acked_through_, target)) return true;
    if (clock_.now_ns() - start > limit_ns) return false;
    // As a stall's, on everything the reader has said (feedback's intake).
    const bool resend_heard = clock_.now_ns() - last_resend >= period_ns && heard_.ask(socket_).caught_up;
    if (auto taken = feedback(stop); !taken) return std::unexpected(taken.error());
    if (resend_heard && seq_before(acked_through_, target)) {
      if (auto sent = resend_oldest(stop); !sent) return std::unexpected(sent.error());
      last_resend = clock_.now_ns();
    }
    if (pacer.stop_now()) return std::unexpected(interrupted());
    clock_.sleep_ns(1'000'000);
  }
}

void RlcSender::restart(std::uint32_t seq) {
  next_seq_ = seq;
  window_.clear();
  since_repair_ = 0;
  acked_through_ = seq;
  kept_.clear();
  unacked_count_ = 0;
  recovery_.reset();
  fenced_floor_.reset();
  asked_.clear();
  owed_.clear();
}

}  // namespace quenlor
