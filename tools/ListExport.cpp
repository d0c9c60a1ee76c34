#include "tools/ListExport.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "platform/Clock.h"
#include "webtest/ListFile.h"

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

// The names written so far, as offsets into an arena of their text, for finding repeats. Each
// slot keeps the name's hash beside it, so that a probe compares text only when the hashes are
// equal: one memory wait per name in the usual case.
class NameSet {
 public:
  NameSet(const std::string& arena, std::size_t expected) : arena_(arena) {
    std::size_t size = 16;
    while (size < expected + expected / 2) size *= 2;
    slots_.resize(size);
  }
  static std::uint64_t Hash(std::string_view name) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return hash | 1;  // 0 marks an empty slot
  }
  // Starts fetching the slot where a name with this hash is looked for first, so that a caller
  // with several names at hand overlaps their memory waits.
  void Prefetch(std::uint64_t hash) const { __builtin_prefetch(&slots_[Home(hash)]); }
  // Adds arena[offset, offset + length), whose Hash is hash; false when an equal name is present.
  bool Insert(std::uint32_t offset, std::uint32_t length, std::uint64_t hash) {
    const std::string_view name = std::string_view(arena_).substr(offset, length);
    if (used_ * 4 >= slots_.size() * 3) Grow();
    for (std::size_t i = Home(hash);; i = (i + 1) & (slots_.size() - 1)) {
      Slot& slot = slots_[i];
      if (slot.hash == 0) {
        slot = {hash, offset, length};
        ++used_;
        return true;
      }
      if (slot.hash == hash && slot.length == length &&
          std::string_view(arena_).substr(slot.offset, slot.length) == name)
        return false;
    }
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
  };
  std::size_t Home(std::uint64_t hash) const {
    return static_cast<std::size_t>((hash * 0x9E3779B97F4A7C15ull) >> 20) & (slots_.size() - 1);
  }
  void Grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.hash == 0) continue;
      std::size_t i = Home(slot.hash);
      while (slots_[i].hash != 0) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = slot;
    }
  }
  const std::string& arena_;
  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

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
  out.reserve(out.size() + 2 * listText.size());  // room for the longest lines of any format
  Header(settings.format, settings.serial, out);
  // Names written so far, lower-cased, for the repeats.
  std::string arena;
  arena.reserve(listText.size());
  NameSet seen(arena, static_cast<std::size_t>(std::count(listText.begin(), listText.end(), '\n')));
  // Names wait in small batches, their slots being fetched meanwhile, and are then looked up
  // and written in list order.
  struct Pending {
    std::uint32_t offset, length;
    std::uint64_t hash;
  };
  constexpr std::size_t kBatch = 16;
  std::vector<Pending> pending;
  pending.reserve(kBatch);
  const auto flush = [&] {
    for (const Pending& p : pending) {
      if (seen.Insert(p.offset, p.length, p.hash)) {
        Line(settings.format, std::string_view(arena).substr(p.offset, p.length), out);
        ++report.written;
      } else {
        ++report.repeats;
      }
    }
    pending.clear();
  };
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
    if (offset > UINT32_MAX - name.size())
      throw std::length_error("the list is too large to export");
    for (const char c : name) arena.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    const Pending p{static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(name.size()),
                    NameSet::Hash(std::string_view(arena).substr(offset))};
    seen.Prefetch(p.hash);
    pending.push_back(p);
    if (pending.size() == kBatch) flush();
  });
  flush();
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
