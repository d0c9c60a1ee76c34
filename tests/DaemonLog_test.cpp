#include "httpd/DaemonLog.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <string>

namespace ql {
namespace {

TEST(DaemonLog, KeepsTheNewestLines) {
  DaemonLog log(3);
  EXPECT_EQ(log.Text(), "");
  for (const char* l : {"1", "2", "3", "4", "5"}) log.Append(l);
  EXPECT_EQ(log.Text(), "3\r\n4\r\n5\r\n");
  // Bounded in bytes as well, each line counted with its CR LF.
  DaemonLog bytes(100, 12);
  for (const char* l : {"1234", "5678", "9abc"}) bytes.Append(l);
  EXPECT_EQ(bytes.Text(), "5678\r\n9abc\r\n");
  for (int i = 0; i < 1000; ++i) bytes.Append("xyz");
  EXPECT_EQ(bytes.Text(), "xyz\r\nxyz\r\n");
}

// Lines of every size cross the log's chunk boundaries: the text is always the newest lines that
// fit, as a plain list of them says, and a snapshot keeps the log as it stood while the log goes
// on (and drops the chunks it shares).
TEST(DaemonLog, ChunksAgreeWithAPlainListAndSnapshotsStand) {
  struct Case {
    std::size_t maxLines, maxBytes;
  } cases[] = {{100000, 16 * 1024 * 1024}, {50, 1 << 20}, {100000, 200000}, {7, 100}};
  std::mt19937 random(7);
  for (const auto& c : cases) {
    DaemonLog log(c.maxLines, c.maxBytes);
    std::deque<std::string> plain;
    std::size_t plainBytes = 0;
    std::shared_ptr<const DaemonLogSnapshot> early;
    std::string earlyText;
    for (int i = 0; i < 3000; ++i) {
      const std::size_t length = random() % 4 == 0 ? random() % 30000 : random() % 100;
      const std::string line(length, static_cast<char>('a' + i % 26));
      log.Append(line);
      plain.push_back(line);
      plainBytes += line.size() + 2;
      while (!plain.empty() && (plain.size() > c.maxLines || plainBytes > c.maxBytes)) {
        plainBytes -= plain.front().size() + 2;
        plain.pop_front();
      }
      if (i == 1000) {
        early = log.Snapshot();
        earlyText = early->Text();
      }
      if (i % 250 == 0 || i == 2999) {
        std::string expected;
        for (const auto& l : plain) expected += l + "\r\n";
        ASSERT_EQ(log.Text(), expected) << c.maxLines << "/" << c.maxBytes << " at " << i;
        EXPECT_EQ(log.Snapshot()->Size(), expected.size());
      }
    }
    EXPECT_EQ(early->Text(), earlyText);
  }
}

}  // namespace
}  // namespace ql
