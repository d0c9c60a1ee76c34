#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/Files.h"
#include "platform/Registry.h"
#include "tests/ScratchStore.h"

namespace ql::platform {
namespace {

using Registry = ql::testing::ScratchStore;

constexpr RegHive kLM = RegHive::LocalMachine;
constexpr const char kKey[] = "SOFTWARE\\QLTest\\Product";

RegistryKey MustCreate(std::string_view path, std::uint32_t access = KEY_ALL_ACCESS) {
  Status error = Status::Error("not set");
  std::optional<RegistryKey> k = RegistryKey::Create(kLM, path, access, &error);
  EXPECT_TRUE(error.ok()) << error.message();
  if (!k) throw std::runtime_error("cannot create key");
  return std::move(*k);
}

TEST(RegistryData, DwordEncoding) {
  EXPECT_EQ(DwordToData(0x12345678u), std::string("\x78\x56\x34\x12", 4));
  EXPECT_EQ(DwordFromData(std::string("\x78\x56\x34\x12", 4)), 0x12345678u);
  EXPECT_EQ(DwordFromData(std::string("\xFF\xFF\xFF\xFF\x01", 5)), 4294967295u);
  EXPECT_EQ(DwordFromData(std::string("\x01\x02", 2)), 0x0201u);  // short data: zeros above
  EXPECT_EQ(DwordFromData(""), 0u);
  EXPECT_EQ(TrimKeyPath("\\A\\B\\"), "A\\B");
  EXPECT_EQ(TrimKeyPath("A"), "A");
}

TEST_F(Registry, TypedValuesRoundTripAndPersist) {
  struct Case {
    std::string name;
    RegType type;
    std::string data;
  } cases[] = {
      {"Text", RegType::Sz, std::string("hello\0", 6)},
      {"Expand", RegType::ExpandSz, std::string("%SystemRoot%\\x\0", 15)},
      {"Multi", RegType::MultiSz, std::string("a\0b\0\0", 5)},
      {"Count", RegType::Dword, DwordToData(4294967295u)},
      {"Blob", RegType::Binary, std::string("\0\xFF\x80\x01", 4)},
      {"Empty", RegType::Binary, std::string()},
      {"", RegType::Sz, std::string("default\0", 8)},  // the key's default value
      {"Caf\xE9", RegType::Sz, std::string("\xE9t\xE9\0", 4)},
  };
  {
    RegistryKey k = MustCreate(kKey);
    for (const auto& c : cases) k.Set(c.name, c.type, c.data);
  }
  // A different store and back again: nothing is kept in the process between the two.
  UseStore((dir_ / "other.db").string());
  EXPECT_FALSE(RegistryKey::Open(kLM, kKey, KEY_READ).has_value());
  UseStore(storePath_);

  const std::optional<RegistryKey> k = RegistryKey::Open(kLM, kKey, KEY_READ);
  ASSERT_TRUE(k.has_value());
  for (const auto& c : cases) {
    const std::optional<RegValue> v = k->Query(c.name);
    ASSERT_TRUE(v.has_value()) << c.name;
    EXPECT_EQ(v->type, c.type) << c.name;
    EXPECT_EQ(v->data, c.data) << c.name;
  }
  EXPECT_FALSE(k->Query("Missing").has_value());
  std::vector<std::string> names = k->ValueNames();
  EXPECT_EQ(names.size(), std::size(cases));
}

TEST_F(Registry, NamesIgnoreAsciiCaseOnly) {
  {
    RegistryKey k = MustCreate("SOFTWARE\\Vendor\\Product");
    k.SetDword("Hits", 1);
    k.SetDword("HITS", 2);  // the same value
    k.SetDword("\xC4rger", 3);
    k.SetDword("\xE4rger", 4);  // bytes above 0x7F are not letters here
  }
  const std::optional<RegistryKey> k =
      RegistryKey::Open(kLM, "software\\VENDOR\\pRoDuCt", KEY_READ);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(DwordFromData(k->Query("hits")->data), 2u);
  EXPECT_EQ(DwordFromData(k->Query("\xC4rger")->data), 3u);
  EXPECT_EQ(DwordFromData(k->Query("\xE4rger")->data), 4u);
  EXPECT_EQ(k->ValueNames().size(), 3u);

  MustCreate("software\\vendor\\Second");
  const std::optional<RegistryKey> vendor = RegistryKey::Open(kLM, "SOFTWARE\\Vendor", KEY_READ);
  ASSERT_TRUE(vendor.has_value());
  std::vector<std::string> sub = vendor->SubKeyNames();
  std::sort(sub.begin(), sub.end());
  EXPECT_EQ(sub, (std::vector<std::string>{"Product", "Second"}));  // as first written
}

TEST_F(Registry, KeysAndPaths) {
  Status error;
  EXPECT_FALSE(RegistryKey::Open(kLM, "A\\B\\C", KEY_READ, &error).has_value());
  EXPECT_EQ(error.code(), 2);
  EXPECT_FALSE(error.message().empty());

  MustCreate("\\A\\B\\C\\");  // parents made, outer backslashes ignored
  for (const char* path : {"A", "A\\B", "\\A\\B\\C", "A\\B\\C\\"})
    EXPECT_TRUE(RegistryKey::Open(kLM, path, KEY_READ).has_value()) << path;
  // Hives are separate trees.
  EXPECT_FALSE(RegistryKey::Open(RegHive::CurrentUser, "A", KEY_READ).has_value());

  for (const char* bad : {"A\\\\B", "\\\\A"}) {
    error = Status();
    EXPECT_FALSE(RegistryKey::Create(kLM, bad, KEY_ALL_ACCESS, &error).has_value()) << bad;
    EXPECT_EQ(error.code(), 87) << bad;
  }
}

TEST_F(Registry, DeletingKeysAndValues) {
  RegistryKey c = MustCreate("A\\B\\C");
  c.SetDword("X", 1);
  EXPECT_TRUE(c.DeleteValue("x"));
  EXPECT_FALSE(c.DeleteValue("x"));
  c.SetDword("Y", 1);

  EXPECT_FALSE(RegistryKey::DeleteKey(kLM, "A\\B"));  // has a subkey
  EXPECT_FALSE(RegistryKey::DeleteKey(kLM, ""));      // the hive itself
  EXPECT_FALSE(RegistryKey::DeleteKey(kLM, "A\\Missing"));
  EXPECT_TRUE(RegistryKey::DeleteKey(kLM, "a\\b\\c"));
  EXPECT_FALSE(RegistryKey::Open(kLM, "A\\B\\C", KEY_READ).has_value());
  EXPECT_TRUE(RegistryKey::Open(kLM, "A\\B", KEY_READ).has_value());

  // The handle still open on the deleted key neither reads old values nor writes orphans.
  EXPECT_FALSE(c.Query("Y").has_value());
  EXPECT_THROW(c.SetDword("Z", 1), ERegistryException);
  EXPECT_THROW(c.IncrementDword("Z"), ERegistryException);
  // A key made again under the same name starts empty.
  RegistryKey again = MustCreate("A\\B\\C");
  EXPECT_TRUE(again.ValueNames().empty());
}

TEST_F(Registry, HandlesKeepToTheirAccessMask) {
  MustCreate(kKey).SetDword("N", 7);
  std::optional<RegistryKey> reader = RegistryKey::Open(kLM, kKey, KEY_QUERY_VALUE);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(DwordFromData(reader->Query("N")->data), 7u);
  EXPECT_THROW(reader->SetDword("N", 8), ERegistryException);
  EXPECT_THROW(reader->SubKeyNames(), ERegistryException);

  std::optional<RegistryKey> writer = RegistryKey::Open(kLM, kKey, KEY_SET_VALUE);
  ASSERT_TRUE(writer.has_value());
  EXPECT_THROW(writer->Query("N"), ERegistryException);
  EXPECT_THROW(writer->IncrementDword("N"), ERegistryException);  // needs to read too

  // View bits are accepted and make no difference: one view.
  EXPECT_TRUE(RegistryKey::Open(kLM, kKey, KEY_READ | KEY_WOW64_32KEY).has_value());
  EXPECT_TRUE(RegistryKey::Open(kLM, kKey, KEY_READ | KEY_WOW64_64KEY).has_value());

  RegistryKey moved = std::move(*writer);
  EXPECT_THROW(writer->SetDword("N", 1), ERegistryException);  // NOLINT(bugprone-use-after-move)
}

TEST_F(Registry, IncrementRules) {
  struct Case {
    const char* what;
    std::optional<RegValue> before;
    std::uint32_t expected;
  } cases[] = {
      {"missing", std::nullopt, 1},
      {"dword", RegValue{RegType::Dword, DwordToData(41)}, 42},
      {"at the top", RegValue{RegType::Dword, DwordToData(4294967295u)}, 0},
      {"a string", RegValue{RegType::Sz, std::string("17\0", 3)}, 1},
      {"binary", RegValue{RegType::Binary, DwordToData(9)}, 1},
  };
  RegistryKey k = MustCreate(kKey);
  for (const auto& c : cases) {
    k.DeleteValue("Counter");
    if (c.before) k.Set("Counter", c.before->type, c.before->data);
    EXPECT_EQ(k.IncrementDword("counter"), c.expected) << c.what;
    const std::optional<RegValue> after = k.Query("Counter");
    ASSERT_TRUE(after.has_value()) << c.what;
    EXPECT_EQ(after->type, RegType::Dword) << c.what;
    EXPECT_EQ(after->data, DwordToData(c.expected)) << c.what;
  }
}

// A counter lives in the shared counter file once it has counted: a fresh view of the store (as
// another process has) sees the count, reading it folds it into the database, and writing or
// deleting the value takes it back from the file.
TEST_F(Registry, CountersSurviveAFreshViewAndGiveWayToWrites) {
  {
    RegistryKey k = MustCreate(kKey);
    for (int i = 0; i < 3; ++i) k.IncrementDword("Hits");
  }
  UseStore((dir_ / "other.db").string());
  EXPECT_FALSE(RegistryKey::Open(kLM, kKey, KEY_READ).has_value());
  UseStore(storePath_);  // opened afresh, with a mapping of its own
  RegistryKey k = MustCreate(kKey);
  EXPECT_EQ(k.Query("hits")->data, DwordToData(3));
  EXPECT_EQ(k.ValueNames(), std::vector<std::string>{"Hits"});
  EXPECT_TRUE(std::filesystem::exists(storePath_ + ".counters"));
  k.SetDword("Hits", 10);
  EXPECT_EQ(k.IncrementDword("Hits"), 11u);
  k.SetString("Hits", "text");
  EXPECT_EQ(k.Query("Hits")->type, RegType::Sz);
  EXPECT_EQ(k.IncrementDword("Hits"), 1u);
  EXPECT_TRUE(k.DeleteValue("Hits"));
  EXPECT_FALSE(k.Query("Hits").has_value());
  EXPECT_EQ(k.IncrementDword("Hits"), 1u);
  // A key deleted and made again starts its counters afresh.
  RegistryKey::DeleteKey(kLM, "SOFTWARE\\QLTest\\Product");
  EXPECT_EQ(MustCreate(kKey).IncrementDword("Hits"), 1u);
}

// A counter file of the first layout (no store identity, flag and count apart) is read once:
// its attached counts go into the store, and the file is made anew in the current layout.
TEST_F(Registry, CountsOfTheFirstCounterFileLayoutAreKept) {
  MustCreate(kKey).SetDword("Hits", 5);  // a fresh store: the key's row id is 7
  std::string image(64 + 1023 * 64, '\0');
  const char header[] = "QLCNTR01";
  std::memcpy(image.data(), header, 8);
  const std::uint32_t slots = 1023;
  std::memcpy(image.data() + 8, &slots, 4);
  const std::uint32_t slot[4] = {1, 1, 9, 4};  // ready, attached, count 9, name length 4
  const std::int64_t keyId = 7;
  std::memcpy(image.data() + 64, slot, sizeof slot);
  std::memcpy(image.data() + 64 + 16, &keyId, 8);
  std::memcpy(image.data() + 64 + 24, "HITS", 4);
  UseStore((dir_ / "other.db").string());
  EXPECT_FALSE(RegistryKey::Open(kLM, kKey, KEY_READ).has_value());
  std::ofstream(storePath_ + ".counters", std::ios::binary) << image;
  UseStore(storePath_);  // opened afresh, as by a new version of the program
  RegistryKey k = MustCreate(kKey);
  EXPECT_EQ(k.Query("Hits")->data, DwordToData(9));
  EXPECT_EQ(k.IncrementDword("Hits"), 10u);
  std::ifstream in(storePath_ + ".counters", std::ios::binary);
  char magic[8] = {};
  in.read(magic, 8);
  EXPECT_EQ(std::string(magic, 8), "QLCNTR02");
}

TEST_F(Registry, StoreThatCannotBeOpenedGivesNoKey) {
  // A folder where the store's folder should be, and a file that is no database.
  const std::string blocker = (dir_ / "plainfile").string();
  const std::string garbage = (dir_ / "garbage.db").string();
  std::ofstream(blocker) << "x";
  std::ofstream(garbage) << std::string(4096, 'g');
  struct Case {
    std::string path;
    long code;
    std::string text;
  } cases[] = {
      // The system's own words, which say what to mend; the codes stay the Windows ones.
      {blocker + "/registry.db", 1011, "Not a directory"},
      {garbage, 1009, "file is not a database"}};
  for (const auto& c : cases) {
    UseStore(c.path);
    Status error;
    EXPECT_FALSE(RegistryKey::Create(kLM, kKey, KEY_ALL_ACCESS, &error).has_value()) << c.path;
    EXPECT_EQ(error.code(), c.code) << c.path;
    EXPECT_EQ(error.message(), c.text) << c.path;
    EXPECT_FALSE(RegistryKey::Open(kLM, kKey, KEY_READ).has_value()) << c.path;
    EXPECT_FALSE(RegistryKey::DeleteKey(kLM, kKey)) << c.path;
  }
}

TEST_F(Registry, StoreFolderIsMadeWhenMissing) {
  UseStore((dir_ / "a" / "b" / "registry.db").string());
  MustCreate(kKey).SetDword("N", 1);
  EXPECT_TRUE(FileExists((dir_ / "a" / "b" / "registry.db").string()));
}

TEST_F(Registry, ReadOnlyStoreRefusesWriteAccess) {
  MustCreate(kKey).SetDword("N", 5);
  // Another store in use lets go of the connections opened for writing.
  UseStore((dir_ / "elsewhere.db").string());
  RegistryKey::Open(kLM, kKey, KEY_READ);
  std::filesystem::permissions(storePath_, std::filesystem::perms::owner_read |
                                               std::filesystem::perms::group_read |
                                               std::filesystem::perms::others_read);
  if (std::ofstream(storePath_, std::ios::app)) GTEST_SKIP() << "file permissions do not bind here";
  UseStore(storePath_);
  Status error;
  EXPECT_FALSE(RegistryKey::Open(kLM, kKey, KEY_ALL_ACCESS, &error).has_value());
  EXPECT_EQ(error.code(), 5);
  const std::optional<RegistryKey> k = RegistryKey::Open(kLM, kKey, KEY_READ);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(DwordFromData(k->Query("N")->data), 5u);
}

// Every increment lands and each returns a count of its own, whether the threads share one key
// object or open the key for each count as the detection counters do.
TEST_F(Registry, ConcurrentIncrementsAllLand) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  RegistryKey shared = MustCreate(kKey);
  std::vector<std::vector<std::uint32_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (t % 2 == 0) {
          seen[t].push_back(shared.IncrementDword("Hits"));
        } else {
          std::optional<RegistryKey> own = RegistryKey::Create(kLM, kKey, KEY_ALL_ACCESS);
          ASSERT_TRUE(own.has_value());
          seen[t].push_back(own->IncrementDword("Hits"));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::uint32_t> all;
  for (const auto& s : seen) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  std::vector<std::uint32_t> expected(kThreads * kPerThread);
  std::iota(expected.begin(), expected.end(), 1u);
  EXPECT_EQ(all, expected);
  EXPECT_EQ(DwordFromData(shared.Query("Hits")->data), std::uint32_t{kThreads * kPerThread});
}

// The helper's counter (see registry_counter_helper.cpp).
constexpr char kCounterKey[] = "Software\\QLTest\\Counter";

// Runs two counting helpers at once against the store, each counting perProcess times.
void CountFromTwoProcesses(const std::string& store, int perProcess) {
  std::string command = "\"" + ProgramDirectory() + "registry_counter_helper\" \"" + store + "\" " +
                        std::to_string(perProcess);
#ifdef _WIN32
  command = "\"" + command + "\"";  // cmd.exe drops the outer quotes
#endif
  int results[2] = {-1, -1};
  std::thread a([&] { results[0] = std::system(command.c_str()); });
  std::thread b([&] { results[1] = std::system(command.c_str()); });
  a.join();
  b.join();
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
}

TEST_F(Registry, IncrementsFromTwoProcessesAllLand) {
  constexpr int kPerProcess = 300;
  CountFromTwoProcesses(storePath_, kPerProcess);
  const std::optional<RegistryKey> k =
      RegistryKey::Open(RegHive::CurrentUser, kCounterKey, KEY_READ);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(DwordFromData(k->Query("Hits")->data), std::uint32_t{2 * kPerProcess});
}

// Where the registry is the system's (Windows), the same operations on keys of the test's own,
// which it removes again: typed values, counters, access masks, the two views, and counts from
// threads and from two processes.
class SystemRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!DefaultRegistryStorePath().empty()) GTEST_SKIP() << "the registry is a store file here";
    path_ = "Software\\QLTest\\Run" + std::to_string(std::random_device{}());
    RegistryKey::DeleteKey(RegHive::CurrentUser, kCounterKey);
  }
  void TearDown() override {
    RegistryKey::DeleteKey(RegHive::CurrentUser, path_);
    RegistryKey::DeleteKey(kLM, "SOFTWARE\\" + path_, Registry32BitViewBits());
    RegistryKey::DeleteKey(RegHive::CurrentUser, kCounterKey);
  }
  std::string path_;
};

