// What a registration's policy is to the sidecar: handed fresh statistics and
// the object's current tag after a scan that drained something, it answers
// the tag the object should run at, or nothing to keep it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "sidecar/instance_stats.hpp"

namespace quenlor::sidecar {

class SidecarPolicy {
 public:
  virtual ~SidecarPolicy() = default;
  // Runs on the sidecar's scan thread, one call at a time per node.
  virtual std::optional<std::uint32_t> decide(const InstanceStats& stats, std::uint32_t tag) = 0;
};
using SidecarPolicyPtr = std::unique_ptr<SidecarPolicy>;

// The default of every observable object: statistics only, the tag stays.
class KeepTagPolicy final : public SidecarPolicy {
 public:
  std::optional<std::uint32_t> decide(const InstanceStats&, std::uint32_t) override { return std::nullopt; }
};

}  // namespace quenlor::sidecar
