/*
 * Tracks which keys are claimed or registered by publishing a changed copy of the list for each
 * update. A key goes from absent to claimed through claim, then to registered through set, and
 * remove makes it claimable again. Search and insertion share one update, so two callers cannot
 * both claim a key.
 */
#include "sidecar/observed_registry.hpp"

#include <algorithm>

namespace quenlor::sidecar {

ObservedRegistry::ObservedRegistry() : list_(make_shared_value<List>()) {}

ObservedRegistry::Claim ObservedRegistry::claim(const void* key) {
  Claim answer{Outcome::Claimed};
  list_.cow_update([&](const List* old) -> Shared<List> {
    for (const Entry& e : *old) {
      if (e.key == key) {
        answer = e.registered ? Claim{Outcome::Registered, e.id} : Claim{Outcome::BeingClaimed};
        return {};
      }
    }
    // Assigned again so that, should the update run more than once, no answer from an earlier run
    // survives.
    answer = Claim{Outcome::Claimed};
    auto next = make_shared_value<List>(*old);
    next->push_back({key, false, 0});
    return next;
  });
  return answer;
}

void ObservedRegistry::set(const void* key, std::uint32_t id) {
  list_.cow_update([&](const List* old) {
    auto next = make_shared_value<List>(*old);
    for (Entry& e : *next)
      if (e.key == key) e = {key, true, id};
    return next;
  });
}

void ObservedRegistry::remove(const void* key) {
  list_.cow_update([&](const List* old) {
    auto next = make_shared_value<List>(*old);
    std::erase_if(*next, [&](const Entry& e) { return e.key == key; });
    return next;
  });
}

std::size_t ObservedRegistry::size() const { return list_.guard()->size(); }

ObservedRegistry& observed_registry() {
  // Never destroyed: registrations may be collected while the process exits.
  static ObservedRegistry* registry = new ObservedRegistry();
  return *registry;
}

}  // namespace quenlor::sidecar
