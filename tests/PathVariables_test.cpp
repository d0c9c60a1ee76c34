// The path-variable tables built from a made-up machine: shell folders and drives from a fake,
// the registry from a scratch store.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "compat/EventLogSource.h"
#include "compat/PathVariables.h"
#include "platform/Debug.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "tests/ScratchStore.h"

namespace ql {
namespace {

using platform::RegHive;
using platform::RegType;

TEST(PathVariables, NormalizePath) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"C:\\", "C:"},
      {"C:\\\\Windows\\\\System32\\\\", "C:\\Windows\\System32"},
      {"C:\\\\\\Windows", "C:\\Windows"},  // three in a row: collapsed until none is doubled
      {"C:\\Windows\\", "C:\\Windows"},
      {"C:\\Windows", "C:\\Windows"},
      {"\\\\\\\\", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizePath(c.in), c.out) << c.in;
}

TEST(PathVariables, ListReadsAndWritesTheFirstLineOfAName) {
  PathVariableList list;
  list.Add("<$A>", "");
  list.Add("<$a>", "second");
  EXPECT_EQ(list.Value("<$A>"), "");
  list.SetValue("<$A>", "");  // removes the first line only
  EXPECT_EQ(list.Value("<$A>"), "second");
  list.SetValue("<$B>", "");  // nothing to remove, nothing added
  list.SetValue("<$b>", "x");
  list.SetValue("<$B>", "y");
  EXPECT_EQ(list.Lines(), (std::vector<PathVariableList::Line>{{"<$a>", "second"}, {"<$b>", "y"}}));
}

class FakeMachine : public PathSolveSystem {
 public:
  std::map<int, std::string> folders;
  std::string windowsDir, systemDir;
  std::uint32_t drives = 0;
  std::map<char, std::uint32_t> types;

  std::string ShellFolder(int id) const override {
    auto it = folders.find(id);
    return it == folders.end() ? std::string() : it->second;
  }
  std::string WindowsDirectory() const override { return windowsDir; }
  std::string SystemDirectory() const override { return systemDir; }
  std::uint32_t LogicalDrives() const override { return drives; }
  std::uint32_t DriveType(std::string_view root) const override {
    EXPECT_EQ(root.substr(1), ":\\");
    auto it = types.find(root[0]);
    return it == types.end() ? 0 : it->second;
  }
};

class PathVariablesTest : public testing::ScratchStore {
 protected:
  void TearDown() override {
    FinishPathVariables();
    platform::SetDebugOutputObserver({});
    ScratchStore::TearDown();
  }

  static void Put(RegHive hive, const std::string& key, const std::string& name,
                  const std::string& value, RegType type = RegType::Sz) {
    auto k = platform::RegistryKey::Create(hive, key, platform::KEY_ALL_ACCESS);
    ASSERT_TRUE(k.has_value()) << key;
    k->SetString(name, value, type);
  }

  // A 64-bit Windows with its 32-bit software branch; no profile folder from the shell.
  static FakeMachine Windows64(bool wow64Branch) {
    FakeMachine m;
    m.folders = {{36, "C:\\WINDOWS"},
                 {37, "C:\\WINDOWS\\system32"},
                 {38, "C:\\Program Files\\"},
                 {16, "C:\\Users\\Bob\\Desktop"},
                 {26, "C:\\Users\\Bob\\AppData\\Roaming"}};
    m.windowsDir = "C:\\WINDOWS";
    m.systemDir = "C:\\WINDOWS\\system32";
    auto bit = [](char letter) { return std::uint32_t{1} << (letter - 'A'); };
    m.drives = bit('A') | bit('C') | bit('D') | bit('E') | bit('W') | bit('Y');
    m.types = {{'A', 3}, {'C', 3}, {'D', 5}, {'E', 3}, {'W', 3}, {'Y', 3}};
    const std::string cv = "Software\\Microsoft\\Windows\\CurrentVersion";
    Put(RegHive::LocalMachine, cv, "ProgramFilesDir", "C:\\Program Files");
    if (wow64Branch) {
      Put(RegHive::LocalMachine, "Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion",
          "ProgramFilesDir", "C:\\Program Files (x86)");
    }
    Put(RegHive::CurrentUser, "Environment", "PATH", "C:\\Tools\\;D:\\Bin");
    return m;
  }

  static std::vector<std::string> Index(const std::string& name) {
    const auto* values = PathVariableIndex.Find(name);
    return values == nullptr ? std::vector<std::string>{"<no name>"}
                             : std::vector<std::string>(values->begin(), values->end());
  }
};

