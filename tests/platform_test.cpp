#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/Debug.h"
#include "platform/FileLock.h"
#include "platform/Files.h"
#include "platform/PrivateFile.h"
#include "platform/ThreadSlot.h"

namespace ql::platform {
namespace {

TEST(Clock, DateTimeCountsDaysFrom18991230) {
  struct Case {
    LocalTime t;
    double expected;
  } cases[] = {
      {{1899, 12, 30, 0, 0, 0, 0, 0, 0}, 0.0},
      {{1900, 1, 1, 0, 0, 0, 0, 0, 0}, 2.0},
      {{1970, 1, 1, 0, 0, 0, 0, 0, 0}, 25569.0},
      {{2009, 8, 24, 0, 12, 0, 0, 0, 0}, 40049.5},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(ToDateTime(c.t), c.expected);
}

TEST(Clock, NowIsPlausible) {
  const LocalTime t = NowLocal();
  EXPECT_GE(t.year, 2020);
  EXPECT_GE(t.month, 1);
  EXPECT_LE(t.month, 12);
  EXPECT_LE(t.utcOffsetMinutes, 14 * 60);
  EXPECT_GE(t.utcOffsetMinutes, -12 * 60);
}

TEST(Status, OkAndFailed) {
  const Status ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.code(), 0);
  EXPECT_EQ(ok.ToString(), "OK");
  EXPECT_EQ(ok, Status::Ok());

  const Status failed = Status::Error("Access is denied", 5);
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.code(), 5);
  EXPECT_EQ(failed.ToString(), "Access is denied");
  EXPECT_NE(failed, ok);
  // A failure without a text still says something, and is a failure even without a code.
  EXPECT_EQ(Status::Error("", 1011).message(), "error 1011");
  EXPECT_FALSE(Status::Error("refused").ok());
}

TEST(Files, NativePathAndParent) {
  const std::string p = NativePath("Includes\\Cookies.wql");
  EXPECT_EQ(p, std::string("Includes") + PathSeparator() + "Cookies.wql");
  EXPECT_EQ(ParentDirectory(p), "Includes");
  EXPECT_EQ(ParentDirectory("plain"), "");
}

TEST(Files, WriteAppendReadAndTimes) {
  const std::string dir = ProgramDirectory();
  ASSERT_TRUE(DirectoryExists(dir.substr(0, dir.size() - 1)));
  const std::string path = dir + "platform_test_file.tmp";
  RemoveFile(path);
  EXPECT_FALSE(FileExists(path));
  Status read;
  EXPECT_FALSE(ReadWholeFile(path, &read).has_value());
  EXPECT_FALSE(read.ok());
  EXPECT_NE(read.code(), 0);  // the system's "no such file"
  EXPECT_FALSE(read.message().empty());
  ASSERT_TRUE(WriteWholeFile(path, std::string("a\0b", 3)));
  ASSERT_TRUE(AppendToFile(path, "cd"));
  EXPECT_TRUE(FileExists(path));
  EXPECT_FALSE(FileExists(dir));  // a folder is not a file
  EXPECT_EQ(ReadWholeFile(path).value(), std::string("a\0bcd", 5));
  EXPECT_EQ(FileSize(path).value(), 5u);
  const auto mtime = FileModifiedLocal(path);
  ASSERT_TRUE(mtime.has_value());
  EXPECT_NEAR(*mtime, NowLocalDateTime(), 1.0 / 24);  // within an hour
  EXPECT_TRUE(RemoveFile(path));
}

// An interrupted or failed write leaves the old file whole and no temporary file behind; a
// committed one replaces it completely.
TEST(Files, AtomicWriteKeepsTheOldFileUntilCommitted) {
  const std::string dir = ProgramDirectory() + "platform_test_atomic";
  ASSERT_TRUE(CreateDirectories(dir));
  const std::string path = dir + PathSeparator() + "list.wql";
  const auto folderEntries = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      names.push_back(e.path().filename().string());
    return names;
  };
  ASSERT_TRUE(WriteFileAtomically(path, "old contents"));
  {
    AtomicFileWriter writer(path);
    ASSERT_TRUE(writer.Ok());
    ASSERT_TRUE(writer.Write("new con"));
    EXPECT_EQ(folderEntries().size(), 2u);  // the target and the temporary file
    EXPECT_EQ(ReadWholeFile(path).value(), "old contents");
  }  // abandoned half-way, as a run that fails part-way does
  EXPECT_EQ(ReadWholeFile(path).value(), "old contents");
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"list.wql"});

  // A target that cannot be replaced (a folder of that name): the commit fails cleanly.
  const std::string blocked = dir + PathSeparator() + "sub";
  ASSERT_TRUE(CreateDirectories(blocked + PathSeparator() + "inner"));
  EXPECT_FALSE(WriteFileAtomically(blocked, "x"));
  EXPECT_TRUE(DirectoryExists(blocked));
  // A folder that does not exist: no temporary file can be made.
  EXPECT_FALSE(WriteFileAtomically(dir + PathSeparator() + "missing" + PathSeparator() + "f", "x"));

  ASSERT_TRUE(WriteFileAtomically(path, std::string("new\0", 4)));
  EXPECT_EQ(ReadWholeFile(path).value(), std::string("new\0", 4));
  std::filesystem::remove_all(dir);
}

