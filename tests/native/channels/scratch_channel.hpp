// A channel in a scratch directory of its own, for the channel tests: made once,
// opened as often as a test needs ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "test_support.hpp"
#include "vrel/channels/channel_end.hpp"

namespace quenlor::testing {

struct ScratchChannel {
  explicit ScratchChannel(std::uint64_t c = 8) : capacity(c) {}

  ScratchDir dir;
  std::string path = dir.file("chan");
  std::uint64_t capacity;

  std::unique_ptr<ChannelEnd> make() const { return std::move(*ChannelEnd::create(path, capacity)); }
  std::unique_ptr<ChannelEnd> open() const { return std::move(*ChannelEnd::open(path, capacity)); }
  // The receivers' (".cw") or the senders' (".pw") waker table.
  WakerTable table(const char* suffix) const { return std::move(*open_waker(path + suffix)); }
};

}  // namespace quenlor::testing
