#include "support/kvoRegistry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/ScratchStore.h"

namespace ql {
namespace {

using platform::DwordFromData;
using platform::RegHive;
using platform::RegistryKey;
using platform::RegType;

using RegistryKeys = ql::testing::ScratchStore;

constexpr std::uint32_t kViewBits = platform::KEY_WOW64_32KEY | platform::KEY_WOW64_64KEY;
constexpr std::uint32_t kMiddleRights =
    platform::READ_CONTROL | platform::KEY_ENUMERATE_SUB_KEYS | platform::KEY_QUERY_VALUE;

void Put(RegHive hive, std::string_view key, std::string_view name, RegType type,
         std::string_view data) {
  std::optional<RegistryKey> k = RegistryKey::Create(hive, key, platform::KEY_ALL_ACCESS);
  ASSERT_TRUE(k.has_value());
  k->Set(name, type, data);
}

TEST(TMyRegistry, SetBitsSelectsTheViewAndRejectsOtherWidths) {
  TMyRegistry r;
  EXPECT_EQ(r.Bits(), 32);
  EXPECT_EQ(r.Access(), platform::KEY_ALL_ACCESS);  // no view bit until SetBits
  EXPECT_EQ(r.RootKey(), RegHive::CurrentUser);

  r.SetBits(64);
  EXPECT_EQ(r.Access(), platform::KEY_ALL_ACCESS | platform::KEY_WOW64_64KEY);
  try {
    r.SetBits(16);
    FAIL() << "SetBits(16) did not raise";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Windows Registry only supported with 32 or 64 bits!");
  }
  EXPECT_EQ(r.Bits(), 64);
  EXPECT_EQ(r.Access(), platform::KEY_ALL_ACCESS | platform::KEY_WOW64_64KEY);

  r.SetBits(32);
  EXPECT_EQ(r.Bits(), 32);
  EXPECT_EQ(r.Access(), platform::KEY_ALL_ACCESS | platform::Registry32BitViewBits());
}

// Stands in for the registry's access checks: grants only one set of rights and records every
// mask it is asked for.
class GrantingRegistry : public TMyRegistry {
 public:
  explicit GrantingRegistry(std::uint32_t granted) : granted_(granted) {}
  mutable std::vector<std::uint32_t> asked;

 protected:
  std::optional<RegistryKey> OpenSystemKey(std::string_view path, std::uint32_t access,
                                           bool canCreate) const override {
    asked.push_back(access);
    if ((access & ~kViewBits) != granted_) return std::nullopt;
    return TMyRegistry::OpenSystemKey(path, access, canCreate);
  }

