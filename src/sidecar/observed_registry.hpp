// The process-wide list of objects that are registered with the sidecar or
// being registered. It keeps an object to one registration at a time, since
// its ring has exactly one consumer. Held in a SwapCell and changed by
// copy-on-write, so that of two threads observing one object at once exactly
// one claims it, without a lock.
#pragma once

#include <cstdint>
#include <vector>

#include "core/swap_cell.hpp"

namespace quenlor::sidecar {

class ObservedRegistry {
 public:
  enum class Outcome { Claimed, Registered, BeingClaimed };
  struct Claim {
    Outcome outcome;
    std::uint32_t id = 0;  // the registration id when Registered
  };

  ObservedRegistry();

  // Claim `key` (the address of the object's ring) for one observe call.
  Claim claim(const void* key);
  // The claim became registration `id`.
  void set(const void* key, std::uint32_t id);
  void remove(const void* key);
  std::size_t size() const;

 private:
  struct Entry {
    const void* key;
    bool registered;
    std::uint32_t id;
  };
  using List = std::vector<Entry>;
  SwapCell<List> list_;
};

// The process's registry, made on first use and kept to the end.
ObservedRegistry& observed_registry();

}  // namespace quenlor::sidecar
