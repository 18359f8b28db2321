#include "vrel/files/mmf_attach.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "test_support.hpp"
#include "vrel/base/interrupt.hpp"
#include "vrel/files/file_kinds.hpp"
#include "vrel/files/refusal_notes.hpp"

using namespace quenlor;
using namespace quenlor::testing;
using namespace std::chrono_literals;

namespace {

const FileKind kCell8 = file_kinds::atomic_cell(8);

// An initialiser writing the atomic-cell header with a value.
auto cell_init(std::uint64_t value) {
  return [value](std::span<std::byte> m) {
    store_u32(m, 4, 8);
    store_u64(m, 8, value);
  };
}

std::uint64_t u64_at(const MappedFile& m, std::size_t off) {
  std::uint64_t v;
  std::memcpy(&v, m.base() + off, 8);
  return v;
}

// A complete atomic-cell file written by hand (magic reversed, width, value), padded.
std::string cell_bytes(std::uint32_t width, std::uint64_t value, std::size_t size = 64) {
  std::string b(size, '\0');
  std::memcpy(b.data(), "CTRZ", 4);
  std::memcpy(b.data() + 4, &width, 4);
  std::memcpy(b.data() + 8, &value, 8);
  return b;
}

}  // namespace

TEST(Magic, StoredReversedLittleEndian) {
  EXPECT_EQ(Magic::text4("PEER").value, 0x50454552u);
  EXPECT_EQ(Magic::versioned("ZRMF", 1).value, 0x5A524D4600000001ull);
  std::byte buf[8]{};
  Magic::text4("PEER").publish(buf);
  EXPECT_EQ(std::memcmp(buf, "REEP", 4), 0);
  Magic::text8("ZRBVEC 1").publish(buf);
  EXPECT_EQ(std::memcmp(buf, "1 CEVBRZ", 8), 0);
  EXPECT_TRUE(Magic::text8("ZRBVEC 1").matches(buf));
  EXPECT_FALSE(Magic::text8("ZRBVEC 2").matches(buf));
}

TEST(SiblingPath, NamesAndRefusals) {
  EXPECT_EQ(*sibling_path("/a/b/c", ".building"), "/a/b/c.building");
  EXPECT_EQ(*sibling_path("c", ".x"), "c.x");
  EXPECT_EQ(*sibling_path("/a/c/", ".x"), "/a/c.x");
  EXPECT_EQ(*sibling_path("/a/c/.", ".x"), "/a/c.x");
  for (const char* bad : {"", "/", "//", "/a/..", "..", ".", "./."}) {
    auto r = sibling_path(bad, ".building");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(r.error().text(), std::string(bad) + " does not name a region file");
  }
}

// The probe and the open mode over the same files: what each makes of them.
TEST(AttachStep, ProbeAndOpenModeTable) {
  ScratchDir dir;
  struct Case {
    const char* name;
    std::string content;  // "-" for no file
    const char* probe;    // found / not-yet / size-mismatch
    const char* open;     // ok / NotFound / LayoutMismatch
  };
  const Case cases[] = {
      {"missing", "-", "not-yet", "IoError(NotFound)"},
      {"empty", "", "not-yet", "LayoutMismatch"},
      {"short", cell_bytes(8, 1).substr(0, 63), "size-mismatch", "LayoutMismatch"},
      {"one-byte", "x", "size-mismatch", "LayoutMismatch"},
      {"exact", cell_bytes(8, 7), "found", "ok"},
      {"longer", cell_bytes(8, 7, 100), "found", "ok"},
      {"other-magic", std::string(64, 'z'), "not-yet", "LayoutMismatch"},
      {"width-4", cell_bytes(4, 7), "found", "LayoutMismatch"},  // the magic matches; the header does not
  };
  const std::size_t fds_before = open_descriptor_count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(c.name);
    if (c.content != "-") write_file(path, c.content);

    auto probe = attach_existing(path, 64, kCell8.magic);
    std::string got = !probe ? (is_size_mismatch(probe.error()) ? "size-mismatch" : "error")
                             : (*probe ? "found" : "not-yet");
    EXPECT_EQ(got, c.probe);
    if (got == "size-mismatch") {
      const SizeMismatch* m = probe.error().size_mismatch_payload();
      EXPECT_EQ(m->path, path);
      EXPECT_EQ(m->on_disk, c.content.size());
      EXPECT_EQ(m->requested, 64u);
    }
    if (got == "found") {
      EXPECT_EQ((*probe)->len(), 64u);
    }

    auto opened = open_existing(path, kCell8);
    EXPECT_EQ(opened ? "ok" : opened.error().debug(), c.open);
    if (opened) {
      EXPECT_EQ(opened->len(), 64u);
      EXPECT_EQ(u64_at(*opened, 8), 7u);
      EXPECT_EQ(file_size(path), c.content.size());  // a longer file keeps its size
    }
  }
  EXPECT_EQ(open_descriptor_count(), fds_before) << "a refused or released attach leaked a descriptor";
}

