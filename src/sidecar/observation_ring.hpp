// The per-object telemetry ring and the process-wide gate in front of it.
//
// Every operation of an observable object reports itself with one call:
//
//     observed->record(kind, latency_ticks, flags);   // or observe_op(&ring, ...)
//
// With no object registered anywhere in the process that is one relaxed load
// and a branch not taken. Once some object is registered, the call appends an
// Observation to the object's own ring (many producers), which the sidecar's
// scan thread drains (one consumer). A full ring, or a ring whose object was
// never registered, drops the observation: recording never waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace quenlor {

inline constexpr std::uint32_t kObservationRingSlots = 4096;

// Observation flags.
inline constexpr std::uint16_t kObservedContended = 1 << 0;  // the operation took a slow path
inline constexpr std::uint16_t kObservedEmpty = 1 << 1;      // the operation found nothing

struct Observation {
  std::uint16_t op_kind = 0;  // the structure's own numbering, 1 upward; 0 unspecified
  std::uint16_t flags = 0;
  std::uint64_t value = 0;      // latency in the structure's ticks, or 0
  std::uint32_t thread_id = 0;  // 0: filled in with the calling thread's id
};

struct ObservationSlot {
  std::atomic<std::uint32_t> seq;
  std::uint16_t op_kind;
  std::uint16_t flags;
  std::uint32_t thread_id;
  std::uint64_t value;
};

// The number of live rings that have ever been registered with the sidecar.
// Defined here, not in one source file: every recording reads it, and a
// variable defined where it is read is addressed directly, not through the
// global offset table.
inline std::atomic<std::uint32_t> registered_ring_count{0};

// Lives as long as its object, at one address (the object's key in the
// observed-object registry). Storage appears with the first registration.
struct alignas(64) ObservationRing {
  alignas(64) std::atomic<std::uint32_t> read_pos{0};  // consumer only
  alignas(64) std::atomic<std::uint32_t> write_pos{0};
  std::atomic<std::uint8_t> registered{0};  // set once, by the first registration
  std::atomic<ObservationSlot*> storage{nullptr};

  ObservationRing() = default;
  ObservationRing(const ObservationRing&) = delete;
  ObservationRing& operator=(const ObservationRing&) = delete;
  // Lowers the gate if the ring was registered, and frees the storage
  // (what freeing an observable object's ring must do).
  ~ObservationRing();
};

// Append one observation; false when the ring did not take it (never
// registered, or full).
bool record_observation(ObservationRing& ring, Observation obs) noexcept;

// What every observed operation calls after doing its work.
[[gnu::always_inline]] inline void observe_op(ObservationRing* ring, std::uint16_t op_kind, std::uint64_t value = 0,
                                             std::uint16_t flags = 0) noexcept {
  if (registered_ring_count.load(std::memory_order_relaxed) == 0) [[likely]]
    return;
  record_observation(*ring, Observation{op_kind, flags, value, 0});
}

// What every observable object carries, at one address for the object's
// life: its strategy tag, which the sidecar moves as its policy answers, and
// its ring. Mapped structures keep one beside their mapping (ObservedPtr);
// Adaptive embeds one. The ring's address is the object's key.
struct alignas(64) Observed {
  std::atomic<std::uint32_t> tag{0};
  ObservationRing ring;

  [[gnu::always_inline]] void record(std::uint16_t op_kind, std::uint64_t value = 0, std::uint16_t flags = 0) noexcept {
    observe_op(&ring, op_kind, value, flags);
  }
};
using ObservedPtr = std::unique_ptr<Observed>;
inline ObservedPtr make_observed() { return std::make_unique<Observed>(); }

// The sidecar's side. A registration gives the ring its storage (once) and
// counts it in the gate (once); the scan thread is the only consumer.
void observation_ring_register(ObservationRing& ring);
std::optional<Observation> observation_ring_take(ObservationRing& ring) noexcept;

}  // namespace quenlor
