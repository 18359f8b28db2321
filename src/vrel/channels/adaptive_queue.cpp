#include "vrel/channels/adaptive_queue.hpp"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "vrel/adaptive/in_place_reset.hpp"
#include "vrel/adaptive/ring_removal.hpp"
#include "vrel/coordination/backoff.hpp"
#include "vrel/coordination/holder_check.hpp"
#include "vrel/files/file_kinds.hpp"
#include "vrel/files/owned_removal.hpp"
#include "vrel/waits/deadline.hpp"

namespace quenlor {

namespace {

// A failure of one constructor step: an operating-system error whose text is the
// step's prefix and the inner error's rendering, of the kind the inner error
// carries (so a file in the way of a directory is NotADirectoryError), else Other.
template <class E>
TransportError step_failed(std::string_view prefix, const E& inner) {
  IoErrorKind kind = IoErrorKind::Other;
  if constexpr (requires { E::Code::IoError; inner.kind; }) {
    if (inner.code == E::Code::IoError) kind = inner.kind;
  }
  return TransportError::io(IoFailure::made(kind, std::string(prefix) + inner.debug()));
}

// What a ring's LayoutMismatch means here: the queue made its ring, stamped,
// and never takes the shape that refuses stamps, so only damage to its files
// (the ordering mode word another process wrote) answers it.
constexpr const char kDamagedRing[] =
    "the queue's ring files hold what no queue writes (its ordering mode word, say); make the queue afresh";

TransportError from_ring(const RingError& e) {
  switch (e.code) {
    case RingError::Code::Full: return TransportError::full();
    case RingError::Code::Empty: return TransportError::empty();
    case RingError::Code::PayloadTooLarge: return TransportError::transport(TransportFault::PayloadTooLarge);
    case RingError::Code::IoError: return TransportError::other({.kind = e.kind});
    case RingError::Code::LayoutMismatch: return TransportError::other({.why = kDamagedRing});
    default: return TransportError::other();
  }
}

TransportError invalid_encoding() { return TransportError::marshal(MarshalError::invalid_encoding()); }

std::uint64_t deque_bytes(std::uint64_t capacity) { return DequeLayout::kHeaderBytes + 56 * capacity; }

// The deque file emptied where it stands: other processes may map it right now,
// so it is never truncated or replaced; a file that is not a deque, or another
// user's deque of another capacity, is refused untouched.
std::expected<MappedFile, TransportError> reset_deque(const std::string& path, std::uint64_t capacity) {
  auto mapped = map_in_place(path, deque_bytes(capacity), DequeLayout::kMagic);
  if (!mapped) {
    // A shortage (a full file system, no descriptor left) reads as one, as in every
    // class; any other refusal stays Other.
    if (mapped.error().code == AttachError::Code::IoError) {
      if (is_shortage(mapped.error().kind)) return std::unexpected(TransportError::io(mapped.error().kind));
      return std::unexpected(TransportError::other({.kind = mapped.error().kind}));
    }
    return std::unexpected(TransportError::other({.kind = IoErrorKind::InvalidData}));
  }
  std::byte* base = mapped->base();
  // The header alone: a slot is read only between top and bottom, each written before
  // the bottom passes it, so the slots' old bytes are never seen and the reset costs
  // the same at any capacity.
  const FileKind kind = file_kinds::deque(capacity, DequeLayout::kRecordSlotBytes, 8, 0);
  const ResetOutcome reset = reset_file_in_place(path, mapped->fd(), base, kind, [&] {
    std::span<std::byte> m(base, deque_bytes(capacity));
    std::memset(base + 8, 0, DequeLayout::kHeaderBytes - 8);
    DequeView::write_header(m, capacity, DequeLayout::kRecordSlotBytes, 8, 0);
    return true;
  });
  if (reset == ResetOutcome::Stopped) return std::unexpected(TransportError::io(IoErrorKind::Interrupted));
  if (reset != ResetOutcome::Done) return std::unexpected(TransportError::other());
  if (auto flushed = mapped->flush(FlushMode::Sync); !flushed) return std::unexpected(TransportError::other());
  return std::move(*mapped);
}

// How send_for and recv_for wait. The other end, sending or receiving one
// item per call, usually makes the item or the room within a call of its own,
// well inside the calibrated spin; a wait that claimed a waker slot after one
// refused attempt instead (the end that runs ahead of the other finds the ring
// empty or full at nearly every item) made the other end pay a futex wake for
// nearly every item, and itself a futex wait where no monitor instruction
// bridges the park. So the attempts are retried through the pre-claim spin
// before a slot is claimed, unless the call has no time to wait at all; the
// parks stay bounded.
WaitStyle timed_call_style(AdaptiveQueue::Timeout timeout, const Interrupt& stop) {
  WaitStyle style = WaitStyle::slot_bounded().interruptible_by(stop);
  style.pre_claim_spin = !timeout || *timeout > std::chrono::nanoseconds::zero();
  return style;
}

AdaptiveQueue::Deadline deadline_for(AdaptiveQueue::Timeout timeout) {
  if (!timeout) return std::nullopt;
  return deadline_after(*timeout);
}

}  // namespace

std::string adaptive_queue_sibling_path(std::string_view path, std::string_view suffix) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const std::size_t slash = p.rfind('/');
  std::string dir(slash == std::string_view::npos ? std::string_view{} : p.substr(0, slash + 1));
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "..") {
    // No last component: the sibling is added as one.
    std::string whole(p);
    if (!whole.empty() && whole.back() != '/') whole += '/';
    return whole + std::string(suffix);
  }
  if (name == ".") name = {};
  const std::size_t dot = name.rfind('.');
  const std::string_view stem = (dot == std::string_view::npos || dot == 0) ? name : name.substr(0, dot);
  return dir + std::string(stem) + std::string(suffix);
}