TEST_F(PathVariablesTest, BothPassesOnA64BitMachine) {
  std::vector<std::string> debug;
  platform::SetDebugOutputObserver([&](std::string_view t) { debug.emplace_back(t); });
  InitPathVariables(Windows64(true));

  // The 32-bit pass overwrites; the index keeps both views.
  EXPECT_EQ(PathVariables.Value("<$PROGRAMFILES>"), "C:\\Program Files (x86)");
  EXPECT_EQ(Index("<$PROGRAMFILES>"),
            (std::vector<std::string>{"C:\\Program Files", "C:\\Program Files (x86)"}));
  EXPECT_EQ(Index("<$SYSDIR>"),
            (std::vector<std::string>{"C:\\WINDOWS\\system32", "C:\\WINDOWS\\SysWOW64"}));
  // The user's PATH is cut at its first ";", and the trailing backslash goes.
  EXPECT_EQ(PathVariables.Value("<$PATH>"), "C:\\Tools");
  // Without a shell profile folder: the desktop's parent, and its parent in turn.
  EXPECT_EQ(PathVariables.Value("<$PROFILE>"), "C:\\Users\\Bob");
  EXPECT_EQ(PathVariables.Value("<$PROFILES>"), "C:\\Users");
  EXPECT_EQ(PathVariables.Value("<$SYSDRIVE>"), "C:");
  // Fixed drives C to W only: A and Y are never looked at, D is no fixed drive.
  EXPECT_EQ(Index("<$FIXEDDRIVES>"), (std::vector<std::string>{"C:", "E:", "W:"}));
  EXPECT_EQ(PathVariables.Value("<$FIXEDDRIVES>"), "");
  // No control panel name in the registry.
  EXPECT_EQ(PathVariables.Value("<$SYSCPLDIR>"), "C:\\WINDOWS\\Systemsteuerung");
  EXPECT_EQ(PathVariables.Value("<$CONTROLS>"), "C:\\WINDOWS\\Systemsteuerung");
  EXPECT_EQ(PathVariables.Value("<$QUICKLAUNCH>"),
            "C:\\Users\\Bob\\AppData\\Roaming\\Microsoft\\Internet Explorer\\Quick Launch");
  // Common app data falls back to the user's.
  EXPECT_EQ(PathVariables.Value("<$COMMONAPPDATA>"), "C:\\Users\\Bob\\AppData\\Roaming");
  ASSERT_FALSE(debug.empty());
  for (const auto& d : debug) EXPECT_EQ(d, "MySpecialDir");
}

TEST_F(PathVariablesTest, A32BitMachineReadsTheSameBranchTwice) {
  FakeMachine m = Windows64(false);
  Put(RegHive::LocalMachine, "Software\\CLASSES\\CLSID\\{21EC2020-3AEA-1069-A2DD-08002B30309D}", "",
      "Control Panel");
  InitPathVariables(m);
  EXPECT_EQ(PathVariables.Value("<$PROGRAMFILES>"), "C:\\Program Files");
  EXPECT_EQ(Index("<$PROGRAMFILES>"), (std::vector<std::string>{"C:\\Program Files"}));
  EXPECT_EQ(PathVariables.Value("<$SYSCPLDIR>"), "C:\\WINDOWS\\Control Panel");
}

TEST_F(PathVariablesTest, SpecialFolderFallbacks) {
  FakeMachine m;
  m.folders = {{26, "C:\\Users\\Bob\\AppData"}};
  m.windowsDir = "C:\\WIN";
  m.systemDir = "C:\\WIN\\system32";
  const std::string shell = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
  Put(RegHive::CurrentUser, shell, "Favorites", "C:\\Fav");
  Put(RegHive::LocalMachine, shell, "Common Documents", "C:\\Docs");
  Put(RegHive::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir",
      "C:\\PF");
  struct Case {
    int id;
    std::string expected;
  } cases[] = {{6, "C:\\Fav"},
               {21, ""},
               {35, "C:\\Users\\Bob\\AppData"},
               {36, "C:\\WIN"},
               {37, "C:\\WIN\\system32"},
               {38, "C:\\PF"},
               {46, "C:\\Docs"},
               {45, ""},
               {62, ""}};
  for (const auto& c : cases) EXPECT_EQ(GetSpecialFolder(c.id, m), c.expected) << c.id;
}

