// The values a geometry argument may take, declared once beside the check that keeps
// them, so that a refusal names the argument and its range instead of leaving the
// caller to think the file at the path is wrong:
//
//   constexpr SizeRange kCapacity{"capacity", 1, 0xFFFF'FFFE, "slots"};
//   if (!kCapacity.check(capacity)) return LayoutMismatch;
//       // the caller's RefusalNotes now holds "capacity must be 1 to 4294967294
//       // slots" and "capacity=0", which the binding adds as the exception's note
//
// `argument` is the name the constructor gives the argument. A rule that ties arguments
// together is refused in its own words through refuse_sizes().
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>

namespace quenlor {

struct SizeRange {
  const char* argument = "";
  std::uint64_t least = 0;
  std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  const char* unit = "";          // what is counted, plural: "slots", "bytes"
  bool power_of_two = false;
  std::uint64_t multiple_of = 1;  // a step every value keeps (8: whole words)
  // A rule whose values are no one run states itself in words of its own ("0 to 4,
  // each meaning 4, or a power of two from 8 to 2147483648"), after "{argument} must
  // be"; admits() then keeps the ends alone, and the gaps are the caller's to refuse.
  const char* words = nullptr;

  constexpr bool admits(std::uint64_t v) const noexcept {
    return v >= least && v <= most && v % multiple_of == 0 && (!power_of_two || (v & (v - 1)) == 0);
  }
  // admits(v), and when not, tells the calling thread's RefusalNotes this rule and v.
  bool check(std::uint64_t v) const noexcept { return admits(v) || refuse(v); }
  // Tells the calling thread's RefusalNotes this rule and v, for a v refused by a test
  // of its own (the length it gives does not fit a file); answers false.
  bool refuse(std::uint64_t v) const noexcept;
  // The same range with a lower most, where another argument bounds this one...
  constexpr SizeRange at_most(std::uint64_t m) const noexcept {
    SizeRange r = *this;
    if (m < r.most) r.most = m;
    return r;
  }
  // ...or a higher least, where a user of the structure asks for more...
  constexpr SizeRange at_least(std::uint64_t l) const noexcept {
    SizeRange r = *this;
    if (l > r.least) r.least = l;
    return r;
  }
  // ...or under the name that user's caller gives the argument.
  constexpr SizeRange named(const char* name) const noexcept {
    SizeRange r = *this;
    r.argument = name;
    return r;
  }
  // "capacity must be 1 to 4294967294 slots", "alignment must be a power of two from
  // 1 to 2147483648", "bits must be 1 to 18446744073709551615 bits": both ends, always,
  // so that a value past the width and one inside it that the range refuses read alike.
  std::string rule() const;
};

constexpr SizeRange powers_of_two(const char* argument, std::uint64_t least, std::uint64_t most,
                                  const char* unit = "") {
  return {argument, least, most, unit, true};
}

// The most bytes a file can hold: its length is a signed 64-bit offset.
inline constexpr std::uint64_t kMaxFileLength = std::numeric_limits<std::int64_t>::max();

// A count of things of `each` bytes after a `header`: at most as many as one file holds.
constexpr SizeRange counted_in_file(const char* argument, std::uint64_t least, std::uint64_t header, std::uint64_t each,
                                    const char* unit) {
  return {argument, least, (kMaxFileLength - header) / each, unit};
}

// A number and what it counts, singular after 1: "16 bytes", "1 byte".
std::string counted(std::uint64_t n, std::string_view unit);

struct GivenSize {
  const char* argument;
  std::uint64_t value;
};

// Refuses the arguments `given` by a rule that ties them together, in its own words
// ("a key of 1 to 48 bytes and its value share a slot's 48 bytes"). Answers false, so
// that a check can end with it.
bool refuse_sizes(std::string_view rule, std::initializer_list<GivenSize> given) noexcept;

// Refuses two arguments that bound each other (a key and its value share a slot), each
// against its range given the other: the notes state the range of each one outside
// its own, in the order given, as a value past its width states it. Answers false.
bool refuse_each(const SizeRange& first, std::uint64_t first_value, const SizeRange& second,
                 std::uint64_t second_value) noexcept;

}  // namespace quenlor