TEST_F(SystemRegistry, ValuesCountersAndAccess) {
  const std::string values[] = {std::string("hello\0", 6), std::string("a\0b\0\0", 5),
                                DwordToData(4294967295u), std::string("\0\xFF\x80", 3)};
  const RegType types[] = {RegType::Sz, RegType::MultiSz, RegType::Dword, RegType::Binary};
  {
    std::optional<RegistryKey> k = RegistryKey::Create(RegHive::CurrentUser, path_, KEY_ALL_ACCESS);
    ASSERT_TRUE(k.has_value());
    for (int i = 0; i < 4; ++i) k->Set("V" + std::to_string(i), types[i], values[i]);
    EXPECT_EQ(k->IncrementDword("V2"), 0u);  // wraps
    EXPECT_EQ(k->IncrementDword("V0"), 1u);  // a value of another type counts as 0
    EXPECT_EQ(k->IncrementDword("New"), 1u);
    EXPECT_TRUE(k->DeleteValue("New"));
    EXPECT_FALSE(k->DeleteValue("New"));
  }
  std::optional<RegistryKey> k = RegistryKey::Open(RegHive::CurrentUser, path_, KEY_READ);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->Query("v1")->data, values[1]);  // names ignore case
  EXPECT_EQ(k->Query("V3")->type, RegType::Binary);
  EXPECT_EQ(k->Query("V3")->data, values[3]);
  EXPECT_EQ(k->Query("V0")->type, RegType::Dword);
  EXPECT_EQ(DwordFromData(k->Query("V2")->data), 0u);
  EXPECT_EQ(k->ValueNames().size(), 4u);
  EXPECT_FALSE(k->Query("Missing").has_value());
  EXPECT_THROW(k->SetDword("X", 1), ERegistryException);  // opened for reading only
  Status error;
  EXPECT_FALSE(RegistryKey::Open(RegHive::CurrentUser, path_ + "\\Missing", KEY_READ, &error));
  EXPECT_EQ(error.code(), 2);
}