TEST(AttachStep, NulBytePathIsInvalidInputInBothModes) {
  std::string path("/tmp/a\0b", 8);
  auto probe = attach_existing(path, 64, kCell8.magic);
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(probe.error().text(), "file name contained an unexpected NUL byte");
  EXPECT_EQ(open_existing(path, kCell8).error().debug(), "IoError(InvalidInput)");
  EXPECT_EQ(create_or_attach_checked(path, kCell8, cell_init(0)).error().debug(), "IoError(InvalidInput)");
}

TEST(AttachStep, ReadOnlyFormMapsWithoutWriteAccess) {
  ScratchDir dir;
  std::string path = dir.file("cell");
  ::chmod(dir.path().c_str(), 0755);
  write_file(path, cell_bytes(8, 3), 0444);
  pid_t child = fork_child([&] {
    if (!drop_to_nobody()) return 10;
    // Read-write refuses in both modes; the probe does not call it "not yet".
    auto probe = attach_existing(path, 64, kCell8.magic);
    if (probe || probe.error().kind() != IoErrorKind::PermissionDenied) return 11;
    if (open_existing(path, kCell8).error().debug() != "IoError(PermissionDenied)") return 12;
    auto ro = open_existing(path, kCell8, Access::ReadOnly);
    if (!ro || u64_at(*ro, 8) != 3) return 13;
    return 0;
  });
  EXPECT_EQ(wait_child(child), 0);
}

TEST(CreateOrAttach, BuildsOnceThenAttachesWithoutMarker) {
  ScratchDir dir;
  std::string path = dir.file("cell");
  int builds = 0;
  auto made = create_or_attach_checked(path, kCell8, [&](std::span<std::byte> m) {
    ++builds;
    EXPECT_EQ(m.size(), 64u);
    EXPECT_TRUE(std::all_of(m.begin(), m.end(), [](std::byte b) { return b == std::byte{0}; }));
    cell_init(41)(m);
  });
  ASSERT_TRUE(made) << made.error().debug();
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(u64_at(*made, 8), 41u);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"cell"});

  auto again = create_or_attach_checked(path, kCell8, [&](std::span<std::byte>) { ++builds; });
  ASSERT_TRUE(again);
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(u64_at(*again, 8), 41u);
  // Both handles map the same file.
  std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(made->base() + 8)).store(5);
  EXPECT_EQ(u64_at(*again, 8), 5u);
}

TEST(CreateOrAttach, WhatStandsAtThePath) {
  ScratchDir dir;
  // An empty regular file nobody builds is ours: built where it stands.
  std::string path = dir.file("empty");
  write_file(path, "");
  auto built = create_or_attach(path, kCell8, cell_init(7));
  ASSERT_TRUE(built);
  EXPECT_EQ(u64_at(*built, 8), 7u);
  EXPECT_EQ(file_size(path), kCell8.length);
  // Anything else is refused at once, left as it is, and the text says what it is.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* says;
  };
  const Case cases[] = {
      {"other", [](const std::string& p) { write_file(p, std::string(64, 'q')); }, " holds 64 bytes that are not a file of this kind"},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, " is a FIFO, not a structure file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    path = dir.file(c.name);
    c.make(path);
    const auto start = std::chrono::steady_clock::now();
    auto r = create_or_attach(path, kCell8, cell_init(0));
    ASSERT_FALSE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << "waited for it";
    EXPECT_TRUE(r.error().is_foreign());
    EXPECT_NE(r.error().text().find(path + c.says), std::string::npos) << r.error().text();
    EXPECT_EQ(attach_error_from_io(r.error()), AttachError::layout_mismatch());
  }
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"empty", "fifo", "other"})) << "marker or staging file left behind";
  EXPECT_EQ(file_size(dir.file("other")), 64u);
  // An empty file that a live builder holds is waited for, not built twice.
  path = dir.file("held");
  write_file(path, "");
  const int held = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto waiting = build_in_empty_file(path, kCell8, cell_init(1));
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(waiting->has_value());
  ::close(held);
  auto after = build_in_empty_file(path, kCell8, cell_init(2));
  ASSERT_TRUE(after && after->has_value());
  EXPECT_EQ(u64_at(**after, 8), 2u);
  // Shorter than requested: the size mismatch, folded into LayoutMismatch.
  path = dir.file("short");
  write_file(path, "abc");
  auto r = create_or_attach(path, kCell8, cell_init(0));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_size_mismatch(r.error()));
  EXPECT_EQ(create_or_attach_checked(path, kCell8, cell_init(0)).error().debug(), "LayoutMismatch");
  // Built for another geometry: long enough, refused by the header check.
  std::string region = dir.file("region");
  ASSERT_TRUE(create_or_attach_checked(region, file_kinds::region(8, 8, 1, 0), [](std::span<std::byte> m) {
    store_u32(m, 4, 8), store_u32(m, 8, 8), store_u32(m, 32, 96);
  }));
  EXPECT_EQ(create_or_attach_checked(region, file_kinds::region(4, 8, 1, 0), [](std::span<std::byte>) {})
                .error()
                .debug(),
            "LayoutMismatch");
  EXPECT_EQ(open_existing(region, file_kinds::region(8, 8, 1, 7)).error().debug(), "LayoutMismatch");
  EXPECT_TRUE(open_existing(region, file_kinds::region(8, 8, 1, 0)));
}

