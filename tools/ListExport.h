// Turns the Domains list into the block lists that DNS resolvers read: a response-policy zone,
// Unbound local zones, dnsmasq address rules or a hosts file.
//
// A resolver is asked about names, and what it should refuse is what the service flags when a
// browser asks about an address on that name, url=http://NAME/. The text the service looks in
// is then "HTTP://NAME/", and a line of the Domains list matches it by its entries:
//   - "." + value (a plain line, or one written ".value") occurs after a dot of the name: the
//     name ends in "." + value (a sub-domain of the value), or holds it further in;
//   - "/" + value (a plain line, or one written "/value") occurs after the "//": the name is the
//     value, or begins with it.
// A zone says "this name" and "every name below it" exactly, and those are what the export
// writes. The rest (the value followed by more: evil.example.org for evil.example, example.com
// for example.co) is a match inside a longer name, which no resolver format can state.
// A value ending in one "/" ("example.com/") matches the same names without the "begins with"
// (in an address without a port). A value with a port matches on that port alone, and resolvers
// see no ports.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Status.h"
#include "webtest/ExceptionList.h"

namespace ql {

enum class ExportFormat { Rpz, Unbound, Dnsmasq, Hosts };
std::optional<ExportFormat> ExportFormatFromName(std::string_view name);

// Why an entry of the list, or a part of it, was left out of an export.
enum class ExportSkip {
  Path,             // holds "/" (other than one at its end): a path, never part of a name
  Port,             // holds ":": a port, which a resolver never sees
  Wildcard,         // holds "*" or "?"
  NotAName,         // other bytes, an empty label (a dot at either end): no host name holds it
  TooLong,          // a label over 63 bytes, or a name too long for the format (or the zone's name)
  NameAlone,        // flags a name without its sub-domains, which the format cannot say
  SubDomainsAlone,  // flags the sub-domains without the name, which the format cannot say
  OtherSubDomains,  // hosts: the sub-domains other than www., which a hosts file cannot name
};
inline constexpr std::size_t kExportSkips = 8;
std::string_view ExportSkipName(ExportSkip skip);

struct ExportReport {
  std::size_t entries = 0;   // lines of the list that list anything
  std::size_t excepted = 0;  // entries left out whole: an exception covers every name they flag
  std::size_t passed = 0;    // names an exception lets through, written as such
  std::size_t written = 0;   // names (lines of the export) written
  std::size_t repeats = 0;   // entries that named nothing new
  std::array<std::size_t, kExportSkips> skipped{};  // entries left out whole, by reason
  std::array<std::size_t, kExportSkips> partly{};   // entries written in part, by reason
  std::size_t Skipped() const;
  std::size_t Partly() const;
};

struct ExportSettings {
  ExportFormat format = ExportFormat::Rpz;
  // The SOA serial of a response-policy zone; it must grow from one export to the next.
  std::uint32_t serial = 1;
  // The name the resolver gives the response-policy zone (lower case, no final dot). Owner
  // names in the zone are relative to it, so it takes its share of every name's 255 bytes.
  std::string origin = "rpz.qlfirewall";
  // The exceptions an administrator keeps (Exceptions.wql), or none. With them, a name that an
  // exception's host entry covers is never refused: entries within an excepted host are left
  // out, and each excepted host (with every name below it) is written to pass where the format
  // can say so (rpz-passthru, a transparent local zone, dnsmasq's own servers), so that a
  // listed name above it does not refuse it either. A hosts file names no name below another,
  // so there they are only left out.
  const ExceptionList* exceptions = nullptr;
};

// True when name can be a zone's name: labels of letters, digits, "-" and "_" of 1 to 63 bytes,
// at most 200 bytes in all (so that listed names keep most of the room).
bool ValidExportOrigin(std::string_view name);

// Appends the export of a Domains list's deciphered text to out. A list too large to export
// (over 4 GiB of names) sets status to a failure of the invalid-input kind, and out then holds
// part of the export only.
ExportReport ExportDomainsList(std::string_view listText, const ExportSettings& settings,
                               std::string& out, platform::Status* status = nullptr);

// Seconds since 1970-01-01 UTC, as a serial for an export made now.
std::uint32_t ExportSerialNow();

}  // namespace ql
