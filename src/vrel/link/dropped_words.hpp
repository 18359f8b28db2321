// What a sending end's own socket dropped while it served a reader. The
// kernel drops the newest datagrams once a socket's receive room is full (the
// end stopped, or starved of the processor, while its reader went on talking,
// or a path let a stretch of that go in one bunch), and counts them. A
// reader's latest words are the ones that say what its caller had last: a
// reader that went, whose last word was among the dropped, leaves the sender
// to tell its successor to start from an older word, and the successor hands
// out again what its predecessor's caller had. Nothing brings those words
// back; the sender says, once, that it may have happened, and why.
//
// The count is read at the two moments that need it, a reader served from
// now on and its successor answered without its last word: the drop counts
// the kernel attaches to datagrams (SO_RXQ_OVFL) come only with a datagram
// queued behind others, so a socket read empty soon after its drops may
// never report them that way.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "vrel/link/link_env.hpp"
#include "vrel/link/socket_address.hpp"

namespace quenlor {

class DroppedWords {
 public:
  // `count`: what the end's socket has dropped so far (none: never known);
  // `said`: shared by the codes of one end, so that it says once.
  using Count = std::function<std::uint64_t()>;
  DroppedWords(Count count, std::shared_ptr<std::atomic<bool>> said)
      : count_(std::move(count)), said_(std::move(said)) {}
  DroppedWords() = default;

  // A reader is served from now on: what the socket drops after this may be its words.
  void serving() { from_ = count_ ? count_() : 0; }

  // The reader after it at the address, `at`, is answered without the last
  // word of the one served: said when the socket dropped datagrams meanwhile.
  void successor_answered(const SocketAddress& at) {
    if (!count_ || !said_) return;
    const std::uint64_t now = count_();
    if (now <= from_ || said_->exchange(true)) return;
    link_diagnostic("quenlor: this sender's socket dropped " + std::to_string(now - from_) +
                    " datagrams while it served the reader at " + at.text() +
                    " (the process did not read it for a while: stopped, or starved of the processor, with its "
                    "receive room full), and that reader's last word may be among them: the reader now at that "
                    "address may hand out again what the one before had handed out (a socket gets at most twice "
                    "net.core.rmem_max of receive room)\n");
  }

 private:
  Count count_;
  std::shared_ptr<std::atomic<bool>> said_;
  std::uint64_t from_ = 0;
};

}  // namespace quenlor
