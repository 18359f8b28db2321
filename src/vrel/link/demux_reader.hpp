// The demux reader: one thread per link end that reads every datagram arriving
// on the end's socket, routes it by its first byte to the queue of the code
// that consumes it, answers path checks itself (a sending end's own are the
// end's to answer), applies the two small reports that need no protocol
// state, at a receiving end reports to each peer how many data datagrams
// arrived, and gives the end a turn about every millisecond to serve its peer
// while the end's caller is away.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "core/swap_cell.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/base/named_thread.hpp"
#include "vrel/link/dgram.hpp"
#include "vrel/link/link_clock.hpp"
#include "vrel/link/sens_unified.hpp"

namespace quenlor {

// A received-count report as a sending end's reader took it: the count and
// when it arrived (on the reader's clock).
struct PeerCount {
  std::uint64_t count = 0;
  std::uint64_t at_ns = 0;
};

// Counters the reader keeps and others only read.
struct DemuxStats {
  std::atomic<std::uint64_t> attempts{0};
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> would_block{0};
  std::atomic<std::uint64_t> sliding{0};           // first byte 10 to 19
  std::atomic<std::uint64_t> last_attempt_ns{0};   // since the link start
  std::atomic<std::uint64_t> errors{0};            // other than would-block and time-out
  std::atomic<std::uint64_t> unrouted{0};
  std::atomic<std::uint64_t> truncated{0};         // longer than the reader's buffer: dropped
  std::atomic<std::uint64_t> peers_evicted{0};     // the peer table was full
  std::atomic<std::uint64_t> foreign_checks{0};    // path checks of another session, unanswered
  // Datagrams from addresses other than the end's peer's (a sending end's
  // reader, a receiving end's followed sender): at a sending end dropped
  // unrouted but for path checks, at a receiving end routed to queues of
  // their own (newcomers are heard there); and of them, those that came on
  // the socket its peer's words come on, sharing their receive room.
  std::atomic<std::uint64_t> strangers{0};
  std::atomic<std::uint64_t> strangers_in_room{0};
  // How long, in all, the loop left its socket unread in stretches of
  // kUnreadStretchNs or more (its own work aside, and its turns serving the
  // end): the time its thread was stopped, or kept off the processor.
  std::atomic<std::uint64_t> unread_ns{0};
  std::atomic<bool> alive{false};                  // the reader's loop is running
};

struct DemuxContext {
  std::uint64_t link_start_ns = 0;  // monotonic; statistics count from it
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SharedSocket> socket;
  std::shared_ptr<DemuxQueue> sliding_queue = std::make_shared<DemuxQueue>();  // first bytes 10 to 19
  std::shared_ptr<DemuxQueue> block_queue = std::make_shared<DemuxQueue>();    // first bytes 1 and 4
  // A receiving end: the queues of the same datagrams from addresses other
  // than the followed sender's, which the codes take only once the two above
  // are empty. Bounded apart (kStrangersDepth), so that a flood of them
  // neither holds up the followed sender's datagrams nor crowds them out of
  // their queue: what does not fit is dropped at the strangers' cost.
  std::shared_ptr<DemuxQueue> sliding_strangers;
  std::shared_ptr<DemuxQueue> block_strangers;
  std::shared_ptr<std::atomic<std::uint64_t>> kernel_drops = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> failures = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<DemuxStats> stats = std::make_shared<DemuxStats>();
  // A receiving end: the latest code-switch announcement, and the count of data
  // datagrams received that its type-8 reports carry.
  std::shared_ptr<OptionalSwapCell<CodeSwitch>> pending_switch;
  std::shared_ptr<std::atomic<std::uint64_t>> received;
  // A sending end: the latest count its peer reported, and the same with when
  // it arrived.
  std::shared_ptr<std::atomic<std::uint64_t>> peer_count;
  std::shared_ptr<OptionalSwapCell<PeerCount>> peer_report;
  // A sending end's peer: type-8 reports are taken from it alone, and a
  // datagram from any other address is a stranger's, routed only when it is
  // a path check (none: a receiving end's peer is the sender it follows, in
  // `report_to`, and a bare reader hears every address alike).
  std::optional<SocketAddress> peer;
  // An end whose peer's words come on `socket` alone (connected to the peer):
  // the end's own socket, where every other address's datagrams land. Read
  // only once `socket` is found empty, a batch at a time, so that strangers
  // never sit ahead of the peer's words nor take their room. A receiving end
  // puts the socket connected to the sender it follows behind `socket`'s
  // number as it takes one (until then, and where the system refuses it the
  // second socket, the number names this one, read first as it once was).
  std::shared_ptr<SharedSocket> strangers;
  // A sending end answers only the path checks that name its own sliding
  // session (none: every check, here). A check of another session is its dead
  // predecessor's, re-sent after the path moved: answering it would prove that
  // session at this end's address, and the reader would send this end the
  // predecessor's acknowledgements, which name items by number alone. A check
  // of its own session goes to the sliding queue, among the reports: the end
  // answers it in its turn, saying where its stream stands.
  std::optional<std::uint64_t> answer_checks_of;
  // A sending end: when (on `clock_ns`, plus one so that 0 says "not yet")
  // the first path check naming its own session arrived from its peer. The
  // reader sends no acknowledgement of a session before it checks it, and
  // stops acknowledging the session it replaces once it sees the newcomer, so
  // only what comes a while after this can be this session's (the sliding
  // sender's fence).
  std::shared_ptr<std::atomic<std::uint64_t>> own_check_ns;
  // A sending end: how many checks of its own session came from its peer,
  // each of another nonce than the one before. A new nonce is a reader newly
  // at the peer's address (or the one there asking afresh): a successor.
  std::shared_ptr<std::atomic<std::uint64_t>> own_checkers;
  // A sending end: when (on `clock_ns`, plus one) the latest of those checks
  // of a new nonce arrived, so that whatever a reader said is placed before
  // or after its successor's first check by arrival, however late it is read.
  std::shared_ptr<std::atomic<std::uint64_t>> own_checker_ns;
  // Called from the loop about every kServiceEveryNs, so that the end serves
  // its peer while its caller is away.
  std::function<void()> service;
  // A receiving end whose engine names the sender it follows: type-8 reports
  // go to the address in this cell only, and none while it is empty (null: to
  // every peer heard, as a bare reader does). Datagrams from other addresses
  // are strangers': routed, but neither heard as a peer nor let replace the
  // followed sender's announcement before `poll` takes it.
  std::shared_ptr<OptionalSwapCell<SocketAddress>> report_to;
  // Share of data datagrams to discard, by a SplitMix64 draw (links pass 0).
  std::uint32_t drop_percent = 0;
  std::uint64_t drop_state = 1;
  // The most peers the reader remembers; the least recently heard goes first.
  std::size_t max_peers = 1024;

  // Seams for tests: the monotonic clock in nanoseconds and the receive step.
  std::function<std::uint64_t()> clock_ns;
  std::function<std::expected<ReceivedDatagram, IoFailure>(std::span<std::uint8_t>)> receive;
};

inline constexpr std::uint64_t kReportEveryNs = 50'000'000;
inline constexpr std::uint64_t kServiceEveryNs = 1'000'000;
inline constexpr std::uint64_t kPeerSilentNs = 30'000'000'000;
inline constexpr std::uint64_t kUnreadStretchNs = 50'000'000;
// Room for strangers' datagrams: enough for the path checks and first
// datagrams of newcomers, little for a flood.
inline constexpr std::size_t kStrangersDepth = 1024;

// Runs until the stop flag is set, or until it catches a failure of its own
// loop, which it reports on standard error; either way `stats->alive` ends false.
void demux_reader_loop(DemuxContext context) noexcept;
// Starts the loop on an unnamed thread; the caller keeps the stop flag and joins.
// A refusal reads "failed to spawn thread: {the system's text}", its errno kept.
std::expected<ThreadHandle, IoFailure> spawn_demux_reader(DemuxContext context);

}  // namespace quenlor