// What a refused caller is told beside its LayoutMismatch: the words reach the
// calling thread's innermost guard, and the next attach forgets them.
TEST(RefusalNotes, SayWhatTheFileHoldsAndWhatWasAsked) {
  ScratchDir dir;
  struct Case {
    const char* name;
    std::string content;
    std::string says;  // after the path
  };
  const Case cases[] = {
      {"width-4", cell_bytes(4, 7), " holds a file of this kind made with width 4; this call asks for width 8"},
      {"short", cell_bytes(8, 7).substr(0, 40),
       " is 40 bytes on disk, shorter than the 64 bytes its header calls for: it was truncated or damaged"},
      {"other", std::string(64, 'z'), " holds 64 bytes that are not a file of this kind; it is left as it is"},
      {"empty", "", " is an empty file: no structure was ever finished there"},
  };
  const std::string good = dir.file("good");
  write_file(good, cell_bytes(8, 7));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    write_file(path, c.content);
    RefusalNotes found;
    ASSERT_FALSE(open_existing(path, kCell8));
    EXPECT_EQ(found.text(), path + c.says);
    {
      RefusalNotes inner;  // the innermost guard hears, the outer one keeps its own
      ASSERT_FALSE(open_existing(path, kCell8));
      EXPECT_EQ(inner.text(), path + c.says);
    }
    ASSERT_TRUE(open_existing(good, kCell8));
    EXPECT_EQ(found.text(), "") << "an attach that was not refused keeps words of an earlier one";
  }
  // A socket cannot even be opened: it is refused as a FIFO is, and said so.
  const std::string socket_path = dir.file("sock");
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  RefusalNotes found;
  EXPECT_EQ(open_existing(socket_path, kCell8).error().debug(), "LayoutMismatch");
  EXPECT_EQ(found.text(), socket_path + " is a socket, not a structure file; it is left as it is");
  auto made = create_or_attach(socket_path, kCell8, cell_init(0));
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().is_foreign());
  ::close(s);
}

TEST(CreateOrAttach, StagingCounterGrowsAcrossCalls) {
  ScratchDir dir;
  // Every build takes a fresh staging name; watch the names go by from inside the build.
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(create_or_attach(dir.file("f" + std::to_string(i)), kCell8, [&](std::span<std::byte> m) {
      for (const auto& e : dir.entries()) {
        if (e.find(".staging.") != std::string::npos) seen.push_back(e);
      }
      cell_init(0)(m);
    }));
  }
  ASSERT_EQ(seen.size(), 3u);
  const std::string pid = std::to_string(::getpid());
  std::uint64_t last = 0;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    std::string prefix = numbered("f", i) + ".staging." + pid + ".";
    ASSERT_EQ(seen[i].rfind(prefix, 0), 0u) << seen[i];
    std::uint64_t n = std::stoull(seen[i].substr(prefix.size()));
    if (i > 0) {
      EXPECT_GT(n, last);
    }
    last = n;
  }
}

