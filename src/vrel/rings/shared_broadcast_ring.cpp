#include "vrel/rings/shared_broadcast_ring.hpp"

#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "vrel/base/own_claims.hpp"
#include "vrel/base/process_id.hpp"
#include "vrel/files/file_kinds.hpp"
#include "vrel/files/seqlock.hpp"
#include "vrel/files/size_range.hpp"
#include "vrel/coordination/backoff.hpp"

namespace quenlor {

namespace {
using L = BroadcastLayout;

std::uint32_t* seq_of(std::byte* slot) noexcept { return reinterpret_cast<std::uint32_t*>(slot); }
std::uint32_t* writer_of(std::byte* slot) noexcept { return reinterpret_cast<std::uint32_t*>(slot + 4); }
using SlotGuard = SeqlockHolderGuard<std::uint32_t>;

}  // namespace

std::string BroadcastError::debug() const {
  switch (code) {
    case Code::Full: return "Full";
    case Code::Empty: return "Empty";
    case Code::NoConsumerSlot: return "NoConsumerSlot";
    case Code::InvalidConsumer: return "InvalidConsumer";
    case Code::PayloadTooLarge: return "PayloadTooLarge";
    case Code::LayoutMismatch: return "LayoutMismatch";
    case Code::IoError: return io_error_debug(kind);
    case Code::WriterStalled: return "WriterStalled";
  }
  return "LayoutMismatch";
}

std::expected<BroadcastRingHandle, BroadcastError> BroadcastRingHandle::create_or_attach(std::string_view path,
                                                                                         std::uint64_t capacity) {
  if (capacity < 2) throw std::invalid_argument(kBroadcastCapacityTooSmall);
  if (capacity > std::numeric_limits<std::uint32_t>::max()) throw std::invalid_argument(kBroadcastCapacityTooLarge);
  auto mapped = create_or_attach_checked(path, file_kinds::broadcast_ring(capacity), [&](std::span<std::byte> m) {
    store_u32(m, L::kCapacityAt, static_cast<std::uint32_t>(capacity));
  });
  if (!mapped) return std::unexpected(attach_error_as<BroadcastError>(mapped.error()));
  return BroadcastRingHandle(std::move(*mapped), capacity);
}

std::expected<BroadcastRingHandle, BroadcastError> BroadcastRingHandle::open(std::string_view path,
                                                                             std::uint64_t capacity) {
  // A capacity no header can hold mismatches every file (and a zero one
  // would leave no slot to address).
  if (!BroadcastRingHandle::kCapacity.check(capacity)) return std::unexpected(BroadcastError::layout_mismatch());
  auto mapped = open_existing(path, file_kinds::broadcast_ring(capacity));
  if (!mapped) return std::unexpected(attach_error_as<BroadcastError>(mapped.error()));
  return BroadcastRingHandle(std::move(*mapped), capacity);
}

std::atomic_ref<std::uint64_t> BroadcastRingHandle::position_word() const noexcept {
  return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(base() + L::kPositionAt));
}
std::atomic_ref<std::uint64_t> BroadcastRingHandle::cursor(std::uint32_t id) const noexcept {
  return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(base() + L::kCursorsAt + 8 * id));
}
std::atomic_ref<std::uint32_t> BroadcastRingHandle::active(std::uint32_t id) const noexcept {
  return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(base() + L::kActiveAt + 4 * id));
}
const void* BroadcastRingHandle::active_place(std::uint32_t id) const noexcept { return base() + L::kActiveAt + 4 * id; }
std::atomic_ref<std::uint16_t> BroadcastRingHandle::start_of(std::uint32_t id) const noexcept {
  return std::atomic_ref<std::uint16_t>(*reinterpret_cast<std::uint16_t*>(base() + L::kStartsAt + 2 * id));
}

std::expected<std::uint32_t, BroadcastError> BroadcastRingHandle::register_consumer() noexcept {
  const auto me = static_cast<std::uint32_t>(this_process_id());
  for (std::uint32_t pass = 0; pass < 2; ++pass) {
    if (pass == 1 && !free_ended_consumers(std::nullopt)) break;
    if (auto id = take_consumer_slot(me)) return *id;
  }
  observed_->record(kBroadcastOpRegister, 0, kObservedContended);
  return std::unexpected(BroadcastError::of(BroadcastError::Code::NoConsumerSlot));
}

std::optional<std::uint32_t> BroadcastRingHandle::take_consumer_slot(std::uint32_t me) noexcept {
  for (std::uint32_t id = 0; id < L::kConsumers; ++id) {
    if (active(id).load(std::memory_order_relaxed) != 0) continue;
    std::uint32_t free = 0;
    // A registration of ours from before our pid stands in the slot, so a thread of ours
    // that finds it there never takes it for a dead namesake's.
    own_claim_taking(active_place(id));
    if (!active(id).compare_exchange_strong(free, me, std::memory_order_seq_cst)) {
      own_claim_dropped(active_place(id));
    } else {
      // Until this store the producer may see the slot active with the cursor
      // its last holder left; that cursor is never ahead of the producer, so it
      // can only make a push answer full too early.
      cursor(id).store(position_word().load(std::memory_order_acquire), std::memory_order_release);
      // A slot is freed with its start time cleared first, so until this store whoever
      // sees us in it reads 0 there and judges us by our pid alone.
      start_of(id).store(static_cast<std::uint16_t>(this_process_start_bits(L::kStartBits)), std::memory_order_relaxed);
      observed_->record(kBroadcastOpRegister);
      return id;
    }
  }
  return std::nullopt;
}

