#include "tools/ListExport.h"

#include <gtest/gtest.h>

#include <string>

namespace ql {
namespace {

using namespace std::string_literals;

std::string Body(const std::string& text, ExportFormat format, ExportReport* report = nullptr,
                 const std::string& origin = "rpz.qlfirewall") {
  ExportSettings s;
  s.format = format;
  s.serial = 9;
  s.origin = origin;
  std::string out;
  const ExportReport r = ExportDomainsList(text, s, out);
  if (report) *report = r;
  // Without the header: the lines after the last comment or directive of the format's header.
  const std::size_t from = format == ExportFormat::Rpz       ? out.find("NS localhost.\n") + 14
                           : format == ExportFormat::Unbound ? out.find("server:\n") + 8
                                                             : out.find('\n', out.rfind("#")) + 1;
  return out.substr(from);
}

std::size_t Count(const std::array<std::size_t, kExportSkips>& counts, ExportSkip skip) {
  return counts[static_cast<std::size_t>(skip)];
}

// A plain line flags the name and every name below it, ".name" the names below, "/name" the
// name alone, and "name/" what a plain line flags; each format writes what it can say of that.
TEST(ListExport, EachFormatWritesTheNamesItCanSay) {
  const std::string list =
      "Evil.Example=A\r\n.dot.example=B\n/slash.example=C\nHTTP://h.example/=D\n";
  ExportReport r;
  EXPECT_EQ(Body(list, ExportFormat::Rpz, &r),
            "evil.example CNAME .\n*.evil.example CNAME .\n*.dot.example CNAME .\n"
            "slash.example CNAME .\nh.example CNAME .\n*.h.example CNAME .\n");
  EXPECT_EQ(r.Skipped() + r.Partly(), 0u);
  EXPECT_EQ(Body(list, ExportFormat::Unbound, &r),
            "local-zone: \"evil.example.\" always_nxdomain\n"
            "local-zone: \"h.example.\" always_nxdomain\n");
  EXPECT_EQ(Count(r.skipped, ExportSkip::SubDomainsAlone), 1u);
  EXPECT_EQ(Count(r.skipped, ExportSkip::NameAlone), 1u);
  EXPECT_EQ(Body(list, ExportFormat::Dnsmasq, &r),
            "address=/evil.example/\naddress=/*.dot.example/\naddress=/h.example/\n");
  EXPECT_EQ(Count(r.skipped, ExportSkip::NameAlone), 1u);
  EXPECT_EQ(Body(list, ExportFormat::Hosts, &r),
            "0.0.0.0 evil.example\n0.0.0.0 www.evil.example\n0.0.0.0 www.dot.example\n"
            "0.0.0.0 slash.example\n0.0.0.0 h.example\n0.0.0.0 www.h.example\n");
  EXPECT_EQ(r.written, 6u);
  EXPECT_EQ(Count(r.partly, ExportSkip::OtherSubDomains), 3u);

  ExportSettings s;
  std::string out;
  s.serial = 4294967295u;
  ExportDomainsList("", s, out);
  EXPECT_NE(out.find("@ IN SOA localhost. hostmaster.localhost. 4294967295 "), std::string::npos);
}

// Exceptions: entries within an excepted host are left out, and each excepted host is written
// to pass where the format can say so, after the names refused.
TEST(ListExport, ExceptedNamesAreNeverRefused) {
  const ExceptionList exceptions = ExceptionList::FromText(
      "Intranet=intranet.example.org\nPort=p.example.org:81\nDocs=d.example.org/x/\n"
      "Www=www.example.net\nIp=10.0.0.1\n");
  const std::string list =
      "example.org=A\nin.intranet.example.org=B\nexample.net=C\nintranet.example.org.x=D\n";
  const auto body = [&](ExportFormat format, ExportReport* r) {
    ExportSettings s;
    s.format = format;
    s.exceptions = &exceptions;
    std::string out;
    *r = ExportDomainsList(list, s, out);
    return out.substr(out.find(format == ExportFormat::Rpz       ? "example.org CNAME"
                               : format == ExportFormat::Unbound ? "local-zone"
                               : format == ExportFormat::Dnsmasq ? "address="
                                                                 : "0.0.0.0"));
  };
  ExportReport r;
  EXPECT_EQ(body(ExportFormat::Rpz, &r),
            "example.org CNAME .\n*.example.org CNAME .\nexample.net CNAME .\n"
            "*.example.net CNAME .\nintranet.example.org.x CNAME .\n"
            "*.intranet.example.org.x CNAME .\nintranet.example.org CNAME rpz-passthru.\n"
            "*.intranet.example.org CNAME rpz-passthru.\nwww.example.net CNAME rpz-passthru.\n"
            "*.www.example.net CNAME rpz-passthru.\n");
  EXPECT_EQ(r.excepted, 1u);
  EXPECT_EQ(r.passed, 2u);
  EXPECT_NE(body(ExportFormat::Unbound, &r)
                .find("local-zone: \"intranet.example.org.\" transparent\n"
                      "local-zone: \"www.example.net.\" transparent\n"),
            std::string::npos);
  EXPECT_NE(body(ExportFormat::Dnsmasq, &r)
                .find("server=/intranet.example.org/#\nserver=/www.example.net/#\n"),
            std::string::npos);
  // A hosts file cannot let a name through: the www. line that an exception covers goes.
  EXPECT_EQ(body(ExportFormat::Hosts, &r),
            "0.0.0.0 example.org\n0.0.0.0 www.example.org\n0.0.0.0 example.net\n"
            "0.0.0.0 intranet.example.org.x\n0.0.0.0 www.intranet.example.org.x\n");
  EXPECT_EQ(r.passed, 0u);
}

TEST(ListExport, EntriesNoZoneCanHoldAreLeftOutAndCounted) {
  // With the zone name rpz.qlfirewall (14 characters), a name of up to 236 characters fits
  // with "*." in front of it, and one of up to 238 alone.
  const auto name = [](std::size_t length) {
    std::string n;
    while (n.size() + 60 < length) n += std::string(59, 'a') + ".";
    return n + std::string(length - n.size(), 'b');
  };
  struct Case {
    std::string line;
    ExportFormat format;
    const char* written;  // the body written, or nullptr when the entry is left out
    ExportSkip why;       // why it, or a part of it, was left out
  };
  const ExportFormat rpz = ExportFormat::Rpz, dnsmasq = ExportFormat::Dnsmasq;
  const Case cases[] = {
      {"ok-1_x.example=P", dnsmasq, "address=/ok-1_x.example/\n", ExportSkip::NotAName},
      {"/path.example/x=P", dnsmasq, nullptr, ExportSkip::Path},
      {"a.example/x=P", dnsmasq, nullptr, ExportSkip::Path},
      {"a.example//=P", dnsmasq, nullptr, ExportSkip::Path},
      {"a.example:8080=P", dnsmasq, nullptr, ExportSkip::Port},
      {"*.a.example=P", dnsmasq, nullptr, ExportSkip::Wildcard},
      {"a?.example=P", dnsmasq, nullptr, ExportSkip::Wildcard},
      {"a..example=P", dnsmasq, nullptr, ExportSkip::NotAName},
      {"a.example.=P", dnsmasq, nullptr, ExportSkip::NotAName},
      {".=P", dnsmasq, nullptr, ExportSkip::NotAName},
      {"..a.example=P", dnsmasq, nullptr, ExportSkip::NotAName},
      {"a b.example=P", dnsmasq, nullptr, ExportSkip::NotAName},
      {"a\\.b.example=P", dnsmasq, nullptr, ExportSkip::NotAName},
      {"a\"b.example=P", dnsmasq, nullptr, ExportSkip::NotAName},
      {"a\xff.example=P", dnsmasq, nullptr, ExportSkip::NotAName},
      {"24.0.0.10.rpz-ip=P", rpz, nullptr, ExportSkip::NotAName},
      {"24.0.0.10.rpz-ip=P", dnsmasq, "address=/24.0.0.10.rpz-ip/\n", ExportSkip::NotAName},
      {std::string(63, 'a') + ".example=P", dnsmasq, "", ExportSkip::NotAName},
      {std::string(64, 'a') + ".example=P", dnsmasq, nullptr, ExportSkip::TooLong},
      {name(253) + "=P", dnsmasq, "", ExportSkip::NotAName},
      {name(254) + "=P", dnsmasq, nullptr, ExportSkip::TooLong},
      {"." + name(251) + "=P", dnsmasq, "", ExportSkip::NotAName},
      {"." + name(252) + "=P", dnsmasq, nullptr, ExportSkip::TooLong},
      {name(236) + "=P", rpz, "", ExportSkip::NotAName},
      {name(237) + "=P", rpz, "", ExportSkip::TooLong},  // the name alone
      {name(238) + "=P", rpz, "", ExportSkip::TooLong},
      {name(239) + "=P", rpz, nullptr, ExportSkip::TooLong},
      {"." + name(237) + "=P", rpz, nullptr, ExportSkip::TooLong},
  };
  for (const Case& c : cases) {
    ExportReport r;
    const std::string body = Body(c.line, c.format, &r);
    EXPECT_EQ(r.entries, 1u) << c.line;
    if (c.written) {
      EXPECT_NE(body, "") << c.line;
      EXPECT_EQ(body.find(c.written), 0u) << c.line << "\n" << body;
      EXPECT_EQ(r.Partly(), Count(r.partly, c.why)) << c.line;
    } else {
      EXPECT_EQ(body, "") << c.line;
      EXPECT_EQ(Count(r.skipped, c.why), 1u) << c.line;
    }
  }
  // The names the partly written RPZ entries keep: the name alone.
  ExportReport r;
  EXPECT_EQ(Body(name(238) + "=P", rpz, &r), name(238) + " CNAME .\n");
  EXPECT_EQ(Count(r.partly, ExportSkip::TooLong), 1u);
  // A shorter zone name leaves more room.
  EXPECT_EQ(Body(name(239) + "=P", rpz, &r, "z"),
            name(239) + " CNAME .\n*." + name(239) + " CNAME .\n");
}

TEST(ListExport, RepeatsInAnyLetterCaseAreWrittenOnce) {
  std::string list;
  for (int i = 0; i < 5000; ++i) list += "n" + std::to_string(i % 1000) + ".Example=P\n";
  list += "N7.EXAMPLE=Q\n";
  ExportReport r;
  const std::string body = Body(list, ExportFormat::Unbound, &r);
  EXPECT_EQ(r.written, 1000u);
  EXPECT_EQ(r.repeats, 4001u);
  EXPECT_EQ(body.find("local-zone: \"n0.example.\" always_nxdomain\n"), 0u);
  // A part flagged by a later entry is written then, the parts written before are not again.
  EXPECT_EQ(Body(".a.example=P\na.example=Q\n/a.example=R\nb.example=S\nwww.b.example=T\n",
                 ExportFormat::Rpz, &r),
            "*.a.example CNAME .\na.example CNAME .\nb.example CNAME .\n*.b.example CNAME .\n"
            "www.b.example CNAME .\n*.www.b.example CNAME .\n");
  EXPECT_EQ(r.repeats, 1u);
  // A hosts file may name a www. name twice, for its own entry and for the one above it.
  EXPECT_EQ(Body("b.example=S\nwww.b.example=T\nB.Example=U\n", ExportFormat::Hosts, &r),
            "0.0.0.0 b.example\n0.0.0.0 www.b.example\n0.0.0.0 www.b.example\n"
            "0.0.0.0 www.www.b.example\n");
  EXPECT_EQ(r.repeats, 1u);
  // A comment, an empty value, a line without "=" and a NUL byte, which ends the text.
  EXPECT_EQ(Body("// c\n=P\nnoequals\na.example=P\n\0b.example=P\n"s, ExportFormat::Dnsmasq, &r),
            "address=/a.example/\n");
}

}  // namespace
}  // namespace ql
