// What a reader waits for that its sender no longer holds. A sender releases
// what the reader's cumulative acknowledgement covers; a reader that then names
// a position below it in every later acknowledgement lacks something the
// sender already gave up (an earlier acknowledgement claimed wrongly). A late
// copy of an old acknowledgement names such a position too, but once: only a
// wait that lasts, and is still being said, tells the two apart.
#pragma once

#include <cstdint>
#include <optional>

namespace quenlor {

class OwedWatch {
 public:
  // Longer than this without the reader saying it again, and the wait is over
  // (the reader went quiet, or moved on).
  static constexpr std::uint64_t kStillSaidNs = 1'000'000'000;

  // An acknowledgement naming `position`, which is `behind` what was released
  // or not.
  void heard(std::uint64_t position, bool behind, std::uint64_t now_ns) noexcept {
    if (!behind) {
      owed_.reset();
      return;
    }
    if (!owed_ || owed_->position != position) owed_ = Owed{position, now_ns, now_ns};
    owed_->last_ns = now_ns;
  }
  void clear() noexcept { owed_.reset(); }

  // The position the reader has waited for at least `limit_ns`, still saying
  // so at `now_ns`.
  std::optional<std::uint64_t> owed(std::uint64_t now_ns, std::uint64_t limit_ns) const noexcept {
    if (!owed_ || now_ns - owed_->since_ns < limit_ns || now_ns - owed_->last_ns >= kStillSaidNs) return std::nullopt;
    return owed_->position;
  }

 private:
  struct Owed {
    std::uint64_t position;
    std::uint64_t since_ns, last_ns;
  };
  std::optional<Owed> owed_;
};

}  // namespace quenlor
