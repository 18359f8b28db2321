/*
 * Turns a refused size into text for the calling thread's notes: the rule it broke and the values
 * given. Each refusing function passes note_size_refusal a callable that builds both strings, then
 * answers false so a check can end with the call.
 */
#include "vrel/files/size_range.hpp"

#include "vrel/files/refusal_notes.hpp"

namespace quenlor {

std::string counted(std::uint64_t n, std::string_view unit) {
  std::string out = std::to_string(n);
  if (unit.empty()) return out;
  out += ' ';
  // Only a final 's' is dropped, and only for 1: "slots" gives "1 slot", while 0 keeps the plural.
  out += n == 1 && unit.ends_with('s') ? unit.substr(0, unit.size() - 1) : unit;
  return out;
}

namespace {

std::string given_text(std::initializer_list<GivenSize> given) {
  std::string out;
  for (const GivenSize& g : given) {
    if (!out.empty()) out += ", ";
    out += g.argument;
    out += '=';
    out += std::to_string(g.value);
  }
  return out;
}

}  // namespace

std::string SizeRange::rule() const {
  std::string out = argument;
  out += " must be ";
  if (words != nullptr) return out + words;
  if (power_of_two) {
    out += "a power of two ";
  } else if (multiple_of > 1) {
    out += "a multiple of " + std::to_string(multiple_of) + " ";
  }
  // "from" parts the step from the range: multiple_of 8 over 8 to 64 bytes reads "a multiple of 8
  // from 8 to 64 bytes".
  const bool stepped = power_of_two || multiple_of > 1;
  if (least == most) {
    out += counted(least, unit);
  } else {
    out += (stepped ? "from " : "") + std::to_string(least) + " to " + counted(most, unit);
  }
  return out;
}

bool SizeRange::refuse(std::uint64_t v) const noexcept {
  note_size_refusal([&] { return SizeRefusal{rule(), given_text({{argument, v}})}; });
  return false;
}

bool refuse_each(const SizeRange& first, std::uint64_t first_value, const SizeRange& second,
                 std::uint64_t second_value) noexcept {
  note_size_refusal([&] {
    const bool second_out = !second.admits(second_value);
    // When both values pass their ranges the first is still stated, so the refusal always names an
    // argument.
    const bool first_out = !first.admits(first_value) || !second_out;
    SizeRefusal refusal = first_out ? SizeRefusal{first.rule(), given_text({{first.argument, first_value}})}
                                    : SizeRefusal{second.rule(), given_text({{second.argument, second_value}})};
    // The second as a note line of its own after the first's.
    if (first_out && second_out) {
      refusal.given += '\n' + second.rule() + "; given " + given_text({{second.argument, second_value}});
    }
    return refusal;
  });
  return false;
}

bool refuse_sizes(std::string_view rule, std::initializer_list<GivenSize> given) noexcept {
  note_size_refusal([&] { return SizeRefusal{std::string(rule), given_text(given)}; });
  return false;
}

}  // namespace quenlor