 private:
  std::uint32_t granted_;
};

TEST_F(RegistryKeys, OpenKeyReadOnlyTriesTheLeastRightsInOrder) {
  Put(RegHive::LocalMachine, "SOFTWARE\\QLTest", "V", RegType::Sz, std::string("x\0", 2));
  const std::vector<std::uint32_t> tries = {platform::KEY_READ, kMiddleRights,
                                            platform::KEY_QUERY_VALUE};
  struct Case {
    int bits;  // 0: SetBits not called
    std::uint32_t granted;
    size_t attempts;  // how many masks are tried; all of them when nothing is granted
    bool opens;
  } cases[] = {
      {0, platform::KEY_READ, 1, true},
      {0, kMiddleRights, 2, true},
      {0, platform::KEY_QUERY_VALUE, 3, true},
      {0, 0, 3, false},
      {32, platform::KEY_QUERY_VALUE, 3, true},
      {64, platform::KEY_QUERY_VALUE, 3, true},
      {64, kMiddleRights, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "bits " << c.bits << " granted " << c.granted);
    GrantingRegistry r(c.granted);
    if (c.bits) r.SetBits(static_cast<std::uint8_t>(c.bits));
    r.SetRootKey(RegHive::LocalMachine);
    const std::uint32_t access = r.Access();
    const std::uint32_t view = c.bits == 64   ? platform::KEY_WOW64_64KEY
                               : c.bits == 32 ? platform::Registry32BitViewBits()
                                              : 0;
    EXPECT_EQ(r.OpenKeyReadOnly("\\SOFTWARE\\QLTest"), c.opens);
    ASSERT_EQ(r.asked.size(), c.attempts);
    for (size_t i = 0; i < c.attempts; ++i) EXPECT_EQ(r.asked[i], tries[i] | view);
    EXPECT_EQ(r.Access(), access);
    EXPECT_EQ(r.HasCurrentKey(), c.opens);
    if (c.opens) {
      EXPECT_EQ(r.ReadTextValue("V"), "x");
    }

    r.asked.clear();
    EXPECT_EQ(r.KeyExists("\\SOFTWARE\\QLTest"), c.granted == kMiddleRights);
    EXPECT_EQ(r.asked, std::vector<std::uint32_t>{kMiddleRights | view});
    EXPECT_EQ(r.HasCurrentKey(), c.opens);  // KeyExists leaves the current key alone
  }
}

TEST_F(RegistryKeys, PathsCountFromTheRootOrTheCurrentKey) {
  Put(RegHive::LocalMachine, "SOFTWARE\\QLTest\\Sub", "Where", RegType::Sz, "below");
  Put(RegHive::LocalMachine, "Sub", "Where", RegType::Sz, "top");
  TMyRegistry r;
  r.SetRootKey(RegHive::LocalMachine);
  EXPECT_TRUE(r.KeyExists("Sub"));  // no current key: from the root
  ASSERT_TRUE(r.OpenKeyReadOnly("\\SOFTWARE\\QLTest\\"));
  EXPECT_EQ(r.CurrentPath(), "SOFTWARE\\QLTest\\");
  ASSERT_TRUE(r.OpenKeyReadOnly("Sub"));
  EXPECT_EQ(r.CurrentPath(), "SOFTWARE\\QLTest\\\\Sub");
  EXPECT_EQ(r.ReadTextValue("Where"), "below");
  ASSERT_TRUE(r.OpenKeyReadOnly("\\Sub"));
  EXPECT_EQ(r.CurrentPath(), "Sub");
  EXPECT_EQ(r.ReadTextValue("Where"), "top");
  EXPECT_FALSE(r.OpenKeyReadOnly("Missing"));  // a failed open keeps the current key
  EXPECT_EQ(r.CurrentPath(), "Sub");
  r.SetRootKey(RegHive::CurrentUser);
  EXPECT_FALSE(r.HasCurrentKey());
  EXPECT_FALSE(r.GetDataType("Where").has_value());
}

TEST_F(RegistryKeys, ReadRegistryTextByType) {
  const char* key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
  struct Case {
    const char* name;
    RegType type;
    std::string data;
    bool found;
    std::string expected;  // when found
  } cases[] = {
      {"Sz", RegType::Sz, std::string("abc\0junk\0", 9), true, "abc"},
      {"Unended", RegType::Sz, "abc", true, "abc"},
      {"Expand", RegType::ExpandSz, std::string("%SystemRoot%\\x\0", 15), true, "%SystemRoot%\\x"},
      {"Multi", RegType::MultiSz, std::string("a\0b\0\0", 5), true, "a\r\nb\r\n"},
      {"MultiGap", RegType::MultiSz, std::string("a\0\0b\0\0", 6), true, "a\r\n\r\nb\r\n"},
      {"MultiNone", RegType::MultiSz, std::string("\0", 1), true, ""},
      {"MultiEmpty", RegType::MultiSz, "", true, ""},
      {"", RegType::Sz, std::string("default\0", 8), true, "default"},
      {"Dword", RegType::Dword, platform::DwordToData(5), false, ""},
      {"Binary", RegType::Binary, "abc", false, ""},
  };
  for (const auto& c : cases) Put(RegHive::LocalMachine, key, c.name, c.type, c.data);

  for (const std::uint8_t bits : {32, 64}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << "value '" << c.name << "' bits " << int{bits});
      std::string value = "unchanged";
      EXPECT_EQ(ReadRegistryText(RegHive::LocalMachine, std::string("\\") + key + "\\", c.name,
                                 bits, value),
                c.found);
      EXPECT_EQ(value, c.found ? c.expected : "unchanged");
    }
  }
  std::string value = "unchanged";
  EXPECT_FALSE(ReadRegistryText(RegHive::LocalMachine, key, "Missing", 32, value));
  EXPECT_FALSE(ReadRegistryText(RegHive::LocalMachine, "\\SOFTWARE\\Nowhere", "Sz", 32, value));
  EXPECT_FALSE(ReadRegistryText(RegHive::CurrentUser, key, "Sz", 32, value));
  EXPECT_EQ(value, "unchanged");
  EXPECT_THROW(ReadRegistryText(RegHive::LocalMachine, key, "Sz", 16, value),
               std::invalid_argument);
}

