#include "vrel/link/demux_queue.hpp"

#include <bit>

namespace quenlor {

DemuxQueue::DemuxQueue(std::size_t depth)
    : mask_(std::bit_ceil(depth < 2 ? std::size_t{2} : depth) - 1), slots_(std::make_unique<Slot[]>(mask_ + 1)) {
  for (std::size_t i = 0; i <= mask_; ++i) slots_[i].seq.store(i, std::memory_order_relaxed);
}

bool DemuxQueue::try_push(DemuxRecord& record) {
  std::uint64_t pos = tail_.load(std::memory_order_relaxed);
  for (;;) {
    Slot& slot = slots_[pos & mask_];
    // Acquire: the pop that freed this slot has moved its record out.
    const std::uint64_t seq = slot.seq.load(std::memory_order_acquire);
    const auto diff = static_cast<std::int64_t>(seq - pos);
    if (diff == 0) {
      // Relaxed suffices: the slot's own sequence orders the record, not the tail.
      if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        slot.record = std::move(record);
        // Release: a popper that sees pos + 1 sees the whole record.
        slot.seq.store(pos + 1, std::memory_order_release);
        return true;
      }
    } else if (diff < 0) {
      return false;  // the slot still holds the record of the previous lap: full
    } else {
      pos = tail_.load(std::memory_order_relaxed);
    }
  }
}

bool DemuxQueue::push(DemuxRecord&& record) {
  if (try_push(record)) return true;
  dropped_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

std::optional<DemuxRecord> DemuxQueue::pop() {
  std::uint64_t pos = head_.load(std::memory_order_relaxed);
  for (;;) {
    Slot& slot = slots_[pos & mask_];
    const std::uint64_t seq = slot.seq.load(std::memory_order_acquire);
    const auto diff = static_cast<std::int64_t>(seq - (pos + 1));
    if (diff == 0) {
      if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        DemuxRecord record = std::move(slot.record);
        // Release: the next lap's pusher sees the slot emptied before it writes.
        slot.seq.store(pos + mask_ + 1, std::memory_order_release);
        return record;
      }
    } else if (diff < 0) {
      return std::nullopt;  // not yet published: empty
    } else {
      pos = head_.load(std::memory_order_relaxed);
    }
  }
}

}  // namespace quenlor