TEST_F(PathVariablesTest, ReadRegistryVariable) {
  const std::string key = "\\Software\\Test\\";
  Put(RegHive::LocalMachine, "Software\\Test", "Empty", "");
  Put(RegHive::LocalMachine, "Software\\Test", "Dir", "D:\\\\Data\\");
  Put(RegHive::LocalMachine, "Software\\Test", "Number", std::string("\x05\0\0\0", 4),
      RegType::Dword);
  Put(RegHive::LocalMachine, "Software\\Test", "Root", "C:\\WINDOWS");
  struct Case {
    const char* name;
    std::vector<PathVariableList::Line> before;
    std::string value;
    bool overwrite;
    std::string suffix, cut;
    std::vector<PathVariableList::Line> after;
  } cases[] = {
      {"an empty value removes the empty first line",
       {{"<$X>", ""}, {"<$X>", "second"}},
       "Empty",
       false,
       "",
       "",
       {{"<$X>", "second"}}},
      {"a value is kept without overwrite",
       {{"<$X>", "old"}},
       "Dir",
       false,
       "",
       "",
       {{"<$X>", "old"}}},
      {"overwrite replaces, normalised",
       {{"<$X>", "old"}},
       "Dir",
       true,
       "",
       "",
       {{"<$X>", "D:\\Data"}}},
      {"a missing value changes nothing", {{"<$X>", ""}}, "Missing", true, "", "", {{"<$X>", ""}}},
      {"a number is no text", {{"<$X>", ""}}, "Number", true, "", "", {{"<$X>", ""}}},
      {"suffix", {}, "Root", false, "\\Temp", "", {{"<$X>", "C:\\WINDOWS\\Temp"}}},
      {"cut not found", {}, "Root", false, "", ";", {{"<$X>", "C:\\WINDOWS"}}},
      {"cut before the text", {}, "Root", false, "", "C:", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PathVariables.Clear();
    for (const auto& [n, v] : c.before) PathVariables.Add(n, v);
    ReadRegistryVariable("<$X>", RegHive::LocalMachine, key, c.value, 32, c.overwrite, c.suffix,
                         c.cut);
    EXPECT_EQ(PathVariables.Lines(), c.after);
  }
}

#ifndef _WIN32
// This machine as it is: the home folder is the profile, there is no Windows folder and no
// drive letter.
TEST_F(PathVariablesTest, ThisMachine) {
  InitPathVariables();
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home == '/') {
    EXPECT_EQ(PathVariables.Value("<$PROFILE>"), home);
  }
  EXPECT_EQ(PathVariables.Value("<$WINDIR>"), "");
  EXPECT_EQ(PathVariables.Value("<$SYSDRIVE>"), "");
  ASSERT_NE(PathVariableIndex.Find("<$FIXEDDRIVES>"), nullptr);
  EXPECT_TRUE(PathVariableIndex.Find("<$FIXEDDRIVES>")->empty());
  FinishPathVariables();
  EXPECT_TRUE(PathVariables.Lines().empty());
  EXPECT_TRUE(PathVariableIndex.Entries().empty());
}
#endif

TEST_F(PathVariablesTest, EventLogSourceIsRegisteredAtStart) {
  ASSERT_TRUE(InitRegHives());
  auto key = platform::RegistryKey::Open(
      RegHive::LocalMachine,
      "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\KVO DuvaRuvadar",
      platform::KEY_READ);
  ASSERT_TRUE(key.has_value());
  struct Case {
    const char* name;
    RegType type;
    std::string data;
  } cases[] = {
      {"EventMessageFile", RegType::ExpandSz, ""},
      {"CategoryMessageFile", RegType::ExpandSz, ""},
      {"TypesSupported", RegType::Dword, platform::DwordToData(7)},
      {"CategoryCount", RegType::Dword, platform::DwordToData(2)},
  };
  for (const auto& c : cases) {
    auto v = key->Query(c.name);
    ASSERT_TRUE(v.has_value()) << c.name;
    EXPECT_EQ(v->type, c.type) << c.name;
    // A text may be stored with its terminating NUL.
    EXPECT_EQ(c.type == RegType::ExpandSz ? v->data.substr(0, v->data.find('\0')) : v->data, c.data)
        << c.name;
  }
}

TEST_F(PathVariablesTest, EventLogSourceFailureIsAbsorbed) {
  // A store that cannot be created (its folder would be below a file) stands for a registry
  // without write access.
  const std::string blocker = (dir_ / "file").string();
  ASSERT_TRUE(platform::WriteWholeFile(blocker, "x").ok());
  UseStore(blocker + "/registry.db");
  EXPECT_FALSE(InitRegHives());
}

}  // namespace
}  // namespace ql