TEST_F(RegistryKeys, ReadMultiTextValueRejectsOtherTypes) {
  Put(RegHive::CurrentUser, "Software\\QLTest", "Text", RegType::Sz, std::string("a\0", 2));
  TMyRegistry r;
  ASSERT_TRUE(r.OpenKeyReadOnly("Software\\QLTest"));
  try {
    r.ReadMultiTextValue("Text");
    FAIL() << "no error for a REG_SZ value";
  } catch (const platform::ERegistryException& e) {
    EXPECT_STREQ(e.what(), "Invalid data type for 'Text'");
  }
  EXPECT_EQ(r.ReadMultiTextValue("Missing"), "");
  EXPECT_EQ(r.ReadTextValue("Missing"), "");
}

TEST_F(RegistryKeys, RegistryKeyExistsInEveryView) {
  Put(RegHive::LocalMachine, "SOFTWARE\\QLTest", "V", RegType::Dword, platform::DwordToData(1));
  for (const std::uint8_t view : {0, 1, 2, 255}) {
    EXPECT_TRUE(RegistryKeyExists(RegHive::LocalMachine, "\\SOFTWARE\\QLTest", view)) << int{view};
    EXPECT_FALSE(RegistryKeyExists(RegHive::LocalMachine, "\\SOFTWARE\\Nowhere", view))
        << int{view};
  }
  UseStore((dir_ / "plain").string() + "/registry.db");
  std::ofstream((dir_ / "plain").string()) << "x";  // the store's folder is a file: no store
  EXPECT_FALSE(RegistryKeyExists(RegHive::LocalMachine, "\\SOFTWARE\\QLTest", 0));
}

TEST_F(RegistryKeys, RegisterEventLogSourceWritesItsValues) {
  const char* key = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\KVO DuvaRuvadar";
  ASSERT_TRUE(RegisterEventLogSource("Application", "KVO DuvaRuvadar", "", 2, 7));
  std::optional<RegistryKey> k = RegistryKey::Open(RegHive::LocalMachine, key, platform::KEY_READ);
  ASSERT_TRUE(k.has_value());
  struct Expect {
    const char* name;
    RegType type;
    std::string data;
  } expected[] = {
      {"EventMessageFile", RegType::ExpandSz, std::string("\0", 1)},
      {"CategoryMessageFile", RegType::ExpandSz, std::string("\0", 1)},
      {"TypesSupported", RegType::Dword, platform::DwordToData(7)},
      {"CategoryCount", RegType::Dword, platform::DwordToData(2)},
  };
  for (const auto& e : expected) {
    const auto v = k->Query(e.name);
    ASSERT_TRUE(v.has_value()) << e.name;
    EXPECT_EQ(v->type, e.type) << e.name;
    EXPECT_EQ(v->data, e.data) << e.name;
  }
  EXPECT_EQ(k->ValueNames().size(), 4u);

  // Without categories only the two event values are written.
  ASSERT_TRUE(RegisterEventLogSource("System", "Other", "%SystemRoot%\\m.dll", 0, -1));
  k = RegistryKey::Open(RegHive::LocalMachine,
                        "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Other",
                        platform::KEY_READ);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->ValueNames().size(), 2u);
  EXPECT_EQ(k->Query("EventMessageFile")->data, std::string("%SystemRoot%\\m.dll\0", 19));
  EXPECT_EQ(DwordFromData(k->Query("TypesSupported")->data), 0xFFFFFFFFu);

  UseStore((dir_ / "plain").string() + "/registry.db");
  std::ofstream((dir_ / "plain").string()) << "x";
  EXPECT_FALSE(RegisterEventLogSource("Application", "KVO DuvaRuvadar", "", 2, 7));
}

}  // namespace
}  // namespace ql
