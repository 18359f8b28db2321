// What a sending end's own socket dropped while it served a reader. The
// kernel drops the newest datagrams once a socket's receive room is full (the
// end stopped, or starved of the processor, while its reader went on talking,
// or a path let a stretch of that go in one bunch), and counts them. A
// reader's latest words are the ones that say what its caller had last: a
// reader that went, whose last word was among the dropped, leaves the sender
// to tell its successor to start from an older word, and the successor hands
// out again what its predecessor's caller had. Nothing brings those words
// back; the sender says, once, that it may have happened, and why, as far as
// it saw why: datagrams from other addresses in the same room (only where
// the end could not keep them apart), or its own reading held up.
//
// The record is read at the two moments that need it, a reader served from
// now on and its successor answered without its last word: the drop counts
// the kernel attaches to datagrams (SO_RXQ_OVFL) come only with a datagram
// queued behind others, so a socket read empty soon after its drops may
// never report them that way.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "vrel/link/link_env.hpp"
#include "vrel/link/socket_address.hpp"

namespace quenlor {

// What the socket the reader's words come on has seen so far.
struct SocketRecord {
  std::uint64_t dropped = 0;    // datagrams the kernel dropped for want of room
  std::uint64_t strangers = 0;  // datagrams from other addresses read from it, its room shared with them
  std::uint64_t unread_ns = 0;  // time it went unread in stretches its reader thread did not run
};

class DroppedWords {
 public:
  // `record`: the end's socket as it stands (none: never known); `said`:
  // shared by the codes of one end, so that it says once.
  using Record = std::function<SocketRecord()>;
  DroppedWords(Record record, std::shared_ptr<std::atomic<bool>> said)
      : record_(std::move(record)), said_(std::move(said)) {}
  DroppedWords() = default;

  // A reader is served from now on: what the socket drops after this may be its words.
  void serving() { from_ = record_ ? record_() : SocketRecord{}; }

  // The reader after it at the address, `at`, is answered without the last
  // word of the one served: said when the socket dropped datagrams meanwhile.
  void successor_answered(const SocketAddress& at) {
    if (!record_ || !said_) return;
    const SocketRecord now = record_();
    if (now.dropped <= from_.dropped || said_->exchange(true)) return;
    link_diagnostic("quenlor: this sender's socket dropped " + std::to_string(now.dropped - from_.dropped) +
                    " datagrams while it served the reader at " + at.text() + " (" + why(now) +
                    "), and that reader's last word may be among them: the reader now at that address may hand "
                    "out again what the one before had handed out (a socket gets at most twice net.core.rmem_max "
                    "of receive room)\n");
  }

 private:
  // The causes the end saw, since it began serving that reader.
  std::string why(const SocketRecord& now) const {
    std::string causes;
    auto add = [&causes](const std::string& cause) { causes += (causes.empty() ? "" : "; ") + cause; };
    if (now.strangers > from_.strangers) {
      add(std::to_string(now.strangers - from_.strangers) +
          " datagrams from other addresses were read from its receive room, which they shared with that reader's");
    }
    if (now.unread_ns > from_.unread_ns) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.2f", static_cast<double>(now.unread_ns - from_.unread_ns) / 1e9);
      add(std::string("the process left it unread for ") + seconds +
          " s in all: stopped, or starved of the processor, with its receive room full");
    }
    if (causes.empty()) {
      add("that reader's datagrams came faster than the process read them, with its receive room full");
    }
    return causes;
  }

  Record record_;
  std::shared_ptr<std::atomic<bool>> said_;
  SocketRecord from_;
};

}  // namespace quenlor
