#include "service/ProgramSettings.h"

#include <gtest/gtest.h>

#include <cctype>

#include <string>
#include <vector>

#include "crypto/ListCipher.h"
#include "platform/Files.h"

namespace ql {
namespace {

using Args = std::vector<std::string>;

TEST(ProgramSettings, DefaultsAreTheSafeOnes) {
  platform::Status error;
  const auto s = ParseProgramSettings({}, &error);
  ASSERT_TRUE(s.has_value()) << error.message();
  EXPECT_FALSE(s->daemon.port.has_value());  // the listener's own 21322
  EXPECT_EQ(s->daemon.listenAddress, "127.0.0.1");
  EXPECT_EQ(s->daemon.allowedPeers, (std::vector<std::string>{"127.0.0.0/8"}));
  EXPECT_EQ(s->daemon.maxLogLines, 100000u);
  EXPECT_EQ(s->daemon.maxLogBytes, 16u * 1024 * 1024);
  EXPECT_EQ(s->daemon.maxHeaderBytes, 64u * 1024);
  EXPECT_TRUE(s->engine.countDetections);
  EXPECT_FALSE(s->logFileGiven);
}

// Each default lives in the settings' initialisers; --help and the manual's settings table show
// it, and must show the value in force.
TEST(ProgramSettings, HelpAndManualShowTheDefaultsInForce) {
  const HttpDaemonSettings d;
  const WebAddressTestSettings e;
  const struct Case {
    std::string option;
    std::string value;
  } cases[] = {
      {"--port", "21322"},  // the service listener's own port
      {"--listen", d.listenAddress},
      {"--allow", d.allowedPeers.at(0)},
      {"--max-log-lines", std::to_string(d.maxLogLines)},
      {"--max-log-bytes", std::to_string(d.maxLogBytes)},
      {"--max-line-length", std::to_string(d.maxLineLength)},
      {"--max-header-lines", std::to_string(d.maxHeaderLines)},
      {"--max-header-bytes", std::to_string(d.maxHeaderBytes)},
      {"--max-body", std::to_string(d.maxBodySize)},
      {"--exchange-timeout-ms", std::to_string(d.exchangeTimeoutMs)},
      {"--max-connections", std::to_string(d.maxConnections)},
      {"--list-wait-ms", std::to_string(e.listWaitMillis)},
      {"--max-verdicts", std::to_string(e.maxVerdictsPerExchange)},
  };
  const std::string help = ProgramHelpText();
  const std::string readme =
      platform::ReadWholeFile(std::string(QL_SOURCE_DIR) + "/docs/manual.md").value_or("");
  ASSERT_FALSE(readme.empty()) << "docs/manual.md";
  for (const Case& c : cases) {
    // --help: the option's entry, up to the next option, names the default.
    const std::size_t at = help.find("  " + c.option + " ");
    ASSERT_NE(at, std::string::npos) << c.option;
    const std::string entry = help.substr(at, help.find("\n  --", at + 1) - at);
    EXPECT_NE(entry.find("default " + c.value), std::string::npos) << entry;
    // The manual: the option's row, whose second column is the default.
    const std::size_t row = readme.find("| `" + c.option + " ");
    ASSERT_NE(row, std::string::npos) << c.option;
    const std::size_t cell = readme.find("| ", readme.find('`', row + 3) + 1);
    EXPECT_EQ(readme.substr(cell + 2, readme.find(" |", cell + 2) - cell - 2), c.value) << c.option;
  }
}

TEST(ProgramSettings, ReadsEveryOptionInBothForms) {
  platform::Status error;
  const std::string key(kDefaultListKeyHex);
  std::string lowerKey = key;
  for (char& c : lowerKey) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto s = ParseProgramSettings({"--port",
                                       "8080",
                                       "--listen=0.0.0.0",
                                       "--allow",
                                       "10.0.0.0/8,192.168.1.7",
                                       "--base-dir",
                                       "/srv/lists",
                                       "--registry=/tmp/r.db",
                                       "--log-file",
                                       "/tmp/q.log",
                                       "--list-key",
                                       lowerKey,
                                       "--max-log-lines",
                                       "10",
                                       "--max-line-length=100",
                                       "--max-header-lines",
                                       "5",
                                       "--max-log-bytes=2048",
                                       "--max-header-bytes",
                                       "4096",
                                       "--max-body",
                                       "0",
                                       "--exchange-timeout-ms",
                                       "1000",
                                       "--max-connections",
                                       "3",
                                       "--list-wait-ms=0",
                                       "--max-verdicts",
                                       "7",
                                       "--debug"},
                                      &error);
  ASSERT_TRUE(s.has_value()) << error.message();
  EXPECT_EQ(s->daemon.port, 8080);
  EXPECT_EQ(s->daemon.listenAddress, "0.0.0.0");
  EXPECT_EQ(s->daemon.allowedPeers, (std::vector<std::string>{"10.0.0.0/8", "192.168.1.7"}));
  EXPECT_EQ(s->engine.baseDir.substr(0, 10), "/srv/lists");
  EXPECT_EQ(s->engine.baseDir.size(), 11u);  // a separator is added
  EXPECT_EQ(s->registryPath, "/tmp/r.db");
  EXPECT_EQ(s->daemon.logFilePath, "/tmp/q.log");
  EXPECT_TRUE(s->logFileGiven);
  EXPECT_EQ(s->engine.keyText, key);  // normalised to upper case
  EXPECT_EQ(s->daemon.maxLogLines, 10u);
  EXPECT_EQ(s->daemon.maxLineLength, 100u);
  EXPECT_EQ(s->daemon.maxHeaderLines, 5u);
  EXPECT_EQ(s->daemon.maxLogBytes, 2048u);
  EXPECT_EQ(s->daemon.maxHeaderBytes, 4096u);
  EXPECT_EQ(s->daemon.maxBodySize, 0u);
  EXPECT_EQ(s->daemon.exchangeTimeoutMs, 1000);
  EXPECT_EQ(s->daemon.maxConnections, 3);
  EXPECT_EQ(s->engine.listWaitMillis, 0);
  EXPECT_EQ(s->engine.maxVerdictsPerExchange, 7u);
  EXPECT_TRUE(s->debugOutput);
}

TEST(ProgramSettings, RefusesBadInputWithAMessage) {
  const Args cases[] = {
      {"--port"},
      {"--port", "0"},
      {"--port", "65536"},
      {"--port", "12x"},
      {"--port", ""},
      {"--listen", "localhost"},
      {"--listen", "1.2.3"},
      {"--allow", "10.0.0.0/33"},
      {"--allow", "10.0.0.0/8,"},
      {"--list-key", "ABC"},
      {"--list-key", std::string(80, 'G')},
      {"--max-connections", "-1"},
      {"--list-wait-ms", "-1"},
      {"--list-wait-ms", "60001"},
      {"--max-verdicts", "0"},
      {"--max-line-length", "99999999999999999999"},
      {"--registry", ""},
      {"--bogus"},
      {"stray"},
  };
  for (const Args& args : cases) {
    platform::Status error;
    EXPECT_FALSE(ParseProgramSettings(args, &error).has_value()) << args[0];
    EXPECT_EQ(error.kind(), platform::StatusKind::kInvalidInput) << args[0];
    EXPECT_FALSE(error.message().empty()) << args[0];
  }
}

}  // namespace
}  // namespace ql
