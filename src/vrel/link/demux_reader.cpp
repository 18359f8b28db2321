#include "vrel/link/demux_reader.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "vrel/base/fnv_hash.hpp"
#include "vrel/base/little_endian.hpp"
#include "vrel/base/named_thread.hpp"
#include "vrel/link/control_frame.hpp"
#include "vrel/link/link_clock.hpp"
#include "vrel/link/link_env.hpp"
#include "vrel/link/path_budget.hpp"
#include "vrel/link/peer_socket.hpp"
#include "vrel/link/quiet_pace.hpp"

namespace quenlor {

namespace {

void sleep_us(std::uint64_t micros) { system_link_clock().sleep_ns(micros * 1000); }

std::uint64_t splitmix64(std::uint64_t& state) noexcept {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The data datagrams counted lately, to tell a copy the path made from a
// datagram the sender sent. Every data datagram a sender writes has a header
// of its own (a sequence or repair number, a send time, a resend flag), so
// the first 32 bytes and the length name it; a copy comes within a few
// datagrams of its original, well inside the table's reach. A slot keeps the
// latest datagram whose name falls on it.
class RecentCopies {
 public:
  bool seen_before(std::span<const std::uint8_t> bytes) noexcept {
    const std::uint64_t name = fnv1a_64(bytes.first(std::min<std::size_t>(bytes.size(), 32)),
                                     kFnvOffsetBasis64 ^ bytes.size()) | 1;
    std::uint64_t& slot = slots_[(name >> 1) % slots_.size()];
    if (slot == name) return true;
    slot = name;
    return false;
  }

 private:
  std::array<std::uint64_t, 4096> slots_{};
};

struct Peer {
  SocketAddress address;
  std::uint64_t heard_ns;
  // Anyone can put any source address on a datagram: a peer is sent no more
  // than three times what arrived from it.
  PathBudget budget;
  // The count last reported to it, and when.
  std::optional<std::uint64_t> count_sent;
  std::uint64_t count_sent_ns = 0;
};

// Both queues marked as receiving while it lives.
class MarkReceiving {
 public:
  explicit MarkReceiving(const DemuxContext& c) : sliding_(*c.sliding_queue), block_(*c.block_queue) {
    sliding_.mark_receiving(true);
    block_.mark_receiving(true);
  }
  ~MarkReceiving() {
    sliding_.mark_receiving(false);
    block_.mark_receiving(false);
  }
  MarkReceiving(const MarkReceiving&) = delete;
  MarkReceiving& operator=(const MarkReceiving&) = delete;

 private:
  DemuxQueue& sliding_;
  DemuxQueue& block_;
};

class Reader {
 public:
  explicit Reader(DemuxContext& c) : c_(c), buffer_(kDatagramFrameBytes) {
    if (c_.strangers) strangers_ = std::make_unique<DatagramBatch>();
    if (!c_.clock_ns) c_.clock_ns = &monotonic_ns;
    if (!c_.receive) {
      const int fd = c_.socket->fd();
      auto drops = c_.kernel_drops.get();
      c_.receive = [fd, drops](std::span<std::uint8_t> b) { return recv_with_source(fd, b, drops); };
    }
    last_report_ns_ = c_.clock_ns();
  }

  void run() {
    DemuxStats& s = *c_.stats;
    // Since when the loop has done only its own work: a receive, a route, a
    // report, a pause of 100 microseconds. A stretch far longer than that is
    // time this thread did not run (stopped, or kept off the processor).
    std::uint64_t own_since = monotonic_ns();
    while (!c_.stop->load(std::memory_order_acquire)) {
      s.attempts.fetch_add(1, std::memory_order_relaxed);
      const std::uint64_t now = c_.clock_ns();
      s.last_attempt_ns.store(now >= c_.link_start_ns ? now - c_.link_start_ns : 0, std::memory_order_relaxed);
      std::uint64_t own = monotonic_ns();
      if (own - own_since >= kUnreadStretchNs) s.unread_ns.fetch_add(own - own_since, std::memory_order_relaxed);
      if (c_.service && now - last_service_ns_ >= kServiceEveryNs) {
        last_service_ns_ = now;
        c_.service();
        own = monotonic_ns();
      }
      own_since = own;
      look_up_peer();
      // Straight back to the next receive after an error (skipping the
      // recovered line and the reports) or a path check answered.
      bool next_at_once = false;
      const auto got = [&] {
        // Marked from before the receive until the datagram is routed, so
        // that a consumer that finds the socket empty knows it is queued.
        const MarkReceiving marked(c_);
        auto received = c_.receive(buffer_);
        next_at_once = received ? !on_datagram(std::span(buffer_.data(), received->size), *received)
                                : !on_error(received.error());
        return received;
      }();
      if (next_at_once) continue;
      if (in_error_) {
        link_diagnostic("quenlor: demux reader socket recovered\n");
        in_error_ = false;
      }
      const bool empty = !got && got.error().kind() == IoErrorKind::WouldBlock;
      report_if_due(!got);
      // The pause after finding the socket empty comes after the report, whose
      // count is then complete however long the pause turns out. Strangers are
      // read before it, a batch a turn, the peer's socket looked at again
      // between two: they never hold up the peer's words, and a newcomer among
      // them (a receiving end's next sender) is heard as fast as this thread
      // reads. What their socket cannot hold meanwhile the kernel drops before
      // this thread spends anything on it. No pause while they come in full
      // batches.
      if (empty && !take_strangers()) sleep_us(100);
    }
  }

 private:
  // False when the loop goes on at the next receive at once.
  bool on_error(const IoFailure& e) {
    DemuxStats& s = *c_.stats;
    switch (e.kind()) {
      case IoErrorKind::WouldBlock:
        s.would_block.fetch_add(1, std::memory_order_relaxed);
        return true;
      case IoErrorKind::TimedOut:
      case IoErrorKind::Interrupted:
        return true;
      default:
        // A socket connected to the peer hears of the peer's port closed for
        // a moment (between two readers) as an error of its next receive,
        // which consumes it: nothing is wrong with the socket.
        if (c_.strangers && is_path_news(e)) return false;
        s.errors.fetch_add(1, std::memory_order_relaxed);
        if (!in_error_) link_diagnostic("quenlor: demux reader socket error: " + e.text() + "\n");
        sleep_us(200);
        in_error_ = true;
        return false;
    }
  }

  // False when the datagram was a path check answered here. `in_room`: it
  // came on the socket the peer's words come on.
  bool on_datagram(std::span<const std::uint8_t> bytes, const ReceivedDatagram& d, bool in_room = true) {
    DemuxStats& s = *c_.stats;
    const std::uint8_t type = bytes.empty() ? 0 : bytes[0];
    s.received.fetch_add(1, std::memory_order_relaxed);
    if (type >= 10 && type <= 19) s.sliding.fetch_add(1, std::memory_order_relaxed);
    const bool stranger = peer_ != nullptr && !(*peer_ == d.source);
    if (stranger) {
      s.strangers.fetch_add(1, std::memory_order_relaxed);
      if (in_room) s.strangers_in_room.fetch_add(1, std::memory_order_relaxed);
    } else {
      hear(d.source, d.size);
    }
    if (d.truncated) {
      // Longer than any datagram of the link: routing a cut copy would hand
      // the codes a datagram nobody sent.
      s.truncated.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    if (auto answer = path_check_answer(bytes)) {
      if (c_.answer_checks_of && load_le<std::uint64_t>(&(*answer)[1]) != *c_.answer_checks_of) {
        s.foreign_checks.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      if (c_.answer_checks_of) {
        if (!stranger) note_own_check(bytes, d);
        // The end answers it in its turn among the reports, with where its
        // stream stands once it has taken in everything that came before.
        route(type, bytes, d);
        return true;
      }
      if (::sendto(c_.socket->fd(), answer->data(), answer->size(), MSG_NOSIGNAL, d.source.get(), d.source.size()) < 0) {
        c_.failures->fetch_add(1, std::memory_order_relaxed);
      }
      return false;
    }
    // Only its peer speaks for a sending end's link: anything else a
    // stranger sends would be read only to be refused, and in a queue it
    // could fill, ahead of the peer's words. A receiving end hears newcomers.
    if (stranger && c_.peer) return true;
    if (c_.drop_percent != 0 && is_data_datagram(type) && splitmix64(c_.drop_state) % 100 < c_.drop_percent) {
      return true;
    }
    // The count is of distinct datagrams: a copy the path made must not make
    // up, in the sender's loss figure, for one the path lost.
    if (c_.received && is_data_datagram(type) && !copies_.seen_before(bytes)) {
      c_.received->fetch_add(1, std::memory_order_relaxed);
    }
    route(type, bytes, d, stranger);
    return true;
  }

  void route(std::uint8_t type, std::span<const std::uint8_t> bytes, const ReceivedDatagram& d,
             bool stranger = false) {
    auto record = [&] { return DemuxRecord{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), d.source, d.received_ns}; };
    if (type == kBlockShardType || type == kControlFrameType) {
      (stranger && c_.block_strangers ? c_.block_strangers : c_.block_queue)->push(record());
      return;
    }
    if (type >= 10 && type <= 19) {
      (stranger && c_.sliding_strangers ? c_.sliding_strangers : c_.sliding_queue)->push(record());
      return;
    }
    if (type == kReceivedCountType && c_.peer_count) {
      if (c_.peer && !(*c_.peer == d.source)) {
        // Only the peer's own count may steer the sender's code.
        c_.stats->unrouted.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      if (auto count = parse_received_count(bytes)) {
        c_.peer_count->store(*count, std::memory_order_relaxed);
        if (c_.peer_report) c_.peer_report->store(make_shared_value<PeerCount>(PeerCount{*count, arrival_ns(d)}));
        return;
      }
    }
    if (type == kCodeSwitchType && c_.pending_switch) {
      if (auto sw = parse_code_switch(bytes)) {
        // The followed sender's announcement waits for poll whatever strangers
        // send meanwhile (poll takes the latest alone). Only this thread
        // stores, so the one it keeps cannot change under it but to be taken.
        if (stranger) {
          const Shared<CodeSwitch> waiting = c_.pending_switch->load();
          if (waiting && waiting->source == *peer_) {
            c_.stats->unrouted.fetch_add(1, std::memory_order_relaxed);
            return;
          }
        }
        sw->source = d.source;
        c_.pending_switch->store(make_shared_value<CodeSwitch>(*sw));
        return;
      }
    }
    c_.stats->unrouted.fetch_add(1, std::memory_order_relaxed);
    if (!said_unrouted_) {
      said_unrouted_ = true;
      link_diagnostic("quenlor: demux has no route for a datagram from " + d.source.text() + ", first byte " +
                      std::to_string(type) + ", " + std::to_string(bytes.size()) + " bytes - it is being discarded\n");
    }
  }

  // The end's peer for the datagrams of this turn of the loop.
  void look_up_peer() {
    if (c_.peer) {
      peer_ = &*c_.peer;
    } else if (c_.report_to) {
      followed_ = c_.report_to->load();
      peer_ = followed_.get();
    }
  }

  // A batch from the end's own socket, where every address but its peer's
  // lands (the peer's too, before a receiving end follows it, or were the two
  // sockets ever to disagree); true when it came full.
  bool take_strangers() {
    if (!strangers_) return false;
    // Errors say nothing here: the socket is connected to nothing.
    const std::size_t got = strangers_->receive(c_.strangers->fd()).value_or(0);
    for (std::size_t i = 0; i < got; ++i) {
      if (const auto d = strangers_->meta(i)) (void)on_datagram(strangers_->bytes(i), *d, false);
    }
    return got == DatagramBatch::kDatagrams;
  }

  // A check of the sending end's own session, from its peer. Release: the
  // acknowledgements queued after it are read against it.
  void note_own_check(std::span<const std::uint8_t> check, const ReceivedDatagram& d) {
    const std::uint64_t arrived = arrival_ns(d) + 1;
    if (c_.own_check_ns) {
      std::uint64_t none = 0;
      c_.own_check_ns->compare_exchange_strong(none, arrived, std::memory_order_release, std::memory_order_relaxed);
    }
    const std::uint64_t nonce = load_le<std::uint64_t>(&check[9]);
    if (nonce == own_nonce_) return;
    own_nonce_ = nonce;
    if (c_.own_checker_ns) c_.own_checker_ns->store(arrived, std::memory_order_release);
    if (c_.own_checkers) c_.own_checkers->fetch_add(1, std::memory_order_release);
  }

  std::uint64_t arrival_ns(const ReceivedDatagram& d) const { return arrival_on_clock(c_.clock_ns(), d.received_ns); }

  void hear(const SocketAddress& source, std::size_t bytes) {
    const std::uint64_t now = c_.clock_ns();
    for (auto& p : peers_) {
      if (p.address == source) {
        p.heard_ns = now;
        p.budget.received(bytes);
        return;
      }
    }
    if (peers_.size() >= c_.max_peers && !peers_.empty()) {
      // A flood of forged sources must not grow the table (nor the reports) for good.
      auto oldest = std::min_element(peers_.begin(), peers_.end(),
                                     [](const Peer& a, const Peer& b) { return a.heard_ns < b.heard_ns; });
      peers_.erase(oldest);
      c_.stats->peers_evicted.fetch_add(1, std::memory_order_relaxed);
    }
    peers_.push_back({source, now, {}, std::nullopt, 0});
    peers_.back().budget.received(bytes);
  }

  // After every receive, `drained` when it found the socket empty. The count
  // goes out once the socket has just been emptied, so that it holds
  // everything that had arrived by then, however long this thread was kept
  // from reading. Only a flood that has kept the thread reading without a
  // break for a whole period gets a count from the middle of it.
  void report_if_due(bool drained) {
    if (!c_.received) return;
    const std::uint64_t now = c_.clock_ns();
    if (drained) {
      flood_since_ns_.reset();
    } else if (!flood_since_ns_ || now - last_pass_ns_ > kPassGapNs) {
      flood_since_ns_ = now;  // reading again after a break, or after the thread was kept waiting
    }
    last_pass_ns_ = now;
    if (now - last_report_ns_ < kReportEveryNs) return;
    if (!drained && now - *flood_since_ns_ < kReportEveryNs) return;
    last_report_ns_ = now;
    std::erase_if(peers_, [now](const Peer& p) { return now - p.heard_ns >= kPeerSilentNs; });
    const std::uint64_t count = c_.received->load(std::memory_order_relaxed);
    const auto report = received_count_datagram(count);
    Shared<SocketAddress> only;
    if (c_.report_to && !(only = c_.report_to->load())) return;
    for (auto& p : peers_) {
      if (only && !(p.address == *only)) continue;
      // A count that has not grown tells a peer gone quiet nothing new: it is
      // repeated ever less often, in case the last one was lost.
      if (p.count_sent == count && now - p.count_sent_ns < quiet_interval(kReportEveryNs, now - p.heard_ns)) continue;
      p.count_sent = count;
      p.count_sent_ns = now;
      if (!p.budget.spend(report.size())) continue;
      if (::sendto(c_.socket->fd(), report.data(), report.size(), MSG_NOSIGNAL, p.address.get(), p.address.size()) < 0) {
        c_.failures->fetch_add(1, std::memory_order_relaxed);
      }
    }
  }

  DemuxContext& c_;
  std::vector<std::uint8_t> buffer_;
  std::vector<Peer> peers_;
  std::uint64_t last_report_ns_ = 0;
  std::uint64_t last_service_ns_ = 0;
  std::uint64_t last_pass_ns_ = 0;
  std::optional<std::uint64_t> flood_since_ns_;  // reading without finding the socket empty since
  static constexpr std::uint64_t kPassGapNs = 5'000'000;
  std::optional<std::uint64_t> own_nonce_;  // of the last check of the sending end's own session
  bool in_error_ = false;
  bool said_unrouted_ = false;
  RecentCopies copies_;
  std::unique_ptr<DatagramBatch> strangers_;
  // The end's peer (a sending end's reader, a receiving end's followed
  // sender; none: every address alike), and what holds a followed one.
  const SocketAddress* peer_ = nullptr;
  Shared<SocketAddress> followed_;
};

}  // namespace

void demux_reader_loop(DemuxContext context) noexcept {
  DemuxStats& stats = *context.stats;
  stats.alive.store(true, std::memory_order_release);
  try {
    Reader(context).run();
  } catch (const std::exception& e) {
    if (!context.stop->load(std::memory_order_acquire)) {
      link_diagnostic("quenlor: demux reader exited without a stop request\n");
    }
    link_diagnostic(std::string("quenlor: demux reader panicked: ") + e.what() + "\n");
  } catch (...) {
    if (!context.stop->load(std::memory_order_acquire)) {
      link_diagnostic("quenlor: demux reader exited without a stop request\n");
    }
    link_diagnostic("quenlor: demux reader panicked: non-string panic payload\n");
  }
  stats.alive.store(false, std::memory_order_release);
}

std::expected<ThreadHandle, IoFailure> spawn_demux_reader(DemuxContext context) {
  // The context goes into the thread's closure, and with it on a refusal:
  // the stats are kept apart to be marked after.
  const std::shared_ptr<DemuxStats> stats = context.stats;
  const int fd = context.socket ? context.socket->fd() : -1;
  const int strangers = context.strangers ? context.strangers->fd() : -1;
  stats->alive.store(true, std::memory_order_release);
  auto thread = start_thread("", [c = std::move(context)]() mutable { demux_reader_loop(std::move(c)); });
  if (!thread) {
    stats->alive.store(false, std::memory_order_release);
    return std::unexpected(IoFailure::from_errno_in(kThreadRefused, thread.error().os_code()));
  }
  // A forked child's copy of the end closes the child's copies of them.
  thread->holds_descriptor(fd);
  thread->holds_descriptor(strangers);
  return thread;
}

}  // namespace quenlor
