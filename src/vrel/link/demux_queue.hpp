// The in-process queue between a link end's reader thread and the code that
// consumes its datagrams: any number of pushers and poppers, no locks. It is
// bounded (a ring of sequence-numbered slots): a flood the consumer does not
// drain costs a counted drop, never unbounded memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "vrel/link/socket_address.hpp"

namespace quenlor {

struct DemuxRecord {
  std::vector<std::uint8_t> bytes;  // exactly the datagram
  SocketAddress source;
  std::optional<std::uint64_t> received_ns;  // the kernel's receive time, when it gave one
};

class DemuxQueue {
 public:
  static constexpr std::size_t kDefaultDepth = 8192;

  // `depth` is rounded up to a power of two, at least 2.
  explicit DemuxQueue(std::size_t depth = kDefaultDepth);
  DemuxQueue(const DemuxQueue&) = delete;
  DemuxQueue& operator=(const DemuxQueue&) = delete;

  // False when the queue is full; the record is then dropped and counted.
  bool push(DemuxRecord&& record);
  // As push, but a full queue leaves `record` with the caller and counts nothing.
  bool try_push(DemuxRecord& record);
  std::optional<DemuxRecord> pop();

  // The reader marks each receive from the socket until what it got is
  // queued (or found to be for another queue): with nothing left at the
  // socket and no receive marked, every datagram that had arrived is here.
  void mark_receiving(bool receiving) noexcept {
    if (receiving) receives_begun_.fetch_add(1, std::memory_order_relaxed);
    receiving_.store(receiving, receiving ? std::memory_order_seq_cst : std::memory_order_release);
  }
  bool receiving() const noexcept { return receiving_.load(std::memory_order_seq_cst); }
  // How many receives the reader has begun: whether it is reading at all.
  std::uint64_t receives_begun() const noexcept { return receives_begun_.load(std::memory_order_relaxed); }

  std::size_t depth() const noexcept { return mask_ + 1; }
  std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct Slot {
    // pos: free for the push at pos; pos + 1: holds the record pushed at pos.
    std::atomic<std::uint64_t> seq;
    DemuxRecord record;
  };

  std::size_t mask_;
  std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<std::uint64_t> tail_{0};  // next push position
  alignas(64) std::atomic<std::uint64_t> head_{0};  // next pop position
  alignas(64) std::atomic<std::uint64_t> dropped_{0};
  std::atomic<bool> receiving_{false};
  std::atomic<std::uint64_t> receives_begun_{0};
};

}  // namespace quenlor
