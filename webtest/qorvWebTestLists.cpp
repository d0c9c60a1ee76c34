#include "webtest/qorvWebTestLists.h"

#include <cmath>
#include <unordered_set>

#include "crypto/ListCipher.h"
#include "phishing/qxPhishing.h"
#include "platform/Clock.h"
#include "platform/Debug.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/ThreadSlot.h"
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

std::string ListBaseDir() {
  return platform::ProgramDirectory();
}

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

std::optional<std::string> ReadEncryptedListText(const std::string& path,
                                                 std::string_view keyText) {
  if (!platform::FileExists(path)) return std::nullopt;
  std::optional<std::string> bytes = platform::ReadWholeFile(path);
  if (!bytes) throw std::runtime_error("cannot read " + path);
  return DecipherListBytes(*bytes, keyText);
}

bool ReadEncryptedList(const std::string& path, std::string_view keyText,
                       std::vector<std::string>& lines) {
  std::optional<std::string> text = ReadEncryptedListText(path, keyText);
  if (!text) return false;
  lines = SplitListText(*text);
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

// Turns one line of a list file into its entries, calling emit(name, value) for each, with the
// value upper-cased and prefixed. valueBuffer is scratch space, reused from line to line.
template <class Emit>
void LineEntries(std::string_view line, bool swap, std::string& valueBuffer, Emit&& emit) {
  std::string_view name;
  valueBuffer.clear();
  if (swap) {
    // The line becomes Value "=" Name and is split again at its first "=". Comments are
    // recognised after the swap, so a swapped comment holding "=" survives as an entry.
    const NameValue nv = SplitEntry(line);
    if (StartsWith(nv.value, "//")) return;
    const std::size_t eq = nv.value.find('=');
    if (eq == std::string_view::npos) {
      name = nv.value;
      valueBuffer.append(nv.name);
    } else {
      name = nv.value.substr(0, eq);
      valueBuffer.append(nv.value.substr(eq + 1)).append("=").append(nv.name);
    }
  } else {
    if (StartsWith(line, "//")) return;
    const NameValue nv = SplitEntry(line);
    name = nv.name;
    valueBuffer.append(nv.value);
  }
  for (char& c : valueBuffer) c = AsciiUpper(c);
  std::string_view value = valueBuffer;
  if (value.empty()) return;
  if (StartsWith(value, "HTTP://")) {
    value.remove_prefix(7);
    if (value.empty()) return;
  }
  if (value[0] == '.' || value[0] == '/') {
    emit(name, std::string_view(), value);
  } else {
    emit(name, std::string_view("."), value);
    emit(name, std::string_view("/"), value);
  }
}

// Calls emit(name, prefix, value) for every entry of a list file's text, line by line as
// SplitListText cuts it.
template <class Emit>
void TextEntries(std::string_view text, bool swap, Emit&& emit) {
  const std::size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  std::string buffer;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = pos;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    LineEntries(text.substr(pos, end - pos), swap, buffer, emit);
    if (end < text.size() && text[end] == '\r') ++end;
    if (end < text.size() && text[end] == '\n') ++end;
    pos = end;
  }
}

}  // namespace

std::vector<std::string> PrepareListEntries(std::vector<std::string> lines, bool swap) {
  std::vector<std::string> out;
  std::string buffer;
  for (const std::string& line : lines)
    LineEntries(line, swap, buffer,
                [&](std::string_view name, std::string_view prefix, std::string_view value) {
                  std::string entry(name);
                  entry.append("=").append(prefix).append(value);
                  out.push_back(std::move(entry));
                });
  return out;
}

// ---------------------------------------------------------------------------------------------
// Snapshot

namespace {

// The entries that one load added to a list, with the index its queries use. Immutable once
// built; snapshots share chunks. The indexes read their values from text.
struct TListChunk {
  struct TLine {
    std::uint32_t begin;  // offset in text
    std::uint32_t length;
    std::uint32_t eq;  // offset of the first "=" within the line
  };
  std::string text;  // the entries' lines (and the bytes of dropped repeats)
  std::vector<TLine> lines;
  TContainedValueIndex hostIndex{text};  // entries compared with the host (no "/" in the line)
  TContainedValueIndex fullIndex{text};  // entries compared with the whole address
  TContainingIndex cookieIndex{text};
  detail::TArenaStringSet lineSet{text};  // good-bank lists: the lines, for dropping repeats

