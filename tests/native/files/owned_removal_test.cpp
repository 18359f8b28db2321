#include "vrel/files/owned_removal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.hpp"

using namespace quenlor;
using namespace quenlor::testing;

namespace {

int make_file(const std::string& path) { return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600); }

}  // namespace

// A name goes only while it holds the very object the handle holds open; whatever
// stands there instead (another file of ours, a link to ours, a FIFO) stays.
TEST(OwnedRemoval, RemovesOnlyTheObjectItWasGiven) {
  ScratchDir dir;
  const std::string at = dir.file("name");
  const int ours = make_file(at);
  ASSERT_GE(ours, 0);

  struct Case {
    const char* what;
    void (*put)(const std::string& at, const std::string& beside);
  };
  const Case cases[] = {
      {"another file of ours", [](const std::string& at, const std::string&) { ::close(make_file(at)); }},
      {"a link to the file", [](const std::string& at, const std::string& beside) { ::symlink(beside.c_str(), at.c_str()); }},
      {"a FIFO", [](const std::string& at, const std::string&) { ::mkfifo(at.c_str(), 0600); }},
  };
  const std::string kept = dir.file("kept");
  ASSERT_EQ(::link(at.c_str(), kept.c_str()), 0);  // the object stays reachable while its name changes hands
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::unlink(at.c_str()), 0);
    c.put(at, kept);
    struct stat before {};
    ASSERT_EQ(::lstat(at.c_str(), &before), 0);
    auto removed = remove_owned(at, ours);
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().is_foreign()) << removed.error().text();
    EXPECT_NE(removed.error().text().find(at), std::string::npos);
    struct stat after {};
    ASSERT_EQ(::lstat(at.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
  ASSERT_EQ(::unlink(at.c_str()), 0);
  ASSERT_EQ(::rename(kept.c_str(), at.c_str()), 0);
  EXPECT_TRUE(remove_owned(at, ours));
  EXPECT_EQ(::access(at.c_str(), F_OK), -1);
  auto again = remove_owned(at, ours);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), IoErrorKind::NotFound);
  ::close(ours);
}

// Without a descriptor a name goes when it is an object of the kind asked for that
// this process's user owns; a link never, whatever it points at.
TEST(OwnedRemoval, RemovesByOwnerAndKindWithoutADescriptor) {
  ScratchDir dir;
  const std::string file = dir.file("file"), fifo = dir.file("fifo"), link = dir.file("link");
  ::close(make_file(file));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);

  EXPECT_TRUE(remove_if_ours(link).error().is_foreign());
  EXPECT_TRUE(remove_if_ours(fifo).error().is_foreign());  // not a regular file
  EXPECT_TRUE(remove_if_ours(file, S_IFIFO).error().is_foreign());
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"fifo", "file", "link"}));
  EXPECT_TRUE(remove_if_ours(fifo, S_IFIFO));
  EXPECT_TRUE(remove_if_ours(file));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"link"});
  EXPECT_EQ(remove_if_ours(dir.file("none")).error().kind(), IoErrorKind::NotFound);
}

// A file given to another user since it was made, or made by another, is left, named
// with its owner; the last holder of a file it mapped from another user may remove it.
TEST(OwnedRemoval, LeavesAnotherUsersFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "a file of another user needs root to make";
  ScratchDir dir;
  const std::string at = dir.file("theirs");
  const int fd = make_file(at);
  ASSERT_GE(fd, 0);
  const auto made = identity_of(fd);
  ASSERT_TRUE(made);
  ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
  for (auto removed : {remove_owned(at, *made), remove_if_ours(at)}) {
    ASSERT_FALSE(removed);
    EXPECT_NE(removed.error().text().find("(uid 65534)"), std::string::npos) << removed.error().text();
  }
  EXPECT_EQ(::access(at.c_str(), F_OK), 0);
  EXPECT_TRUE(remove_owned(at, fd));  // mapped as 65534's: the very object, as it was mapped
  ::close(fd);
}

// Out of descriptors (the failure that often refuses a create whose files then go
// again) the very object still goes, and another at its name still stays.
TEST(OwnedRemoval, RemovesTheObjectWithNoDescriptorLeft) {
  ScratchDir dir;
  const std::string at = dir.file("made"), other = dir.file("other");
  const int fd = make_file(at);
  ASSERT_GE(fd, 0);
  const auto made = identity_of(fd);
  ASSERT_TRUE(made);
  ::close(fd);
  ::close(make_file(other));

  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  struct rlimit low = was;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int f; (f = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(f);
  const int full = errno;
  auto kept = remove_owned(other, *made);
  auto removed = remove_owned(at, *made);
  for (int f : filler) ::close(f);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);

  EXPECT_EQ(full, EMFILE);
  EXPECT_TRUE(removed) << removed.error().text();
  ASSERT_FALSE(kept);
  EXPECT_TRUE(kept.error().is_foreign()) << kept.error().text();
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"other"});
}