namespace {

struct RaceBoard {
  static constexpr int kChildren = 8;
  static constexpr int kRounds = 50;
  std::atomic<int> arrived;
  std::atomic<int> builds[kRounds];
  std::uint64_t seen[kRounds][kChildren];
};

// Every child attaches each round's file at the same moment and records what it maps.
template <class Make>
void race_creators(const ScratchDir& dir, const char* stem, Make make) {
  SharedWithChildren<RaceBoard> board;
  std::vector<pid_t> children;
  for (int c = 0; c < RaceBoard::kChildren; ++c) {
    children.push_back(fork_child([&, c] {
      for (int r = 0; r < RaceBoard::kRounds; ++r) {
        board->arrived.fetch_add(1);
        while (board->arrived.load() < RaceBoard::kChildren * (r + 1)) std::this_thread::yield();
        std::uint64_t stamp = (static_cast<std::uint64_t>(::getpid()) << 8) | static_cast<std::uint64_t>(r);
        auto mapped = make(dir.file(std::string(stem) + std::to_string(r)), stamp, board->builds[r]);
        if (!mapped) return 20;
        board->seen[r][c] = mapped->stamp;
      }
      return 0;
    }));
  }
  for (pid_t p : children) EXPECT_EQ(wait_child(p, 120s), 0);
  for (int r = 0; r < RaceBoard::kRounds; ++r) {
    EXPECT_EQ(board->builds[r].load(), 1) << "round " << r;
    for (int c = 1; c < RaceBoard::kChildren; ++c) EXPECT_EQ(board->seen[r][c], board->seen[r][0]) << "round " << r;
    EXPECT_EQ(board->seen[r][0] & 0xff, static_cast<std::uint64_t>(r));
  }
  for (const auto& e : dir.entries()) {
    EXPECT_EQ(e.find(".building"), std::string::npos) << e;
    EXPECT_EQ(e.find(".staging."), std::string::npos) << e;
  }
}

struct Seen {
  std::uint64_t stamp;
};

// Builds `kind` with the stamp at `offset` and answers the stamp the mapping holds.
std::optional<Seen> attach_stamped(const std::string& path, const FileKind& kind, std::size_t offset,
                                   std::uint64_t stamp, std::atomic<int>& builds, FileInit rest) {
  auto m = create_or_attach_checked(path, kind, [&](std::span<std::byte> bytes) {
    builds.fetch_add(1);
    rest(bytes);
    store_u64(bytes, offset, stamp);
  });
  if (!m) return std::nullopt;
  return Seen{u64_at(*m, offset)};
}

}  // namespace

TEST(CreateOrAttachRace, EightProcessesAtomicCell) {
  ScratchDir dir;
  race_creators(dir, "cell", [](const std::string& path, std::uint64_t stamp, std::atomic<int>& builds) {
    return attach_stamped(path, kCell8, 8, stamp, builds, [](std::span<std::byte> m) { store_u32(m, 4, 8); });
  });
}

TEST(CreateOrAttachRace, EightProcessesRegionFile) {
  ScratchDir dir;
  const FileKind kind = file_kinds::region(100, 32, 64, 9);
  race_creators(dir, "region", [&](const std::string& path, std::uint64_t stamp, std::atomic<int>& builds) {
    return attach_stamped(path, kind, 64 * 7 + 64, stamp, builds, [](std::span<std::byte> m) {
      std::this_thread::sleep_for(2ms);  // a slow builder: the others wait on its marker
      store_u32(m, 4, 100), store_u32(m, 8, 32), store_u32(m, 32, 512), store_u32(m, 36, 64), store_u64(m, 40, 9);
    });
  });
}

TEST(CreateOrAttachRace, EightProcessesWakerTableWithEightByteMagic) {
  ScratchDir dir;
  race_creators(dir, "waker", [](const std::string& path, std::uint64_t stamp, std::atomic<int>& builds) {
    return attach_stamped(path, file_kinds::waker_table(), 64 + 8, stamp, builds,
                          [](std::span<std::byte> m) { store_u32(m, 8, 32); });
  });
}

TEST(CreateOrAttach, ThreadsRaceLikeProcesses) {
  ScratchDir dir;
  std::atomic<int> builds{0};
  std::atomic<int> failures{0};
  std::vector<std::string> paths;
  for (int r = 0; r < 20; ++r) paths.push_back(dir.file(std::string("t").append(std::to_string(r))));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < 20; ++r) {
        auto m = create_or_attach_checked(paths[r], kCell8, [&](std::span<std::byte> b) {
          builds.fetch_add(1);
          cell_init(r)(b);
        });
        if (!m || u64_at(*m, 8) != static_cast<std::uint64_t>(r)) failures.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds.load(), 20);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(dir.entries().size(), 20u);
}

