// Folder watching against the real file system: each change a list writer makes is seen, nothing
// is seen when nothing happens, wake-ups are neither lost nor piled up, and a folder that goes
// away stops the watch. Time-outs here only bound a test that would otherwise hang.
#include "platform/FolderWatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>

namespace ql::platform {
namespace {

namespace fs = std::filesystem;
using Event = FolderWatch::Event;

constexpr int kHangBoundMs = 10000;  // a wait that should end at once must end by then
constexpr int kQuietMs = 200;        // how long to look for a change that must not come

void WriteFile(const fs::path& p, const std::string& text, bool append = false) {
  std::ofstream out(p, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out << text;
}

// A fresh root per test, holding the watched folder and a sibling outside the watch.
class FolderWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<unsigned> serial{0};
    std::random_device rd;
    root_ = fs::temp_directory_path() /
            ("ql_folderwatch_" + std::to_string(rd()) + "_" + std::to_string(serial++));
    folder_ = root_ / "lists";
    outside_ = root_ / "elsewhere";
    fs::create_directories(folder_);
    fs::create_directories(outside_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void StartWatching() {
    const ql::platform::Status watched = watch_.Watch(folder_.string());
    ASSERT_TRUE(watched.ok()) << watched.message();
    ASSERT_TRUE(watch_.Watching());
  }

  fs::path root_, folder_, outside_;
  FolderWatch watch_;
};

TEST_F(FolderWatchTest, EachKindOfChangeIsReported) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder, const fs::path& outside)> change;
  } cases[] = {
      {"create", [](auto& f, auto&) { WriteFile(f / "new.txt", "x"); }},
      {"append", [](auto& f, auto&) { WriteFile(f / "list.txt", "more", true); }},
      {"replace by renaming a written copy over it",
       [](auto& f, auto& o) {
         WriteFile(o / "list.tmp", "replaced");
         fs::rename(o / "list.tmp", f / "list.txt");
       }},
      {"replace within the folder",
       [](auto& f, auto&) {
         WriteFile(f / "list.tmp", "replaced");
         fs::rename(f / "list.tmp", f / "list.txt");
       }},
      {"move out", [](auto& f, auto& o) { fs::rename(f / "list.txt", o / "list.txt"); }},
      {"remove", [](auto& f, auto&) { fs::remove(f / "list.txt"); }},
      {"truncate to empty", [](auto& f, auto&) { WriteFile(f / "list.txt", ""); }},
      {"attributes",
       [](auto& f, auto&) {
         fs::permissions(f / "list.txt", fs::perms::owner_write, fs::perm_options::remove);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    fs::remove_all(outside_);
    fs::create_directories(folder_);
    fs::create_directories(outside_);
    WriteFile(folder_ / "list.txt", "original");
    StartWatching();
    c.change(folder_, outside_);
    EXPECT_EQ(watch_.Wait(kHangBoundMs), Event::kChanged);
    watch_.Unwatch();
    std::error_code ec;  // a read-only file would stay behind on Windows
    fs::permissions(folder_ / "list.txt", fs::perms::owner_write, fs::perm_options::add, ec);
  }
}

TEST_F(FolderWatchTest, NothingHappeningTimesOut) {
  WriteFile(folder_ / "list.txt", "original");
  StartWatching();
  EXPECT_EQ(watch_.Wait(0), Event::kTimeout);
  EXPECT_EQ(watch_.Wait(kQuietMs), Event::kTimeout);
  // Reading a file is no change.
  std::ifstream in(folder_ / "list.txt");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "original");
  EXPECT_EQ(watch_.Wait(kQuietMs), Event::kTimeout);
  EXPECT_TRUE(watch_.Watching());
}

TEST_F(FolderWatchTest, ChangesInASubfolderAndOutsideAreNotReported) {
  fs::create_directories(folder_ / "sub");
  StartWatching();
  WriteFile(outside_ / "other.txt", "x");
  WriteFile(folder_ / "sub" / "deep.txt", "x");
  EXPECT_EQ(watch_.Wait(kQuietMs), Event::kTimeout);
}

TEST_F(FolderWatchTest, ABurstOfWritesIsReportedTogether) {
  StartWatching();
  for (int i = 0; i < 100; ++i) WriteFile(folder_ / "list.txt", std::to_string(i) + "\n", true);
  int changes = 0;
  while (changes < 100 && watch_.Wait(kQuietMs) == Event::kChanged) ++changes;
  EXPECT_GE(changes, 1);
  // Every write has happened before the first wait, so one drain sees them all.
  EXPECT_EQ(changes, 1);
}

TEST_F(FolderWatchTest, WakeEndsAWaitFromAnotherThreadAndIsNotLost) {
  // Woken while waiting, watching or not.
  for (bool watching : {false, true}) {
    SCOPED_TRACE(watching ? "watching" : "not watching");
    if (watching) StartWatching();
    std::thread waker([this] { watch_.Wake(); });
    EXPECT_EQ(watch_.Wait(-1), Event::kWoken);
    waker.join();
  }
  // A wake before the wait is kept for it; several are one.
  watch_.Wake();
  watch_.Wake();
  EXPECT_EQ(watch_.Wait(kHangBoundMs), Event::kWoken);
  EXPECT_EQ(watch_.Wait(0), Event::kTimeout);
}

TEST_F(FolderWatchTest, AChangeFromAnotherThreadEndsAWaitWithoutLimit) {
  StartWatching();
  std::thread writer([this] { WriteFile(folder_ / "new.txt", "x"); });
  EXPECT_EQ(watch_.Wait(-1), Event::kChanged);
  writer.join();
}

TEST_F(FolderWatchTest, WatchFailsWithAReason) {
  WriteFile(root_ / "plain.txt", "not a folder");
  for (const fs::path& p : {root_ / "missing", root_ / "missing" / "deeper", root_ / "plain.txt"}) {
    SCOPED_TRACE(p.string());
    const ql::platform::Status watched = watch_.Watch(p.string());
    EXPECT_FALSE(watched.ok());
    EXPECT_FALSE(watched.message().empty());
    EXPECT_NE(watched.code(), 0);
    EXPECT_FALSE(watch_.Watching());
  }
  // Still usable afterwards.
  StartWatching();
  WriteFile(folder_ / "new.txt", "x");
  EXPECT_EQ(watch_.Wait(kHangBoundMs), Event::kChanged);
}

TEST_F(FolderWatchTest, RemovingTheFolderLosesTheWatch) {
#ifdef _WIN32
  // The Windows build is tested under Wine, which keeps a folder removed while a handle is open
  // on it until that handle closes, tells no query of the pending removal and fires no
  // notification: there the removal cannot be learnt while watching.
  GTEST_SKIP() << "Wine does not tell of a watched folder's removal";
#endif
  WriteFile(folder_ / "list.txt", "original");
  StartWatching();
  fs::remove_all(folder_);
  // The entries' removal may come first as a change.
  Event e = Event::kChanged;
  for (int i = 0; i < 10 && e == Event::kChanged; ++i) e = watch_.Wait(kHangBoundMs);
  EXPECT_EQ(e, Event::kLost);
  EXPECT_FALSE(watch_.Watching());
  EXPECT_EQ(watch_.Wait(0), Event::kTimeout);
  // A folder made again under the name is not watched until asked.
  fs::create_directories(folder_);
  WriteFile(folder_ / "new.txt", "x");
  EXPECT_EQ(watch_.Wait(kQuietMs), Event::kTimeout);
  StartWatching();
  WriteFile(folder_ / "new.txt", "y");
  EXPECT_EQ(watch_.Wait(kHangBoundMs), Event::kChanged);
}

TEST_F(FolderWatchTest, WatchReplacesTheEarlierOneAndUnwatchStops) {
  StartWatching();
  const ql::platform::Status watched = watch_.Watch(outside_.string());
  ASSERT_TRUE(watched.ok()) << watched.message();
  WriteFile(folder_ / "new.txt", "x");
  EXPECT_EQ(watch_.Wait(kQuietMs), Event::kTimeout);
  WriteFile(outside_ / "new.txt", "x");
  EXPECT_EQ(watch_.Wait(kHangBoundMs), Event::kChanged);

  watch_.Unwatch();
  EXPECT_FALSE(watch_.Watching());
  WriteFile(outside_ / "new.txt", "y");
  EXPECT_EQ(watch_.Wait(kQuietMs), Event::kTimeout);
}

// Pending says a change is under way from the moment the system has it until the owner has
// acted on it: before Wait takes it, and after, until Settle.
TEST_F(FolderWatchTest, PendingFromTheChangeUntilTheOwnerSettles) {
  EXPECT_FALSE(watch_.Pending()) << "nothing watched";
  StartWatching();
  EXPECT_FALSE(watch_.Pending());
  WriteFile(folder_ / "list.txt", "x");
  EXPECT_TRUE(watch_.Pending()) << "seen by the system, not yet taken";
  EXPECT_EQ(watch_.Wait(kHangBoundMs), Event::kChanged);
  EXPECT_TRUE(watch_.Pending()) << "taken, not yet settled";
  watch_.Settle();
  EXPECT_FALSE(watch_.Pending());
  // Neither a wake-up nor a change outside is a change under way.
  watch_.Wake();
  WriteFile(outside_ / "other.txt", "x");
  EXPECT_FALSE(watch_.Pending());
  EXPECT_EQ(watch_.Wait(kHangBoundMs), Event::kWoken);
  EXPECT_FALSE(watch_.Pending());
}

// Pending may be asked from any thread while the owner watches and stops watching: no handle is
// closed under a poll (the sanitizer builds, which run this test too, would find a race or a use
// of a closed descriptor), and the watch works on afterwards.
TEST_F(FolderWatchTest, PendingFromOtherThreadsWhileTheWatchChanges) {
  std::atomic<bool> done{false};
  std::thread asker([&] {
    for (int i = 0; i < 1000000 && !done.load(); ++i) (void)watch_.Pending();
  });
  for (int i = 0; i < 200; ++i) {
    StartWatching();
    WriteFile(folder_ / "list.txt", std::to_string(i));
    if (i % 2 == 0) watch_.Unwatch();
  }
  done = true;
  asker.join();
  watch_.Settle();
  StartWatching();
  EXPECT_FALSE(watch_.Pending());
  WriteFile(folder_ / "after.txt", "x");
  EXPECT_TRUE(watch_.Pending());
  EXPECT_EQ(watch_.Wait(kHangBoundMs), Event::kChanged);
}

// A folder replaced under the watched name ends the watch, so that the owner watches the new
// one: a symlink switched to another folder, a folder renamed in.
TEST_F(FolderWatchTest, AFolderReplacedUnderItsNameEndsTheWatch) {
#ifdef _WIN32
  GTEST_SKIP() << "found by Replaced on Windows";
#else
  const fs::path a = root_ / "release-a", b = root_ / "release-b";
  fs::create_directories(a);
  fs::create_directories(b);
  const fs::path current = root_ / "current";
  fs::create_directory_symlink(a, current);
  const ql::platform::Status watched = watch_.Watch(current.string());
  ASSERT_TRUE(watched.ok()) << watched.message();
  EXPECT_FALSE(watch_.Replaced());
  // Switched atomically, as release-style updates do: a new link renamed over the old.
  fs::create_directory_symlink(b, root_ / "current.new");
  fs::rename(root_ / "current.new", current);
  EXPECT_TRUE(watch_.Replaced());
  EXPECT_EQ(watch_.Wait(kHangBoundMs), Event::kLost);
  EXPECT_TRUE(watch_.Pending()) << "the owner has not looked at the new folder yet";
  EXPECT_FALSE(watch_.Watching());

  // Another folder renamed in under the name.
  StartWatching();
  fs::rename(folder_, root_ / "lists.old");
  fs::rename(outside_, folder_);
  Event e = Event::kChanged;
  for (int i = 0; i < 10 && e == Event::kChanged; ++i) e = watch_.Wait(kHangBoundMs);
  EXPECT_EQ(e, Event::kLost);
#endif
}

#ifdef __linux__
// An entry is whole when its writer is done with it: renamed in, or closed after writing, with
// nothing written since. (Windows is not told which entry changed: never whole there.)
TEST_F(FolderWatchTest, WholeWhenRenamedInOrClosedByItsWriter) {
  using Open = std::unique_ptr<std::ofstream>;
  struct Case {
    const char* name;
    // Makes the change; returns a stream it leaves open, if any.
    std::function<Open(const fs::path& folder, const fs::path& outside)> change;
    bool whole;
  } cases[] = {
      {"renamed in from outside",
       [](auto& f, auto& o) {
         WriteFile(o / "list.tmp", "new");
         fs::rename(o / "list.tmp", f / "list.txt");
         return Open();
       },
       true},
      {"renamed over it within the folder",
       [](auto& f, auto&) {
         WriteFile(f / "list.tmp", "new");
         fs::rename(f / "list.tmp", f / "list.txt");
         return Open();
       },
       true},
      {"written in place and closed",
       [](auto& f, auto&) {
         WriteFile(f / "list.txt", "new");
         return Open();
       },
       true},
      {"closed, then its mode changed",
       [](auto& f, auto&) {
         WriteFile(f / "list.txt", "new");
         fs::permissions(f / "list.txt", fs::perms::others_read, fs::perm_options::remove);
         return Open();
       },
       true},
      {"written and still open",
       [](auto& f, auto&) {
         Open out = std::make_unique<std::ofstream>(f / "list.txt", std::ios::trunc);
         *out << "half" << std::flush;
         return out;
       },
       false},
      {"renamed in, then opened and written again",
       [](auto& f, auto& o) {
         WriteFile(o / "list.tmp", "new");
         fs::rename(o / "list.tmp", f / "list.txt");
         Open out = std::make_unique<std::ofstream>(f / "list.txt", std::ios::app);
         *out << "more" << std::flush;
         return out;
       },
       false},
      {"renamed in, then moved out",
       [](auto& f, auto& o) {
         WriteFile(o / "list.tmp", "new");
         fs::rename(o / "list.tmp", f / "list.txt");
         fs::rename(f / "list.txt", o / "list.txt");
         return Open();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    WriteFile(folder_ / "list.txt", "original");
    StartWatching();
    EXPECT_FALSE(watch_.Whole("list.txt")) << "nothing told of it yet";
    const Open open = c.change(folder_, outside_);
    EXPECT_TRUE(watch_.Queued());
    EXPECT_EQ(watch_.Wait(kHangBoundMs), Event::kChanged);
    EXPECT_FALSE(watch_.Queued());
    EXPECT_EQ(watch_.Whole("list.txt"), c.whole);
    EXPECT_FALSE(watch_.Whole("list.tmp"));
    watch_.Unwatch();
    EXPECT_FALSE(watch_.Whole("list.txt")) << "forgotten with the watch";
  }
}
#endif

#ifdef __linux__
// A file system mounted over the watched folder tells the watch nothing; Replaced finds it.
TEST_F(FolderWatchTest, ReplacedFindsAFolderMountedOver) {
  StartWatching();
  EXPECT_FALSE(watch_.Replaced());
  const std::string mount = "mount -t tmpfs qltest '" + folder_.string() + "' 2>/dev/null";
  if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "no mount allowed here";
  EXPECT_TRUE(watch_.Replaced());
  const std::string umount = "umount '" + folder_.string() + "'";
  EXPECT_EQ(std::system(umount.c_str()), 0);
  EXPECT_FALSE(watch_.Replaced());
}
#endif

}  // namespace
}  // namespace ql::platform
