#include "webtest/qorvWebTestLists.h"

#include <cmath>
#include <unordered_set>

#include "crypto/ListCipher.h"
#include "phishing/qxPhishing.h"
#include "platform/Clock.h"
#include "platform/Debug.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "support/AsciiText.h"
#include "webtest/ListIndex.h"

namespace ql {

const std::array<std::string_view, kDetectionKindCount> DetectionStatNames = {
    "Cookies", "Domains", "URLs", "Fake Banks", "Suspected Phishings"};

const std::array<TListFileInfo, kDetectionKindCount> ListFiles = {{
    {"Includes\\Cookies.wql", true},
    {"Includes\\Domains.wql", true},
    {"Includes\\URL-Blacklist.wql", false},
    {"Includes\\GoodBanks.wql", false},
    {"Includes\\GoodBankScripts.wql", false},
}};

std::string ListBaseDir() { return platform::ProgramDirectory(); }

// ---------------------------------------------------------------------------------------------
// Reading and preparing list files

std::vector<std::string> SplitListText(std::string_view text) {
  const std::size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = pos;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    lines.emplace_back(text.substr(pos, end - pos));
    if (end < text.size() && text[end] == '\r') ++end;
    if (end < text.size() && text[end] == '\n') ++end;
    pos = end;
  }
  return lines;
}

bool ReadEncryptedList(const std::string& path, std::string_view keyText,
                       std::vector<std::string>& lines) {
  if (!platform::FileExists(path)) return false;
  std::optional<std::string> bytes = platform::ReadWholeFile(path);
  if (!bytes) throw std::runtime_error("cannot read " + path);
  lines = SplitListText(DecipherListBytes(*bytes, keyText));
  return true;
}

namespace {

// Name is the text before the first "=", Value the text after it; a line without "=" has both
// empty.
struct NameValue {
  std::string_view name;
  std::string_view value;
};
NameValue SplitEntry(std::string_view line) {
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return {};
  return {line.substr(0, eq), line.substr(eq + 1)};
}

}  // namespace

