#include "vrel/files/held_directory.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "test_support.hpp"
#include "vrel/files/created_files.hpp"
#include "vrel/files/mmf_attach.hpp"
#include "vrel/files/refusal_notes.hpp"

using namespace quenlor;
using namespace quenlor::testing;

namespace {

// A kind whose header is its magic alone: any entry's build passes its check.
const FileKind kCell{Magic::text8("HELDDIR1"), 64};
const auto no_init = [](std::span<std::byte>) {};

// Every way the file layer makes a file, at `file`: whether it answered a mapping.
std::vector<std::pair<const char*, std::function<bool(const std::string&)>>> every_maker() {
  return {
      {"create_or_attach", [](const std::string& f) { return create_or_attach(f, kCell, no_init).has_value(); }},
      {"create_or_attach_checked",
       [](const std::string& f) { return create_or_attach_checked(f, kCell, no_init).has_value(); }},
      {"map_in_place", [](const std::string& f) { return map_in_place(f, 64, kCell.magic).has_value(); }},
      {"create_in_place_exclusive",
       [](const std::string& f) { return create_in_place_exclusive(f, kCell, no_init).has_value(); }},
      {"create_replacing", [](const std::string& f) { return create_replacing(f, kCell, no_init).has_value(); }},
  };
}

}  // namespace