void BroadcastRingHandle::unregister_consumer(std::uint64_t id) noexcept {
  if (id >= L::kConsumers) return;
  start_of(static_cast<std::uint32_t>(id)).store(0, std::memory_order_relaxed);
  // Release: whoever registers in the slot next sees its start time cleared.
  const bool ours = active(static_cast<std::uint32_t>(id)).exchange(0, std::memory_order_release) ==
                    static_cast<std::uint32_t>(this_process_id());
  if (ours) own_claim_dropped(active_place(static_cast<std::uint32_t>(id)));
  observed_->record(kBroadcastOpUnregister);
}

bool BroadcastRingHandle::free_ended_consumers(std::optional<std::uint64_t> pos) noexcept {
  bool freed = false;
  for (std::uint32_t id = 0; id < L::kConsumers; ++id) {
    std::uint32_t holder = active(id).load(std::memory_order_acquire);
    if (holder == 0) continue;
    const std::uint64_t c = cursor(id).load(std::memory_order_acquire);
    if (pos && (*pos < c || *pos - c < capacity_)) continue;  // not what holds the producer back
    std::uint16_t start = start_of(id).load(std::memory_order_acquire);
    // The start time goes before the slot, as unregister_consumer clears them; then the
    // slot is freed only if it still names the process judged (of several producers
    // or a registration racing us, nothing else is touched).
    auto free_it = [&] {
      if (start != 0) start_of(id).compare_exchange_strong(start, 0, std::memory_order_relaxed);
      return active(id).compare_exchange_strong(holder, 0, std::memory_order_seq_cst);
    };
    bool now_free = false;
    if (static_cast<std::int32_t>(holder) == this_process_id() &&
        (start == 0 || start == static_cast<std::uint16_t>(this_process_start_bits(L::kStartBits)))) {
      // Our very name: a consumer of ours, or a dead namesake's (our pid, our clock tick)
      // where no registration of ours stands, freed with ours held off.
      now_free = own_claim_settle(active_place(id), free_it);
    } else {
      // Pid 1 (init, or an older build's mark) never ends.
      if (!process_ended(static_cast<std::int32_t>(holder), start, L::kStartBits)) continue;
      now_free = free_it();
    }
    if (now_free) {
      observed_->record(kBroadcastOpUnregister);
      freed = true;
    }
  }
  return freed;
}

std::uint64_t BroadcastRingHandle::room_for(std::uint64_t pos, std::uint64_t wanted) noexcept {
  const std::uint64_t room = room_from(pos);
  if (room >= wanted || !gate_->due() || !free_ended_consumers(pos)) return room;
  return room_from(pos);
}

std::optional<SeqlockHolderGuard<std::uint32_t>> BroadcastRingHandle::write_slot(std::byte* slot, std::span<const std::byte> item) noexcept {
  // Someone inside this slot's write while we produce: either a producer whose
  // process ended there (there is one producer, and it is us), whose write we take
  // over and replace whole, or a live second producer, which breaks the rule: we
  // refuse rather than write beside it.
  auto inside = SlotGuard::try_enter(seq_of(slot), writer_of(slot));
  if (!inside) inside = SlotGuard::take_over_ended(seq_of(slot), writer_of(slot));
  if (!inside) return std::nullopt;
  std::byte payload[L::kPayloadBytes] = {};
  if (!item.empty()) std::memcpy(payload, item.data(), item.size());
  seqlock_copy_in(slot + L::kPayloadAt, payload, L::kPayloadBytes);
  return inside;
}

std::uint64_t BroadcastRingHandle::room_from(std::uint64_t pos) const noexcept {
  std::uint64_t min = pos;
  for (std::uint32_t id = 0; id < L::kConsumers; ++id) {
    // Acquire on the cursor: a consumer's copy of the slot it moved past is
    // complete before we may reuse that slot.
    if (active(id).load(std::memory_order_acquire) != 0) min = std::min(min, cursor(id).load(std::memory_order_acquire));
  }
  const std::uint64_t backlog = pos >= min ? pos - min : 0;
  return backlog < capacity_ ? capacity_ - backlog : 0;
}

std::expected<bool, BroadcastError> BroadcastRingHandle::push(std::span<const std::byte> item) noexcept {
  auto pushed = push_run(std::span(&item, 1));
  if (!pushed) return std::unexpected(pushed.error());
  return *pushed == 1;
}

