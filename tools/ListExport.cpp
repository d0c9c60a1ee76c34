#include "tools/ListExport.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/Clock.h"
#include "support/AsciiText.h"
#include "webtest/ListFile.h"
#include "webtest/ListIndex.h"

namespace ql {
namespace {

constexpr std::size_t kMaxLabel = 63;
// The longest name as text without its final dot: 255 bytes on the wire less the length byte
// of its first label and the root's zero byte.
constexpr std::size_t kMaxName = 253;
constexpr std::size_t kMaxOrigin = 200;

// What an entry flags, as parts a format writes or leaves out.
constexpr std::uint8_t kName = 1;        // the name itself
constexpr std::uint8_t kSubDomains = 2;  // every name below it

// What a byte is to a host name, as bits of the set a name's bytes make up.
enum ByteKind : std::uint8_t {
  kNameByte = 1,   // letters, digits, "-", "_"
  kDot = 2,        // "."
  kSlash = 4,      // "/"
  kColon = 8,      // ":"
  kWildcard = 16,  // "*", "?"
  kOther = 32,
};

constexpr std::array<std::uint8_t, 256> MakeByteKinds() {
  std::array<std::uint8_t, 256> kinds{};
  for (int c = 0; c < 256; ++c) {
    const bool name = IsAsciiLetterOrDigit(static_cast<char>(c)) || c == '-' || c == '_';
    kinds[c] = name                     ? kNameByte
               : c == '.'               ? kDot
               : c == '/'               ? kSlash
               : c == ':'               ? kColon
               : (c == '*' || c == '?') ? kWildcard
                                        : kOther;
  }
  return kinds;
}
constexpr std::array<std::uint8_t, 256> kByteKinds = MakeByteKinds();

// The reason a name (an entry value without its "." or "/", in any letter case) is no host name
// at all, if any. Lengths other than a label's depend on the format and are checked there.
// One pass over the name, as this runs for every entry of lists of millions.
std::optional<ExportSkip> NameProblem(std::string_view name) {
  if (name.empty()) return ExportSkip::NotAName;
  std::uint8_t kinds = 0;
  std::size_t label = 0, longest = 0;
  bool emptyLabel = false;
  for (const char c : name) {
    const std::uint8_t kind = kByteKinds[static_cast<unsigned char>(c)];
    kinds |= kind;
    if (kind == kDot) {
      emptyLabel |= label == 0;
      label = 0;
    } else {
      longest = std::max(longest, ++label);
    }
  }
  if (kinds & kSlash) return ExportSkip::Path;
  if (kinds & kColon) return ExportSkip::Port;
  if (kinds & kWildcard) return ExportSkip::Wildcard;
  // A value ending in "." is found only where more follows it, inside a longer name.
  if ((kinds & kOther) || emptyLabel || label == 0) return ExportSkip::NotAName;
  if (longest > kMaxLabel) return ExportSkip::TooLong;
  return std::nullopt;
}

// The names written so far, as offsets into an arena of their text, with the parts of each that
// were written, for finding repeats. Each slot keeps the name's hash beside it, so that a probe
// compares text only when the hashes are equal: one memory wait per name in the usual case.
class NameSet {
 public:
  NameSet(const std::string& arena, std::size_t expected) : arena_(arena), seed_(IndexHashSeed()) {
    std::size_t size = 16;
    while (size < expected + expected / 2) size *= 2;
    slots_.resize(size);
  }
  // A word at a time, with the process's random seed (so that no list can be made to collide
  // its names); 0 marks an empty slot, so no hash is 0.
  std::uint64_t Hash(std::string_view name) const {
    constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
    std::uint64_t h = seed_ ^ (name.size() * kMul);
    const auto mix = [&](std::uint64_t word) {
      h = (h ^ word) * kMul;
      h ^= h >> 29;
    };
    std::size_t i = 0;
    for (; i + 8 <= name.size(); i += 8) {
      std::uint64_t word;
      std::memcpy(&word, name.data() + i, 8);
      mix(word);
    }
    if (i < name.size()) {
      std::uint64_t word = 0;
      std::memcpy(&word, name.data() + i, name.size() - i);
      mix(word);
    }
    return (h ^ (h >> 32)) | 1;
  }
  // Starts fetching the slot where a name with this hash is looked for first, so that a caller
  // with several names at hand overlaps their memory waits.
  void Prefetch(std::uint64_t hash) const { __builtin_prefetch(&slots_[Home(hash)]); }
  // Notes parts as written for arena[offset, offset + length), whose Hash is hash; returns the
  // parts not written before.
  std::uint8_t Add(std::uint32_t offset, std::uint32_t length, std::uint64_t hash,
                   std::uint8_t parts) {
    const std::string_view name = std::string_view(arena_).substr(offset, length);
    if (used_ * 4 >= slots_.size() * 3) Grow();
    for (std::size_t i = Home(hash);; i = (i + 1) & (slots_.size() - 1)) {
      Slot& slot = slots_[i];
      if (slot.hash == 0) {
        slot = {hash, offset, length, parts};
        ++used_;
        return parts;
      }
      if (slot.hash == hash && slot.length == length &&
          std::string_view(arena_).substr(slot.offset, slot.length) == name) {
        const auto added = static_cast<std::uint8_t>(parts & ~slot.parts);
        slot.parts |= parts;
        return added;
      }
    }
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t offset = 0;
    std::uint32_t length : 24 = 0;
    std::uint32_t parts : 8 = 0;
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
  const std::uint64_t seed_;
  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

void Header(const ExportSettings& settings, std::string& out) {
  switch (settings.format) {
    case ExportFormat::Rpz:
      out +=
          "; Response-policy zone made by wqltool export from a Domains list: the names the\n"
          "; service flags answer NXDOMAIN. Owner names are relative to the zone's name; they\n"
          "; fit one of at most ";
      out += std::to_string(settings.origin.size());
      out += " characters, such as ";
      out += settings.origin;
      out += " (wqltool export --origin).\n$TTL 300\n@ IN SOA localhost. hostmaster.localhost. ";
      out += std::to_string(settings.serial);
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
          "# dnsmasq rules made by wqltool export from a Domains list: the names the service\n"
          "# flags answer NXDOMAIN.\n";
      break;
    case ExportFormat::Hosts:
      out +=
          "# hosts file made by wqltool export from a Domains list: the listed names and their\n"
          "# www. names. A hosts file cannot name every sub-domain; a resolver export can.\n";
      break;
  }
}

// Writes the lines for the parts of name (lower case) that are new.
void Lines(ExportFormat format, std::string_view name, std::uint8_t parts, std::uint8_t wanted,
           std::string& out, std::size_t& written) {
  const auto line = [&](std::string_view a, std::string_view b) {
    out.append(a).append(name).append(b);
    ++written;
  };
  switch (format) {
    case ExportFormat::Rpz:
      if (parts & kName) line("", " CNAME .\n");
      if (parts & kSubDomains) line("*.", " CNAME .\n");
      break;
    case ExportFormat::Unbound:
      line("local-zone: \"", ".\" always_nxdomain\n");
      break;
    case ExportFormat::Dnsmasq:
      // "/name/" takes in the name and its sub-domains, "/*.name/" the sub-domains alone.
      line(wanted & kName ? "address=/" : "address=/*.", "/\n");
      break;
    case ExportFormat::Hosts:
      // The www. name stands for the names below. It may repeat a line of an entry listing
      // the www. name itself, which a hosts file takes as it takes one line.
      if (parts & kName) line("0.0.0.0 ", "\n");
      if (parts & kSubDomains) line("0.0.0.0 www.", "\n");
      break;
  }
}

constexpr std::uint8_t kNoPart = 0xFF;

// How an entry is written in a format: the parts of it written, and why a part (or the whole)
// is left out.
struct Plan {
  std::uint8_t parts = 0;
  std::uint8_t partlyWhy = kNoPart;  // an ExportSkip
};

Plan PlanEntry(const ExportSettings& s, std::string_view name, std::uint8_t wanted) {
  Plan plan;
  // Whether the name's own line, and its line for every name below, fit.
  const bool rpz = s.format == ExportFormat::Rpz;
  const std::size_t zone = rpz ? s.origin.size() + 1 : 0;
  const bool nameFits = name.size() + zone <= kMaxName;
  const bool belowFits = name.size() + zone + 2 <= kMaxName;
  const auto leftOut = [&](ExportSkip why) { plan.partlyWhy = static_cast<std::uint8_t>(why); };
  switch (s.format) {
    case ExportFormat::Rpz: {
      // A last label "rpz-ip", "rpz-nsdname", ... would make a trigger of another kind (on
      // the addresses in answers, on name servers); no such top-level name exists.
      const std::size_t dot = name.rfind('.');
      if (StartsWithIgnoreCase(name.substr(dot == std::string_view::npos ? 0 : dot + 1), "rpz-")) {
        leftOut(ExportSkip::NotAName);
        break;
      }
      if (wanted & kName) plan.parts |= nameFits ? kName : 0;
      if (wanted & kSubDomains) plan.parts |= belowFits ? kSubDomains : 0;
      if (plan.parts != wanted) leftOut(ExportSkip::TooLong);
      break;
    }
    case ExportFormat::Unbound:
    case ExportFormat::Dnsmasq:
      if (wanted == kName) {
        leftOut(ExportSkip::NameAlone);
      } else if (wanted == kSubDomains && s.format == ExportFormat::Unbound) {
        leftOut(ExportSkip::SubDomainsAlone);
      } else if (wanted == kSubDomains ? !belowFits : !nameFits) {
        leftOut(ExportSkip::TooLong);
      } else {
        plan.parts = wanted;
      }
      break;
    case ExportFormat::Hosts:
      // The name itself, and its www. name for the names below it.
      if (wanted & kName) plan.parts |= nameFits ? kName : 0;
      if (wanted & kSubDomains) plan.parts |= name.size() + 4 <= kMaxName ? kSubDomains : 0;
      if ((plan.parts & kName) != (wanted & kName))
        leftOut(ExportSkip::TooLong);
      else if (wanted & kSubDomains)
        leftOut(ExportSkip::OtherSubDomains);
      break;
  }
  return plan;
}

// The excepted hosts, each with every name below it, written to pass: after the refused names,
// which the formats' most specific rule overrides.
void PassExcepted(const ExportSettings& s, const ExceptionList& exceptions, std::string& out,
                  ExportReport& report) {
  if (s.format == ExportFormat::Hosts) return;
  const std::size_t zone = s.format == ExportFormat::Rpz ? s.origin.size() + 1 : 0;
  for (const std::string_view upper : exceptions.NamedHosts()) {
    const std::string name = AsciiLower(upper);
    if (NameProblem(name) || name.size() + zone + 2 > kMaxName) continue;
    switch (s.format) {
      case ExportFormat::Rpz:
        out += name + " CNAME rpz-passthru.\n*." + name + " CNAME rpz-passthru.\n";
        break;
      case ExportFormat::Unbound:
        out += "local-zone: \"" + name + ".\" transparent\n";
        break;
      case ExportFormat::Dnsmasq:
        out += "server=/" + name + "/#\n";
        break;
      case ExportFormat::Hosts:
        break;
    }
    ++report.passed;
  }
}

// What a line of the Domains list flags: the parts, and the name without the "." or "/" that
// says which (a plain line flags both) and without a final "/".
struct Flagged {
  std::string_view name;
  std::uint8_t wanted;
};

Flagged FlaggedBy(const ListLine& line) {
  Flagged f{line.value, static_cast<std::uint8_t>(kName | kSubDomains)};
  if (!line.expanded) {
    f.wanted = f.name[0] == '.' ? kSubDomains : kName;
    f.name.remove_prefix(1);
  }
  // "name/" is found only where the address's path begins right after the name.
  if (!f.name.empty() && f.name.back() == '/') f.name.remove_suffix(1);
  return f;
}

// One export: each entry is planned as it comes; the names to write wait in small batches,
// their slots in the set of names written being fetched meanwhile, and are then looked up and
// written in list order.
class DomainsExport {
 public:
  DomainsExport(std::string_view listText, const ExportSettings& settings, std::string& out)
      : settings_(settings),
        out_(out),
        seen_(arena_,
              static_cast<std::size_t>(std::count(listText.begin(), listText.end(), '\n'))) {
    arena_.reserve(listText.size());
    pending_.reserve(kBatch);
  }

  // Counts an entry of the list, and leaves it out or queues the parts of it that are written.
  void Take(const ListLine& line) {
    if (!status_.ok()) return;
    ++report_.entries;
    const Flagged f = FlaggedBy(line);
    if (const std::optional<ExportSkip> problem = NameProblem(f.name)) {
      ++report_.skipped[static_cast<std::size_t>(*problem)];
      return;
    }
    if (Excepted(f.name)) {
      ++report_.excepted;  // every name it flags is at or below an excepted host
      return;
    }
    Plan plan = PlanEntry(settings_, f.name, f.wanted);
    // A hosts file's www. line stands for the names below: not when an exception covers it.
    if (WwwExcepted(f.name, plan)) {
      plan.parts = static_cast<std::uint8_t>(plan.parts & ~kSubDomains);
      if (plan.parts == 0) {
        ++report_.excepted;
        return;
      }
    }
    if (plan.parts == 0) {
      ++report_.skipped[plan.partlyWhy];
      return;
    }
    if (plan.partlyWhy != kNoPart) ++report_.partly[plan.partlyWhy];
    Queue(f.name, plan.parts, f.wanted);
  }

  // Writes what waits, then the excepted hosts; not ok when the list is too large to export.
  platform::Status Finish() {
    if (!status_.ok()) return status_;
    Flush();
    if (settings_.exceptions != nullptr)
      PassExcepted(settings_, *settings_.exceptions, out_, report_);
    return status_;
  }

  const ExportReport& Report() const { return report_; }

 private:
  static constexpr std::size_t kBatch = 16;
  struct Pending {
    std::uint32_t offset, length;  // of the lower-cased name in arena_
    std::uint64_t hash;
    std::uint8_t parts;   // the parts of the entry written
    std::uint8_t wanted;  // the parts it flags
  };

  bool Excepted(std::string_view name) const {
    return settings_.exceptions != nullptr &&
           settings_.exceptions->Covering(ExceptionQuery::kDomain, name);
  }

  bool WwwExcepted(std::string_view name, const Plan& plan) const {
    return settings_.format == ExportFormat::Hosts && settings_.exceptions != nullptr &&
           (plan.parts & kSubDomains) != 0 && Excepted("www." + std::string(name));
  }

  void Queue(std::string_view name, std::uint8_t parts, std::uint8_t wanted) {
    const std::size_t offset = arena_.size();
    // Names are kept by 32-bit offsets into the arena.
    if (offset > UINT32_MAX - name.size()) {
      status_ = platform::Status::InvalidInput("the list is too large to export");
      return;
    }
    arena_.resize(offset + name.size());
    char* to = arena_.data() + offset;
    for (const char c : name) *to++ = AsciiLower(c);
    const Pending p{static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(name.size()),
                    seen_.Hash(std::string_view(arena_).substr(offset, name.size())), parts,
                    wanted};
    seen_.Prefetch(p.hash);
    pending_.push_back(p);
    if (pending_.size() == kBatch) Flush();
  }

  void Flush() {
    for (const Pending& p : pending_) {
      const std::uint8_t added = seen_.Add(p.offset, p.length, p.hash, p.parts);
      if (added)
        Lines(settings_.format, std::string_view(arena_).substr(p.offset, p.length), added,
              p.wanted, out_, report_.written);
      else
        ++report_.repeats;
    }
    pending_.clear();
  }

  const ExportSettings& settings_;
  std::string& out_;
  ExportReport report_;
  platform::Status status_;
  std::string arena_;  // the names written so far, lower-cased, for the repeats
  NameSet seen_;       // over arena_
  std::vector<Pending> pending_;
};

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
    case ExportSkip::TooLong:
      return "too long";
    case ExportSkip::NameAlone:
      return "the name alone";
    case ExportSkip::SubDomainsAlone:
      return "sub-domains alone";
    case ExportSkip::OtherSubDomains:
      return "other sub-domains";
  }
  return "?";
}

std::size_t ExportReport::Skipped() const {
  std::size_t n = 0;
  for (const std::size_t s : skipped) n += s;
  return n;
}

std::size_t ExportReport::Partly() const {
  std::size_t n = 0;
  for (const std::size_t s : partly) n += s;
  return n;
}

bool ValidExportOrigin(std::string_view name) {
  return !name.empty() && name.size() <= kMaxOrigin && !NameProblem(name);
}

ExportReport ExportDomainsList(std::string_view listText, const ExportSettings& settings,
                               std::string& out, platform::Status* status) {
  out.reserve(out.size() + 3 * listText.size());  // room for the longest lines of any format
  Header(settings, out);
  DomainsExport run(listText, settings, out);
  // The Domains list has "domain=product" lines, swapped on loading as the service does.
  ForEachListLine(listText, true, [&](const ListLine& line) { run.Take(line); });
  const platform::Status finished = run.Finish();
  if (status != nullptr) *status = finished;
  return run.Report();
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
