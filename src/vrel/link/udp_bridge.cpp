#include "vrel/link/udp_bridge.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "vrel/link/heard_all.hpp"
#include "vrel/link/link_env.hpp"
#include "vrel/link/owed_watch.hpp"
#include "vrel/link/resend_guard.hpp"

namespace quenlor {

// ---- the delivery filters ------------------------------------------------------------------

std::optional<std::uint64_t> DeliveryFilters::min_rtt_us() const noexcept {
  if (rtt_min.empty()) return std::nullopt;
  return rtt_min.front().value;
}

std::optional<std::uint64_t> DeliveryFilters::max_rate() const noexcept {
  if (rate_max.empty()) return std::nullopt;
  return rate_max.front().value;
}

DeliveryFilters delivery_filters_new(std::uint64_t block_bytes) {
  DeliveryFilters f;
  f.block_bytes = std::max<std::uint64_t>(block_bytes, 1);
  return f;
}

namespace {

void drop_older(std::deque<DeliveryFilters::Entry>& q, std::uint64_t now, std::uint64_t window) {
  while (!q.empty() && now > window && q.front().at_us < now - window) q.pop_front();
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t p;
  return __builtin_mul_overflow(a, b, &p) ? std::numeric_limits<std::uint64_t>::max() : p;
}

}  // namespace

void rs_delivery_sample(DeliveryFilters& f, std::uint64_t a, std::uint64_t now, std::uint64_t t, std::uint64_t send) {
  if (t > 0) {
    while (!f.rtt_min.empty() && f.rtt_min.back().value >= t) f.rtt_min.pop_back();
    f.rtt_min.push_back({now, t});
    drop_older(f.rtt_min, now, f.rtt_window_us);
    f.srtt_us = f.srtt_us == 0 ? t : f.srtt_us + t / 8 - f.srtt_us / 8;
    f.rtt_sum += t;
    f.rtt_count += 1;
    f.rate_window_us = std::clamp<std::uint64_t>(saturating_mul(10, f.rtt_min.front().value), 200'000, 10'000'000);
    drop_older(f.rate_max, now, f.rate_window_us);
  }
  if (f.last_sample) {
    const auto [a0, now0, send0] = *f.last_sample;
    const std::uint64_t spacing = std::max<std::uint64_t>(20'000, f.rtt_min.empty() ? 20'000 : f.rtt_min.front().value);
    if (a0 >= a || now < now0 + spacing) return;
    const std::uint64_t span = std::max({now - now0, send > send0 ? send - send0 : 0, std::uint64_t{1}});
    const std::uint64_t rate = saturating_mul(saturating_mul(f.block_bytes, a - a0), 1'000'000) / span;
    while (!f.rate_max.empty() && f.rate_max.back().value <= rate) f.rate_max.pop_back();
    f.rate_max.push_back({now, rate});
    drop_older(f.rate_max, now, f.rate_window_us);
  }
  f.last_sample = DeliveryFilters::Sample{a, now, send};
}

// ---- the ICMP error queue ------------------------------------------------------------------

std::vector<IcmpError> drain_icmp_errors(int fd) {
  std::vector<IcmpError> errors;
  // Bounded: the queue is drained, but never more than it could hold.
  for (int round = 0; round < 4096; ++round) {
    std::uint8_t data[512];
    alignas(cmsghdr) std::uint8_t control[512];
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < 0) break;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
      if (c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) continue;
      sock_extended_err ee;
      std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
      if (ee.ee_origin != SO_EE_ORIGIN_ICMP) continue;
      IcmpError e;
      // The offender's address follows the error record, when it fits.
      if (c->cmsg_len >= CMSG_LEN(sizeof(sock_extended_err) + sizeof(sockaddr_in))) {
        sockaddr_in from;
        std::memcpy(&from, CMSG_DATA(c) + sizeof(sock_extended_err), sizeof from);
        if (from.sin_family == AF_INET) e.offender = from.sin_addr.s_addr;
      }
      const std::size_t kept = std::min<std::size_t>(static_cast<std::size_t>(n), sizeof data);
      e.payload.assign(data, data + kept);
      errors.push_back(std::move(e));
    }
  }
  return errors;
}

Datagrams interleave_blocks(std::vector<Datagrams>& blocks) {
  Datagrams out;
  std::size_t total = 0, longest = 0;
  for (const auto& b : blocks) total += b.size(), longest = std::max(longest, b.size());
  out.reserve(total);
  for (std::size_t j = 0; j < longest; ++j) {
    for (auto& b : blocks) {
      if (j < b.size()) out.push_back(std::move(b[j]));
    }
  }
  blocks.clear();
  return out;
}

// ---- sending -----------------------------------------------------------------------------

namespace {

IoFailure interrupted() { return IoFailure::fixed(IoErrorKind::Interrupted, "interrupted"); }

// An acknowledgement past the next block, or a request above it: nothing the
// reader can have seen. (The next block itself is the reader's probe of the
// tail, which it names before that block exists.)
bool claims_unsent(const ControlFrame& f, const ReliableLinkState& s) noexcept {
  const auto beyond = [&](std::uint32_t wire) {
    return wire > kBlockNumberMask || block_count_near(s.next_count, wire) > s.next_count;
  };
  return (f.acked_through && beyond(*f.acked_through)) || (f.nak && beyond(f.nak->block));
}

bool given_up_quietly(IoErrorKind kind) noexcept {
  return kind == IoErrorKind::ConnectionRefused || kind == IoErrorKind::ConnectionReset ||
         kind == IoErrorKind::HostUnreachable || kind == IoErrorKind::NetworkUnreachable;
}

}  // namespace