  std::size_t Size() const { return lines.size(); }
  std::string_view Line(std::size_t i) const {
    return std::string_view(text).substr(lines[i].begin, lines[i].length);
  }
  std::string_view Name(std::size_t i) const { return Line(i).substr(0, lines[i].eq); }
};

struct TList {
  std::vector<std::shared_ptr<const TListChunk>> chunks;
  std::uint32_t count = 0;
};

std::uint32_t Earlier(std::uint32_t a, std::uint32_t b) {
  return a < b ? a : b;
}

bool IsScanned(TDetectionKind kind) {
  return kind == TDetectionKind::dkCookie || kind == TDetectionKind::dkDomain ||
         kind == TDetectionKind::dkURL;
}

// Builds the chunk of one load straight from the file's text. An entry that could never be the
// first match of any query, because an earlier entry has the same value and is compared with the
// same text, is dropped (for the good-bank lists: an entry repeating an earlier line exactly);
// so a list that is rewritten unchanged does not grow.
std::shared_ptr<const TListChunk> BuildChunk(TDetectionKind kind, const TList& list,
                                             std::string_view fileText, bool swap) {
  auto chunk = std::make_shared<TListChunk>();
  // First pass: sizes, so that nothing is reallocated or rehashed while building.
  std::size_t count = 0, bytes = 0;
  std::size_t values[2] = {0, 0}, segments[2] = {0, 0};  // host index, full index
  const bool indexed = kind == TDetectionKind::dkDomain || kind == TDetectionKind::dkURL;
  TextEntries(fileText, swap, [&](std::string_view n, std::string_view p, std::string_view v) {
    ++count;
    bytes += n.size() + 1 + p.size() + v.size();
    if (indexed) {
      const int full = (n.find('/') != std::string_view::npos || p == "/" ||
                        v.find('/') != std::string_view::npos)
                           ? 1
                           : 0;
      ++values[full];
      segments[full] += TContainedValueIndex::Segments(v);  // a prefix adds no segment
    }
  });
  if (count == 0 || bytes >= UINT32_MAX / 2) return nullptr;
  chunk->text.reserve(bytes);
  chunk->lines.reserve(count);
  if (indexed) {
    chunk->hostIndex.Reserve(values[0], segments[0]);
    chunk->fullIndex.Reserve(values[1], segments[1]);
  }
  if (!IsScanned(kind)) chunk->lineSet.Reserve(count);

  // Second pass: the lines' text.
  struct TCandidate {
    TListChunk::TLine line;
    bool full;  // compared with the whole address: the line holds a "/"
  };
  std::vector<TCandidate> candidates;
  candidates.reserve(count);
  TextEntries(fileText, swap,
              [&](std::string_view name, std::string_view prefix, std::string_view value) {
                std::string& text = chunk->text;
                const auto begin = static_cast<std::uint32_t>(text.size());
                text.append(name).append("=").append(prefix).append(value);
                const bool full = name.find('/') != std::string_view::npos || prefix == "/" ||
                                  value.find('/') != std::string_view::npos;
                candidates.push_back({{begin, static_cast<std::uint32_t>(text.size() - begin),
                                       static_cast<std::uint32_t>(name.size())},
                                      full});
              });

  // Third pass: the index, in list order, with the table slots of entries a little ahead
  // fetched early (the table is large and read at random).
  constexpr std::size_t kAhead = 12;
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    if (indexed && c + kAhead < candidates.size()) {
      const TCandidate& a = candidates[c + kAhead];
      (a.full ? chunk->fullIndex : chunk->hostIndex)
          .Prefetch(a.line.begin + a.line.eq + 1, a.line.length - a.line.eq - 1);
    }
    const TListChunk::TLine& line = candidates[c].line;
    const std::uint32_t valueBegin = line.begin + line.eq + 1;
    const std::uint32_t valueLength = line.length - line.eq - 1;
    const std::string_view value = std::string_view(chunk->text).substr(valueBegin, valueLength);
    const auto index = static_cast<std::uint32_t>(chunk->Size());
    bool fresh = true;
    if (kind == TDetectionKind::dkCookie) {
      for (const auto& other : list.chunks)
        fresh = fresh && !other->cookieIndex.ContainsExact(value);
      fresh = fresh && chunk->cookieIndex.Add(valueBegin, valueLength, index);
    } else if (indexed) {
      const bool full = candidates[c].full;
      for (const auto& other : list.chunks)
        fresh = fresh && !(full ? other->fullIndex : other->hostIndex).ContainsExact(value);
      fresh =
          fresh && (full ? chunk->fullIndex : chunk->hostIndex).Add(valueBegin, valueLength, index);
    } else {
      const std::string_view text = std::string_view(chunk->text).substr(line.begin, line.length);
      for (const auto& other : list.chunks) fresh = fresh && !other->lineSet.Contains(text);
      fresh = fresh && chunk->lineSet.Insert(line.begin, line.length);
    }
    if (fresh) chunk->lines.push_back(line);
  }
  if (kind == TDetectionKind::dkCookie) chunk->cookieIndex.Seal();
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
  // Per list file: the modification time at its last load, and the stamp last judged (so that
  // an unchanged file costs one look-up and no conversion).
  std::array<double, kDetectionKindCount> dates{};
  std::array<std::optional<std::int64_t>, kDetectionKindCount> judged{};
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
  Publish(std::move(initial));
  UpdateLists();
}

