/*
 * Drives a set of notifiers that share one path, each with a numbered FIFO beside it. Most tests
 * build the set in a scratch directory, attach notifiers and signal, then check how many were
 * reached. An index once used is not handed out again after its notifier goes, so tests can plant
 * links or plain files at old names. They also rewrite the next index inside the set file to steer
 * which name the following attach takes.
 */
#include "vrel/waits/notifier.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <thread>

#include "test_support.hpp"

using namespace quenlor;
using namespace quenlor::testing;

namespace {

// Uses EXPECT_TRUE because gtest's ASSERT forms return void and cannot be used in a function that
// returns a value.
NotifierSet make_set(const std::string& path) {
  auto s = NotifierSet::create_or_attach(path);
  EXPECT_TRUE(s) << s.error().debug();
  return std::move(*s);
}

// Overwrites the four bytes at offset 4 of the set file, in host byte order. Opening for both
// reading and writing keeps the rest of the file, where output alone would truncate it.
void set_next_index(const std::string& path, std::uint32_t index) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(4);
  f.write(reinterpret_cast<const char*>(&index), 4);
}

}  // namespace

TEST(Notifier, WaitLimitInMilliseconds) {
  struct Case { double seconds; std::optional<int> millis; };
  // Rounds to the nearest millisecond: 1.0015 s is 1001.5 ms and gives 1002. Too long a wait is
  // clamped to the largest int. The sign is judged before rounding, since -0.0001 s would
  // otherwise become 0.
  const Case cases[] = {
      {0.0, 0}, {0.0004, 0}, {0.0005, 1}, {0.2, 200}, {1.0015, 1002},
      {1e9, 2147483647}, {INFINITY, 2147483647}, {-1.0, std::nullopt}, {-0.0001, std::nullopt},
      {NAN, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(notifier_wait_millis(c.seconds), c.millis) << c.seconds;
}

TEST(Notifier, ErrorForms) {
  EXPECT_EQ(NotifierSetError::from_io(IoFailure::from_errno(ENOENT)).debug(), "IoError(NotFound)");
  EXPECT_EQ(NotifierSetError::from_io(IoFailure::from_errno(ENOENT)).io_failure()->os_code(), ENOENT);
  EXPECT_EQ(NotifierSetError::from_io(IoFailure::size_mismatch({"/x", 1, 64})).debug(), "LayoutMismatch");
  EXPECT_EQ(notifier_fifo_name_beside("/run/app/set", 2), "/run/app/set.notify.2");
}

TEST(Notifier, SignalDuringRebuildsAlwaysReachesTheLongLivedNotifier) {
  ScratchDir dir;
  NotifierSet set = make_set(dir.file("set"));
  auto steady = set.attach();
  ASSERT_TRUE(steady);
  std::atomic<bool> stop{false};
  // Moves the generation again and again, so every signal rebuilds its list.
  std::thread churn([&] {
    while (!stop.load()) {
      // The handle dies at the end of each pass, so one pass both adds and removes a notifier.
      auto n = set.attach();
      ASSERT_TRUE(n);
    }
  });
  std::atomic<int> missed{0};
  std::vector<std::thread> signalers;
  for (int t = 0; t < 4; ++t) {
    signalers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (set.signal() == 0) missed++;
        steady->drain();
      }
    });
  }
  for (auto& t : signalers) t.join();
  // Stopped only after all 8000 signals are done, so the rebuilding lasts as long as the
  // signaling.
  stop = true;
  churn.join();
  EXPECT_EQ(missed.load(), 0);
  EXPECT_EQ(set.attached(), 1u);
}

TEST(Notifier, PlantedNamesAreNeverOpenedForWriting) {
  ScratchDir dir;
  const std::string path = dir.file("set");
  NotifierSet set = make_set(path);
  { auto gone = set.attach(); ASSERT_TRUE(gone); }  // index 0, removed again
  { auto gone = set.attach(); ASSERT_TRUE(gone); }  // index 1
  const std::string target = dir.file("precious");
  write_file(target, "");
  ASSERT_EQ(::symlink(target.c_str(), notifier_fifo_name_beside(path, 0).c_str()), 0);
  write_file(notifier_fifo_name_beside(path, 1), "");
  auto live = set.attach();  // index 2
  ASSERT_TRUE(live);

  ::testing::internal::CaptureStderr();
  // Indices 0 and 1 are the planted names, so only the notifier at index 2 counts.
  EXPECT_EQ(set.signal(), 1u);
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("quenlor: notifier 0 not opened for signaling: " + notifier_fifo_name_beside(path, 0) +
                      " is a symbolic link, which is never followed; it is left as it is\n"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("quenlor: notifier 1 not opened for signaling: " + notifier_fifo_name_beside(path, 1) +
                      " is a regular file, not a FIFO of this process; it is left as it is\n"),
            std::string::npos)
      << said;
  EXPECT_EQ(file_size(target), 0u);
  EXPECT_EQ(file_size(notifier_fifo_name_beside(path, 1)), 0u);
  // Looked at again by the next signal (the name may be put right), and not said again.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(set.signal(), 1u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(file_size(target), 0u);

  // A planted name at the index attach takes fails the attach and stays as it was.
  set_next_index(path, 0);
  auto refused = set.attach();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), IoErrorKind::FilesystemLoop);
  struct stat st{};
  // lstat looks at the link itself; stat would follow it and report the regular file behind it.
  ASSERT_EQ(::lstat(notifier_fifo_name_beside(path, 0).c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(Notifier, LargeCountsListTheDirectoryInstead) {
  ScratchDir dir;
  const std::string path = dir.file("set");
  NotifierSet set = make_set(path);
  auto low = set.attach();  // index 0
  ASSERT_TRUE(low);
  // A count far beyond the probing limit, as a long-lived set or a hostile
  // process would leave it: attaching goes on, and a signal finds both.
  set_next_index(path, 0xFFFFFFF0u);
  auto high = set.attach();
  ASSERT_TRUE(high);
  EXPECT_EQ(high->index(), 0xFFFFFFF0u);
  write_file(path + ".notify.007", "");  // not a name any notifier has
  write_file(path + ".notify.12x", "");
  // The second argument is an exclusive bound: 0xFFFFFFF1 still takes in index 0xFFFFFFF0, and one
  // less leaves it out.
  EXPECT_EQ(*notifier_indices_beside(path, 0xFFFFFFF1u), (std::vector<std::uint32_t>{0, 0xFFFFFFF0u}));
  EXPECT_EQ(*notifier_indices_beside(path, 0xFFFFFFF0u), (std::vector<std::uint32_t>{0}));
  // A small count gives each index below it without looking for files: no FIFO exists here for 1
  // or 2.
  EXPECT_EQ(*notifier_indices_beside(path, 3), (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(set.signal(), 2u);
  EXPECT_TRUE(low->is_signaled());
  EXPECT_TRUE(high->is_signaled());
}
