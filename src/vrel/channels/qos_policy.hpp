// What a stream needs, written down: the QoS settings a process holds while it
// decides what to build, and the advice a frozen copy of them gives. Plain
// in-process values: nothing here is shared, written to a file or acted on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vrel/channels/locale_words.hpp"
#include "vrel/files/size_range.hpp"

namespace quenlor {

enum class Durability : std::uint32_t { Volatile = 0, Transient = 1, Persistent = 2 };
enum class Reliability : std::uint32_t { BestEffort = 0, Reliable = 1 };
enum class Ordering : std::uint32_t { PerProducer = 0, GlobalFifo = 1 };

std::string_view durability_name(Durability d) noexcept;
std::string_view reliability_name(Reliability r) noexcept;
std::string_view ordering_name(Ordering o) noexcept;

// Exact, case-sensitive; none for any other word.
std::optional<Durability> parse_durability(std::string_view word) noexcept;
std::optional<Reliability> parse_reliability(std::string_view word) noexcept;
std::optional<Ordering> parse_ordering(std::string_view word) noexcept;

// The refusals of the three parsers, the word inserted as given.
std::string unknown_durability(std::string_view word);
std::string unknown_reliability(std::string_view word);
std::string unknown_ordering(std::string_view word);

// Seconds, rounded to the nearest nanosecond and saturating at the largest u64;
// none for a negative, infinite or NaN value (-0.0 is 0) and for 2^64 seconds or
// more, which no count of seconds holds.
std::optional<std::uint64_t> latency_nanos(double seconds) noexcept;

struct QosSettings {
  static constexpr SizeRange kKeepLast{"keep_last", 0, 0xFFFF'FFFF, "items"};
  std::optional<std::uint32_t> keep_last = 1024;  // none: hold everything there is room for
  std::uint64_t max_latency_ns = 100'000'000;
  Durability durability = Durability::Volatile;
  Reliability reliability = Reliability::BestEffort;
  Ordering ordering = Ordering::PerProducer;

  static QosSettings streaming() { return {}; }
  static QosSettings persistent_log() {
    return {std::nullopt, 5'000'000'000, Durability::Persistent, Reliability::Reliable, Ordering::PerProducer};
  }
  static QosSettings reliable_pubsub() {
    return {std::nullopt, 1'000'000'000, Durability::Transient, Reliability::Reliable, Ordering::PerProducer};
  }

  // Whole seconds plus the remaining nanoseconds / 1e9.
  double max_latency_seconds() const noexcept;
  // Where the bytes should live for this durability: volatile in the process,
  // transient in named memory, persistent in a file.
  Locale recommended_locale() const noexcept;
  // The recommended locale when it is not `current`, else none.
  std::optional<Locale> locale_change(Locale current) const noexcept;
  std::optional<Ordering> ordering_change(Ordering current) const noexcept;
};

}  // namespace quenlor
