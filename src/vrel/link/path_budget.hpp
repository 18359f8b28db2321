// What a link end may send to an address that has not yet proved it asked:
// at most three times the bytes that arrived from it, so a forged source
// address cannot turn the end into an amplifier aimed at a third party.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quenlor {

class PathBudget {
 public:
  static constexpr std::uint64_t kFactor = 3;

  void received(std::size_t bytes) noexcept { received_ = add_saturating(received_, bytes); }
  // Whether `bytes` may go out now; when they may, they are counted as sent.
  bool spend(std::size_t bytes) noexcept {
    const std::uint64_t after = add_saturating(sent_, bytes);
    if (received_ > UINT64_MAX / kFactor || after <= kFactor * received_) {
      sent_ = after;
      return true;
    }
    return false;
  }
  void reset() noexcept { received_ = sent_ = 0; }
  std::uint64_t received_bytes() const noexcept { return received_; }
  std::uint64_t sent_bytes() const noexcept { return sent_; }

 private:
  static std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) noexcept {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
  }
  std::uint64_t received_ = 0;
  std::uint64_t sent_ = 0;
};

}  // namespace quenlor
