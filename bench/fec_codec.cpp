// Erasure-code throughput on 1,400-byte shards: our Cauchy codec against ISA-L
// (when the build found it). Prints one line per measurement:
//   <codec> <what> <MB/s of data per repeat, comma-separated>
// bench/fec_codec.py runs it beside zfec and prints the table.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vrel/link/fec.hpp"

#if QUENLOR_HAVE_ISAL
#include <isa-l/erasure_code.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;
// Used by both codecs, so their rates compare directly.
constexpr std::size_t kShard = 1400;
constexpr int kRepeats = 7;

// Returns one rate per repeat, in units of 10^6 bytes a second. With 11,200 data bytes per call,
// 100,000 calls in 0.16 seconds give 7,000.
template <typename Body>
std::vector<double> measure(std::size_t data_bytes_per_call, Body body) {
  std::vector<double> rates;
  for (int rep = 0; rep < kRepeats; ++rep) {
    std::size_t calls = 0;
    const auto start = Clock::now();
    auto now = start;
    do {
      // 64 calls for each clock reading, so that the reading adds little to the time.
      for (int i = 0; i < 64; ++i) body();
      calls += 64;
      now = Clock::now();
    } while (now - start < std::chrono::milliseconds(150));
    // The time really elapsed, since the last batch runs past the 150 milliseconds.
    const double seconds = std::chrono::duration<double>(now - start).count();
    rates.push_back(static_cast<double>(calls * data_bytes_per_call) / seconds / 1e6);
  }
  return rates;
}

void report(const char* codec, const std::string& what, const std::vector<double>& rates) {
  std::printf("%s\t%s\t", codec, what.c_str());
  // The comma goes in front of every value but the first, so the list has none at its end.
  for (std::size_t i = 0; i < rates.size(); ++i) std::printf(i ? ",%.1f" : "%.1f", rates[i]);
  std::printf("\n");
}

// The fixed seed gives both codecs the same data for a given shape. Parity starts as zeros and is
// filled by an encode.
struct Block {
  std::vector<std::vector<std::uint8_t>> data, parity;
  Block(std::size_t k, std::size_t r) : data(k, std::vector<std::uint8_t>(kShard)), parity(r, std::vector<std::uint8_t>(kShard)) {
    std::mt19937 rng(1);
    for (auto& s : data) std::generate(s.begin(), s.end(), [&] { return static_cast<std::uint8_t>(rng()); });
  }
};

void bench_ours(std::size_t k, std::size_t r) {
  const auto codec = *quenlor::CauchyCodec::create(k, r);
  Block block(k, r);
  // These spans point into the block's vectors, so block must outlive them and its shards must not
  // be resized.
  std::vector<std::span<const std::uint8_t>> in(block.data.begin(), block.data.end());
  std::vector<std::span<std::uint8_t>> out(block.parity.begin(), block.parity.end());
  const std::string shape = "k=" + std::to_string(k) + " r=" + std::to_string(r);
  // Only the data bytes count, k shards per call; parity is work done, not throughput.
  report("quenlor", "encode " + shape, measure(k * kShard, [&] { (void)codec.encode(in, out); }));

  (void)codec.encode(in, out);
  // The decode makes a fresh buffer for each shard it rebuilds, so dropping the
  // two shards each round is part of what a caller pays.
  std::vector<std::optional<std::vector<std::uint8_t>>> shards;
  // Copies, data first and then parity, so a shard's position is its index in the code and the
  // block itself stays unchanged.
  for (auto& s : block.data) shards.emplace_back(s);
  for (auto& s : block.parity) shards.emplace_back(s);
  report("quenlor", "recover 2 of " + shape, measure(k * kShard, [&] {
           // Drops two data shards, 0 and 4 when k is 8. The decode puts them back into the same
           // vector, so each round starts from a full set.
           shards[0].reset();
           shards[k / 2].reset();
           (void)codec.decode(shards);
         }));
}

