// What a sending end's own socket dropped of its reader's words. The kernel
// drops the newest datagrams once a socket's receive room is full (the end
// stopped, or starved of the processor, while its reader went on talking, or
// a path let a stretch of that go in one bunch), and counts them (SO_RXQ_OVFL,
// which the end's reader thread reads with every datagram). A reader's
// latest words are the ones that say what its caller had last: a reader that
// went, whose last word was among the dropped, leaves the sender to tell its
// successor to start from an older word, and the successor hands out again
// what its predecessor's caller had. Nothing brings those words back; the
// sender says, once, that it happened, and why.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "vrel/link/link_env.hpp"
#include "vrel/link/socket_address.hpp"

namespace quenlor {

class DroppedWords {
 public:
  // `drops`: the socket's count, as the end's reader thread raises it (none:
  // never known); `said`: shared by the codes of one end, so that it says once.
  DroppedWords(std::shared_ptr<const std::atomic<std::uint64_t>> drops, std::shared_ptr<std::atomic<bool>> said)
      : drops_(std::move(drops)), said_(std::move(said)) {}
  DroppedWords() = default;

  // A word of the reader served counted.
  void heard() noexcept { heard_at_ = count(); }

  // A new reader at the address is answered without the last word of the one
  // before it: said when the socket dropped datagrams since that one's latest
  // word counted, which may have been it.
  void successor_answered(const SocketAddress& at) {
    const std::uint64_t now = count();
    if (now <= heard_at_ || !said_ || said_->exchange(true)) return;
    link_diagnostic("quenlor: this sender's socket dropped " + std::to_string(now - heard_at_) +
                    " datagrams since the reader at " + at.text() +
                    " last reached it (the process did not read it for a while: stopped, or starved of the "
                    "processor, with its receive room full), and that reader's last word may be among them: the "
                    "reader now at that address may hand out again what the one before had handed out (a socket "
                    "gets at most net.core.rmem_max of receive room)\n");
  }

 private:
  std::uint64_t count() const noexcept { return drops_ ? drops_->load(std::memory_order_relaxed) : 0; }

  std::shared_ptr<const std::atomic<std::uint64_t>> drops_;
  std::shared_ptr<std::atomic<bool>> said_;
  std::uint64_t heard_at_ = 0;
};

}  // namespace quenlor
