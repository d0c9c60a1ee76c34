#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/ListCipher.h"
#include "platform/Files.h"
#include "tools/WqlTool.h"

namespace ql {
namespace {

struct Result {
  int code;
  std::string out, err;
};

Result RunTool(std::vector<std::string> args, const std::string& stdinBytes = "") {
  std::istringstream in(stdinBytes);
  std::ostringstream out, err;
  const int code = RunWqlTool(args, in, out, err);
  return {code, out.str(), err.str()};
}

// Scratch files beside the test program, removed again at the end.
class WqlToolFiles : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) {
    const std::string p = platform::ProgramDirectory() + "wqltool_test_" + name;
    made_.push_back(p);
    return p;
  }
  void TearDown() override {
    for (const auto& p : made_) platform::RemoveFile(p);
  }

 private:
  std::vector<std::string> made_;
};

const std::string kPlain =
    "// sample\r\ntracker.example.com=Example Tracker\nevil-bank.example=Fake Bank\r\n" +
    std::string("\0\x1a\xff tail without line end", 25);
const std::string kOtherKey(80, 'c');

TEST_F(WqlToolFiles, EncryptsAsTheListReaderExpectsAndDecryptsBack) {
  const std::string plain = Path("plain.txt"), wql = Path("list.wql"), back = Path("back.txt");
  ASSERT_TRUE(platform::WriteWholeFile(plain, kPlain));
  ASSERT_EQ(RunTool({"encrypt", plain, wql}).code, 0);
  EXPECT_EQ(platform::ReadWholeFile(wql).value(), EncipherListBytes(kPlain, kDefaultListKeyHex));
  ASSERT_EQ(RunTool({"decrypt", wql, back}).code, 0);
  EXPECT_EQ(platform::ReadWholeFile(back).value(), kPlain);

  // Another key, given either way and in either case, round-trips and differs.
  ASSERT_EQ(RunTool({"--key", kOtherKey, "encrypt", plain, wql}).code, 0);
  EXPECT_EQ(platform::ReadWholeFile(wql).value(), EncipherListBytes(kPlain, std::string(80, 'C')));
  const Result r = RunTool({"decrypt", "--list-key=" + std::string(80, 'C'), wql, "-"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, kPlain);
}

TEST(WqlTool, StandardStreamsAndHelp) {
  const Result enc = RunTool({"encrypt", "-", "-"}, kPlain);
  ASSERT_EQ(enc.code, 0);
  EXPECT_EQ(enc.out, EncipherListBytes(kPlain, kDefaultListKeyHex));
  const Result dec = RunTool({"decrypt", "-", "-"}, enc.out);
  EXPECT_EQ(dec.code, 0);
  EXPECT_EQ(dec.out, kPlain);
  EXPECT_EQ(RunTool({"encrypt", "-", "-"}, "").out, "");

  const Result help = RunTool({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("wqltool [--key HEX] encrypt PLAIN OUT"), std::string::npos);
  EXPECT_EQ(help.err, "");
}

TEST_F(WqlToolFiles, BadInputGetsOneLineAndNonZeroExit) {
  const std::string plain = Path("plain2.txt");
  ASSERT_TRUE(platform::WriteWholeFile(plain, kPlain));
  const std::string missing = Path("missing.txt");
  const std::string unwritable = Path("no-such-folder") + "/out.wql";
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;
  } cases[] = {
      {{}, 2, "no command given"},
      {{"scramble", plain, "-"}, 2, "unknown command 'scramble'"},
      {{"encrypt", plain}, 2, "encrypt takes an input and an output"},
      {{"decrypt", plain, "-", "extra"}, 2, "decrypt takes an input and an output"},
      {{"--key"}, 2, "--key needs a value"},
      {{"--key", "88BA", "encrypt", plain, "-"}, 2, "80 hexadecimal digits, got 4"},
      {{"--key", std::string(79, 'A') + "G", "encrypt", plain, "-"}, 2, "80 hexadecimal"},
      {{"--verbose", "encrypt", plain, "-"}, 2, "unknown option '--verbose'"},
      {{"encrypt", missing, "-"}, 1, "cannot read '"},
      {{"decrypt", platform::ProgramDirectory(), "-"}, 1, "cannot read '"},
      {{"encrypt", plain, unwritable}, 1, "cannot write '"},
  };
  for (const auto& c : cases) {
    const Result r = RunTool(c.args);
    SCOPED_TRACE(r.err);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("wqltool: ", 0), 0u);
    EXPECT_NE(r.err.find(c.says), std::string::npos);
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);  // exactly one line
  }
}

// The built program itself, as a subprocess: the only part the in-process runs cannot show is
// main's handling of the arguments, the exit code and the binary standard streams.
void AppendQuoted(std::string& line, const std::string& s) {
  line += '"';
  line += s;
  line += '"';
}

int RunProgram(const std::vector<std::string>& args) {
  std::string line;
#ifdef _WIN32
  line += '"';  // cmd.exe strips the outer quotes of the whole line
  AppendQuoted(line, std::string(QL_BINARY_DIR) + "/bin/wqltool.exe");
#else
  AppendQuoted(line, std::string(QL_BINARY_DIR) + "/bin/wqltool");
#endif
  for (const auto& a : args) {
    line += ' ';
    AppendQuoted(line, a);
  }
#ifdef _WIN32
  line += '"';
#endif
  return std::system(line.c_str());
}

TEST_F(WqlToolFiles, BuiltProgramRoundTrips) {
  const std::string plain = Path("p.txt"), wql = Path("p.wql"), back = Path("p.back");
  ASSERT_TRUE(platform::WriteWholeFile(plain, kPlain));
  ASSERT_EQ(RunProgram({"encrypt", plain, wql}), 0);
  ASSERT_EQ(RunProgram({"decrypt", wql, back}), 0);
  EXPECT_EQ(platform::ReadWholeFile(back).value(), kPlain);
  EXPECT_NE(RunProgram({"decrypt", Path("absent.wql"), back}), 0);
}

#ifdef QL_SAMPLE_LISTS_BUILT
// The build enciphers the sample lists into bin/Includes; they must decipher to the sources.
TEST(SampleLists, IncludesDecipherToTheirSources) {
  for (const char* name : {"Cookies", "Domains", "URL-Blacklist", "GoodBanks"}) {
    SCOPED_TRACE(name);
    const auto wql =
        platform::ReadWholeFile(std::string(QL_BINARY_DIR) + "/bin/Includes/" + name + ".wql");
    const auto txt = platform::ReadWholeFile(std::string(QL_SOURCE_DIR) + "/data/" + name + ".txt");
    ASSERT_TRUE(wql.has_value());
    ASSERT_TRUE(txt.has_value());
    EXPECT_EQ(DecipherListBytes(*wql, kDefaultListKeyHex), *txt);
  }
}
#endif

}  // namespace
}  // namespace ql