// Every thread gets its own value, and each value is destroyed exactly once when its thread
// ends, after the thread's last use (a thread_local with a destructor failed this on Windows).
struct Counted {
  static inline std::atomic<int> alive{0};
  std::vector<int> uses;
  Counted() { ++alive; }
  ~Counted() { --alive; }
};

// One holder at a time; the lock is free again once its holder goes.
TEST(FileLock, OneHolderUntilItGoes) {
  const std::string path = ProgramDirectory() + "platform_test_lock";
  RemoveFile(path);
  Status status;
  auto first = FileLock::TryAcquire(path, &status);
  ASSERT_TRUE(first) << status.message();
  EXPECT_FALSE(FileLock::TryAcquire(path, &status));
  EXPECT_TRUE(status.ok()) << status.message();  // held, not failed
  first.reset();
  EXPECT_TRUE(FileLock::TryAcquire(path, &status));
  EXPECT_FALSE(FileLock::TryAcquire(ProgramDirectory() + "no-such-folder/x/lock", &status));
  EXPECT_FALSE(status.ok());
  RemoveFile(path);
}

// A private file is made new, never over an existing one.
TEST(PrivateFile, NewOnly) {
  const std::string path = ProgramDirectory() + "platform_test_private";
  RemoveFile(path);
  ASSERT_TRUE(WriteNewPrivateFile(path, "secret\n").ok());
  EXPECT_EQ(ReadWholeFile(path).value_or(""), "secret\n");
  EXPECT_FALSE(WriteNewPrivateFile(path, "other\n").ok());
  EXPECT_EQ(ReadWholeFile(path).value_or(""), "secret\n");
#ifndef _WIN32
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  RemoveFile(path);
}

TEST(ThreadSlot, OneValuePerThreadDestroyedWhenItEnds) {
  static const ThreadSlot<Counted> slot;
  std::atomic<int> shared{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) slot.Get().uses.push_back(t);
      for (int u : slot.Get().uses)
        if (u != t) ++shared;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared, 0);
  EXPECT_EQ(Counted::alive, 0);
  slot.Get();  // the main thread's lives until the process ends
  EXPECT_EQ(Counted::alive, 1);
}

TEST(Debug, ObserverSeesEveryText) {
  std::vector<std::string> seen;
  SetDebugOutputObserver([&](std::string_view t) { seen.emplace_back(t); });
  DebugOutput("one");
  DebugOutput("two");
  SetDebugOutputObserver({});
  DebugOutput("three");
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace ql::platform