// A creator killed while building leaves its marker (naming it) and its staging file:
// the next creator sees the marker's process has ended, takes over at once and removes
// the dead creator's staging file. So it does when the killer has not reaped the
// creator yet (a zombie runs no code, and the killer may reap it only once its own
// call has returned). A stopped creator is alive: its marker and staging file stay.
TEST(CreateOrAttach, StaleMarkerOfKilledCreatorIsTakenOver) {
  enum class Fate { KilledReaped, KilledUnreaped, Stopped };
  for (const Fate fate : {Fate::KilledReaped, Fate::KilledUnreaped, Fate::Stopped}) {
    SCOPED_TRACE(static_cast<int>(fate));
    ScratchDir dir;
    std::string path = dir.file("cell");
    SharedWithChildren<std::atomic<int>> building;
    pid_t creator = fork_child([&] {
      (void)create_or_attach(path, kCell8, [&](std::span<std::byte>) {
        building->store(1);
        for (;;) ::pause();
      });
      return 1;
    });
    ASSERT_EQ(quenlor::testing::wait_for_child(creator, [&] { return building->load() == 1; }),
              quenlor::testing::ChildProgress::Done);
    if (fate == Fate::KilledReaped) {
      ::kill(creator, SIGKILL);
      EXPECT_EQ(wait_child(creator), -1);
    } else {
      ASSERT_TRUE(halt_child(creator, fate == Fate::Stopped ? Halt::Stopped : Halt::KilledUnreaped));
    }
    ASSERT_TRUE(std::filesystem::exists(path + ".building"));
    // Its staging file, numbered by the counter it inherited from this process.
    auto staging_left = [&] {
      const std::string prefix = "cell.staging." + std::to_string(creator) + ".";
      return std::ranges::any_of(dir.entries(), [&](const std::string& e) { return e.starts_with(prefix); });
    };
    ASSERT_TRUE(staging_left());

    // Well short of the five seconds after which any marker is taken for stale.
    StopAfter stop(fate == Fate::Stopped ? 200ms : 3s);
    Interrupt interrupt(stop);
    AmbientInterrupt scope(interrupt);
    auto start = std::chrono::steady_clock::now();
    auto made = create_or_attach_checked(path, kCell8, cell_init(77));
    auto waited = std::chrono::steady_clock::now() - start;
    if (fate == Fate::Stopped) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error(), AttachError::io(IoErrorKind::Interrupted));
      EXPECT_TRUE(std::filesystem::exists(path + ".building"));
      EXPECT_TRUE(staging_left());
    } else {
      ASSERT_TRUE(made) << made.error().debug();
      EXPECT_EQ(u64_at(*made, 8), 77u);
      EXPECT_LT(waited, 4s) << "a marker whose creator is dead is not waited for";
      EXPECT_FALSE(std::filesystem::exists(path + ".building"));
      EXPECT_FALSE(staging_left());
    }
    if (fate != Fate::KilledReaped) {
      ::kill(creator, SIGKILL);
      EXPECT_EQ(wait_child(creator), -1);
    }
  }
}

// A marker that names nobody (an empty one) counts as stale only after five seconds.
TEST(CreateOrAttach, AnonymousMarkerIsTakenOverAfterFiveSeconds) {
  ScratchDir dir;
  std::string path = dir.file("cell");
  write_file(path + ".building", "");
  auto start = std::chrono::steady_clock::now();
  auto made = create_or_attach_checked(path, kCell8, cell_init(5));
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(made) << made.error().debug();
  EXPECT_GE(waited, 5s);
  EXPECT_LT(waited, 30s);
  EXPECT_FALSE(std::filesystem::exists(path + ".building"));
}

// A directory the caller may not write: a file published meanwhile is attached,
// otherwise the call ends with PermissionDenied after five seconds.
TEST(CreateOrAttach, UnwritableDirectory) {
  ScratchDir dir;
  ::chmod(dir.path().c_str(), 0755);
  std::string path = dir.file("cell");
  pid_t child = fork_child([&] {
    if (!drop_to_nobody()) return 10;
    auto start = std::chrono::steady_clock::now();
    auto r = create_or_attach(path, kCell8, cell_init(0));
    if (r || r.error().kind() != IoErrorKind::PermissionDenied) return 11;
    if (std::chrono::steady_clock::now() - start < 5s) return 12;
    if (create_or_attach_checked(path, kCell8, cell_init(0)).error().debug() != "IoError(PermissionDenied)") return 13;
    return 0;
  });
  EXPECT_EQ(wait_child(child, 60s), 0);
  EXPECT_TRUE(dir.entries().empty());
}

