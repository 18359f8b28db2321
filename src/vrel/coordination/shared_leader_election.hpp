// Leader election in a 64-byte mapped file: the take rule of the owner lease
// (take_rule.hpp) over a file of its own, with no value.
//
//   0   u64  magic "ZRMFLDRS"
//   8   the take-rule words: leader, term, last_beat, epoch
//   32  32 bytes reserved
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "sidecar/observation_ring.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/coordination/take_rule.hpp"
#include "vrel/files/mmf_attach.hpp"

namespace quenlor {

class SharedLeaderElection {
 public:
  static constexpr std::uint64_t kFileLength = 64;

  // Observation kinds.
  enum Op : std::uint16_t { kStepDown = 2, kBeat = 4, kClaim = 5 };

  static std::expected<SharedLeaderElection, AttachError> create_or_attach(std::string_view path);
  static std::expected<SharedLeaderElection, AttachError> open(std::string_view path);

  // The take rule for `pid` with `grace` epochs. pid 0 is a caller fault
  // (std::logic_error "PID 0 is reserved for NO_LEADER sentinel").
  bool try_claim(std::uint32_t pid, std::uint64_t grace);
  bool beat(std::uint32_t pid) noexcept;
  bool step_down(std::uint32_t pid) noexcept;
  bool is_leader(std::uint32_t pid) const noexcept { return leader() == pid; }
  std::uint32_t leader() const noexcept { return words().owner.load(std::memory_order_acquire); }
  std::uint32_t term() const noexcept { return words().term.load(std::memory_order_acquire); }
  std::uint64_t epoch() const noexcept { return words().epoch.load(std::memory_order_acquire); }
  std::uint64_t tick_epoch() noexcept { return tick(words()); }

  Observed& observed() const noexcept { return *observed_; }

 private:
  explicit SharedLeaderElection(MappedFile file) : observed_(make_observed()), file_(std::move(file)) {}
  TakeWords& words() const noexcept { return take_words_at(file_.base() + 8); }

  ObservedPtr observed_;  // freed last: the mapping goes before its ring
  MappedFile file_;
};

}  // namespace quenlor
