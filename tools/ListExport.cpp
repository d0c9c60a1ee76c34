#include "tools/ListExport.h"

#include "platform/Clock.h"
#include "webtest/ListFile.h"
#include "webtest/ListIndex.h"

namespace ql {
namespace {

constexpr std::size_t kMaxLabel = 63;
// A name's text without its final dot, less the "*." that the wildcard forms put in front.
constexpr std::size_t kMaxName = 253 - 2;

bool NameByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The reason an upper-cased entry value (without its leading ".") names no DNS name, if any.
std::optional<ExportSkip> NameProblem(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return ExportSkip::Path;
  if (name.find(':') != std::string_view::npos) return ExportSkip::Port;
  if (name.find_first_of("*?") != std::string_view::npos) return ExportSkip::Wildcard;
  if (name.empty() || name.size() > kMaxName) return ExportSkip::NotAName;
  std::size_t label = 0;
  for (const char c : name) {
    if (c == '.') {
      if (label == 0) return ExportSkip::NotAName;
      label = 0;
    } else if (!NameByte(c) || ++label > kMaxLabel) {
      return ExportSkip::NotAName;
    }
  }
  // A value ending in "." is found only inside a longer name: no zone can say so.
  if (label == 0) return ExportSkip::NotAName;
  return std::nullopt;
}

void Header(ExportFormat format, std::uint32_t serial, std::string& out) {
  switch (format) {
    case ExportFormat::Rpz:
      out +=
          "; Response-policy zone made by wqltool export from a Domains list: every\n"
          "; sub-domain of a listed name answers NXDOMAIN.\n"
          "$TTL 300\n@ IN SOA localhost. hostmaster.localhost. ";
      out += std::to_string(serial);
      out += " 3600 600 604800 300\n@ IN NS localhost.\n";
      break;
    case ExportFormat::Unbound:
      out +=
          "# Unbound local zones made by wqltool export from a Domains list: a listed name\n"
          "# and its sub-domains answer NXDOMAIN. Include this file in unbound.conf.\n"
          "server:\n";
      break;
    case ExportFormat::Dnsmasq:
      out +=
          "# dnsmasq rules made by wqltool export from a Domains list: every sub-domain of a\n"
          "# listed name answers NXDOMAIN.\n";
      break;
    case ExportFormat::Hosts:
      out +=
          "# hosts file made by wqltool export from a Domains list. A listed name stands for\n"
          "# all of its sub-domains, which a hosts file cannot name.\n";
      break;
  }
}

void Line(ExportFormat format, std::string_view name, std::string& out) {
  switch (format) {
    case ExportFormat::Rpz:
      out.append("*.").append(name).append(" CNAME .\n");
      break;
    case ExportFormat::Unbound:
      out.append("local-zone: \"").append(name).append(".\" always_nxdomain\n");
      break;
    case ExportFormat::Dnsmasq:
      out.append("address=/*.").append(name).append("/\n");
      break;
    case ExportFormat::Hosts:
      out.append("0.0.0.0 ").append(name).append("\n");
      break;
  }
}

}  // namespace

std::optional<ExportFormat> ExportFormatFromName(std::string_view name) {
  if (name == "rpz") return ExportFormat::Rpz;
  if (name == "unbound") return ExportFormat::Unbound;
  if (name == "dnsmasq") return ExportFormat::Dnsmasq;
  if (name == "hosts") return ExportFormat::Hosts;
  return std::nullopt;
}

std::string_view ExportSkipName(ExportSkip skip) {
  switch (skip) {
    case ExportSkip::Path:
      return "path";
    case ExportSkip::Port:
      return "port";
    case ExportSkip::Wildcard:
      return "wildcard";
    case ExportSkip::NotAName:
      return "not a name";
  }
  return "?";
}

std::size_t ExportReport::Skipped() const {
  std::size_t n = 0;
  for (const std::size_t s : skipped) n += s;
  return n;
}

ExportReport ExportDomainsList(std::string_view listText, const ExportSettings& settings,
                               std::string& out) {
  ExportReport report;
  Header(settings.format, settings.serial, out);
  // Names written so far, lower-cased, for the repeats.
  std::string arena;
  arena.reserve(listText.size());
  detail::ArenaStringSet seen(arena);
  seen.Reserve(listText.size() / 16 + 16);
  // The Domains list has "domain=product" lines, swapped on loading as the service does.
  ForEachListLine(listText, true, [&](const ListLine& line) {
    ++report.entries;
    std::string_view name = line.value;
    if (!line.expanded) {
      // "/value" is found only in an address's path; ".value" is what an expanded line's first
      // entry is.
      if (name[0] == '/') {
        ++report.skipped[static_cast<std::size_t>(ExportSkip::Path)];
        return;
      }
      name.remove_prefix(1);
    }
    std::optional<ExportSkip> problem = NameProblem(name);
    if (!problem && settings.format == ExportFormat::Hosts) problem = ExportSkip::Wildcard;
    if (problem) {
      ++report.skipped[static_cast<std::size_t>(*problem)];
      return;
    }
    const std::size_t offset = arena.size();
    for (const char c : name) arena.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    if (!seen.Insert(static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(name.size()))) {
      arena.resize(offset);
      ++report.repeats;
      return;
    }
    Line(settings.format, std::string_view(arena).substr(offset), out);
    ++report.written;
  });
  return report;
}

std::uint32_t ExportSerialNow() {
  const platform::LocalTime t = platform::NowLocal();
  // Days from 1970-01-01 to the civil date (proleptic Gregorian calendar).
  const int y = t.year - (t.month <= 2 ? 1 : 0);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int mp = (t.month + 9) % 12;
  const int doy = (153 * mp + 2) / 5 + t.day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  const std::int64_t seconds = days * 86400 + t.hour * 3600 + t.minute * 60 + t.second -
                               static_cast<std::int64_t>(t.utcOffsetMinutes) * 60;
  return static_cast<std::uint32_t>(seconds);
}

}  // namespace ql