TEST(InitOrWait, OneThreadInitialisesTheOthersSeeItReady) {
  auto mem = AnonymousMapping::map(4096);
  ASSERT_TRUE(mem);
  std::span<std::byte> bytes(mem->base(), mem->len());
  const Magic magic = Magic::text8("FRGNTEST");
  std::atomic<int> built{0}, ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      auto outcome = init_or_wait(bytes, magic, kFrameRegionWait, [&](std::span<std::byte> m) {
        std::this_thread::sleep_for(5ms);
        store_u64(m, 8, 1234);
      });
      if (outcome == InPlaceOutcome::Built) built.fetch_add(1);
      if (outcome == InPlaceOutcome::Ready) {
        // The magic was stored with release after the header: the header is visible.
        if (std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(mem->base() + 8)).load() == 1234) {
          ready.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(built.load(), 1);
  EXPECT_EQ(ready.load(), 7);
  EXPECT_TRUE(magic.matches(mem->base()));
}

TEST(InitOrWait, ClaimWordStuckAtOneTimesOut) {
  auto mem = AnonymousMapping::map(4096);
  ASSERT_TRUE(mem);
  std::span<std::byte> bytes(mem->base(), mem->len());
  store_u32(bytes, 0, 1);  // a 4-byte claim word left "being initialised"
  const InPlaceWait by_reads{InPlaceWait::Pace::Pause, InPlaceWait::Until::Magic, 1000, {}};
  const InPlaceWait by_time{InPlaceWait::Pace::Yield, InPlaceWait::Until::NotClaimed, 0, 20ms};
  auto never = [](std::span<std::byte>) { ADD_FAILURE() << "a loser must not initialise"; };
  EXPECT_EQ(init_or_wait(bytes, Magic::text4("PEER"), by_reads, never), InPlaceOutcome::TimedOut);
  EXPECT_EQ(init_or_wait(bytes, Magic::text4("PEER"), by_time, never), InPlaceOutcome::TimedOut);
  // Any other value ends a NotClaimed wait at once; Settled waits for neither 0 nor 1.
  store_u32(bytes, 0, 0xdead);
  EXPECT_EQ(init_or_wait(bytes, Magic::text4("PEER"), by_time, never), InPlaceOutcome::Ready);
}

// The switch is computed once per process and a forked child inherits it, so each case
// runs in a fresh copy of this test binary, which reports through its exit status.
TEST(Warm, SwitchIsReadOnceFromTheEnvironment) {
  if (const char* expect = std::getenv("QUENLOR_TEST_WARM_EXPECT")) {
    auto m = AnonymousMapping::map(8192);
    const bool warms = std::string(expect) == "on";
    bool first = warm_mapping(m->base(), m->len());
    // Changing the variable afterwards changes nothing.
    if (warms) ::setenv("QUENLOR_NO_MMF_WARM", "1", 1); else ::unsetenv("QUENLOR_NO_MMF_WARM");
    bool second = warm_mapping(m->base(), m->len());
    ::_exit(first == warms && second == warms && warm_mapping(m->base(), 0) ? 0 : 1);
  }
  struct Case { const char* value; const char* expect; };
  const Case cases[] = {{"1", "off"}, {"0", "on"}, {"", "on"}, {"11", "on"}, {"true", "on"}, {nullptr, "on"}};
  for (const Case& c : cases) {
    pid_t child = fork_child([&] {
      if (c.value) ::setenv("QUENLOR_NO_MMF_WARM", c.value, 1); else ::unsetenv("QUENLOR_NO_MMF_WARM");
      ::setenv("QUENLOR_TEST_WARM_EXPECT", c.expect, 1);
      ::execl("/proc/self/exe", "quenlor_native_tests", "--gtest_filter=Warm.SwitchIsReadOnceFromTheEnvironment",
              static_cast<char*>(nullptr));
      return 99;
    });
    EXPECT_EQ(wait_child(child), 0) << (c.value ? c.value : "(unset)");
  }
}

TEST(MappedFile, ReleaseKeepsTheFileAndFlushWritesBack) {
  ScratchDir dir;
  std::string path = dir.file("cell");
  const std::size_t fds = open_descriptor_count();
  {
    auto m = create_or_attach_checked(path, kCell8, cell_init(9));
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->flush(FlushMode::Sync));
    EXPECT_TRUE(m->flush(FlushMode::Async));
    MappedFile moved = std::move(*m);
    EXPECT_FALSE(*m);
    EXPECT_TRUE(moved);
  }
  EXPECT_EQ(open_descriptor_count(), fds);
  auto again = open_existing(path, kCell8);
  ASSERT_TRUE(again);
  EXPECT_EQ(u64_at(*again, 8), 9u);
}

namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// More than the file system holds is refused before anything is allocated; what fits
// is held in full (the file's blocks cover it) and the file only ever grows.
TEST(ReserveFileBytes, RefusesBeyondTheFreeSpaceAndHoldsWhatFits) {
  ScratchDir dir;
  const std::string path = dir.file("f");
  write_file(path, "");
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // 8 TiB: more than the disk has free, less than the largest file its file system takes.
  auto refused = reserve_file_bytes(fd, std::uint64_t{1} << 43);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), IoErrorKind::StorageFull);
  EXPECT_NE(refused.error().text().find("no space"), std::string::npos) << refused.error().text();
  EXPECT_EQ(file_size(path), 0u);
  // Beyond ext4's largest file (16 TiB) it is no shortage of room but a file too large.
  struct statfs fs {};
  if (::fstatfs(fd, &fs) == 0 && fs.f_type == 0xEF53) {
    auto too_large = reserve_file_bytes(fd, std::uint64_t{1} << 62);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().kind(), IoErrorKind::FileTooLarge);
    EXPECT_EQ(too_large.error().os_code(), EFBIG);
    EXPECT_EQ(file_size(path), 0u);
  }

  ASSERT_TRUE(reserve_file_bytes(fd, 1 << 20));
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 1 << 20);
  EXPECT_GE(static_cast<std::uint64_t>(st.st_blocks) * 512, std::uint64_t{1} << 20);
  ASSERT_TRUE(reserve_file_bytes(fd, 4096));
  EXPECT_EQ(file_size(path), std::uint64_t{1} << 20) << "never shrinks";
  ::close(fd);
}