// The counters' view: what a 32-bit program sees under HKLM\SOFTWARE is not what a 64-bit one
// sees by default.
TEST_F(SystemRegistry, TheThirtyTwoBitViewIsItsOwn) {
  if (Registry32BitViewBits() == 0) GTEST_SKIP() << "one view only";
  const std::string path = "SOFTWARE\\" + path_;
  {
    std::optional<RegistryKey> k =
        RegistryKey::Create(kLM, path, KEY_ALL_ACCESS | Registry32BitViewBits());
    ASSERT_TRUE(k.has_value());
    k->SetDword("Hits", 7);
  }
  EXPECT_FALSE(RegistryKey::Open(kLM, path, KEY_READ).has_value());
  EXPECT_FALSE(RegistryKey::Open(kLM, path, KEY_READ | KEY_WOW64_64KEY).has_value());
  std::optional<RegistryKey> k = RegistryKey::Open(kLM, path, KEY_READ | Registry32BitViewBits());
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(DwordFromData(k->Query("Hits")->data), 7u);
}

TEST_F(SystemRegistry, IncrementsFromThreadsAndTwoProcessesAllLand) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i)
        RegistryKey::Create(RegHive::CurrentUser, kCounterKey, KEY_ALL_ACCESS)
            ->IncrementDword("Hits");
    });
  for (auto& th : threads) th.join();

  constexpr int kPerProcess = 200;
  CountFromTwoProcesses("-", kPerProcess);  // the store argument is not used here
  const std::optional<RegistryKey> k =
      RegistryKey::Open(RegHive::CurrentUser, kCounterKey, KEY_READ);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(DwordFromData(k->Query("Hits")->data),
            std::uint32_t{kThreads * kPerThread + 2 * kPerProcess});
}

}  // namespace
}  // namespace ql::platform