std::uint64_t adaptive_queue_size_class_bits(std::uint64_t n) noexcept {
  const std::uint64_t cls = n == 0 ? 0 : static_cast<std::uint64_t>(std::bit_width(n) - 1);
  std::uint64_t h = (cls ^ 0x3a4f25452bea4cf6ULL) * 0x517cc1b727220a95ULL;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  const std::uint64_t H = h * 0xc4ceb9fe1a85ec53ULL;
  const std::uint64_t F = H ^ (H >> 33);
  return (1ULL << ((H >> 48) % 64)) | (1ULL << ((H >> 32) % 64)) | (1ULL << (F % 64)) |
         (1ULL << (((F & 0xffffffffULL) >> 16) % 64));
}

struct AdaptiveQueue::Parts {
  std::string path;
  std::shared_ptr<const KeptDirectory> dir;
  Options options;
  SharedAdaptiveRing ring;
  MappedFile deque_file;
  AtomicCell control;
  AtomicCell generation;
  AdaptiveQueueWakers wakers;
};

std::expected<std::unique_ptr<AdaptiveQueue>, TransportError> AdaptiveQueue::create(std::string_view path,
                                                                                    const Options& o) {
  const std::string ctl = adaptive_queue_sibling_path(path, ".ctl.bin");
  const std::string deque = adaptive_queue_sibling_path(path, ".deque.bin");
  const std::string pingen = adaptive_queue_sibling_path(path, ".pingen.bin");
  const std::string base = adaptive_queue_sibling_path(path, ".ring");

  // A capacity no ring has, or whose ring no file can hold, and a queue its file system
  // cannot hold, are refused before anything is made.
  if (!SpscRingLayout::kCapacity.check(o.capacity)) return std::unexpected(TransportError::other());
  // Every file of the queue goes into the directory the handle keeps.
  KeepingDirectory keeping(ctl, {});
  if (!room_beside(base, AdaptiveRing::bytes_to_create_files(base, o.readers, o.capacity) +
                             bytes_to_take(deque, deque_bytes(o.capacity)))) {
    return std::unexpected(TransportError::io(IoFailure::made(IoErrorKind::StorageFull, "no space for the queue's files")));
  }
  auto control = AtomicCell::create_or_attach(ctl, 4, 0);
  if (!control) return std::unexpected(step_failed("control: ", control.error()));
  auto generation = AtomicCell::create_or_attach(pingen, 8, 0);
  if (!generation) return std::unexpected(step_failed("pingen: ", generation.error()));
  auto ring = AdaptiveRing::create_files(base, o.readers, o.readers, o.capacity, keeping.held());
  if (!ring) return std::unexpected(step_failed("ring: ", ring.error()));
  if (auto stamped = (*ring)->add_stamps(std::nullopt); !stamped) {
    return std::unexpected(step_failed("ordering: ", stamped.error().error));
  }
  auto deque_file = reset_deque(deque, o.capacity);
  if (!deque_file) return std::unexpected(deque_file.error());
  control->u32().store(kRingTag, std::memory_order_release);
  auto wakers = AdaptiveQueueWakers::create_or_attach(adaptive_queue_sibling_path(path, ".wakers.bin"));
  if (!wakers) return std::unexpected(step_failed("wakers: ", wakers.error()));
  auto kept = keeping.kept();
  if (!kept) return std::unexpected(TransportError::io(std::move(kept.error())));
  Parts parts{std::string(path),      std::move(*kept),       o, std::move(*ring), std::move(*deque_file),
              std::move(*control), std::move(*generation), std::move(*wakers)};
  std::unique_ptr<AdaptiveQueue> queue(new AdaptiveQueue(std::move(parts)));
  // A failure from here on drops the whole handle, which removes the files.
  if (auto ordered = queue->set_global_fifo(o.global_fifo); !ordered) return std::unexpected(ordered.error());
  return queue;
}