// The directory looked at is the one the files go into: swapped for a link to another
// directory once held, the path changes nothing of where any entry of the file layer
// makes its file, or what a refused call takes away again.
TEST(HeldDirectory, FilesGoIntoTheDirectoryHeldWhateverComesToStandAtItsPath) {
  ScratchDir dir;
  const std::string path = dir.file("map"), moved = dir.file("moved"), elsewhere = dir.file("elsewhere");
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  for (const auto& [name, make] : every_maker()) {
    SCOPED_TRACE(name);
    HeldDirectory held;
    ASSERT_TRUE(held.hold(path).has_value());
    ASSERT_EQ(::rename(path.c_str(), moved.c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
    EXPECT_TRUE(make(path + "/" + name));
    EXPECT_TRUE(std::filesystem::exists(moved + "/" + name));
    {
      CreatedFiles refused;  // not kept: what it made goes again, from the held directory
      EXPECT_TRUE(make(path + "/refused"));
    }
    ::unlink(path.c_str());
    ASSERT_EQ(::rename(moved.c_str(), path.c_str()), 0);
    EXPECT_TRUE(std::filesystem::exists(path + "/" + name));
    EXPECT_FALSE(std::filesystem::exists(path + "/refused"));
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  }
  // No marker or staging file was left either.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path), {}), static_cast<long>(every_maker().size()));
}

// What stands at the path decides before anything is held: a link of any kind is the
// failure of a link (FilesystemLoop), anything but a directory NotADirectory, nothing
// NotFound; each told of the path itself. A path with trailing slashes is the path.
TEST(HeldDirectory, OnlyADirectoryIsHeld) {
  ScratchDir dir;
  const std::string real = dir.file("real"), file = dir.file("file"), fifo = dir.file("fifo");
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  ::close(::creat(file.c_str(), 0600));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::pair<std::string, const char*> links[] = {
      {dir.file("to-dir"), "real"}, {dir.file("to-file"), "file"}, {dir.file("dangling"), "nothing"}};
  for (const auto& [at, to] : links) ASSERT_EQ(::symlink(to, at.c_str()), 0);

  const std::pair<std::string, IoErrorKind> refused[] = {
      {dir.file("to-dir"), IoErrorKind::FilesystemLoop}, {dir.file("to-dir") + "/", IoErrorKind::FilesystemLoop},
      {dir.file("to-file"), IoErrorKind::FilesystemLoop}, {dir.file("dangling"), IoErrorKind::FilesystemLoop},
      {file, IoErrorKind::NotADirectory},                  {fifo, IoErrorKind::NotADirectory},
      {dir.file("none"), IoErrorKind::NotFound},
  };
  for (const auto& [at, kind] : refused) {
    SCOPED_TRACE(at);
    RefusalNotes found;
    HeldDirectory held;
    auto seen = held.hold(at);
    ASSERT_FALSE(seen.has_value());
    EXPECT_EQ(seen.error().kind(), kind);
    EXPECT_EQ(found.file(), at);
    // Nothing held: a name under the path is asked about as it stands.
    EXPECT_EQ(system_path(at + "/x").dir, AT_FDCWD);
  }
  HeldDirectory held;
  auto seen = held.hold(real + "//");
  ASSERT_TRUE(seen.has_value());
  EXPECT_TRUE(S_ISDIR(seen->st_mode));
  EXPECT_EQ(seen->st_uid, ::geteuid());
}

// Which names go through the descriptor: the directory itself and a name directly in it;
// a name deeper down, one beside the directory, and anything once the guard has gone
// are asked about as they stand.
TEST(HeldDirectory, ResolvesTheDirectoryAndNamesDirectlyInIt) {
  ScratchDir dir;
  const std::string d = dir.file("d");
  ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  {
    HeldDirectory held;
    ASSERT_TRUE(held.hold(d + "/").has_value());
    auto name = [](const std::string& p) { return std::string(system_path(p).name); };
    EXPECT_EQ(name(d), ".");
    EXPECT_EQ(name(d + "/"), ".");
    EXPECT_EQ(name(d + "/lane0.bin"), "lane0.bin");
    EXPECT_EQ(name(d + "//lane0.bin.building"), "lane0.bin.building");
    EXPECT_NE(system_path(d + "/lane0.bin").dir, AT_FDCWD);
    for (const std::string& beside : {d + "x/lane0.bin", d + "/sub/lane0.bin", d + "/..", dir.path()}) {
      EXPECT_EQ(system_path(beside).dir, AT_FDCWD) << beside;
      EXPECT_EQ(name(beside), beside);
    }
  }
  EXPECT_EQ(system_path(d + "/lane0.bin").dir, AT_FDCWD);
}

namespace {

// The process's current directory is `dir` while it lives, and the one before after.
class InDirectory {
 public:
  explicit InDirectory(const std::string& dir) : before_(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) {
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  ~InDirectory() {
    EXPECT_EQ(::fchdir(before_), 0);
    ::close(before_);
  }

 private:
  int before_;
};

}  // namespace

// A constructor's names go into the directory it keeps, and so do an object's later ones
// after the process changed its current directory: a relative name keeps naming a file
// in the directory it was made in, never one of that name where the process has gone.
TEST(KeepingDirectory, ARelativeNameKeepsItsDirectoryAfterAChdir) {
  ScratchDir dir;
  const std::string home = dir.file("home"), elsewhere = dir.file("elsewhere");
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  InDirectory in(home);
  std::shared_ptr<const KeptDirectory> kept;
  {
    KeepingDirectory keeping("obj", {});
    ASSERT_NE(keeping.held(), nullptr);
    ASSERT_EQ(::chdir(elsewhere.c_str()), 0);  // another thread's chdir, in the middle of a constructor
    EXPECT_TRUE(create_or_attach("obj", kCell, no_init).has_value());
    auto done = keeping.kept();
    ASSERT_TRUE(done.has_value());
    kept = *done;
  }
  {
    const HoldingKept holding(kept);
    EXPECT_TRUE(create_or_attach("obj.later", kCell, no_init).has_value());
    EXPECT_TRUE(names_file("obj", create_or_attach("obj", kCell, no_init)->fd()));
  }
  EXPECT_EQ(system_path("obj").dir, AT_FDCWD) << "held only while a guard lives";
  EXPECT_TRUE(std::filesystem::exists(home + "/obj") && std::filesystem::exists(home + "/obj.later"));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  // An object's part made later holds the directory its object keeps.
  KeepingDirectory part("obj.part", kept);
  EXPECT_EQ(part.held(), kept);
  EXPECT_TRUE(create_or_attach("obj.part", kCell, no_init).has_value());
  EXPECT_TRUE(std::filesystem::exists(home + "/obj.part"));
}

// Where the directory cannot be opened, a constructor holds nothing and tells nothing:
// the call that opens its first file fails in its own words, about its own file. A
// constructor that succeeds all the same has the directory opened when it is done, or
// the failure of that open, told of the name it was given.
TEST(KeepingDirectory, ADirectoryThatCannotBeOpenedLeavesTheNamesAsTheyStand) {
  ScratchDir dir;
  const std::string late = dir.file("late"), name = dir.file("late/obj");
  {
    RefusalNotes found;
    KeepingDirectory keeping(name, {});
    EXPECT_EQ(keeping.held(), nullptr);
    EXPECT_EQ(found.file(), "");
    EXPECT_EQ(system_path(name).dir, AT_FDCWD);
    auto kept = keeping.kept();
    ASSERT_FALSE(kept.has_value());
    EXPECT_EQ(kept.error().kind(), IoErrorKind::NotFound);
    EXPECT_EQ(found.file(), name);
  }
  KeepingDirectory keeping(name, {});
  ASSERT_EQ(::mkdir(late.c_str(), 0700), 0);  // made meanwhile
  auto kept = keeping.kept();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ((*kept)->path(), late);
  EXPECT_NE(system_path(name).dir, AT_FDCWD) << "held from then on";
}
