// The sliding code's decoder at a receiver: the source symbols it holds, the
// repair equations still useful, and the Gauss-Jordan elimination over GF(256)
// that rebuilds lost symbols from them.
//
// Sequence numbers wrap modulo 2^32 and are compared as serial numbers. The
// ordered containers below order by that comparison, which is a strict order
// only over a span shorter than 2^31: the receiver admits only sequences
// within a few thousand of its cursor, so every key held here lies in one
// such span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <vector>

#include "vrel/link/sens_rlc.hpp"

namespace quenlor {

struct SerialLess {
  bool operator()(std::uint32_t a, std::uint32_t b) const noexcept { return seq_before(a, b); }
};

// a combination of the sources first .. first + count - 1 (count at least 1).
struct RepairEquation {
  std::vector<std::uint8_t> combination;  // S bytes
  std::uint32_t repair_no = 0;
  std::uint32_t first = 0;
  std::uint16_t count = 0;
  std::uint8_t flags = 0;  // level in the low nibble, version in the high one

  std::uint32_t last() const noexcept { return first + count - 1; }
  std::uint8_t level() const noexcept { return flags & 15; }
};

class RlcDecoder {
 public:
  static constexpr std::uint32_t kWindow = 128;
  // More repairs than the window can use is only a flood: the oldest go first.
  static constexpr std::size_t kMaxRepairs = 4 * kWindow;

  explicit RlcDecoder(std::size_t symbol_size) : symbol_size_(symbol_size) {}

  // Raises highest to seq and keeps the first copy of the symbol.
  void hold(std::uint32_t seq, std::span<const std::uint8_t> symbol);
  // Appends the repair and raises highest to its last source. A repair whose
  // span reaches past the 64 newest sources it can name is cut to them first.
  void add_repair(RepairEquation repair);
  // Repairs wholly below a go; held symbols below a (or below the oldest
  // source a remaining repair names) go.
  void forget_below(std::uint32_t a);
  // Held symbols at or after a go (a head that moved down shortens what is kept).
  void forget_from(std::uint32_t a);
  void drop_solved();
  void reset(std::uint32_t highest);

  // Rebuilds what the repairs can; answers the sequences it rebuilt, ascending.
  std::vector<std::uint32_t> decode();

  bool held(std::uint32_t seq) const noexcept { return held_.contains(seq); }
  const std::vector<std::uint8_t>* symbol(std::uint32_t seq) const noexcept;
  std::uint32_t highest() const noexcept { return highest_; }
  std::size_t held_count() const noexcept { return held_.size(); }
  std::size_t repair_count() const noexcept { return repairs_.size(); }

 private:
  void raise_highest(std::uint32_t seq) noexcept {
    if (seq_before(highest_, seq)) highest_ = seq;
  }

  std::size_t symbol_size_;
  std::map<std::uint32_t, std::vector<std::uint8_t>, SerialLess> held_;
  std::deque<RepairEquation> repairs_;
  std::uint32_t highest_ = 0;
  bool changed_ = false;  // something new since the last decode
};

}  // namespace quenlor
