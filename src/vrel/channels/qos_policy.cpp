/*
 * Names and parses the QoS words, converts latencies between seconds and nanoseconds, and derives
 * advice from a settings value. The word tables are indexed by enum value, so their order must
 * match the enums. The change methods answer only when the advice differs from what the caller has
 * now.
 */
#include "vrel/channels/qos_policy.hpp"

#include <cmath>

namespace quenlor {

namespace {
constexpr std::string_view kDurability[] = {"volatile", "transient", "persistent"};
constexpr std::string_view kReliability[] = {"best_effort", "reliable"};
constexpr std::string_view kOrdering[] = {"per_producer", "global_fifo"};
}  // namespace

// The remainder keeps a value cast from outside the enum within the table: 4 % 3 reads entry 1,
// "transient".
std::string_view durability_name(Durability d) noexcept { return kDurability[static_cast<std::uint32_t>(d) % 3]; }
std::string_view reliability_name(Reliability r) noexcept { return kReliability[static_cast<std::uint32_t>(r) % 2]; }
std::string_view ordering_name(Ordering o) noexcept { return kOrdering[static_cast<std::uint32_t>(o) % 2]; }

std::optional<Durability> parse_durability(std::string_view word) noexcept {
  return word_of<Durability>(word, kDurability);
}
std::optional<Reliability> parse_reliability(std::string_view word) noexcept {
  return word_of<Reliability>(word, kReliability);
}
std::optional<Ordering> parse_ordering(std::string_view word) noexcept { return word_of<Ordering>(word, kOrdering); }

std::string unknown_durability(std::string_view word) {
  return "unknown durability " + std::string(word) + ", expected volatile, transient or persistent";
}
std::string unknown_reliability(std::string_view word) {
  return "unknown reliability " + std::string(word) + ", expected best_effort or reliable";
}
std::string unknown_ordering(std::string_view word) {
  return "unknown ordering " + std::string(word) + ", expected per_producer or global_fifo";
}

// The negated comparison also refuses NaN, which compares false with everything.
std::optional<std::uint64_t> latency_nanos(double seconds) noexcept {
  // From 2^64 seconds on not even the seconds fit: refused like a negative value.
  if (!(seconds >= 0.0) || seconds >= 0x1p64) return std::nullopt;
  const double ns = std::round(seconds * 1e9);
  // Casting a double of 2^64 or more to u64 is undefined, so it saturates first: 2e10 seconds make
  // 2e19 ns, above about 1.84e19.
  if (ns >= 0x1p64) return ~std::uint64_t{0};
  return static_cast<std::uint64_t>(ns);
}

double QosSettings::max_latency_seconds() const noexcept {
  // Split so that the whole seconds convert exactly: 5'250'000'000 ns gives 5 + 0.25 = 5.25.
  return static_cast<double>(max_latency_ns / 1'000'000'000) +
         static_cast<double>(max_latency_ns % 1'000'000'000) / 1e9;
}

Locale QosSettings::recommended_locale() const noexcept {
  switch (durability) {
    case Durability::Volatile: return Locale::Anon;
    case Durability::Transient: return Locale::Shmfs;
    case Durability::Persistent: return Locale::File;
  }
  // Reached only by a value that is none of the enumerators.
  return Locale::Anon;
}

std::optional<Locale> QosSettings::locale_change(Locale current) const noexcept {
  const Locale wanted = recommended_locale();
  if (wanted == current) return std::nullopt;
  return wanted;
}

std::optional<Ordering> QosSettings::ordering_change(Ordering current) const noexcept {
  if (current == ordering) return std::nullopt;
  return ordering;
}

}  // namespace quenlor
