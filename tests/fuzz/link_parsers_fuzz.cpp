// Long hostile-input run over the link's datagram parsers and the sliding
// receiver, built with AddressSanitizer and UndefinedBehaviorSanitizer by
// `make fuzz`:
//   link_parsers_fuzz [inputs=10000000] [seed=1]
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "link/block_fuzz.hpp"
#include "link/link_fuzz.hpp"

int main(int argc, char** argv) {
  // strtoull gives 0 for text that is not a number, so such a count runs no inputs and still exits
  // with 0.
  const std::uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000'000;
  const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  quenlor::testing::LinkInputs inputs(seed);
  quenlor::testing::ReceiverUnderFire receiver;
  std::mt19937_64 draws(seed);
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto input = inputs.next();
    // Each pass takes one draw, so a failure is reached again by rerunning with the printed seed
    // and a count above i.
    if (!quenlor::testing::check_link_parsers(input) || !receiver.feed(input, draws())) {
      std::fprintf(stderr, "link_parsers_fuzz: invariant broken by input %" PRIu64 " (seed %" PRIu64 ")\n", i, seed);
      return 1;
    }
  }
  quenlor::testing::BlockInputs block_inputs(seed);
  quenlor::testing::BlockReceiverUnderFire block_receiver;
  for (std::uint64_t i = 0; i < count; ++i) {
    // The draws continue from where the first loop left them, so reaching a failure here again
    // needs the same count as well as the same seed.
    if (!block_receiver.feed(block_inputs.next(), draws())) {
      std::fprintf(stderr, "link_parsers_fuzz: block receiver bound broken by input %" PRIu64 " (seed %" PRIu64 ")\n", i, seed);
      return 1;
    }
  }
  std::printf("link_parsers_fuzz: %" PRIu64 " inputs, no finding\n", count);
  return 0;
}
