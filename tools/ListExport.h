// Turns the Domains list into the block lists that DNS resolvers read: a response-policy zone,
// Unbound local zones, dnsmasq address rules or a hosts file.
//
// A domain query is flagged when its text holds "." followed by a listed value (or "/" followed
// by one, which no DNS name holds). For a name that a resolver is asked about, that is: the name
// ends in "." + value (the value's strict sub-domains), or "." + value occurs inside the name
// (x.example.com.other.net, x.example.community). Every format here refuses the first kind
// exactly; no format can state the second, so a resolver answers those names while the service
// would flag them. Unbound's local zones also take in their apex, so that format refuses the
// listed name itself as well (the other formats name the sub-domains alone).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ql {

enum class ExportFormat { Rpz, Unbound, Dnsmasq, Hosts };
std::optional<ExportFormat> ExportFormatFromName(std::string_view name);

// Why an entry of the list was left out of an export.
enum class ExportSkip {
  Path,      // holds "/": a path, never part of a name
  Port,      // holds ":": a port, never part of a name
  Wildcard,  // needs a wildcard the format lacks, or holds "*" or "?"
  NotAName,  // anything else no DNS name can hold (other bytes, empty labels, too long)
};
inline constexpr std::size_t kExportSkips = 4;
std::string_view ExportSkipName(ExportSkip skip);

struct ExportReport {
  std::size_t entries = 0;  // entries the service loads from the list
  std::size_t written = 0;  // names written
  std::size_t repeats = 0;  // entries naming a name written already
  std::array<std::size_t, kExportSkips> skipped{};
  std::size_t Skipped() const;
};

struct ExportSettings {
  ExportFormat format = ExportFormat::Rpz;
  // The SOA serial of a response-policy zone; it must grow from one export to the next.
  std::uint32_t serial = 1;
};

// Appends the export of a Domains list's deciphered text to out.
ExportReport ExportDomainsList(std::string_view listText, const ExportSettings& settings,
                               std::string& out);

// Seconds since 1970-01-01 UTC, as a serial for an export made now.
std::uint32_t ExportSerialNow();

}  // namespace ql
