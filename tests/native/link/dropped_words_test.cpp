// A sender's word that its socket dropped a reader's words names what it saw
// of why, and only that: other addresses' datagrams in the same room, its
// reading held up, or neither; said once, and only for drops since it began
// serving the reader that went.
#include "vrel/link/dropped_words.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

#include "link/link_support.hpp"

using namespace quenlor;
using namespace quenlor::testing;

namespace {

SocketAddress reader_address() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(4000);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return SocketAddress::v4(a);
}

}  // namespace

TEST(DroppedWords, TheLineNamesOnlyTheCausesTheEndSaw) {
  struct Case {
    SocketRecord after;  // from {dropped 10, strangers 5, unread 1 s} when serving began
    const char* names;   // what the line says of why, or nothing when it says nothing
    const char* never;
  };
  const Case cases[] = {
      {{10, 9, 3'000'000'000}, nullptr, ""},  // nothing dropped since
      {{12, 5, 1'000'000'000}, "that reader's datagrams came faster than the process read them", "starved"},
      {{12, 5, 1'300'000'000}, "the process left it unread for 0.30 s in all: stopped, or starved", "other addresses"},
      {{12, 8, 1'000'000'000}, "3 datagrams from other addresses were read from its receive room", "starved"},
  };
  for (const Case& c : cases) {
    CapturedLines lines;
    SocketRecord now{10, 5, 1'000'000'000};
    auto said = std::make_shared<std::atomic<bool>>(false);
    DroppedWords words([&now] { return now; }, said);
    words.serving();
    now = c.after;
    words.successor_answered(reader_address());
    words.successor_answered(reader_address());  // said once
    const auto got = lines.lines();
    if (c.names == nullptr) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].rfind("quenlor: this sender's socket dropped 2 datagrams while it served the reader at "
                           "127.0.0.1:4000 (", 0), 0u) << got[0];
    EXPECT_NE(got[0].find(c.names), std::string::npos) << got[0];
    EXPECT_EQ(got[0].find(c.never), std::string::npos) << got[0];
  }
}
