// Whether a sending end acts on everything its reader said. What it sends
// again (an answer to a request, a resend after a silence or a stall) is
// judged on what the reader said last: with a later acknowledgement still at
// the socket (the end descheduled, or stopped), it would send what the
// reader's caller already has, and a reader started since at its port would
// take that for where the stream stands and hand it out again.
//
// The end's reader thread moves datagrams from the socket to the queue the
// end reads. Asked before a run of receives from that queue, `ask` says
// whether they will see every datagram that had arrived; when what arrives
// never lets up, the socket is never found empty, so the answer is also yes
// once the reader thread has begun `kFloodReads` receives since it last was
// (a flood holds nothing back for long).
#pragma once

#include <cstdint>
#include <optional>

#include "vrel/link/dgram.hpp"

namespace quenlor {

class HeardAll {
 public:
  struct Answer {
    bool caught_up = false;  // every datagram that had arrived is queued
    bool enough = false;     // that, or the reader thread has read through a flood since
  };

  Answer ask(const DgramSocket& socket) noexcept {
    const std::uint64_t reads = socket.reader_receives();
    if (socket.caught_up()) {
      unheard_from_.reset();
      return {true, true};
    }
    if (!unheard_from_) unheard_from_ = reads;
    return {false, reads - *unheard_from_ > kFloodReads};
  }

  static constexpr std::uint64_t kFloodReads = 4096;

 private:
  std::optional<std::uint64_t> unheard_from_;  // the reader thread's receives begun then
};

}  // namespace quenlor
