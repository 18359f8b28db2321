/*
 * Rebuilds lost source symbols from repair equations over GF(256). Arriving symbols and repairs
 * are only stored and marked as new; decode does the work in one go. It subtracts the held symbols
 * from each repair, solves what is left for the missing ones and files the solved symbols among
 * the held, where symbol finds them. With nothing new since its last run, decode returns at once.
 */
#include "vrel/link/rlc_decoder.hpp"

#include <algorithm>
#include <utility>

#include "vrel/link/fec.hpp"
#include "vrel/link/rlc_fec.hpp"

namespace quenlor {

// A second copy still raises highest_, but it leaves changed_ alone and so causes no new
// elimination.
void RlcDecoder::hold(std::uint32_t seq, std::span<const std::uint8_t> symbol) {
  raise_highest(seq);
  auto [at, inserted] = held_.try_emplace(seq);
  if (!inserted) return;
  at->second.assign(symbol.begin(), symbol.end());
  changed_ = true;
}

void RlcDecoder::add_repair(RepairEquation repair) {
  if (repair.count == 0) return;  // names nothing
  if (repair.count > kRlcCoefficients) {
    // Sources further than 63 from the newest get no coefficient: the same
    // equation over the 64 newest.
    repair.first += repair.count - static_cast<std::uint32_t>(kRlcCoefficients);
    // Set after first, which needs the old count: first 100 with count 70 becomes 106 with 64.
    // last() stays 169, so each source kept has the same distance from the newest, and thus the
    // same coefficient.
    repair.count = static_cast<std::uint16_t>(kRlcCoefficients);
  }
  raise_highest(repair.last());
  repairs_.push_back(std::move(repair));
  if (repairs_.size() > kMaxRepairs) repairs_.pop_front();
  changed_ = true;
}

// Held symbols that a remaining repair names must stay, since decode subtracts them: with a at 100
// and a repair over 90 to 105, symbols are kept from 90 on.
void RlcDecoder::forget_below(std::uint32_t a) {
  std::erase_if(repairs_, [a](const RepairEquation& r) { return seq_before(r.last(), a); });
  for (const auto& r : repairs_) {
    if (seq_before(r.first, a)) a = r.first;
  }
  held_.erase(held_.begin(), held_.lower_bound(a));
}

void RlcDecoder::forget_from(std::uint32_t a) { held_.erase(held_.lower_bound(a), held_.end()); }

void RlcDecoder::drop_solved() {
  std::erase_if(repairs_, [this](const RepairEquation& r) {
    for (std::uint32_t k = 0; k < r.count; ++k) {
      if (!held(r.first + k)) return false;
    }
    return true;
  });
}

void RlcDecoder::reset(std::uint32_t highest) {
  held_.clear();
  repairs_.clear();
  highest_ = highest;
  changed_ = false;
}

const std::vector<std::uint8_t>* RlcDecoder::symbol(std::uint32_t seq) const noexcept {
  const auto at = held_.find(seq);
  return at == held_.end() ? nullptr : &at->second;
}

namespace {

struct Row {
  std::vector<std::uint8_t> coefficients;
  std::vector<std::uint8_t> data;
};

// row ^= f * pivot, coefficients and data.
void eliminate(Row& row, const Row& pivot, std::uint8_t f) {
  // Addition in GF(256) is XOR, so adding f times a pivot row whose entry is 1 cancels f in that
  // column; a factor of 1 needs no multiplication.
  if (f == 1) {
    xor_into(row.coefficients, pivot.coefficients);
    xor_into(row.data, pivot.data);
  } else {
    gf256_mul_add(row.coefficients, pivot.coefficients, f);
    gf256_mul_add(row.data, pivot.data, f);
  }
}

void scale(Row& row, std::uint8_t c, std::vector<std::uint8_t>& scratch) {
  for (auto& x : row.coefficients) x = gf256::mul(x, c);
  scratch.assign(row.data.size(), 0);
  gf256_mul_add(scratch, row.data, c);
  row.data.swap(scratch);
}

}  // namespace

std::vector<std::uint32_t> RlcDecoder::decode() {
  std::vector<std::uint32_t> rebuilt;
  if (!std::exchange(changed_, false)) return rebuilt;
  // Below the window only what is held counts; a row that needs anything
  // else there is of no use.
  const std::uint32_t lower = highest_ - kWindow;
  std::erase_if(repairs_, [lower](const RepairEquation& r) { return seq_before(r.last(), lower); });

  std::vector<std::uint32_t> unknowns;
  for (const auto& r : repairs_) {
    for (std::uint32_t k = 0; k < r.count; ++k) {
      const std::uint32_t s = r.first + k;
      if (!seq_before(s, lower) && !held(s)) unknowns.push_back(s);
    }
  }
  std::sort(unknowns.begin(), unknowns.end(), SerialLess{});
  unknowns.erase(std::unique(unknowns.begin(), unknowns.end()), unknowns.end());
  if (unknowns.empty()) {
    drop_solved();
    return rebuilt;
  }
  const auto column = [&unknowns](std::uint32_t s) {
    return static_cast<std::size_t>(std::lower_bound(unknowns.begin(), unknowns.end(), s, SerialLess{}) -
                                    unknowns.begin());
  };

  std::vector<Row> rows;
  for (const auto& r : repairs_) {
    Row row{std::vector<std::uint8_t>(unknowns.size(), 0), r.combination};
    bool usable = true, names_unknown = false;
    for (std::uint32_t k = 0; k < r.count && usable; ++k) {
      const std::uint32_t d = r.count - 1u - k;
      // d counts back from the newest source. Only distances whose low four bits are at most the
      // level take part: at level 3 these are 0 to 3, 16 to 19, 32 to 35 and 48 to 51.
      if (d >= kRlcCoefficients || (d & 15) > r.level()) continue;
      const std::uint8_t c = kRlcCoefficientTable[d];
      const std::uint32_t s = r.first + k;
      // Asked before the window test, so a symbol below the window still serves if it is held.
      if (const auto* known = symbol(s)) {
        if (c == 1) {
          xor_into(row.data, *known);
        } else {
          gf256_mul_add(row.data, *known, c);
        }
      } else if (seq_before(s, lower)) {
        usable = false;
      } else {
        row.coefficients[column(s)] = c;
        names_unknown = true;
      }
    }
    if (usable && names_unknown) rows.push_back(std::move(row));
  }

  std::vector<std::uint8_t> scratch;
  std::size_t r = 0;
  // A column without a pivot is skipped while r stays, so the next column tries the same row.
  // Clearing each column above the pivot as well as below spares a back substitution.
  for (std::size_t col = 0; col < unknowns.size() && r < rows.size(); ++col) {
    std::size_t pivot = r;
    while (pivot < rows.size() && rows[pivot].coefficients[col] == 0) ++pivot;
    if (pivot == rows.size()) continue;
    std::swap(rows[r], rows[pivot]);
    scale(rows[r], gf256::inv(rows[r].coefficients[col]), scratch);
    for (std::size_t other = 0; other < rows.size(); ++other) {
      const std::uint8_t f = rows[other].coefficients[col];
      if (other != r && f != 0) eliminate(rows[other], rows[r], f);
    }
    ++r;
  }

  for (auto& row : rows) {
    std::size_t nonzero = 0, at = 0;
    for (std::size_t i = 0; i < row.coefficients.size(); ++i) {
      if (row.coefficients[i] != 0) ++nonzero, at = i;
    }
    // A row with a single entry of 1 holds that symbol's bytes outright. Rows that still mix
    // several unknowns yield nothing now, but their repairs stay in repairs_ for a later run.
    if (nonzero != 1 || row.coefficients[at] != 1) continue;
    const std::uint32_t s = unknowns[at];
    if (held_.try_emplace(s, std::move(row.data)).second) rebuilt.push_back(s);
  }
  std::sort(rebuilt.begin(), rebuilt.end(), SerialLess{});
  drop_solved();
  return rebuilt;
}

}  // namespace quenlor