// An in-place file is written only when it is ours: absent (created), empty, or
// carrying the kind's claim word. Everything else is refused and left byte for byte.
TEST(MapInPlace, WritesOnlyIntoFilesThatAreOurs) {
  ScratchDir dir;
  const Magic magic = Magic::text8("HOLDERS1");
  const std::string victim = dir.file("victim");
  std::string precious = std::string(8, '\0') + std::string(4000, 'p');
  write_file(victim, precious);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> place;
    AttachError refusal;
  };
  const Case refused[] = {
      {"link", [&](const std::string& p) { ::symlink(victim.c_str(), p.c_str()); }, AttachError::io(IoErrorKind::FilesystemLoop)},
      {"dangling", [&](const std::string& p) { ::symlink(dir.file("nowhere").c_str(), p.c_str()); },
       AttachError::io(IoErrorKind::FilesystemLoop)},
      {"zeros then data", [&](const std::string& p) { write_file(p, precious); }, AttachError::layout_mismatch()},
      {"short text", [&](const std::string& p) { write_file(p, "notes\n"); }, AttachError::layout_mismatch()},
      {"directory", [&](const std::string& p) { ::mkdir(p.c_str(), 0755); }, AttachError::io(IoErrorKind::IsADirectory)},
  };
  for (const Case& c : refused) {
    const std::string p = dir.file(std::string("case-") + c.name);
    c.place(p);
    auto r = map_in_place(p, 256, magic);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.refusal) << c.name;
  }
  EXPECT_EQ(read_all(victim), precious);
  EXPECT_EQ(read_all(dir.file("case-zeros then data")), precious);
  EXPECT_EQ(read_all(dir.file("case-short text")), "notes\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("nowhere")));

  // Ours: absent, empty, or claimed (1, or the magic) with the rest as a creator leaves it.
  write_file(dir.file("empty"), "");
  std::string claimed(256, '\0');
  claimed[0] = 1;
  write_file(dir.file("claimed"), claimed);
  for (const char* name : {"absent", "empty", "claimed"}) {
    auto r = map_in_place(dir.file(name), 256, magic);
    ASSERT_TRUE(r) << name << ": " << r.error().debug();
    EXPECT_EQ(file_size(dir.file(name)), 256u);
  }
}

// Staged and dropped: the path keeps what it had and no staging file is left. Staged
// and published: the file is in place. A file of another kind is never replaced.
TEST(StageReplacement, PublishesOnlyWhenAskedAndReplacesOnlyItsOwnKind) {
  ScratchDir dir;
  const std::string path = dir.file("ring");
  write_file(path, cell_bytes(8, 41));
  {
    auto staged = stage_replacement(path, kCell8, cell_init(42));
    ASSERT_TRUE(staged);
  }
  EXPECT_EQ(read_all(path), cell_bytes(8, 41));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  auto staged = stage_replacement(path, kCell8, cell_init(42));
  ASSERT_TRUE(staged);
  ASSERT_TRUE(staged->second.publish());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::uint64_t v = 0;
  ASSERT_EQ(::pread(fd, &v, 8, 8), 8);
  ::close(fd);
  EXPECT_EQ(v, 42u);

  write_file(dir.file("text"), "not a cell at all");
  EXPECT_EQ(create_replacing(dir.file("text"), kCell8, cell_init(1)).error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(read_all(dir.file("text")), "not a cell at all");
  ::symlink(path.c_str(), dir.file("link").c_str());
  EXPECT_EQ(create_replacing(dir.file("link"), kCell8, cell_init(1)).error().kind(), IoErrorKind::FilesystemLoop);
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link")));
}

// The one question every build in place and every replacement asks: only a regular file
// of this process's own user is ours to take over, and a refusal says what stands there.
TEST(MayTakeOver, OnlyARegularFileOfOurOwnUser) {
  struct stat ours {};
  ours.st_mode = S_IFREG | 0600;
  ours.st_uid = ::geteuid();
  struct stat theirs = ours;
  theirs.st_uid = ::geteuid() + 1;
  struct stat link = ours, fifo = ours;
  link.st_mode = S_IFLNK | 0777;
  fifo.st_mode = S_IFIFO | 0666;
  const std::string uid = std::to_string(theirs.st_uid);

  for (Takeover how : {Takeover::BuildIn, Takeover::Replace}) {
    EXPECT_TRUE(may_take_over("/d/f", ours, how));
    RefusalNotes found;
    auto empty = may_take_over("/d/f", theirs, how);
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().is_foreign());
    const std::string words =
        "/d/f is an empty file of another user (uid " + uid + "), which this process does not build in; it is left as it is";
    EXPECT_EQ(empty.error().text(), words);
    EXPECT_EQ(found.text(), words);

    EXPECT_EQ(may_take_over("/d/f", link, how).error().kind(), IoErrorKind::FilesystemLoop);
    EXPECT_EQ(may_take_over("/d/f", fifo, how).error().text(), "/d/f is a FIFO, not a structure file; it is left as it is");
  }
  theirs.st_size = 100;
  EXPECT_EQ(may_take_over("/d/f", theirs, Takeover::Replace).error().text(),
            "/d/f is a file of another user (uid " + uid + "), which this process does not replace; it is left as it is");
  EXPECT_TRUE(owned_by_this_user(ours));
  for (const struct stat& st : {theirs, link, fifo}) EXPECT_FALSE(owned_by_this_user(st));
}