AdaptiveQueue::AdaptiveQueue(Parts parts)
    : path_(std::move(parts.path)),
      dir_(std::move(parts.dir)),
      capacity_(parts.options.capacity),
      readers_(parts.options.readers),
      auto_order_(parts.options.auto_order),
      ring_(std::move(parts.ring)),
      deque_file_(std::move(parts.deque_file)),
      deque_(deque_file_.base(), parts.options.capacity, DequeLayout::kRecordSlotBytes),
      control_(std::move(parts.control)),
      generation_(std::move(parts.generation)),
      wakers_(std::move(parts.wakers)),
      last_order_check_ns_(monotonic_now_ns()) {}

AdaptiveQueue::~AdaptiveQueue() {
  // By the names in the ring's words: a forked child's copy gives back none of its
  // parent's registrations, only those it made itself.
  ring_->give_back_held();
  remove_names();
}

void AdaptiveQueue::remove_names() const {
  // The files are removed in the directory the queue was made in.
  const HoldingKept holding(dir_);
  auto report_line = [](const RemovalReport& report) {
    if (!report.first_failure) return;
    const std::string line = "quenlor: adaptive ipc file " + report.first_failure->name +
                             " not removed: " + report.first_failure->text + "\n";
    std::fputs(line.c_str(), stderr);
  };
  // The files this handle maps go only while their names still hold them: a
  // name another handle's drop removed may hold anyone's file by now.
  const std::pair<const char*, int> held[] = {{".deque.bin", deque_file_.fd()},
                                              {".ctl.bin", control_.file().fd()},
                                              {".pingen.bin", generation_.file().fd()},
                                              {".wakers.bin", wakers_.fd()}};
  for (const auto& [suffix, fd] : held) {
    RemovalReport report;
    const std::string at = adaptive_queue_sibling_path(path_, suffix);
    report.count(at, remove_owned(at, fd));
    report_line(report);
  }
  // Every pair there is, not only the first `readers`, and the peer table: a
  // later queue on the path must start from nothing of this one. The pairs are
  // the ones this handle holds and those found beyond them, never a count
  // read from the peer table, which another process may have damaged. The
  // ring's files this handle maps go, as the files above, only while their
  // names still hold them.
  const std::string base = adaptive_queue_sibling_path(path_, ".ring");
  RemovalReport ring_files;
  remove_ring_files_held(ring_files, base, std::max<std::uint64_t>(ring_->pairs_held(), readers_),
                         ring_->mapped_files());
  report_line(ring_files);
}

// A handle joins the ring's peers on its first use of that side only. The ring
// reads as one consumer id and routes by who is registered: a handle that
// only sends must not hold a consumer id, or the ring's items would be routed
// to it (and, once it went, away from the handle that reads them).
std::expected<void, TransportError> AdaptiveQueue::register_as_producer() {
  auto producer = ring_->register_producer();
  if (!producer) return std::unexpected(step_failed("ring register_producer: ", producer.error()));
  producer_id_ = *producer;
  return {};
}

