// The files an adaptive ring handle maps, by name: each backing's descriptor
// says which object it is, so a teardown removes a name only while it still
// holds that object, not one made there since.
#include <type_traits>
#include <variant>

#include "vrel/adaptive/adaptive_ring.hpp"
#include "vrel/adaptive/ring_removal.hpp"

namespace quenlor {

namespace {

template <class Backing>
std::optional<ObjectIdentity> identity_of_backing(const Backing& backing) {
  return std::visit(
      [](const auto& mapping) -> std::optional<ObjectIdentity> {
        if constexpr (std::is_same_v<std::decay_t<decltype(mapping)>, AnonymousMapping>) {
          return std::nullopt;
        } else {
          return identity_of(mapping.fd());
        }
      },
      backing);
}

}  // namespace

MappedFiles AdaptiveRing::mapped_files() {
  MappedFiles mapped;
  if (location_.kind != RingLocation::Kind::Files) return mapped;
  const std::string& base = location_.where;
  auto add = [&](std::string name, const auto& backing) {
    if (auto identity = identity_of_backing(backing)) mapped.files.emplace_back(std::move(name), *identity);
  };
  add(ring_file_name(base, ".spsc.bin"), spsc_->backing());
  add(ring_file_name(base, ".vyukov.bin"), vyukov_->backing());
  {
    std::lock_guard lock(frames_lock_);
    if (frames_) add(ring_file_name(base, ".frames.bin"), frames_->backing());
  }
  if (ordering_) add(ring_file_name(base, ".ordering.bin"), ordering_->backing());
  const RingList mpsc = mpsc_->list.snapshot(), mpmc = mpmc_->list.snapshot();
  // Ring i of a list is pair file i (the lists are indexed by producer id).
  auto add_pairs = [&](const RingList& list, std::string_view kind) {
    for (std::uint64_t i = 0; i < list.rings.size(); ++i) {
      if (list.rings[i]) add(ring_pair_file(base, kind, i), list.rings[i]->backing());
    }
  };
  add_pairs(mpsc, "mpsc");
  add_pairs(mpmc, "mpmc");
  add(ring_file_name(base, ".peers.bin"), peers_->backing());
  return mapped;
}

}  // namespace quenlor