// The waits for another creator consult the thread's ambient interrupt: the marker
// wait answers Interrupted, the in-place loser's wait gives up, each within
// milliseconds of being told and leaving nothing behind.
TEST(CreateOrAttach, AmbientInterruptStopsTheWaitsForAnotherCreator) {
  ScratchDir dir;
  const std::string path = dir.file("cell");
  write_file(path + ".building", "");  // names no creator: waited on for five seconds
  std::string claimed(320, '\0');
  claimed[0] = 1;  // claimed for initialisation, never finished
  write_file(dir.file("holders"), claimed);

  std::atomic<bool> stop{false};
  auto check = [&] { return stop.load(); };
  Interrupt interrupt(check);
  AmbientInterrupt scope(interrupt);
  auto told_after = [&](auto&& wait) {
    stop.store(false);
    std::thread stopper([&] {
      std::this_thread::sleep_for(20ms);
      stop.store(true);
    });
    const auto start = std::chrono::steady_clock::now();
    wait();
    stopper.join();
    return std::chrono::steady_clock::now() - start;
  };

  std::expected<MappedFile, IoFailure> made;
  EXPECT_LT(told_after([&] { made = create_or_attach(path, kCell8, cell_init(1)); }), 1s);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind(), IoErrorKind::Interrupted);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2) << "the marker and the table only";

  auto mapped = map_in_place(dir.file("holders"), 320, Magic::text8("HOLDERS1"));
  ASSERT_TRUE(mapped);
  InPlaceOutcome outcome = InPlaceOutcome::Built;
  EXPECT_LT(told_after([&] {
              outcome = init_or_wait(mapped->bytes(), Magic::text8("HOLDERS1"), kHolderTableWait,
                                     [](std::span<std::byte>) {});
            }),
            1s);
  EXPECT_EQ(outcome, InPlaceOutcome::TimedOut);
}

// An init told to stop (it answers false) refuses the build before its magic: every
// way of building answers Interrupted and leaves the path as it found it (nothing, or
// the empty file), and the next build, run to its end, makes the file.
TEST(CreateOrAttach, AnInitThatStopsLeavesThePathAsItWas) {
  ScratchDir dir;
  auto stops = [](std::span<std::byte> m) {
    store_u32(m, 4, 8);
    return false;
  };
  struct Case {
    const char* name;
    bool empty_file_first;
    std::function<std::expected<MappedFile, IoFailure>(const std::string&, FileInit)> build;
  };
  const Case cases[] = {
      {"published", false, [](const std::string& p, FileInit i) { return create_or_attach(p, kCell8, i); }},
      {"in an empty file", true, [](const std::string& p, FileInit i) { return create_or_attach(p, kCell8, i); }},
      {"exclusive", false, [](const std::string& p, FileInit i) { return create_in_place_exclusive(p, kCell8, i); }},
      {"replacing", false, [](const std::string& p, FileInit i) { return create_replacing(p, kCell8, i); }},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file(c.name);
    if (c.empty_file_first) write_file(path, "");
    auto made = c.build(path, stops);
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.error().kind(), IoErrorKind::Interrupted) << c.name;
    if (c.empty_file_first) {
      EXPECT_EQ(file_size(path), 0u) << c.name;
    } else {
      EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
    }
    auto again = c.build(path, cell_init(7));
    ASSERT_TRUE(again) << c.name << ": " << again.error().text();
    EXPECT_EQ(u64_at(*again, 8), 7u) << c.name;
    std::filesystem::remove(path);
  }
  EXPECT_TRUE(dir.entries().empty()) << "no staging file or marker left";
}
