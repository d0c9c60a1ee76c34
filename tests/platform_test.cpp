#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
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
  EXPECT_EQ(ok, Status::OK());

  const Status failed = Status::Error("Access is denied", 5);
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.code(), 5);
  EXPECT_EQ(failed.ToString(), "Access is denied");
  EXPECT_NE(failed, ok);
  // A failure without a text still says something, and is a failure even without a code.
  EXPECT_EQ(Status::Error("", 1011).message(), "error 1011");
  EXPECT_FALSE(Status::Error("refused").ok());

  // Every failure has a kind; equal texts of different kinds are different outcomes.
  struct Case {
    Status status;
    StatusKind kind;
  };
  const Case cases[] = {
      {Status::Error("x"), StatusKind::kIo},
      {Status::NotFound("x"), StatusKind::kNotFound},
      {Status::Busy("x"), StatusKind::kBusy},
      {Status::InvalidInput("x"), StatusKind::kInvalidInput},
      {Status::Refused("x"), StatusKind::kRefused},
      {Status::Failure(StatusKind::kOk, "x"), StatusKind::kIo},  // a failure is never ok
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.status.ok());
    EXPECT_EQ(c.status.kind(), c.kind) << c.status.message();
  }
  EXPECT_NE(Status::NotFound("x"), Status::Error("x"));
  // The system's own failures carry the kind they tell.
  Status read;
  EXPECT_FALSE(ReadWholeFile(ProgramDirectory() + "no-such-folder/no-such-file", &read));
  EXPECT_TRUE(read.IsNotFound()) << read.message();
}

TEST(Files, NativePathAndParent) {
  const std::string p = NativePath("Includes\\Cookies.wql");
  EXPECT_EQ(p, std::string("Includes") + PathSeparator() + "Cookies.wql");
  EXPECT_EQ(ParentDirectory(p), "Includes");
  EXPECT_EQ(ParentDirectory("plain"), "");
}

// The tools, the service's options, the feeds and the path variables all end and unend folder
// paths here; either separator counts as one already there, and one is taken away at most.
TEST(Files, TrailingSeparators) {
  const std::string sep(1, PathSeparator());
  struct Case {
    std::string path;
    std::string with;
    std::string without;
  };
  const Case cases[] = {
      {"", "", ""},
      {"lists", "lists" + sep, "lists"},
      {"lists/", "lists/", "lists"},
      {"C:\\lists\\", "C:\\lists\\", "C:\\lists"},
      {"lists//", "lists//", "lists/"},
      {"/", "/", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WithTrailingSeparator(c.path), c.with) << c.path;
    EXPECT_EQ(WithoutTrailingSeparator(c.path), c.without) << c.path;
  }
}

TEST(Files, WriteAppendReadAndTimes) {
  const std::string dir = ProgramDirectory();
  ASSERT_TRUE(DirectoryExists(dir.substr(0, dir.size() - 1)));
  const std::string path = dir + "platform_test_file.tmp";
  (void)RemoveFile(path);
  EXPECT_FALSE(FileExists(path));
  Status read;
  EXPECT_FALSE(ReadWholeFile(path, &read).has_value());
  EXPECT_FALSE(read.ok());
  EXPECT_NE(read.code(), 0);  // the system's "no such file"
  EXPECT_FALSE(read.message().empty());
  ASSERT_TRUE(WriteWholeFile(path, std::string("a\0b", 3)).ok());
  ASSERT_TRUE(AppendToFile(path, "cd").ok());
  EXPECT_TRUE(FileExists(path));
  EXPECT_FALSE(FileExists(dir));  // a folder is not a file
  EXPECT_EQ(ReadWholeFile(path).value(), std::string("a\0bcd", 5));
  EXPECT_EQ(FileSize(path).value(), 5u);
  const FileStatus status = QueryFileStatus(path);
  ASSERT_TRUE(status.isFile && status.stamp.has_value());
  const auto mtime = StampToLocal(*status.stamp);
  ASSERT_TRUE(mtime.has_value());
  EXPECT_NEAR(*mtime, NowLocalDateTime(), 1.0 / 24);  // within an hour
  EXPECT_TRUE(RemoveFile(path).ok());
}

// An interrupted or failed write leaves the old file whole and no temporary file behind; a
// committed one replaces it completely.
TEST(Files, AtomicWriteKeepsTheOldFileUntilCommitted) {
  const std::string dir = ProgramDirectory() + "platform_test_atomic";
  ASSERT_TRUE(CreateDirectories(dir).ok());
  const std::string path = dir + PathSeparator() + "list.wql";
  const auto folderEntries = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      names.push_back(e.path().filename().string());
    return names;
  };
  ASSERT_TRUE(WriteFileAtomically(path, "old contents").ok());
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
  ASSERT_TRUE(CreateDirectories(blocked + PathSeparator() + "inner").ok());
  EXPECT_FALSE(WriteFileAtomically(blocked, "x").ok());
  EXPECT_TRUE(DirectoryExists(blocked));
  // A folder that does not exist: no temporary file can be made, and the status says why in the
  // system's words.
  const Status missing =
      WriteFileAtomically(dir + PathSeparator() + "missing" + PathSeparator() + "f", "x");
  EXPECT_FALSE(missing.ok());
  EXPECT_FALSE(missing.message().empty());
  EXPECT_FALSE(AppendToFile(dir + PathSeparator() + "missing" + PathSeparator() + "f", "x").ok());

  ASSERT_TRUE(WriteFileAtomically(path, std::string("new\0", 4)).ok());
  EXPECT_EQ(ReadWholeFile(path).value(), std::string("new\0", 4));
  std::filesystem::remove_all(dir);
}

