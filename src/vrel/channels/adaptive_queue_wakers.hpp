// The waker file of an adaptive queue, beside its other files: the tables its
// timed receives and sends park in and the wake sequence of each, shared by
// every handle on the path in every process, so that a send through any handle
// wakes a receiver parked through any other.
//
// Layout "AQWAKER1" (little-endian), 4,416 bytes:
//   0 u64 magic, 8 u32 slots per table (32),
//   16 u64 pid and 24 u64 start time of the process whose send is under way
//      (the senders' turn, AdaptiveQueue::take_send_turn; both 0 when free;
//      a file made before the turn was kept holds 0 there),
//   64 u64 the receivers' wake sequence, 128 u64 the senders' (each on its own line),
//   192 the receivers' waker table (2,112 bytes), 2,304 the senders'.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "vrel/files/mmf_attach.hpp"
#include "vrel/waits/cross_process_waker.hpp"

namespace quenlor {

struct AdaptiveQueueWakersLayout {
  static constexpr std::size_t kSendTurnAt = 16;
  static constexpr std::size_t kReceiverSequenceAt = 64;
  static constexpr std::size_t kSenderSequenceAt = 128;
  static constexpr std::size_t kReceiverTableAt = 192;
  static constexpr std::size_t kSenderTableAt = kReceiverTableAt + kWakerFileBytes;
  static constexpr std::size_t kBytes = kSenderTableAt + kWakerFileBytes;
};
static_assert(AdaptiveQueueWakersLayout::kBytes == 4'416);
static_assert(AdaptiveQueueWakersLayout::kSenderTableAt % 64 == 0);
static_assert(AdaptiveQueueWakersLayout::kSendTurnAt % 16 == 0);  // one 16-byte compare-and-swap

class AdaptiveQueueWakers {
 public:
  // Creates the file with both tables empty, or attaches the one there.
  static std::expected<AdaptiveQueueWakers, WakerError> create_or_attach(std::string_view path);

  const WakerTable& receivers() const noexcept { return receivers_; }
  int fd() const noexcept { return file_.fd(); }  // the file mapped, for its removal
  const WakerTable& senders() const noexcept { return senders_; }
  // The wake sequences: a waiter keys its slot with one plus what it read; a
  // waker that finds somebody parked advances the sequence and wakes up to it.
  std::atomic_ref<std::uint64_t> receiver_sequence() const noexcept {
    return word(AdaptiveQueueWakersLayout::kReceiverSequenceAt);
  }
  std::atomic_ref<std::uint64_t> sender_sequence() const noexcept {
    return word(AdaptiveQueueWakersLayout::kSenderSequenceAt);
  }
  // The senders' turn: two words, the holder's pid then its start time, on the
  // file's first line, which nothing else writes after the file is made.
  std::atomic<std::uint64_t>* send_turn() const noexcept {
    return reinterpret_cast<std::atomic<std::uint64_t>*>(file_.base() + AdaptiveQueueWakersLayout::kSendTurnAt);
  }

 private:
  explicit AdaptiveQueueWakers(MappedFile file) noexcept;
  std::atomic_ref<std::uint64_t> word(std::size_t offset) const noexcept {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(file_.base() + offset));
  }

  MappedFile file_;  // the tables below are views into its mapping, which a move keeps in place
  WakerTable receivers_;
  WakerTable senders_;
};

}  // namespace quenlor