std::expected<void, IoFailure> rs_send_one(FunctionRef<std::expected<std::size_t, IoFailure>()> send,
                                           LinkClock& clock, const Interrupt& stop) {
  InterruptPacer pacer(stop);  // every pass sleeps 50 us: consult the interrupt each time
  for (int attempt = 0; attempt <= 20'000; ++attempt) {
    auto sent = send();
    if (sent) return {};
    const IoErrorKind kind = sent.error().kind();
    if (given_up_quietly(kind)) return {};
    if (kind != IoErrorKind::WouldBlock) return std::unexpected(sent.error());
    if (pacer.stop_now()) return std::unexpected(interrupted());
    clock.sleep_ns(50'000);
  }
  return {};  // a socket that never drains: the datagram is given up
}

// ---- the bridge ------------------------------------------------------------------------------

struct RsLink::Impl {
  LinkClock& clock;
  SocketAddress peer;
  DgramSocket socket;
  int icmp_fd = -1;
  ReliableLinkState state;
  std::optional<std::uint64_t> sliding_session;
  HandedFromHeld handed_from_held;
  DeliveryFilters filters;
  ImmediateUpConservativeDown policy;
  RedundancyLevels output{1, 2, 1};
  std::unique_ptr<LinkSensor> sensor;
  std::optional<NetEventsWatcher> watcher;
  RsLinkCounters counters;

  std::vector<Datagrams> pending;  // encoded blocks not yet sent
  std::size_t depth = 1;
  // (block count, send time in µs since the start), in sending order.
  std::deque<std::pair<std::uint64_t, std::uint64_t>> sent_ring;

  std::uint64_t start_ns = 0;
  std::uint64_t last_report_ns = 0;
  std::uint64_t last_sensor_ns = 0;
  std::uint64_t last_train_ns = 0;
  std::uint64_t last_control_ns = 0;
  std::uint8_t train_no = 0;
  std::uint32_t report_seq = 0;
  std::uint32_t highest_peer_seq = 0;
  std::optional<std::string> first_retransmit_failure;

  // What the receiver's frames tell.
  std::optional<LossReport> loss;
  float reverse_loss = 0;
  float path_movement = 0;
  std::optional<std::uint8_t> last_hops;
  float mark_share = 0;
  float marked_ratio = 0;
  std::uint16_t peer_mtu = 0;
  float mtu_drop = 0;
  std::optional<CapacityField> capacity_kbps;
  std::optional<std::uint64_t> capacity_bps;
  float period_s = 0, next_spike_s = 0, period_strength = 0;
  float loss_kind_share = 0;
  float route_change = 0;
  // Round-trip moments: count, mean, second to fourth central sums.
  std::uint64_t rtt_n = 0;
  double rtt_mean = 0, rtt_m2 = 0, rtt_m3 = 0, rtt_m4 = 0;

  // The link sensor's summary.
  float badness = 0;
  std::uint8_t quality = 0;
  std::uint32_t link_rate_kbps = 0;
  float rate_fraction = 0;
  std::uint8_t link_kind = 0;
  float sensor_change = 0;

  std::deque<Datagram> retransmit;
  // The shards the reader asked for, sent after the intake that took the
  // request in.
  Datagrams asked;
  ShardResends resends;
  // What goes again waits for every frame that came (HeardAll): counted in
  // turns rather than the reader thread's receives, the wait ended as soon as
  // a sender's caller had made a few, with the reader thread descheduled (or
  // just woken from a stop) and a reader's last acknowledgements still at the
  // socket: what that reader's caller already had went again to a reader
  // started since at its port.
  HeardAll heard;
  double budget = 0;
  std::uint64_t budget_at_ns = 0;

  bool window_flag = true;
  float window_w = 256;
  std::uint32_t window_max = 256;
  std::uint64_t last_step_us = 0;
  std::uint64_t earliest_adjust_us = 0;

  bool silent = false;
  std::uint64_t last_silent_resend_ns = 0;
  // The reader's latest frame for this stream, whatever it says and whoever
  // at its address says it (0: none yet). Unlike last_control_ns, a new
  // reader's challenge held back for its predecessor's last word counts.
  std::uint64_t heard_ns = 0;
  // The latest challenge answered: a reader repeats one until it is answered.
  std::optional<Challenge> last_challenge;
  // The mark of the reader that challenged last, and whether it said its last
  // word (it went); and a reader new at the address, unanswered, with when it
  // first challenged.
  std::optional<std::uint64_t> reader;
  bool reader_gone = false;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> successor;
  // How long a new reader's challenge waits for what the reader before it
  // said last: about the path's spread of delays, here two round trips.
  std::uint64_t successor_grace_ns() const {
    const std::uint64_t rtt_us = filters.min_rtt_us().value_or(0);
    return std::clamp<std::uint64_t>(2 * rtt_us, 25'000, 250'000) * 1000;
  }
  OwedWatch owed;
  // The mark of the reader whose acknowledgement released blocks last (none:
  // one that marks nothing), and whether the reader that waits below them is
  // another one.
  std::optional<std::uint64_t> released_by;
  bool owed_to_successor = false;
  DroppedWords dropped_words;

  Impl(LinkClock& c, const SocketAddress& p, DgramSocket s) : clock(c), peer(p), socket(std::move(s)) {}

  std::uint64_t now_us() { return (clock.now_ns() - start_ns) / 1000; }
  // How long the receiver may say nothing while blocks are held before it
  // counts as gone quiet, and whether it has.
  std::uint64_t quiet_ns() const { return std::max<std::uint64_t>(250'000, 8 * filters.srtt_us) * 1000; }
  bool quiet(std::uint64_t now_ns) const { return now_ns - last_control_ns >= quiet_ns() && !state.held.empty(); }

  std::expected<void, IoFailure> send_one(std::span<const std::uint8_t> d, const Interrupt& stop) {
    return rs_send_one([&] { return socket.send_to(d, peer); }, clock, stop);
  }
  std::expected<void, IoFailure> send_batch(const Datagrams& list, const Interrupt& stop) {
    for (const Datagram& d : list) {
      if (auto sent = socket.send_to(d, peer); !sent) {
        // A full socket buffer is waited out like any single send.
        if (sent.error().kind() != IoErrorKind::WouldBlock) {
          if (given_up_quietly(sent.error().kind())) continue;
          return std::unexpected(sent.error());
        }
        if (auto again = send_one(d, stop); !again) return again;
      }
    }
    return {};
  }
  std::expected<void, IoFailure> send_pending(const Interrupt& stop) {
    if (pending.empty()) return {};
    Datagrams batch = interleave_blocks(pending);
    auto sent = send_batch(batch, stop);
    rs_recycle(state, std::move(batch));
    return sent;
  }

  void drain_icmp() {
    if (icmp_fd >= 0) counters.icmp_errors += drain_icmp_errors(icmp_fd).size();
  }

  std::expected<void, IoFailure> send_train(const Interrupt& stop);
  void take_frame(const ControlFrame& f);
  // The data shards of every held block from `from` on go again, paced by
  // the budget: each shard when its backoff lets it, or, `afresh` (a reader
  // new at the address, which has none of them), every one.
  void resend_from(std::uint64_t from, std::uint64_t now_ns, bool afresh);
  void take_round_trip(std::uint64_t rtt_us);
  void decide();
  void window_step();
  std::expected<void, IoFailure> spend_budget(const Interrupt& stop);
  // Whether `d` is a shard of a block the reader has acknowledged since it went in a queue.
  bool released(const Datagram& d) const;
  // The asked-for shards of blocks still held.
  std::expected<void, IoFailure> send_asked(const Interrupt& stop);
  std::uint8_t path_kind() const;
};

RsLink::RsLink(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
RsLink::RsLink(RsLink&&) noexcept = default;
RsLink::~RsLink() = default;

const ReliableLinkState& RsLink::state() const noexcept { return impl_->state; }
ReliableLinkState& RsLink::state() noexcept { return impl_->state; }
const DeliveryFilters& RsLink::filters() const noexcept { return impl_->filters; }
const RsLinkCounters& RsLink::counters() const noexcept { return impl_->counters; }
RedundancyLevels RsLink::levels() const noexcept { return impl_->output; }
std::size_t RsLink::depth() const noexcept { return impl_->depth; }
std::size_t RsLink::pending_blocks() const noexcept { return impl_->pending.size(); }
const SocketAddress& RsLink::peer() const noexcept { return impl_->peer; }
std::optional<std::string> RsLink::first_retransmit_failure() const { return impl_->first_retransmit_failure; }
bool RsLink::receiver_silent() const noexcept { return impl_->silent; }
std::uint64_t RsLink::last_heard_ns() const noexcept { return impl_->heard_ns; }
std::optional<std::uint64_t> RsLink::owed_block(std::uint64_t now_ns, std::uint64_t limit_ns) const noexcept {
  return impl_->owed.owed(now_ns, limit_ns);
}
bool RsLink::owed_to_successor() const noexcept { return impl_->owed_to_successor; }

std::expected<RsLink, IoFailure> RsLink::open(const SocketAddress& peer, std::size_t k, std::size_t r,
                                              std::size_t symbol_size, RsLinkSetup setup) {
  if (k < 1 || k > kMaxBlockShards) {
    return std::unexpected(IoFailure::made(IoErrorKind::InvalidInput, "RS data-shard count k=" + std::to_string(k) +
                                                                          " out of range: need 1 <= k <= 32"));
  }
  // The any-address of the peer's family: an IPv4 socket cannot reach an IPv6 peer.
  const bool v6 = peer.family() == AF_INET6;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(IoFailure::last_os_error());
  auto fail = [fd](IoFailure f) {
    ::close(fd);
    return std::unexpected(std::move(f));
  };
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in6 any6{};
  any6.sin6_family = AF_INET6;
  const int bound = v6 ? ::bind(fd, reinterpret_cast<sockaddr*>(&any6), sizeof any6)
                       : ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
  if (bound != 0) return fail(IoFailure::last_os_error());
  int rc;
  do {
    rc = ::connect(fd, peer.get(), peer.size());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(IoFailure::last_os_error());
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(IoFailure::last_os_error());
  std::uint64_t refusals = 0;
  const int buffer = 8 << 20;
  for (int option : {SO_RCVBUF, SO_SNDBUF}) {
    if (::setsockopt(fd, SOL_SOCKET, option, &buffer, sizeof buffer) != 0) ++refusals;
  }
  const int on = 1, tos = 2;
  (void)::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);

  LinkClock& clock = setup.clock != nullptr ? *setup.clock : system_link_clock();
  auto impl = std::make_unique<Impl>(clock, peer, DgramSocket::open(fd));
  impl->icmp_fd = fd;
  impl->counters.buffer_refusals = refusals;
  impl->state = reliable_link_state_new(k, r, symbol_size, setup.stream_id);
  impl->sliding_session = setup.sliding_session;
  impl->dropped_words = DroppedWords(setup.socket_record, setup.drops_said);
  impl->filters = delivery_filters_new(std::max<std::uint64_t>(symbol_size * k, 1));
  impl->sensor = setup.sensor ? std::move(setup.sensor) : link_sensor_open(std::nullopt);
  if (setup.watch_net_events) impl->watcher.emplace(NetEventsWatcher::spawn(std::nullopt));
  const std::uint64_t now = clock.now_ns();
  impl->start_ns = impl->last_control_ns = impl->last_train_ns = impl->budget_at_ns = now;
  impl->last_silent_resend_ns = now;
  // The first send reports and samples at once; the first train waits 2 s.
  impl->last_report_ns = now - kPathReportEveryNs;
  impl->last_sensor_ns = now - kSensorEveryNs;
  impl->window_max = impl->state.window_limit = impl->state.window;
  impl->window_w = static_cast<float>(impl->state.window);
  return RsLink(std::move(impl));
}

void RsLink::replace_socket(DgramSocket socket, int icmp_fd) {
  impl_->socket = std::move(socket);
  impl_->icmp_fd = icmp_fd;
}

std::expected<void, IoFailure> RsLink::Impl::send_train(const Interrupt& stop) {
  const std::uint8_t train = train_no++;
  for (std::size_t i = 0; i < kTrainProbes; ++i) {
    ControlFrame f;
    f.train_probes.push_back({train, static_cast<std::uint8_t>(i), now_us()});
    std::vector<std::uint8_t> bytes = control_frame_encode(f);
    control_frame_pad_probe(bytes);
    if (auto sent = send_one(bytes, stop); !sent) return sent;
  }
  last_train_ns = clock.now_ns();
  ++counters.trains;
  return {};
}

std::expected<void, IoFailure> RsLink::send(std::span<const std::uint8_t> item, const Interrupt& stop) {
  // The item's length travels as a u16 and its datagram must fit UDP: a
  // longer item would arrive cut short under a wrong length, so it is refused.
  if (item.size() > kMaxBlockItem) {
    return std::unexpected(IoFailure::made(IoErrorKind::InvalidInput,
                                           "an item of " + std::to_string(item.size()) +
                                               " bytes does not fit a block-code datagram, which holds at most " +
                                               std::to_string(kMaxBlockItem)));
  }
  Impl& m = *impl_;
  m.drain_icmp();
  const std::size_t want = std::max<std::size_t>(m.output.depth, 1);
  if (want != m.depth) {
    // A new depth applies from the next block on; what waits goes at the old one.
    if (auto sent = m.send_pending(stop); !sent) return sent;
    m.depth = want;
  }
  Datagrams block = rs_push_item(m.state, item);
  if (!block.empty()) {
    m.pending.push_back(std::move(block));
    m.sent_ring.emplace_back(m.state.next_count - 1, m.now_us());
    // The ring only needs what is not yet acknowledged; the window bounds that.
    while (m.sent_ring.size() > 65'536) m.sent_ring.pop_front();
    if (m.pending.size() >= m.depth) {
      if (auto sent = m.send_pending(stop); !sent) return sent;
    }
  }
  refresh_link();
  if (auto reported = periodic_frame(stop); !reported) return std::unexpected(reported.error());
  if (m.clock.now_ns() - m.last_train_ns >= kTrainEveryNs) {
    if (auto sent = m.send_train(stop); !sent) return sent;
  }
  return control(stop);
}

std::expected<void, IoFailure> RsLink::flush(const Interrupt& stop) {
  Impl& m = *impl_;
  Datagrams block = rs_flush(m.state);
  if (!block.empty()) {
    m.pending.push_back(std::move(block));
    m.sent_ring.emplace_back(m.state.next_count - 1, m.now_us());
  }
  return m.send_pending(stop);
}

void RsLink::refresh_link() {
  Impl& m = *impl_;
  const std::uint64_t now = m.clock.now_ns();
  if (now - m.last_sensor_ns >= kSensorEveryNs && m.sensor) {
    const LinkReading r = m.sensor->read();
    auto unit = [](float v) { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); };
    float bad = 0;
    if (r.error_ratio) bad = std::max(bad, unit(*r.error_ratio));
    if (r.retry_ratio) bad = std::max(bad, unit(*r.retry_ratio));
    if (r.rate_fraction) bad = std::max(bad, unit(1.0f - unit(*r.rate_fraction)));
    if (r.signal_quality) bad = std::max(bad, unit(1.0f - static_cast<float>(*r.signal_quality) / 100.0f));
    m.badness = bad;
    const auto kind = static_cast<std::uint8_t>(r.kind);
    if (kind != m.link_kind && m.link_kind != 0) m.sensor_change = 1.0f;
    m.link_kind = kind;
    m.quality = r.signal_quality ? *r.signal_quality
                                 : static_cast<std::uint8_t>(std::clamp((1.0f - bad) * 100.0f, 0.0f, 255.0f));
    m.link_rate_kbps = r.link_rate_kbps.value_or(0);
    m.rate_fraction = r.rate_fraction.value_or(0);
    m.last_sensor_ns = now;
  }
  m.sensor_change *= 0.9f;
  m.mtu_drop *= 0.9f;
}

std::uint8_t RsLink::Impl::path_kind() const {
  if (link_kind != 0) return link_kind;
  if (rtt_n < 30 || !(rtt_m2 > 0)) return 0;
  const double n = static_cast<double>(rtt_n);
  const double g = std::sqrt(n) * rtt_m3 / std::pow(rtt_m2, 1.5);
  const double kurt = n * rtt_m4 / (rtt_m2 * rtt_m2);
  if (!(kurt > 0)) return 0;
  const double b = (g * g + 1) / kurt;
  const auto c = static_cast<float>(std::clamp((b - 5.0 / 9.0) / (4.0 / 9.0), 0.0, 1.0));
  return c > 0.15f ? 3 : 0;
}

void RsLink::set_handed_from_held(HandedFromHeld ask) { impl_->handed_from_held = std::move(ask); }

std::expected<bool, IoFailure> RsLink::periodic_frame(const Interrupt& stop) {
  Impl& m = *impl_;
  const std::uint64_t now = m.clock.now_ns();
  if (now - m.last_report_ns < kPathReportEveryNs) return false;
  ++m.report_seq;
  ControlFrame f;
  f.send_time = SendTime{m.now_us(), 0};
  f.stream_id = m.state.stream_id;
  f.sender_state = SenderState{static_cast<std::uint8_t>(std::min<std::uint32_t>(m.state.unacked_blocks(), 255))};
  // A reader started again beside this stream starts where this sender holds.
  f.held_from = m.state.acked_through;
  if (m.handed_from_held) f.handed_from_held = m.handed_from_held(m.state.acked_count);
  f.sliding_session = m.sliding_session;
  f.frame_counts = FrameCounts{m.report_seq, static_cast<std::uint32_t>(m.counters.frames_received)};
  f.link = LinkField{m.path_kind(), m.quality};
  if (m.watcher) {
    if (const std::uint32_t mtu = m.watcher->state().mtu.load(std::memory_order_relaxed); mtu != 0) {
      f.mtu = static_cast<std::uint16_t>(mtu);
    }
  }
  if (auto sent = m.send_one(control_frame_encode(f), stop); !sent) return std::unexpected(sent.error());
  m.last_report_ns = m.clock.now_ns();
  ++m.counters.path_reports;
  return true;
}

void RsLink::Impl::take_round_trip(std::uint64_t rtt_us) {
  const double x = static_cast<double>(rtt_us);
  const double n1 = static_cast<double>(rtt_n);
  const double n = n1 + 1;
  const double delta = x - rtt_mean;
  const double dn = delta / n, dn2 = dn * dn, term1 = delta * dn * n1;
  rtt_mean += dn;
  rtt_m4 += term1 * dn2 * (n * n - 3 * n + 3) + 6 * dn2 * rtt_m2 - 4 * dn * rtt_m3;
  rtt_m3 += term1 * dn * (n - 2) - 3 * dn * rtt_m2;
  rtt_m2 += term1;
  ++rtt_n;
}

void RsLink::Impl::decide() {
  const LossReport l = loss.value_or(LossReport{});
  const std::uint64_t srtt = filters.srtt_us;
  const std::uint64_t min_rtt = filters.min_rtt_us().value_or(srtt);
  const float queue_ms = srtt > min_rtt ? static_cast<float>(srtt - min_rtt) / 1000.0f : 0.0f;
  float dis = std::max({sensor_change, path_movement, route_change, mtu_drop});
  if (period_strength >= 0.4f && period_s > 0 && next_spike_s <= 2.0f) dis = std::max(dis, period_strength);
  std::uint8_t shortfall = 0;
  if (rate_fraction > 0.5f && loss_kind_share < 0.5f && link_rate_kbps > 0) {
    if (auto rate = filters.max_rate(); rate && *rate > 0) {
      const double ratio = static_cast<double>(link_rate_kbps) * 1000.0 / (8.0 * static_cast<double>(*rate));
      const double lg = std::round(std::log2(ratio));
      shortfall = static_cast<std::uint8_t>(std::clamp(std::isnan(lg) ? 0.0 : lg, 0.0, 3.0));
    }
  }
  RedundancyInputs in;
  in.loss = static_cast<float>(l.loss) / 255.0f;
  in.jitter_share = static_cast<float>(l.jitter) / 255.0f;
  in.delay_trend = l.delay_trend == 2 ? 0.1f : l.delay_trend == 0 ? -0.1f : 0.0f;
  in.link_badness = badness;
  in.disruption = dis;
  in.congestion_marks = std::max(marked_ratio, mark_share);
  in.congestion_share = loss_kind_share;
  in.feedback_loss = reverse_loss;
  in.queue_delay_ms = queue_ms;
  in.rate_shortfall = shortfall;
  output = policy.decide(in);
  state.r = parity_for_loss(state.k, in.loss, output.min_parity, state.r_min, state.r_max);
}

void RsLink::Impl::window_step() {
  if (!window_flag || !retransmit.empty()) return;
  const std::uint64_t now = now_us();
  if (now < earliest_adjust_us) return;
  const std::uint64_t every = std::max<std::uint64_t>(filters.srtt_us, 1000);
  if (last_step_us != 0 && now - last_step_us < every) return;
  last_step_us = now;
  const std::uint64_t srtt = filters.srtt_us;
  const std::uint64_t min_rtt = filters.min_rtt_us().value_or(srtt);
  const float d = srtt > min_rtt ? static_cast<float>(srtt - min_rtt) / 1000.0f : 0.0f;
  const float wmax = static_cast<float>(std::max<std::uint32_t>(window_max, 4));
  window_w += std::clamp((10.0f - d) / 10.0f, -window_w / 2.0f, window_w);
  window_w = std::clamp(window_w, 4.0f, wmax);
  std::uint32_t w = static_cast<std::uint32_t>(std::round(window_w));
  if (capacity_bps) {
    if (auto rate = filters.max_rate(); rate && *rate > 0) {
      const double c = std::clamp(2.0 * static_cast<double>(*capacity_bps) / (8.0 * static_cast<double>(*rate)), 0.1, 1.0);
      w = std::min(w, std::max<std::uint32_t>(static_cast<std::uint32_t>(std::ceil(wmax * c)), 4));
    }
  }
  state.window = std::max<std::uint32_t>(w, 1);
}

void RsLink::Impl::take_frame(const ControlFrame& f) {
  ++counters.frames_received;
  heard_ns = clock.now_ns();
  if (f.challenge && f.reader && reader && *f.reader != *reader && !reader_gone) {
    // A reader new at the address while the one before it has not said its
    // last word: that may still be on the path, overtaken by this challenge.
    // It is answered once the last word came or had the time to come (it
    // challenges again until answered), and what the one before says counts
    // meanwhile.
    const std::uint64_t now = heard_ns;
    if (!successor || successor->first != *f.reader) successor = {*f.reader, now};
    if (now - successor->second < successor_grace_ns()) return;
  }
  if (f.challenge) {
    ControlFrame answer;
    answer.challenge_answer = f.challenge;
    answer.sliding_session = sliding_session;
    // A reader admitted now starts where this sender holds, judged on every
    // frame that came before the challenge (they were taken in first); when
    // items from there are already its caller's, it is told that too, before
    // the first block it could hand out. A reader that marks its challenge is
    // the one served from here on.
    answer.held_from = state.acked_through;
    if (handed_from_held) answer.handed_from_held = handed_from_held(state.acked_count);
    if (f.reader && f.reader != reader) {
      if (reader && !reader_gone) dropped_words.successor_answered(peer);
      dropped_words.serving();
      reader = f.reader;
      reader_gone = false;
      successor.reset();
    }
    if (auto sent = socket.send_to(control_frame_encode(answer), peer); sent) {
      ++counters.challenges_answered;
    } else if (counters.challenge_failures++ == 0) {
      link_diagnostic("quenlor: could not answer the session challenge for epoch " +
                      std::to_string(f.challenge->stream_id) + ": " + sent.error().text() +
                      " - this sender will not be admitted\n");
    }
  }
  const std::uint64_t now = clock.now_ns();
  last_control_ns = now;
  // A new challenge comes from a reader that does not know this stream, most
  // often one started again, which has none of what is held: everything held
  // goes to it again at once, once (its backoff counted afresh). Left to its
  // requests, it would get a block a round trip while the window is full and
  // nothing new goes out.
  const bool new_reader = f.challenge && f.challenge != last_challenge;
  if (f.challenge) last_challenge = f.challenge;
  if (new_reader) {
    silent = false;
    resend_from(state.acked_count, now, true);
    // What was sent before the receiver came back reaches it only now (sent
    // again, or first heard by a reader started again): its send times would
    // time the silence, not the path, and a round trip grown so (eight of it
    // make the next quiet period) would hold back, for as long, the resend
    // that lets the next reader started there hear this stream at all.
    sent_ring.clear();
  }
  if (f.frame_counts) {
    highest_peer_seq = std::max(highest_peer_seq, f.frame_counts->sent);
    const double highest = std::max<double>(highest_peer_seq, 1);
    const double counted = static_cast<double>(counters.frames_received);
    reverse_loss = highest_peer_seq > counters.frames_received
                       ? static_cast<float>(std::min((highest - counted) / highest, 1.0))
                       : 0.0f;
  }
  if (f.path) {
    path_movement = (last_hops && *last_hops != f.path->hops) ? 1.0f : path_movement * 0.85f;
    last_hops = f.path->hops;
    const float target = (f.path->ecn & 3) == 3 ? 1.0f : 0.0f;
    mark_share += 0.2f * (target - mark_share);
    if (f.path->ecn_marked != 0) {
      marked_ratio = std::min(static_cast<float>(f.path->ce_marked) / static_cast<float>(f.path->ecn_marked), 1.0f);
    }
  }
  if (f.mtu && *f.mtu != 0) {
    if (peer_mtu != 0 && *f.mtu < peer_mtu) mtu_drop = 1.0f;
    peer_mtu = *f.mtu;
  }
  if (f.capacity) capacity_kbps = f.capacity;
  if (f.forecast_kbps) capacity_bps = saturating_mul(*f.forecast_kbps, 125);
  if (f.periodicity) {
    period_s = static_cast<float>(f.periodicity->period_tenths) / 10.0f;
    next_spike_s = static_cast<float>(f.periodicity->next_spike_tenths) / 10.0f;
    period_strength = static_cast<float>(f.periodicity->strength) / 255.0f;
  }
  // What a reader before the one that challenged last says (late on the path)
  // releases, asks for and times nothing: the new one was told where to start
  // and may still want what the old one's caller had.
  if (f.reader && reader && *f.reader != *reader) {
    ++counters.other_readers;
    return;
  }
  if (silent) {
    // The reader is heard again. Its requests name what it lacks below the
    // newest block it rebuilt, so the newest held block goes again (through
    // its backoff), and the reader asks for the rest: a path that went dark
    // both ways lost what went while it was, and the reader's requests bring
    // it back a round trip later. (All that was held went again at every such
    // return: where the path bunches its traffic, or a host or relay starved
    // of the processor holds it in a queue, the reader seemed quiet every few
    // hundred milliseconds, and each return put a window of copies, up to
    // 2,048 shards, in that queue ahead of what it waited for.)
    silent = false;
    if (!state.held.empty()) resend_from(std::prev(state.held.end())->first, now, false);
    sent_ring.clear();
  }
  if (f.acked_through || f.nak) {
    // What is asked for goes once the intake has taken in what followed the
    // request (send_asked), and a shard sent again lately is left to arrive.
    std::uint32_t mask = f.nak ? f.nak->shard_mask : 0;
    if (f.nak && f.nak->block <= kBlockNumberMask) {
      const std::uint64_t b = block_count_near(state.next_count, f.nak->block);
      if (state.held.contains(b)) {
        const std::uint32_t due = resends.due(b, mask, now, resend_guard_us(filters.srtt_us) * 1000);
        counters.repeats_held += static_cast<std::uint64_t>(std::popcount(mask & ~due));
        mask = due;
      }
    }
    const std::uint64_t acked_before = state.acked_count;
    Datagrams resend = rs_serve_nak(state, {f.acked_through, f.nak ? std::optional(f.nak->block) : std::nullopt, mask});
    if (state.acked_count != acked_before) released_by = f.reader;
    resends.release_below(state.acked_count);
    for (Datagram& d : resend) asked.push_back(std::move(d));
  }
  if (f.acked_through) {
    const std::uint64_t reader_at = block_count_near(state.next_count, *f.acked_through);
    const bool behind = reader_at < state.acked_count;
    // A reader that waits below what a reader before it acknowledged lacks
    // what that one's caller has: those blocks stay acknowledged.
    if (behind) owed_to_successor = f.reader != released_by;
    owed.heard(reader_at, behind, now);
  }
  if (f.reader && f.last_word) reader_gone = true;  // what the reader's caller had, said last
  if (f.acked_through || f.rebuilt_through) {
    // The path is timed by what the reader rebuilt, when it says: its
    // acknowledgement waits for its caller's poll, which is no delay of the
    // path (timed by it, a caller that polls late shrank the window until one
    // thread that sends and polls waited on itself). It releases nothing.
    if (f.rebuilt_through) {
      // The latest word stands (a reader started again has not what its
      // predecessor held); a claim past what was sent counts for nothing.
      const std::uint64_t rebuilt = block_count_near(state.next_count, *f.rebuilt_through);
      if (rebuilt <= state.next_count) state.rebuilt_count = rebuilt;
    }
    const std::uint64_t timed = std::clamp(state.rebuilt_count, state.acked_count, state.next_count);
    std::optional<std::uint64_t> newest_send;
    while (!sent_ring.empty() && sent_ring.front().first < timed) {
      newest_send = sent_ring.front().second;
      sent_ring.pop_front();
    }
    const std::uint64_t at = now_us();
    const std::uint64_t rtt = newest_send && at > *newest_send ? at - *newest_send : 0;
    rs_delivery_sample(filters, timed, at, rtt, newest_send.value_or(at));
    if (rtt > 0) take_round_trip(rtt);
  }
  if (f.loss_report) {
    loss = f.loss_report;
    const std::uint8_t kind = f.loss_report->loss_kind;
    if (kind >= 1 && kind <= 3) {
      const float v = kind == 3 ? 0.5f : kind == 2 ? 1.0f : 0.0f;
      loss_kind_share += (v - loss_kind_share) / 8.0f;
    }
  }
  if (watcher && watcher->state().changed.load(std::memory_order_relaxed) != 0) {
    const auto since = std::chrono::steady_clock::now() - watcher->state().base;
    const double changed_s = static_cast<double>(watcher->state().last_change_ns.load(std::memory_order_relaxed)) / 1e9;
    const double a = std::max(std::chrono::duration<double>(since).count() - changed_s, 0.0);
    route_change = static_cast<float>(std::exp2(-a / 2.0));
  } else {
    route_change = 0;
  }
  // The redundancy decision runs on feedback, the frames that carry the
  // receiver's loss report; a bare challenge or acknowledgement moves nothing.
  if (f.loss_report) decide();
  window_step();
}

void RsLink::Impl::resend_from(std::uint64_t from, std::uint64_t now_ns, bool afresh) {
  // What waits to go again goes to whoever now reads at the address: sent
  // afresh, nothing of it needs to go twice.
  if (afresh) retransmit.clear();
  const std::uint64_t guard = resend_guard_us(filters.srtt_us) * 1000;
  for (auto it = state.held.lower_bound(from); it != state.held.end(); ++it) {
    const EncodedBlock& block = it->second;
    const std::uint32_t data = block.k >= 32 ? 0xFFFF'FFFFu : (std::uint32_t{1} << block.k) - 1;
    std::uint32_t mask = data;
    if (afresh) {
      resends.sent(it->first, data, now_ns);
    } else {
      mask = resends.due(it->first, data, now_ns, guard);
      counters.repeats_held += static_cast<std::uint64_t>(std::popcount(data & ~mask));
    }
    for (std::size_t i = 0; i < block.k; ++i) {
      if (((mask >> i) & 1) == 0) continue;
      retransmit.push_back(rs_shard_datagram(block, block_wire_number(it->first), i, kShardResend, state.stream_id));
    }
  }
}

bool RsLink::Impl::released(const Datagram& d) const {
  const auto h = parse_shard_header(d);
  return h && !(h->flags & kShardOuter) && block_count_near(state.next_count, h->block) < state.acked_count;
}

std::expected<void, IoFailure> RsLink::Impl::send_asked(const Interrupt& stop) {
  std::erase_if(asked, [&](const Datagram& d) {
    const bool stale = released(d);
    counters.stale_skipped += stale;
    return stale;
  });
  if (asked.empty()) return {};
  Datagrams resend = std::exchange(asked, {});
  if (auto sent = send_batch(resend, stop); !sent) {
    counters.retransmit_failures += resend.size();
    if (!first_retransmit_failure) {
      first_retransmit_failure = sent.error().text();
      link_diagnostic("quenlor: retransmit egress failed for " + std::to_string(resend.size()) +
                      " datagram(s): " + sent.error().text() + "\n");
    }
    return sent;
  }
  counters.retransmitted += resend.size();
  return {};
}

std::expected<void, IoFailure> RsLink::Impl::spend_budget(const Interrupt& stop) {
  if (retransmit.empty()) return {};
  const std::uint64_t now = clock.now_ns();
  const double rate = std::max<double>(static_cast<double>(filters.max_rate().value_or(0)), 1'000'000.0);
  budget = std::min(budget + static_cast<double>(now - budget_at_ns) / 1e9 * rate, kRetransmitBudgetCap);
  budget_at_ns = now;
  while (!retransmit.empty() && static_cast<double>(retransmit.front().size()) <= budget) {
    Datagram d = std::move(retransmit.front());
    retransmit.pop_front();
    budget -= static_cast<double>(d.size());
    if (released(d)) {
      ++counters.stale_skipped;
      continue;
    }
    if (auto sent = send_one(d, stop); !sent) return sent;
    ++counters.retransmitted;
  }
  return {};
}

std::expected<void, IoFailure> RsLink::control(const Interrupt& stop) {
  Impl& m = *impl_;
  // What goes again is judged on everything the reader has said, as the
  // sliding sender's stall is: with its acknowledgements still waiting at the
  // socket (this end descheduled, or stopped), its silence sent the oldest
  // held block again, and a request it made before them the block it named,
  // though its caller had it; a reader started since at its port took that
  // for where the stream stands, and handed it out again.
  const HeardAll::Answer heard = m.heard.ask(m.socket);
  const bool quiet_heard = heard.caught_up && m.quiet(m.clock.now_ns());
  std::uint8_t buffer[256];
  InterruptPacer pacer(stop, 64);
  // At most a queue's worth per call: a peer that floods frames cannot keep
  // the sender from sending.
  for (std::size_t taken = 0; taken < kControlFramesPerCall; ++taken) {
    // A stop asked for ends the intake between two frames, never with one
    // taken and not read: what the reader said last (its acknowledgement, its
    // last word, a successor's challenge) would be lost at this end, as if
    // the path had lost it. The rest stays queued for the next call.
    if (pacer.stop_now()) return std::unexpected(interrupted());
    auto got = m.socket.recv_from(buffer);
    if (!got) {
      const IoErrorKind kind = got.error().kind();
      if (kind == IoErrorKind::WouldBlock || kind == IoErrorKind::TimedOut || given_up_quietly(kind)) break;
      return std::unexpected(got.error());
    }
    const auto& [size, source] = *got;
    // Only the peer speaks for this link: anyone else could release blocks
    // the receiver still needs, draw resends or steer the redundancy.
    if (!(source == m.peer)) {
      ++m.counters.foreign_frames;
      continue;
    }
    const auto frame = control_frame_decode(std::span(buffer, size));
    if (!frame) continue;
    const bool bare_challenge =
        frame->challenge && *frame == ControlFrame{.challenge = frame->challenge, .reader = frame->reader};
    const bool named = frame->stream_id ? *frame->stream_id == m.state.stream_id
                                        : bare_challenge && frame->challenge->stream_id == m.state.stream_id;
    if (!named) {
      ++m.counters.unnamed_frames;
      continue;
    }
    if (claims_unsent(*frame, m.state)) {
      ++m.counters.false_claims;
      continue;
    }
    m.take_frame(*frame);
  }
  // Requests and queued resends likewise: one the reader's acknowledgement,
  // still at the socket, made stale (a request before it, as its probe of the
  // tail; everything held, queued for a reader back from silence) would reach
  // a reader started since at its port.
  if (!heard.enough) return {};
  if (auto sent = m.send_asked(stop); !sent) return sent;
  // A receiver that has gone quiet: the oldest held block's data shards again,
  // at most once per quiet period.
  const std::uint64_t now = m.clock.now_ns();
  if (quiet_heard && m.quiet(now)) {
    m.silent = true;
    if (now - m.last_silent_resend_ns >= m.quiet_ns()) {
      m.last_silent_resend_ns = now;
      const Datagrams resend = rs_resend_block(m.state, block_wire_number(m.state.held.begin()->first));
      if (auto sent = m.send_batch(resend, stop); !sent) return sent;
      ++m.counters.silent_resends;
    }
  }
  return m.spend_budget(stop);
}

}  // namespace quenlor