std::vector<std::string> PrepareListEntries(std::vector<std::string> lines, bool swap) {
  if (swap) {
    for (std::string& line : lines) {
      const NameValue nv = SplitEntry(line);
      std::string swapped;
      swapped.reserve(line.size() + 1);
      swapped.append(nv.value).append("=").append(nv.name);
      line = std::move(swapped);
    }
  }
  std::vector<std::string> out;
  out.reserve(lines.size() * 2);
  for (const std::string& line : lines) {
    // Comments are recognised after the swap, so a swapped comment holding "=" survives.
    if (StartsWith(line, "//")) continue;
    const NameValue nv = SplitEntry(line);
    std::string value = AsciiUpper(nv.value);
    if (value.empty()) continue;
    if (StartsWith(value, "HTTP://")) {
      value.erase(0, 7);
      if (value.empty()) continue;
    }
    if (value[0] == '.' || value[0] == '/') {
      out.emplace_back(std::string(nv.name) + "=" + value);
    } else {
      out.emplace_back(std::string(nv.name) + "=." + value);
      out.emplace_back(std::string(nv.name) + "=/" + value);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Snapshot

namespace {

// The entries that one load added to a list, with the index its queries use. Immutable once
// built; snapshots share chunks.
struct TListChunk {
  std::string text;                 // the entries' lines back to back
  std::vector<std::uint32_t> begin;  // line i is text[begin[i], begin[i+1])
  std::vector<std::uint32_t> eq;     // offset of the first "=" within line i
  std::uint32_t base = 0;            // list position of the chunk's first entry
  TContainedValueIndex hostIndex;    // entries compared with the host (no "/" in the line)
  TContainedValueIndex fullIndex;    // entries compared with the whole address
  TContainingIndex cookieIndex;
  std::unordered_set<std::string_view> lineSet;  // good-bank lists: views into text

  std::size_t Size() const { return eq.size(); }
  std::string_view Line(std::size_t i) const {
    return std::string_view(text).substr(begin[i], begin[i + 1] - begin[i]);
  }
  std::string_view Name(std::size_t i) const { return Line(i).substr(0, eq[i]); }
  std::string_view Value(std::size_t i) const { return Line(i).substr(eq[i] + 1); }
};

struct TList {
  std::vector<std::shared_ptr<const TListChunk>> chunks;
  std::uint32_t count = 0;
};

std::uint32_t Earlier(std::uint32_t a, std::uint32_t b) { return a < b ? a : b; }

// Builds the chunk of a load. An entry that could never be the first match of any query, since
// an earlier entry has the same value and is compared with the same text, is dropped; so a list
// that is rewritten unchanged does not grow.
std::shared_ptr<const TListChunk> BuildChunk(TDetectionKind kind, const TList& list,
                                             const std::vector<std::string>& entries) {
  auto chunk = std::make_shared<TListChunk>();
  chunk->base = list.count;
  std::size_t total = 0;
  for (const std::string& e : entries) total += e.size();
  chunk->text.reserve(total);
  chunk->begin.reserve(entries.size() + 1);
  chunk->eq.reserve(entries.size());

  const bool scanned = kind == TDetectionKind::dkCookie || kind == TDetectionKind::dkDomain ||
                       kind == TDetectionKind::dkURL;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> lineRefs;  // good-bank lists
  for (const std::string& entry : entries) {
    const std::size_t eq = entry.find('=');
    const std::string_view value = std::string_view(entry).substr(eq + 1);
    const auto index = static_cast<std::uint32_t>(chunk->Size());
    if (scanned) {
      bool fresh;
      if (kind == TDetectionKind::dkCookie) {
        fresh = true;
        for (const auto& c : list.chunks) fresh = fresh && !c->cookieIndex.ContainsExact(value);
        fresh = fresh && chunk->cookieIndex.Add(value, index);
      } else {
        const bool full = entry.find('/') != std::string::npos;
        auto pick = [full](const TListChunk& c) -> const TContainedValueIndex& {
          return full ? c.fullIndex : c.hostIndex;
        };
        fresh = true;
        for (const auto& c : list.chunks) fresh = fresh && !pick(*c).ContainsExact(value);
        fresh = fresh && (full ? chunk->fullIndex : chunk->hostIndex).Add(value, index);
      }
      if (!fresh) continue;
    } else {
      bool fresh = true;
      for (const auto& c : list.chunks) fresh = fresh && c->lineSet.count(entry) == 0;
      for (const auto& r : lineRefs)
        fresh = fresh && std::string_view(chunk->text).substr(r.first, r.second) != entry;
      if (!fresh) continue;
      lineRefs.emplace_back(static_cast<std::uint32_t>(chunk->text.size()),
                            static_cast<std::uint32_t>(entry.size()));
    }
    chunk->begin.push_back(static_cast<std::uint32_t>(chunk->text.size()));
    chunk->eq.push_back(static_cast<std::uint32_t>(eq));
    chunk->text.append(entry);
  }
  chunk->begin.push_back(static_cast<std::uint32_t>(chunk->text.size()));
  if (kind == TDetectionKind::dkCookie) chunk->cookieIndex.Seal();
  for (const auto& r : lineRefs) chunk->lineSet.insert(std::string_view(chunk->text).substr(r.first, r.second));
  if (chunk->Size() == 0) return nullptr;
  return chunk;
}

std::vector<std::string> ListLines(const TList& list) {
  std::vector<std::string> lines;
  lines.reserve(list.count);
  for (const auto& c : list.chunks)
    for (std::size_t i = 0; i < c->Size(); ++i) lines.emplace_back(c->Line(i));
  return lines;
}

std::atomic<std::uint64_t> g_nextEngineId{1};

}  // namespace

struct TWebAddressTest::Snapshot {
  std::array<TList, kDetectionKindCount> lists;
  std::array<double, kDetectionKindCount> dates{};
  std::shared_ptr<const TPhishingTables> tables;
};

// ---------------------------------------------------------------------------------------------
// Engine

TWebAddressTest::TWebAddressTest(TWebAddressTestSettings settings)
    : settings_([&] {
        if (settings.baseDir.empty()) settings.baseDir = ListBaseDir();
        if (settings.keyText.empty()) settings.keyText = *ListKeyTextFromHex(kDefaultListKeyHex);
        return settings;
      }()),
      id_(g_nextEngineId.fetch_add(1)) {
  auto initial = std::make_shared<Snapshot>();
  initial->tables = std::make_shared<const TPhishingTables>(MakePhishingTables({}, {}));
  snapshot_.store(std::move(initial));
  UpdateLists();
}

TWebAddressTest::~TWebAddressTest() = default;

const TWebAddressTest::Snapshot& TWebAddressTest::Current() const {
  // Each thread keeps the snapshot it last used and takes the shared one again only when a
  // reload has published a new one, so queries do not contend on the reference count.
  struct Cache {
    std::uint64_t engine = 0;
    std::uint64_t version = 0;
    std::shared_ptr<const Snapshot> snap;
  };
  thread_local Cache cache;
  const std::uint64_t v = version_.load(std::memory_order_acquire);
  if (cache.engine != id_ || cache.version != v || !cache.snap) {
    cache.snap = snapshot_.load(std::memory_order_acquire);
    cache.engine = id_;
    cache.version = v;
  }
  return *cache.snap;
}

namespace {

std::string FilePath(const std::string& baseDir, std::string_view fileName) {
  return baseDir + platform::NativePath(fileName);
}

void ReportMissing(std::string_view fileName) {
  std::string text = "qorvWebTestLists.AddListFromFile: missing file ";
  text.append(fileName);
  platform::DebugOutput(text);
}

// The modification time a load is judged by: the file's, or when that cannot be had, the
// current local date-time rounded to the whole day.
double LoadTime(const platform::FileStatus& st) {
  if (st.modified) return *st.modified;
  return std::round(platform::NowLocalDateTime());
}

}  // namespace

bool TWebAddressTest::ListsChanged(const Snapshot& snap) const {
  bool changed = false;
  for (std::size_t k = 0; k < kDetectionKindCount; ++k) {
    const platform::FileStatus st =
        platform::QueryFileStatus(FilePath(settings_.baseDir, ListFiles[k].fileName));
    if (!st.isFile) {
      ReportMissing(ListFiles[k].fileName);
      continue;
    }
    if (snap.dates[k] < LoadTime(st)) changed = true;
  }
  return changed;
}

void TWebAddressTest::UpdateLists() {
  if (!ListsChanged(Current())) return;
  std::lock_guard<std::mutex> lock(reloadMutex_);
  const std::shared_ptr<const Snapshot> current = snapshot_.load();
  auto next = std::make_shared<Snapshot>(*current);
  bool changed = false;
  bool tablesChanged = false;
  for (std::size_t k = 0; k < kDetectionKindCount; ++k) {
    const auto kind = static_cast<TDetectionKind>(k);
    // AddListFromFile: everything that goes wrong while loading one file is absorbed.
    try {
      const std::string path = FilePath(settings_.baseDir, ListFiles[k].fileName);
      const platform::FileStatus st = platform::QueryFileStatus(path);
      if (!st.isFile) continue;
      const double time = LoadTime(st);
      if (next->dates[k] >= time) continue;
      // Recorded before reading, so a file that fails to load is not tried again until it
      // changes.
      next->dates[k] = time;
      changed = true;
      std::vector<std::string> lines;
      try {
        ReadEncryptedList(path, settings_.keyText, lines);
      } catch (...) {
        lines.clear();
      }
      std::vector<std::string> entries = PrepareListEntries(std::move(lines), ListFiles[k].swap);
      TList& list = next->lists[k];
      if (auto chunk = BuildChunk(kind, list, entries)) {
        list.count += static_cast<std::uint32_t>(chunk->Size());
        list.chunks.push_back(std::move(chunk));
        if (kind == TDetectionKind::dkBankHijack || kind == TDetectionKind::dkPhishing)
          tablesChanged = true;
      }
    } catch (...) {
    }
  }
  if (!changed) return;
  if (tablesChanged) {
    next->tables = std::make_shared<const TPhishingTables>(MakePhishingTables(
        ListLines(next->lists[3]), ListLines(next->lists[4])));
  }
  snapshot_.store(std::move(next), std::memory_order_release);
  version_.fetch_add(1, std::memory_order_acq_rel);
}

std::vector<std::string> TWebAddressTest::Lists(TDetectionKind kind) const {
  return ListLines(Current().lists[static_cast<std::size_t>(kind)]);
}

double TWebAddressTest::ListDates(TDetectionKind kind) const {
  return Current().dates[static_cast<std::size_t>(kind)];
}

// ---------------------------------------------------------------------------------------------
// Counters

namespace {
constexpr std::uint32_t kCounterAccess = platform::KEY_ALL_ACCESS | platform::KEY_WOW64_32KEY;
}

void TWebAddressTest::CountDetection(TDetectionKind kind) {
  if (!settings_.countDetections) return;
  auto key = platform::RegistryKey::Create(platform::RegHive::LocalMachine, kStatsKeyPath,
                                           kCounterAccess);
  if (!key) return;
  key->IncrementDword(DetectionStatNames[static_cast<std::size_t>(kind)]);
}

void TWebAddressTest::GetStatsText(std::string& text) {
  text.clear();
  auto key = platform::RegistryKey::Create(platform::RegHive::LocalMachine, kStatsKeyPath,
                                           kCounterAccess);
  if (!key) return;
  for (std::string_view name : DetectionStatNames) {
    std::uint32_t count = 0;
    const std::optional<platform::RegValue> v = key->Query(name);
    if (v && v->type == platform::RegType::Dword) count = platform::DwordFromData(v->data);
    text.append(name).append("=").append(std::to_string(count)).append("\r\n");
  }
}

// ---------------------------------------------------------------------------------------------
// Queries

bool TWebAddressTest::TestCookie(std::string_view value, std::string& product) {
  product = "n/a";
  std::string h = AsciiUpper(value);
  std::size_t p = FindFirst(h, "://");
  if (p != std::string::npos) h.erase(0, p + 3);
  p = h.find('/');
  if (p != std::string::npos) h.erase(p);
  p = h.find('@');
  if (p != std::string::npos) h.erase(0, p + 1);
  if (StartsWithIgnoreCase(h, "www.")) h.erase(0, 4);

  const Snapshot& snap = Current();
  for (const auto& chunk : snap.lists[0].chunks) {
    const std::uint32_t i = chunk->cookieIndex.FindFirstContaining(h);
    if (i == kNoEntry) continue;
    product = std::string(chunk->Name(i));
    CountDetection(TDetectionKind::dkCookie);
    return true;
  }
  return false;
}

bool TWebAddressTest::TestDomain(std::string_view value, std::string& product) {
  product = "n/a";
  const std::string t = AsciiUpper(value);
  const Snapshot& snap = Current();
  for (const auto& chunk : snap.lists[1].chunks) {
    const std::uint32_t i =
        Earlier(chunk->hostIndex.FindFirstIn(t), chunk->fullIndex.FindFirstIn(t));
    if (i == kNoEntry) continue;
    product = std::string(chunk->Name(i));
    CountDetection(TDetectionKind::dkDomain);
    return true;
  }
  return false;
}

bool TWebAddressTest::TestURL(std::string_view value, std::string& product,
                              TDetectionKinds& found) {
  UpdateLists();
  product = "n/a";
  found = 0;
  bool result = false;
  // Anything raised from here on ends the test with what it had reached.
  try {
    const std::string full = AsciiUpper(value);
    const std::size_t scheme = FindFirst(full, "://");
    if (scheme == std::string::npos) return false;
    std::string_view host = std::string_view(full).substr(scheme + 3);
    host = host.substr(0, host.find('/'));

    const Snapshot& snap = Current();
    for (TDetectionKind kind : {TDetectionKind::dkDomain, TDetectionKind::dkURL}) {
      for (const auto& chunk : snap.lists[static_cast<std::size_t>(kind)].chunks) {
        const std::uint32_t i =
            Earlier(chunk->fullIndex.FindFirstIn(full), chunk->hostIndex.FindFirstIn(host));
        if (i == kNoEntry) continue;
        result = true;
        product = std::string(chunk->Name(i));
        found |= KindFlag(kind);
        CountDetection(kind);
        break;
      }
    }
    TSpoofingKind spoof = TSpoofingKind::skNone;
    if (CheckURLSpoofing(*snap.tables, full, spoof)) {
      result = true;
      product = std::string(SpoofingKindNames[static_cast<std::size_t>(spoof)]);
      found |= KindFlag(TDetectionKind::dkPhishing);
      CountDetection(TDetectionKind::dkPhishing);
    }
  } catch (...) {
  }
  return result;
}

int TWebAddressTest::TestAddress(std::string_view query, std::string& text) {
  text = "0";
  const std::size_t eq = query.find('=');
  if (eq == std::string_view::npos) return 404;
  const std::string kind = AsciiUpper(query.substr(0, eq));
  const std::string value = AsciiUpper(query.substr(eq + 1));
  std::string product;
  if (kind == "COOKIE") {
    if (!TestCookie(value, product)) return 204;
    text = "product=" + product;
    return 200;
  }
  if (kind == "URL") {
    TDetectionKinds found = 0;
    if (!TestURL(value, product, found)) return 204;
    text = "product=" + product;
    if (found & KindFlag(TDetectionKind::dkPhishing)) text += "\r\nphishing=1";
    if (found & KindFlag(TDetectionKind::dkDomain)) text += "\r\ndomain=1";
    if (found & KindFlag(TDetectionKind::dkURL)) text += "\r\nurl=1";
    return 200;
  }
  if (kind == "DOMAIN") {
    if (!TestDomain(value, product)) return 204;
    text = "product=" + product;
    return 200;
  }
  return 400;
}

}  // namespace ql