#if QUENLOR_HAVE_ISAL
void bench_isal(std::size_t k, std::size_t r) {
  const std::size_t n = k + r;
  // One row of k coefficients for each shard, and 32 bytes of table for each parity coefficient:
  // 512 bytes for k = 8 and r = 2.
  std::vector<std::uint8_t> matrix(n * k), tables(32 * k * r);
  gf_gen_cauchy1_matrix(matrix.data(), static_cast<int>(n), static_cast<int>(k));
  // The first k rows of the matrix are the identity, so the parity rows begin at k * k: offset 64
  // of 80 bytes for k = 8 and r = 2.
  ec_init_tables(static_cast<int>(k), static_cast<int>(r), &matrix[k * k], tables.data());
  Block block(k, r);
  std::vector<std::uint8_t*> in, out;
  for (auto& s : block.data) in.push_back(s.data());
  for (auto& s : block.parity) out.push_back(s.data());
  const std::string shape = "k=" + std::to_string(k) + " r=" + std::to_string(r);
  report("isa-l", "encode " + shape, measure(k * kShard, [&] {
           ec_encode_data(kShard, static_cast<int>(k), static_cast<int>(r), tables.data(), in.data(), out.data());
         }));

  // Recovery as ISA-L's own example does it: invert the rows of the surviving
  // shards, build tables for the lost ones, and run one encode pass over them.
  ec_encode_data(kShard, static_cast<int>(k), static_cast<int>(r), tables.data(), in.data(), out.data());
  // The same two shards that bench_ours drops.
  const std::size_t lost[2] = {0, k / 2};
  std::vector<std::vector<std::uint8_t>> rebuilt(2, std::vector<std::uint8_t>(kShard));
  std::vector<std::uint8_t*> rebuilt_ptrs{rebuilt[0].data(), rebuilt[1].data()};
  std::vector<std::uint8_t> survivors(k * k), inverse(k * k), decode_matrix(2 * k), decode_tables(32 * k * 2);
  std::vector<std::uint8_t*> sources(k);
  // Choosing survivors, inverting and building tables are all inside the timed body, so each
  // recovery pays for its own setup.
  report("isa-l", "recover 2 of " + shape, measure(k * kShard, [&] {
           std::size_t row = 0;
           // Takes the first k shards that survive. For k = 8 and r = 2 those are 1, 2, 3, 5, 6, 7
           // and the parity shards 8 and 9, read from out[0] and out[1].
           for (std::size_t i = 0; i < n && row < k; ++i) {
             if (i == lost[0] || i == lost[1]) continue;
             std::memcpy(&survivors[row * k], &matrix[i * k], k);
             sources[row++] = i < k ? in[i] : out[i - k];
           }
           // The inversion overwrites its input, so survivors has to be filled again on each
           // round. Any k rows of this matrix can be inverted.
           gf_invert_matrix(survivors.data(), inverse.data(), static_cast<int>(k));
           // Row d of the inverse gives data shard d as a combination of the survivors. This works
           // directly because both lost shards are data; a lost parity shard would need its own
           // row multiplied in.
           for (int e = 0; e < 2; ++e) std::memcpy(&decode_matrix[e * k], &inverse[lost[e] * k], k);
           ec_init_tables(static_cast<int>(k), 2, decode_matrix.data(), decode_tables.data());
           // Writes to separate buffers, so the block's shards stay intact for the next round.
           ec_encode_data(kShard, static_cast<int>(k), 2, decode_tables.data(), sources.data(), rebuilt_ptrs.data());
         }));
}
#endif

}  // namespace

int main() {
  std::printf("# kernel\t%s\n", std::string(quenlor::gf256_kernel_name(quenlor::gf256_kernel_choice())).c_str());
  // Both shapes carry one parity shard for every four data shards, so they differ in block size
  // and not in overhead.
  for (auto [k, r] : {std::pair<std::size_t, std::size_t>{8, 2}, {32, 8}}) {
    bench_ours(k, r);
#if QUENLOR_HAVE_ISAL
    bench_isal(k, r);
#endif
  }
  return 0;
}