#ifndef _WIN32
namespace fs = std::filesystem;

struct ScratchFolder {
  fs::path dir;
  ScratchFolder() {
    static std::atomic<int> n{0};
    dir = fs::temp_directory_path() /
          ("ql_atomic_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~ScratchFolder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::vector<std::string> Entries(const fs::path& in) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(in)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

struct stat StatOf(const fs::path& p, bool follow = true) {
  struct stat st {};
  EXPECT_EQ(follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// The replacement takes the owner, group and mode of the file it replaces; a new file the mode
// the umask leaves; and the umask stays as it was.
TEST(Files, AtomicWriteKeepsOwnerGroupAndModeAndTheUmask) {
  ScratchFolder scratch;
  const mode_t saved = ::umask(027);
  const fs::path fresh = scratch.dir / "fresh.wql";
  ASSERT_TRUE(WriteFileAtomically(fresh.string(), "new").ok());
  EXPECT_EQ(StatOf(fresh).st_mode & 07777, 0640u);
  const fs::path kept = scratch.dir / "kept.wql";
  ASSERT_TRUE(WriteFileAtomically(kept.string(), "old").ok());
  ASSERT_EQ(::chmod(kept.c_str(), 0604), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(kept.c_str(), 12345, 23456), 0);
  }
  const ino_t before = StatOf(kept).st_ino;
  ASSERT_TRUE(WriteFileAtomically(kept.string(), "replaced").ok());
  const struct stat after = StatOf(kept);
  EXPECT_NE(after.st_ino, before) << "replaced by rename, not rewritten in place";
  EXPECT_EQ(after.st_mode & 07777, 0604u);
  if (root) {
    EXPECT_EQ(after.st_uid, 12345u);
    EXPECT_EQ(after.st_gid, 23456u);
  }
  EXPECT_EQ(ReadWholeFile(kept.string()).value(), "replaced");
  const mode_t now = ::umask(saved);
  EXPECT_EQ(now, 027u) << "the writer changed the umask";
  EXPECT_EQ(scratch.Entries(scratch.dir), (std::vector<std::string>{"fresh.wql", "kept.wql"}));
}

// A symlink is followed, absolute or relative and through a chain, and the file it names is
// replaced beside itself: the links stay links, and nothing is left behind in either folder.
TEST(Files, AtomicWriteFollowsSymlinks) {
  ScratchFolder scratch;
  fs::create_directories(scratch.dir / "managed");
  fs::create_directories(scratch.dir / "Includes");
  const fs::path real = scratch.dir / "managed" / "Domains.wql";
  ASSERT_TRUE(WriteFileAtomically(real.string(), "old").ok());
  const fs::path link = scratch.dir / "Includes" / "Domains.wql";
  fs::create_symlink("../managed/Domains.wql", link);  // relative
  const fs::path chain = scratch.dir / "chain.wql";
  fs::create_symlink(link, chain);  // absolute, to the link
  const fs::path dangling = scratch.dir / "Includes" / "New.wql";
  fs::create_symlink(scratch.dir / "managed" / "New.wql", dangling);

  ASSERT_TRUE(WriteFileAtomically(link.string(), "through the link").ok());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadWholeFile(real.string()).value(), "through the link");
  ASSERT_TRUE(WriteFileAtomically(chain.string(), "through the chain").ok());
  EXPECT_TRUE(fs::is_symlink(chain));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadWholeFile(real.string()).value(), "through the chain");
  ASSERT_TRUE(WriteFileAtomically(dangling.string(), "made where the link points").ok());
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_EQ(ReadWholeFile((scratch.dir / "managed" / "New.wql").string()).value(),
            "made where the link points");
  EXPECT_EQ(scratch.Entries(scratch.dir / "managed"),
            (std::vector<std::string>{"Domains.wql", "New.wql"}));
  EXPECT_EQ(scratch.Entries(scratch.dir / "Includes"),
            (std::vector<std::string>{"Domains.wql", "New.wql"}));
  // A loop of links is refused without a temporary file.
  fs::create_symlink(scratch.dir / "loop2", scratch.dir / "loop1");
  fs::create_symlink(scratch.dir / "loop1", scratch.dir / "loop2");
  EXPECT_FALSE(WriteFileAtomically((scratch.dir / "loop1").string(), "x").ok());
}

// What is not a regular file is written directly and stays what it was: a device node (a scratch
// one, never the machine's /dev/null), a symlink to it, a FIFO, and standard output named
// through /proc.
TEST(Files, AtomicWriteWritesDevicesFifosAndOpenFilesDirectly) {
  ScratchFolder scratch;
  const fs::path null = scratch.dir / "null";
  if (::mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    const fs::path toNull = scratch.dir / "to-null.wql";
    fs::create_symlink(null, toNull);
    for (const fs::path& target : {null, toNull}) {
      SCOPED_TRACE(target.string());
      ASSERT_TRUE(WriteFileAtomically(target.string(), "discarded").ok());
      EXPECT_TRUE(S_ISCHR(StatOf(null, false).st_mode));
    }
    EXPECT_TRUE(fs::is_symlink(toNull));
    EXPECT_EQ(scratch.Entries(scratch.dir), (std::vector<std::string>{"null", "to-null.wql"}));
    fs::remove(toNull);
    fs::remove(null);
  } else {
    // Making a device node needs root (CAP_MKNOD); the cases below still run.
    std::fprintf(stderr, "note: no scratch device node could be made; that case is left out\n");
  }

  const fs::path fifo = scratch.dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Held open for reading (and writing, so that nothing blocks) while the writer writes.
  const int fifoEnd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(fifoEnd, 0);
  EXPECT_TRUE(WriteFileAtomically(fifo.string(), "through the fifo").ok());
  char got[64] = {};
  const ssize_t gotBytes = ::read(fifoEnd, got, sizeof got);
  ::close(fifoEnd);
  EXPECT_EQ(std::string(got, gotBytes > 0 ? static_cast<std::size_t>(gotBytes) : 0),
            "through the fifo");
  EXPECT_TRUE(S_ISFIFO(StatOf(fifo, false).st_mode));
  EXPECT_EQ(scratch.Entries(scratch.dir), std::vector<std::string>{"fifo"});

  // An open file named through /proc (as /dev/stdout names the standard output): a pipe here.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const std::string procPath = "/proc/self/fd/" + std::to_string(ends[1]);
  EXPECT_TRUE(WriteFileAtomically(procPath, "to the pipe").ok());
  ::close(ends[1]);
  char buf[64] = {};
  const ssize_t n = ::read(ends[0], buf, sizeof buf);
  ::close(ends[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "to the pipe");
}
#endif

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
  (void)RemoveFile(path);
  Status status;
  auto first = FileLock::TryAcquire(path, &status);
  ASSERT_TRUE(first) << status.message();
  EXPECT_FALSE(FileLock::TryAcquire(path, &status));
  EXPECT_TRUE(status.IsBusy()) << status.message();  // held by another, not broken
  first.reset();
  EXPECT_TRUE(FileLock::TryAcquire(path, &status));
  EXPECT_FALSE(FileLock::TryAcquire(ProgramDirectory() + "no-such-folder/x/lock", &status));
  EXPECT_TRUE(status.IsNotFound()) << status.message();
  (void)RemoveFile(path);
}

// A private file is made new, never over an existing one.
TEST(PrivateFile, NewOnly) {
  const std::string path = ProgramDirectory() + "platform_test_private";
  (void)RemoveFile(path);
  ASSERT_TRUE(WriteNewPrivateFile(path, "secret\n").ok());
  EXPECT_EQ(ReadWholeFile(path).value_or(""), "secret\n");
  EXPECT_FALSE(WriteNewPrivateFile(path, "other\n").ok());
  EXPECT_EQ(ReadWholeFile(path).value_or(""), "secret\n");
#ifndef _WIN32
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  (void)RemoveFile(path);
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

// In a process that has used up the system's thread slots, a slot made then reports it, and
// each thread still finds its own value on every Get.
bool SlotWithoutSystemSlotKeepsThreadsApart() {
  std::vector<std::unique_ptr<ThreadSlot<Counted>>> slots;
  while (slots.size() < (1u << 16)) {
    slots.push_back(std::make_unique<ThreadSlot<Counted>>());
    if (!slots.back()->status().ok()) break;
  }
  const ThreadSlot<Counted>& slot = *slots.back();
  if (slot.status().ok()) return true;  // this system hands out more slots than tried here
  std::atomic<int> shared{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) slot.Get().uses.push_back(t);
      for (int u : slot.Get().uses)
        if (u != t) ++shared;
      if (slot.Get().uses.size() != 50) ++shared;
    });
  for (auto& th : threads) th.join();
  slot.Get().uses.push_back(-1);
  return shared == 0 && slot.Get().uses.size() == 1;
}

TEST(ThreadSlotDeathTest, WithoutASystemSlotEachThreadStillHasItsOwn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a child process, as the slots it uses up are never given back; _Exit, as the values
  // the slot keeps itself live until the process ends.
  EXPECT_EXIT(std::_Exit(SlotWithoutSystemSlotKeepsThreadsApart() ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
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
