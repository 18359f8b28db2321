#include "vrel/files/call_path.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "test_support.hpp"
#include "vrel/files/file_kinds.hpp"
#include "vrel/files/mmf_attach.hpp"
#include "vrel/files/refusal_notes.hpp"

using namespace quenlor;
using namespace quenlor::testing;

namespace {

const FileKind kCell = file_kinds::atomic_cell(8);
const auto no_init = [](std::span<std::byte>) {};

// Every way the file layer makes or attaches a file, each at `file`: the kind of the
// failure it answers, or none.
std::vector<std::pair<const char*, std::function<std::optional<IoErrorKind>(const std::string&)>>> every_entry() {
  auto kind_of = [](const auto& answer) -> std::optional<IoErrorKind> {
    if (answer) return std::nullopt;
    if constexpr (std::is_same_v<std::decay_t<decltype(answer.error())>, AttachError>) {
      if (answer.error().code != AttachError::Code::IoError) return IoErrorKind::Other;
      return answer.error().kind;
    } else {
      return answer.error().kind();
    }
  };
  return {
      {"create_or_attach", [=](const std::string& f) { return kind_of(create_or_attach(f, kCell, no_init)); }},
      {"create_or_attach_checked",
       [=](const std::string& f) { return kind_of(create_or_attach_checked(f, kCell, no_init)); }},
      {"map_in_place", [=](const std::string& f) { return kind_of(map_in_place(f, 64, kCell.magic)); }},
      {"create_in_place_exclusive",
       [=](const std::string& f) { return kind_of(create_in_place_exclusive(f, kCell, no_init)); }},
      {"create_replacing", [=](const std::string& f) { return kind_of(create_replacing(f, kCell, no_init)); }},
      {"open_existing", [=](const std::string& f) { return kind_of(open_existing(f, kCell)); }},
      {"open_existing_whole", [=](const std::string& f) { return kind_of(open_existing_whole(f, 64)); }},
  };
}

}  // namespace

// A call given a directory for its path makes and attaches nothing of its own beside it,
// whichever entry of the file layer it reaches first: each answers the system's
// IsADirectory, told of the path itself.
TEST(CallPath, ADirectoryAtThePathRefusesEveryFileNamedFromIt) {
  ScratchDir dir;
  const std::string given = dir.file("d");
  ASSERT_EQ(::mkdir(given.c_str(), 0700), 0);
  for (const auto& [name, entry] : every_entry()) {
    RefusalNotes found;
    {
      CallPath named(given);
      EXPECT_EQ(entry(given + ".bits.bin"), IoErrorKind::IsADirectory) << name;
    }
    EXPECT_EQ(found.file(), given) << name;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"d"}) << name;
  }
}

// The path alone decides: a guard on a path with no directory there, an inner guard of a
// call that names a directory on purpose (an empty path), and no guard at all refuse
// nothing of theirs.
TEST(CallPath, OnlyADirectoryAtTheInnermostGuardsPathRefuses) {
  ScratchDir dir;
  const std::string given = dir.file("d");
  ASSERT_EQ(::mkdir(given.c_str(), 0700), 0);
  {
    CallPath named(dir.file("plain"));
    EXPECT_TRUE(create_or_attach(dir.file("plain.bin"), kCell, no_init).has_value());
  }
  {
    CallPath outer(given);
    CallPath inner({});
    EXPECT_TRUE(create_or_attach(given + "/inside.bin", kCell, no_init).has_value());
  }
  EXPECT_TRUE(create_or_attach(given + ".bin", kCell, no_init).has_value());
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"d", "d.bin", "plain.bin"}));
}