std::expected<void, TransportError> AdaptiveQueue::register_as_consumer() {
  std::vector<std::uint64_t> consumers;
  for (std::uint64_t i = 0; i < readers_; ++i) {
    auto c = ring_->register_consumer();
    if (!c) {
      for (std::uint64_t taken : consumers) ring_->release_consumer(taken);
      return std::unexpected(step_failed("ring register_consumer: ", c.error()));
    }
    consumers.push_back(*c);
  }
  consumer_ids_ = std::move(consumers);
  return {};
}

// The ring is stamped (the constructor made it so): its sends are stamped ones.
inline std::expected<void, TransportError> AdaptiveQueue::put_locked(const ItemRecord& record, std::uint32_t tag) {
  if (tag == kRingTag) {
    if (auto joined = join_as_producer(); !joined) return joined;
    auto sent = ring_->send_stamped(0, std::as_bytes(std::span(&record, 1)));
    if (!sent) return std::unexpected(from_ring(sent.error()));
    return {};
  }
  if (tag == kDequeTag) {
    if (!deque_.push(std::as_bytes(std::span(&record, 1)))) return std::unexpected(TransportError::full());
    return {};
  }
  return std::unexpected(TransportError::other());
}


// As put_locked for a run, up to one chunk at a time (the tag is read again
// between chunks): how many went, 0 when the container is full.
std::expected<std::uint64_t, TransportError> AdaptiveQueue::put_run_locked(std::span<const ItemRecord> run,
                                                                           std::uint32_t tag) {
  constexpr std::size_t kChunk = 256;
  run = run.first(std::min(run.size(), kChunk));
  const auto* bytes = reinterpret_cast<const std::byte*>(run.data());
  if (tag == kRingTag) {
    if (auto joined = join_as_producer(); !joined) return std::unexpected(joined.error());
    auto sent = ring_->send_stamped_run(0, bytes, sizeof(ItemRecord), run.size());
    if (!sent) return std::unexpected(from_ring(sent.error()));
    return *sent;
  }
  if (tag == kDequeTag) return deque_.push_run(bytes, sizeof(ItemRecord), run.size());
  return std::unexpected(TransportError::other());
}

