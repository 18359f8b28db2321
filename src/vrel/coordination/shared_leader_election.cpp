/*
 * Lets processes that map the same file agree on one leader. Creating or opening gives an object
 * that owns its mapping, and claiming, beating and stepping down each apply one take-rule function
 * to the words in that mapping. The outcome is then noted in the object's observation ring, which
 * plays no part in the decision.
 */
#include "vrel/coordination/shared_leader_election.hpp"

#include <stdexcept>

#include "vrel/files/file_kinds.hpp"

namespace quenlor {

std::expected<SharedLeaderElection, AttachError> SharedLeaderElection::create_or_attach(std::string_view path) {
  // Every field but the magic starts at zero, which the protocol's zero-filled
  // staging file already holds.
  auto made = create_or_attach_checked(path, file_kinds::leader_election(), [](std::span<std::byte>) {});
  if (!made) return std::unexpected(made.error());
  return SharedLeaderElection(std::move(*made));
}

std::expected<SharedLeaderElection, AttachError> SharedLeaderElection::open(std::string_view path) {
  auto mapped = open_existing(path, file_kinds::leader_election());
  if (!mapped) return std::unexpected(mapped.error());
  return SharedLeaderElection(std::move(*mapped));
}

bool SharedLeaderElection::try_claim(std::uint32_t pid, std::uint64_t grace) {
  // A new file's owner word is zero, so pid 0 would match a file nobody leads; it is refused
  // before the words are touched or anything is recorded.
  if (pid == 0) throw std::invalid_argument("PID 0 is reserved for NO_LEADER sentinel");  // the caller's argument
  const bool claimed = take_by_rule(words(), pid, grace);
  observed_->record(kClaim, 0, claimed ? 0 : kObservedContended);
  return claimed;
}

bool SharedLeaderElection::beat(std::uint32_t pid) noexcept {
  const bool beaten = beat_by(words(), pid);
  observed_->record(kBeat, 0, beaten ? 0 : kObservedContended);
  return beaten;
}

bool SharedLeaderElection::step_down(std::uint32_t pid) noexcept {
  const bool stepped = give_up(words(), pid);
  // A refusal is recorded as well, marked contended, and reaches the caller only as false.
  observed_->record(kStepDown, 0, stepped ? 0 : kObservedContended);
  return stepped;
}

}  // namespace quenlor
