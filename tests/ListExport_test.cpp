#include "tools/ListExport.h"

#include <gtest/gtest.h>

#include <string>

namespace ql {
namespace {

using namespace std::string_literals;

std::string Body(const std::string& text, ExportFormat format, ExportReport* report = nullptr) {
  ExportSettings s;
  s.format = format;
  s.serial = 9;
  std::string out;
  const ExportReport r = ExportDomainsList(text, s, out);
  if (report) *report = r;
  // Without the header: the lines after the last comment or directive of the format's header.
  const std::size_t from = format == ExportFormat::Rpz       ? out.find("NS localhost.\n") + 14
                           : format == ExportFormat::Unbound ? out.find("server:\n") + 8
                           : out.rfind("#") == std::string::npos
                               ? 0
                               : out.find('\n', out.rfind("#")) + 1;
  return out.substr(from);
}

TEST(ListExport, EachFormatNamesTheSubDomainsOfEachListedName) {
  const std::string list = "Evil.Example=A\r\n.dot.example=B\nHTTP://h.example=C\n";
  EXPECT_EQ(Body(list, ExportFormat::Rpz),
            "*.evil.example CNAME .\n*.dot.example CNAME .\n*.h.example CNAME .\n");
  EXPECT_EQ(Body(list, ExportFormat::Unbound),
            "local-zone: \"evil.example.\" always_nxdomain\n"
            "local-zone: \"dot.example.\" always_nxdomain\n"
            "local-zone: \"h.example.\" always_nxdomain\n");
  EXPECT_EQ(Body(list, ExportFormat::Dnsmasq),
            "address=/*.evil.example/\naddress=/*.dot.example/\naddress=/*.h.example/\n");
  ExportReport r;
  EXPECT_EQ(Body(list, ExportFormat::Hosts, &r), "");
  EXPECT_EQ(r.skipped[static_cast<std::size_t>(ExportSkip::Wildcard)], 3u);

  ExportSettings s;
  std::string out;
  s.serial = 4294967295u;
  ExportDomainsList("", s, out);
  EXPECT_NE(out.find("@ IN SOA localhost. hostmaster.localhost. 4294967295 "), std::string::npos);
}

TEST(ListExport, EntriesNoNameCanHoldAreSkippedAndCounted) {
  struct Case {
    std::string line;
    const char* written;  // the name written, or nullptr
    ExportSkip skip;
  };
  const Case cases[] = {
      {"ok-1_x.example=P", "ok-1_x.example", ExportSkip::NotAName},
      {"/path.example=P", nullptr, ExportSkip::Path},
      {"a.example/x=P", nullptr, ExportSkip::Path},
      {"a.example:8080=P", nullptr, ExportSkip::Port},
      {"*.a.example=P", nullptr, ExportSkip::Wildcard},
      {"a?.example=P", nullptr, ExportSkip::Wildcard},
      {"a..example=P", nullptr, ExportSkip::NotAName},
      {"a.example.=P", nullptr, ExportSkip::NotAName},
      {".=P", nullptr, ExportSkip::NotAName},
      {"..a.example=P", nullptr, ExportSkip::NotAName},
      {"a b.example=P", nullptr, ExportSkip::NotAName},
      {std::string("a\xff.example=P"), nullptr, ExportSkip::NotAName},
      // The longest label, and the longest name that "*." still fits in front of.
      {std::string(63, 'a') + ".example=P", "", ExportSkip::NotAName},
      {std::string(64, 'a') + ".example=P", nullptr, ExportSkip::NotAName},
      {std::string(62, 'a') + "." + std::string(62, 'b') + "." + std::string(62, 'c') + "." +
           std::string(62, 'd') + "=P",
       "", ExportSkip::NotAName},
      {std::string(62, 'a') + "." + std::string(62, 'b') + "." + std::string(62, 'c') + "." +
           std::string(63, 'd') + "=P",
       nullptr, ExportSkip::NotAName},
  };
  for (const Case& c : cases) {
    ExportReport r;
    const std::string body = Body(c.line, ExportFormat::Dnsmasq, &r);
    EXPECT_EQ(r.entries, 1u) << c.line;
    if (c.written) {
      EXPECT_EQ(r.written, 1u) << c.line;
      EXPECT_NE(body.find(c.written), std::string::npos) << c.line;
    } else {
      EXPECT_EQ(body, "") << c.line;
      EXPECT_EQ(r.skipped[static_cast<std::size_t>(c.skip)], 1u) << c.line;
    }
  }
}

TEST(ListExport, RepeatsInAnyLetterCaseAreWrittenOnce) {
  std::string list;
  for (int i = 0; i < 5000; ++i) list += "n" + std::to_string(i % 1000) + ".Example=P\n";
  list += "N7.EXAMPLE=Q\n";
  ExportReport r;
  const std::string body = Body(list, ExportFormat::Rpz, &r);
  EXPECT_EQ(r.written, 1000u);
  EXPECT_EQ(r.repeats, 4001u);
  EXPECT_EQ(body.find("*.n0.example CNAME .\n*.n1.example CNAME .\n"), 0u);
  // A comment, an empty value, a line without "=" and a NUL byte, which ends the text.
  EXPECT_EQ(Body("// c\n=P\nnoequals\na.example=P\n\0b.example=P\n"s, ExportFormat::Rpz, &r),
            "*.a.example CNAME .\n");
}

}  // namespace
}  // namespace ql