std::expected<std::uint64_t, BroadcastError> BroadcastRingHandle::push_run(
    std::span<const std::span<const std::byte>> items) noexcept {
  const std::uint64_t pos = position_word().load(std::memory_order_relaxed);  // ours alone
  const std::uint64_t room = items.empty() ? 0 : room_for(pos, items.size());
  std::uint64_t written = 0;
  std::optional<BroadcastError> refused;
  for (const auto& item : items) {
    if (item.size() > L::kPayloadBytes) {
      refused = BroadcastError::of(BroadcastError::Code::PayloadTooLarge);  // nothing recorded for it
      break;
    }
    std::byte* slot = slot_of(pos + written);
    std::optional<SlotGuard> inside;
    if (written < room) inside = write_slot(slot, item);
    if (!inside) {
      observed_->record(kBroadcastOpPush, 0, kObservedContended);
      break;
    }
    inside->leave();
    observed_->record(kBroadcastOpPush);
    ++written;
  }
  if (written != 0) position_word().fetch_add(written, std::memory_order_seq_cst);
  if (refused) return std::unexpected(*refused);
  return written;
}

void BroadcastRingHandle::begin_write_for_test(std::span<const std::byte> item) noexcept {
  if (auto inside = write_slot(slot_of(position_word().load(std::memory_order_relaxed)), item)) inside->keep_open();
}

std::optional<std::uint32_t> BroadcastRingHandle::reader(std::uint64_t id) const noexcept {
  if (id >= L::kConsumers || active(static_cast<std::uint32_t>(id)).load(std::memory_order_acquire) == 0) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(id);
}

bool BroadcastRingHandle::read_slot(std::uint64_t c, std::byte* out) const noexcept {
  const std::byte* slot = slot_of(c);
  // A changed word means the slot was rewritten under us (our id was given up
  // meanwhile): the copy is retried and hands out the newer item, whole.
  return Seqlock<std::uint32_t>(seq_of(const_cast<std::byte*>(slot)))
      .read([&] { seqlock_copy_out(slot + L::kPayloadAt, out, L::kPayloadBytes); })
      .has_value();
}

std::expected<std::size_t, BroadcastError> BroadcastRingHandle::recv(std::uint64_t id, std::span<std::byte> out) noexcept {
  std::byte item[L::kPayloadBytes];
  auto got = recv_run(id, item, 1);
  if (!got) return std::unexpected(got.error());
  if (*got == 0) return std::unexpected(BroadcastError::of(BroadcastError::Code::Empty));
  const std::size_t n = std::min<std::size_t>(out.size(), L::kPayloadBytes);
  std::memcpy(out.data(), item, n);
  return n;
}

std::expected<std::size_t, BroadcastError> BroadcastRingHandle::recv_run(std::uint64_t id, std::byte* out,
                                                                         std::size_t max_items) noexcept {
  auto me = reader(id);
  if (!me) return std::unexpected(BroadcastError::of(BroadcastError::Code::InvalidConsumer));
  if (max_items == 0) return 0;
  const std::uint64_t c = cursor(*me).load(std::memory_order_acquire);
  const std::uint64_t pos = position_word().load(std::memory_order_acquire);
  if (c >= pos) {
    observed_->record(kBroadcastOpRecv, 0, kObservedEmpty);
    return 0;
  }
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(max_items, pos - c));
  std::size_t read = 0;
  while (read < want && read_slot(c + read, out + read * L::kPayloadBytes)) {
    observed_->record(kBroadcastOpRecv);
    ++read;
  }
  if (read == 0) return std::unexpected(BroadcastError::of(BroadcastError::Code::WriterStalled));
  cursor(*me).fetch_add(read, std::memory_order_seq_cst);
  return read;
}

std::optional<std::uint64_t> BroadcastRingHandle::lag(std::uint64_t id) const noexcept {
  if (id >= L::kConsumers || active(static_cast<std::uint32_t>(id)).load(std::memory_order_acquire) == 0) {
    return std::nullopt;
  }
  const std::uint64_t pos = position_word().load(std::memory_order_acquire);
  const std::uint64_t c = cursor(static_cast<std::uint32_t>(id)).load(std::memory_order_acquire);
  return pos >= c ? pos - c : 0;
}

std::uint32_t BroadcastRingHandle::active_consumers() const noexcept {
  std::uint32_t n = 0;
  for (std::uint32_t id = 0; id < L::kConsumers; ++id) n += active(id).load(std::memory_order_acquire) != 0;
  return n;
}

std::uint64_t BroadcastRingHandle::producer_position() const noexcept {
  return position_word().load(std::memory_order_acquire);
}

std::uint32_t BroadcastRingHandle::wait_for_consumers(std::uint64_t want, std::optional<MonotonicTime> deadline,
                                                      const Interrupt& stop) const noexcept {
  // The shared backoff: pauses, a little yielding, then naps that a signal cuts short;
  // near the deadline, parks that end at it (RefusalBackoff).
  RefusalBackoff backoff(stop, deadline);
  for (;;) {
    const std::uint32_t n = active_consumers();
    if (n >= want) return n;
    if (deadline_passed(deadline) || backoff.stop_requested()) return n;
    backoff.refused();
  }
}

}  // namespace quenlor