std::expected<void, TransportError> AdaptiveQueue::send_record(const ItemRecord& record, const Interrupt& stop,
                                                               const Deadline& deadline) {
  const std::uint32_t tag = shape_tag();
  // The turn before the lock: waiting for the turn, a send holds nothing that
  // another thread of this process spins on.
  OwnClaimRecord& claims = this_thread_own_claims();
  if (auto turn = take_send_turn(claims, stop, deadline); !turn) [[unlikely]] return turn;
  {
    const SendTurnHeld turn{*this, claims};
    std::lock_guard lock(send_lock_);
    auto sent = put_locked(record, tag);
    if (!sent) return sent;
    // Only this lock's holder writes the count: no locked instruction.
    single_sends_.store(single_sends_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  wake_receivers();
  return {};
}

inline bool AdaptiveQueue::take_deque(ItemRecord& out) noexcept {
  return deque_.steal(std::as_writable_bytes(std::span(&out, 1)));
}

// The ring is stamped (the constructor made it so), and a stamped receive
// hands over exactly a record's 56 bytes: they go straight into `out`.
inline std::expected<bool, TransportError> AdaptiveQueue::take_ring(ItemRecord& out) {
  static_assert(sizeof(ItemRecord) == AdaptiveRing::kStampedPayload);
  if (auto joined = join_as_consumer(); !joined) return std::unexpected(joined.error());
  auto got = ring_->recv_stamped(consumer_ids_.front(), std::as_writable_bytes(std::span(&out, 1)));
  if (got) [[likely]] return true;
  if (got.error().code == RingError::Code::Empty) return false;
  return std::unexpected(from_ring(got.error()));
}

inline std::expected<bool, TransportError> AdaptiveQueue::take_from(std::uint32_t container, ItemRecord& out) {
  if (container == kDequeTag) return take_deque(out);
  return take_ring(out);
}

// The tag of one generation: a move that completes between the two reads
// would otherwise look like a move under way during a take.
AdaptiveQueue::ShapeSighting AdaptiveQueue::stable_shape() const noexcept {
  std::uint64_t generation = shape_generation();
  std::uint32_t tag = shape_tag();
  for (std::uint64_t again = shape_generation(); again != generation; again = shape_generation()) {
    generation = again;
    tag = shape_tag();
  }
  return {generation, tag};
}

std::optional<AdaptiveQueue::ShapeSighting> AdaptiveQueue::other_seen_empty() const {
  if (held_ || deferred_failure_) return std::nullopt;
  const ShapeSighting seen = stable_shape();
  bool empty = false;
  if (seen.tag == kRingTag) empty = deque_.approx_len() == 0;
  if (seen.tag == kDequeTag) empty = ring_->is_empty();
  if (!empty || shape_generation() != seen.generation) return std::nullopt;
  return seen;
}

std::expected<bool, TransportError> AdaptiveQueue::take_in_use_locked(const ShapeSighting& seen, ItemRecord& out) {
  auto got = take_from(seen.tag, out);
  if (!got || !*got) return got;
  // One move since: everything in this container was sent before it, so before
  // all the other holds. Moved there and back: the item may be newer than what
  // the other container took meanwhile, and waits behind it.
  if (shape_generation() - seen.generation >= 2) {
    held_ = out;
    held_behind_ = seen.tag ^ 1u;
    return take_one_locked(out);
  }
  if (!out.valid()) return std::unexpected(invalid_encoding());
  return true;
}

std::expected<bool, TransportError> AdaptiveQueue::take_one_locked(ItemRecord& record) {
  if (deferred_failure_) [[unlikely]] {
    const TransportError failure = *deferred_failure_;
    deferred_failure_.reset();
    return std::unexpected(failure);
  }
  if (held_) [[unlikely]] {
    // An item that overtook a shape move waits until the container it
    // overtook is drained.
    auto older = take_from(held_behind_, record);
    if (!older) return older;
    if (!*older) {
      record = *held_;
      held_.reset();
    }
  } else {
    const auto [generation, tag] = stable_shape();
    if (tag != kRingTag && tag != kDequeTag) [[unlikely]] {
      auto got = take_ring(record);
      if (!got) return got;
      if (!*got) return std::unexpected(TransportError::other());
    } else {
      // The container not in use first: items sent before the last move.
      auto older = take_from(tag ^ 1u, record);
      if (!older) return older;
      if (!*older) {
        auto in_use = take_from(tag, record);
        if (!in_use || !*in_use) return in_use;
      } else if (shape_tag() != tag || shape_generation() != generation) [[unlikely]] {
        // A move between reading the tag and taking made the other container
        // the one in use, so the item may be one sent after it while `tag`'s
        // container still holds older ones. The generation steps before the
        // tag is stored, so the tag read can be the old one of a new
        // generation: the tag is compared as well (and the generation catches
        // a move there and back). The item is kept back until the older items
        // are out (looked for by taking, which is exact where a sighting of
        // the ring's length is not).
        held_ = record;
        held_behind_ = tag;
        auto in_use = take_from(tag, record);
        if (!in_use) return in_use;
        if (!*in_use) {
          record = *held_;
          held_.reset();
        }
      }
    }
  }
  if (!record.valid()) [[unlikely]] return std::unexpected(invalid_encoding());
  return true;
}

// The common state: the queue on the ring within one generation, the deque
// (the container not in use) empty, nothing held back or deferred, and this
// handle a consumer already; the ring's item taken, as take_one_locked would.
// A ring answer other than an item or Empty, or a damaged record (taken all
// the same), is left as the deferred failure that the general take answers
// at once.
inline AdaptiveQueue::QuickTake AdaptiveQueue::take_quick(ItemRecord& out) {
  if (held_ || deferred_failure_ || consumer_ids_.empty()) [[unlikely]] return QuickTake::Other;
  const std::uint64_t generation = shape_generation();
  if (shape_tag() != kRingTag || shape_generation() != generation || deque_.approx_len() != 0) [[unlikely]]
    return QuickTake::Other;
  auto got = ring_->recv_stamped(consumer_ids_.front(), std::as_writable_bytes(std::span(&out, 1)));
  if (got) [[likely]] {
    if (out.valid()) [[likely]] return QuickTake::Took;
    deferred_failure_ = invalid_encoding();
    return QuickTake::Other;
  }
  if (got.error().code == RingError::Code::Empty) return QuickTake::Nothing;
  deferred_failure_ = from_ring(got.error());
  return QuickTake::Other;
}

std::expected<bool, TransportError> AdaptiveQueue::recv_into(ItemRecord& out) {
  // Inlined, so a receive makes one call frame, not two.
  auto taken = [&]() __attribute__((always_inline)) -> std::expected<bool, TransportError> {
    std::lock_guard lock(recv_lock_);
    const QuickTake quick = take_quick(out);
    if (quick != QuickTake::Other) [[likely]] return quick == QuickTake::Took;
    return take_one_locked(out);
  }();
  // A damaged record has been taken all the same, and made room.
  if (!taken || *taken) wake_senders();
  return taken;
}

std::expected<ItemRecord, TransportError> AdaptiveQueue::recv_record() {
  ItemRecord record;
  auto taken = recv_into(record);
  if (!taken) return std::unexpected(taken.error());
  if (!*taken) return std::unexpected(TransportError::empty());
  return record;
}

std::expected<std::size_t, TransportError> AdaptiveQueue::recv_records(std::span<ItemRecord> out) {
  std::size_t n = 0;
  std::optional<TransportError> failure;
  {
    // One lock for the run: a receive is a handful of nanoseconds, the lock
    // as many again.
    std::lock_guard lock(recv_lock_);
    // While the generation stands and the container not in use was seen empty
    // in it, the run takes from the one in use without looking there again.
    std::optional<ShapeSighting> seen;
    for (; n < out.size(); ++n) {
      if (seen && shape_generation() != seen->generation) seen.reset();
      if (!seen && n % 16 == 1) seen = other_seen_empty();  // after the first item, then now and then
      auto taken = seen ? take_in_use_locked(*seen, out[n]) : take_one_locked(out[n]);
      if (taken) {
        if (*taken) continue;
        break;
      }
      failure = taken.error();
      // The items already taken are handed over; the failure is the next call's.
      if (n != 0) deferred_failure_ = std::exchange(failure, std::nullopt);
      break;
    }
  }
  // One wake for the run; a damaged record that ended it was taken all the same.
  if (n != 0 || failure) wake_senders();
  if (failure) return std::unexpected(*failure);
  return n;
}

std::expected<void, TransportError> AdaptiveQueue::wait_for_send_turn(const Interrupt& stop, const Deadline& deadline,
                                                                      WordPair seen) noexcept {
  std::atomic<std::uint64_t>* turn = wakers_.send_turn();
  const WordPair mine = own_turn();
  RefusalBackoff backoff(stop, deadline);
  HolderCheckPacer pacer;
  for (;;) {
    // A holder is another send under way, in this process or another: it gives the
    // turn back within one container operation, unless its process ended inside it
    // (what it was sending was never answered: published whole, or written over by
    // the next send).
    const bool free = seen.first == 0 && seen.second == 0;
    const bool namesake = !free && seen.first == mine.first && (seen.second == 0 || seen.second == mine.second);
    const bool due = !free && pacer.due();
    if (namesake && due) {
      // Our very name: a send of ours under way, or a dead predecessor's turn, which
      // one thread of ours takes over, judged with our other takes held off.
      bool changed = false;
      if (own_claim_settle(turn, [&] {
            if (compare_exchange_pair(turn, seen, mine)) return true;
            changed = true;
            return false;
          }, true)) {
        return {};
      }
      if (changed) continue;  // `seen` holds what was found instead
    } else if (free || (due && process_ended(static_cast<std::int32_t>(seen.first), seen.second))) {
      if (swap_in_send_turn(seen, this_thread_own_claims())) return {};
      continue;  // `seen` holds what was found instead
    }
    // A holder that lives but does not run keeps the turn as long as it likes: a
    // timed send answers at its deadline, as it does when the queue stays full.
    if (deadline_passed(deadline)) return std::unexpected(TransportError::timeout());
    if (backoff.stop_requested()) return std::unexpected(TransportError::io(IoErrorKind::Interrupted));
    backoff.refused();
    seen = {turn[0].load(std::memory_order_acquire), turn[1].load(std::memory_order_acquire)};
  }
}

// The sequence steps only when somebody may be parked: a waiter keys its slot
// with what it read plus one, and reads it before it sets its occupancy bit.
void AdaptiveQueue::wake_receivers() noexcept {
  waker_wake_parked(wakers_.receivers(),
                    [this] { return wakers_.receiver_sequence().fetch_add(1, std::memory_order_acq_rel) + 1; });
}

void AdaptiveQueue::wake_senders() noexcept {
  waker_wake_parked(wakers_.senders(),
                    [this] { return wakers_.sender_sequence().fetch_add(1, std::memory_order_acq_rel) + 1; });
}

std::expected<void, TransportError> AdaptiveQueue::send_batch(std::span<const ItemRecord> records,
                                                              const Interrupt& stop, std::size_t* went_out) {
  RefusalBackoff backoff(stop);
  std::size_t next = 0;
  const auto went = [&]<class R>(R answer) {
    if (went_out) *went_out = next;
    return answer;
  };
  while (true) {
    const std::size_t before = next;
    std::optional<TransportError> failure;
    // The turn, then the send lock, are held while records go in, never while
    // waiting for room (nor the lock while waiting for the turn). The tag is
    // read for every record, so a move sends the rest of the run to the new
    // container.
    OwnClaimRecord& claims = this_thread_own_claims();
    if (auto turn = take_send_turn(claims, stop, std::nullopt); !turn) return went(std::unexpected(turn.error()));
    {
      const SendTurnHeld turn{*this, claims};
      std::lock_guard lock(send_lock_);
      while (next < records.size()) {
        auto sent = put_run_locked(records.subspan(next), shape_tag());
        if (!sent) {
          failure = sent.error();
          break;
        }
        if (*sent == 0) break;  // full
        next += *sent;
      }
    }
    // One wake for what went in, before any wait for room that a parked
    // receiver has to make.
    if (next != before) wake_receivers();
    if (failure) return went(std::unexpected(*failure));
    if (next == records.size()) break;
    if (backoff.stop_requested()) return went(std::unexpected(TransportError::io(IoErrorKind::Interrupted)));
    backoff.refused();
  }
  if (!records.empty()) count_batch(records.size());
  return went(std::expected<void, TransportError>{});
}

void AdaptiveQueue::count_batch(std::uint64_t n) noexcept {
  batch_sends_.fetch_add(1, std::memory_order_relaxed);
  batch_items_.fetch_add(n, std::memory_order_relaxed);
  std::uint64_t largest = largest_batch_.load(std::memory_order_relaxed);
  while (n > largest && !largest_batch_.compare_exchange_weak(largest, n, std::memory_order_relaxed)) {
  }
  size_class_filter_.fetch_or(adaptive_queue_size_class_bits(n), std::memory_order_relaxed);
}

std::expected<bool, TransportError> AdaptiveQueue::send_for(const ItemRecord& record, Timeout timeout,
                                                            const Interrupt& stop) {
  const auto deadline = deadline_for(timeout);
  std::optional<TransportError> failure;
  auto waited = waker_wait(
      wakers_.senders(),
      [&] {
        auto sent = send_record(record, stop, deadline);
        if (sent) return true;
        if (sent.error().is(TransportFault::Full)) return false;
        failure = sent.error();
        return true;
      },
      [&] { return wakers_.sender_sequence().load(std::memory_order_acquire); }, deadline,
      timed_call_style(timeout, stop));
  if (!waited) {
    if (waited.error().code == WakerError::Code::Timeout) return false;
    return std::unexpected(TransportError::from_waker(waited.error()));
  }
  // The deadline passed while another send held the turn: a timeout like any other.
  if (failure && failure->code() == TransportError::Code::Timeout) return false;
  if (failure) return std::unexpected(*failure);
  return true;
}

std::expected<std::optional<ItemRecord>, TransportError> AdaptiveQueue::recv_for(Timeout timeout,
                                                                                  const Interrupt& stop) {
  const auto deadline = deadline_for(timeout);
  std::optional<TransportError> failure;
  ItemRecord record;
  auto waited = waker_wait(
      wakers_.receivers(),
      [&] {
        auto taken = recv_into(record);
        if (taken) return *taken;
        failure = taken.error();
        return true;
      },
      [&] { return wakers_.receiver_sequence().load(std::memory_order_acquire); }, deadline,
      timed_call_style(timeout, stop));
  if (!waited) {
    if (waited.error().code == WakerError::Code::Timeout) return std::nullopt;
    return std::unexpected(TransportError::from_waker(waited.error()));
  }
  if (failure) return std::unexpected(*failure);
  return record;
}

std::expected<void, TransportError> AdaptiveQueue::set_shape(TransportFamily family) {
  std::uint32_t tag = 0;
  switch (family.kind) {
    case TransportFamily::Kind::SharedRing: tag = kRingTag; break;
    case TransportFamily::Kind::SharedDeque: tag = kDequeTag; break;
    default: return std::unexpected(TransportError::wrong_family("SharedRing or SharedDeque", family));
  }
  if (shape_tag() != tag) {
    // The generation steps first: whoever sees the new tag sees a newer generation.
    generation_.u64().fetch_add(1, std::memory_order_acq_rel);
    control_.u32().store(tag, std::memory_order_release);
  }
  return {};
}

std::expected<bool, TransportError> AdaptiveQueue::global_fifo() const {
  const std::optional<OrderingMode> mode = ring_->ordering()->mode();
  if (!mode) return std::unexpected(from_ring(RingError::layout_mismatch()));
  return *mode != OrderingMode::Unordered;
}

std::expected<void, TransportError> AdaptiveQueue::set_global_fifo(bool global_fifo) {
  if (auto set = ring_->set_queue_ordering(global_fifo); !set) return std::unexpected(from_ring(set.error()));
  return {};
}

std::uint64_t AdaptiveQueue::inversions() const noexcept {
  return ring_->ordering()->inversions().load(std::memory_order_acquire);
}

AdaptiveQueue::Traffic AdaptiveQueue::traffic() const noexcept {
  const std::uint64_t batches = batch_sends_.load(std::memory_order_relaxed);
  const std::uint64_t singles = single_sends_.load(std::memory_order_relaxed);
  const std::uint64_t items = batch_items_.load(std::memory_order_relaxed);
  const std::uint64_t total = batches + singles;
  return {batches == 0 ? 1 : items / batches,
          total == 0 ? 0.0 : static_cast<double>(batches) / static_cast<double>(total)};
}

std::expected<std::optional<std::uint32_t>, TransportError> AdaptiveQueue::maybe_change_shape() {
  if (auto_order_ && ring_->ordering()->unordered()) {
    const std::uint64_t now = monotonic_now_ns();
    const std::uint64_t prev = last_order_check_ns_.exchange(now, std::memory_order_acq_rel);
    const std::uint64_t inv = inversions();
    const std::uint64_t prev_inv = inversions_seen_.exchange(inv, std::memory_order_acq_rel);
    const double seconds = std::max(static_cast<double>(now > prev ? now - prev : 0) / 1e9, 1e-9);
    const double rate = static_cast<double>(inv > prev_inv ? inv - prev_inv : 0) / seconds;
    if (rate > *auto_order_) ring_->ordering()->set_mode(OrderingMode::MergeByStamp);
  }
  const std::uint64_t singles = single_sends_.load(std::memory_order_relaxed);
  const std::uint64_t batches = batch_sends_.load(std::memory_order_relaxed);
  const std::uint64_t total = singles + batches;
  if (total < 8) return std::nullopt;
  const std::uint64_t filter = size_class_filter();
  bool seen = false;
  for (std::uint64_t cls = 1; cls <= 10 && !seen; ++cls) {
    const std::uint64_t mask = adaptive_queue_size_class_bits(1ULL << cls);
    seen = (filter & mask) == mask;
  }
  if (!seen && shape_tag() != kDequeTag) return std::nullopt;
  const bool want_deque = static_cast<double>(batches) / static_cast<double>(total) >= 0.5 ||
                          largest_batch_.load(std::memory_order_relaxed) >= 8;
  const TransportFamily family = !want_deque        ? TransportFamily::shared_ring()
                                 : readers_ < 2     ? TransportFamily::shared_deque(DequeKind::Khl)
                                                    : TransportFamily::shared_deque(DequeKind::Urd);
  const bool on_deque = shape_tag() == kDequeTag;
  if (want_deque == on_deque && !(want_deque && readers_ >= 2)) return std::nullopt;
  if (auto moved = set_shape(family); !moved) return std::unexpected(moved.error());
  return want_deque ? kDequeTag : kRingTag;
}

}  // namespace quenlor