TWebAddressTest::~TWebAddressTest() = default;

std::shared_ptr<const TWebAddressTest::Snapshot> TWebAddressTest::Published() const {
  std::lock_guard<std::mutex> lock(snapshotMutex_);
  return snapshot_;
}

void TWebAddressTest::Publish(std::shared_ptr<const Snapshot> next) {
  {
    std::lock_guard<std::mutex> lock(snapshotMutex_);
    snapshot_ = std::move(next);
  }
  version_.fetch_add(1, std::memory_order_acq_rel);
}

const TWebAddressTest::Snapshot& TWebAddressTest::Current() const {
  // Each thread keeps the snapshot it last used and takes the shared one again only when a
  // reload has published a new one, so queries do not contend on the reference count.
  struct Cache {
    std::uint64_t engine = 0;
    std::uint64_t version = 0;
    std::shared_ptr<const Snapshot> snap;
  };
  static const platform::ThreadSlot<Cache> slot;
  Cache& cache = slot.Get();
  const std::uint64_t v = version_.load(std::memory_order_acquire);
  if (cache.engine != id_ || cache.version != v || !cache.snap) {
    cache.snap = Published();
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
  if (st.stamp)
    if (const auto local = platform::StampToLocal(*st.stamp)) return *local;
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
    if (!st.stamp || st.stamp != snap.judged[k]) changed = true;
  }
  return changed;
}

void TWebAddressTest::UpdateLists() {
  if (!ListsChanged(Current())) return;
  std::lock_guard<std::mutex> lock(reloadMutex_);
  const std::shared_ptr<const Snapshot> current = Published();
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
      if (st.stamp && st.stamp == next->judged[k]) continue;
      next->judged[k] = st.stamp;
      changed = true;
      const double time = LoadTime(st);
      if (next->dates[k] >= time) continue;
      // Recorded before reading, so a file that fails to load is not tried again until it
      // changes.
      next->dates[k] = time;
      std::string text;
      try {
        text = ReadEncryptedListText(path, settings_.keyText).value_or(std::string());
      } catch (...) {
        text.clear();
      }
      TList& list = next->lists[k];
      if (auto chunk = BuildChunk(kind, list, text, ListFiles[k].swap)) {
        list.count += static_cast<std::uint32_t>(chunk->Size());
        list.chunks.push_back(std::move(chunk));
        if (!IsScanned(kind)) tablesChanged = true;
      }
    } catch (...) {
    }
  }
  if (!changed) return;
  if (tablesChanged) {
    next->tables = std::make_shared<const TPhishingTables>(
        MakePhishingTables(ListLines(next->lists[3]), ListLines(next->lists[4])));
  }
  Publish(std::move(next));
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
  auto key =
      platform::RegistryKey::Create(platform::RegHive::LocalMachine, kStatsKeyPath, kCounterAccess);
  if (!key) return;
  key->IncrementDword(DetectionStatNames[static_cast<std::size_t>(kind)]);
}

void TWebAddressTest::GetStatsText(std::string& text) {
  text.clear();
  auto key =
      platform::RegistryKey::Create(platform::RegHive::LocalMachine, kStatsKeyPath, kCounterAccess);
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
