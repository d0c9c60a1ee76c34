#include "webtest/ListSnapshot.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "support/AsciiText.h"
#include "webtest/ExceptionList.h"
#include "webtest/ListFile.h"
#include "webtest/ListIndex.h"

namespace ql {

// The entries of one load of a list, with the index its queries use.
class ListChunk {
 public:
  explicit ListChunk(ListShape shape) : shape(shape) {}
  ListChunk(const ListChunk&) = delete;
  ListChunk& operator=(const ListChunk&) = delete;

  const ListShape shape;

  // kContained: each line's value once, its entry kinds in the index, its name by number.
  std::string values;
  FormIndex index{values};
  std::string names;
  struct Span {
    std::uint32_t begin;
    std::uint32_t length;
  };
  std::vector<Span> nameSpans;        // by name number
  std::vector<std::uint32_t> nameOf;  // by line: its name number
  // By line (kContained) or entry (kContaining): its line in the file, from 1. Four bytes a
  // line, so that a verdict can say where its entry came from.
  std::vector<std::uint32_t> fileLines;

  // kContaining and kLines: the entries as Name=Value lines.
  struct EntryLine {
    std::uint32_t begin;  // offset in text
    std::uint32_t length;
    std::uint32_t eq;  // offset of the first "=" within the line
  };
  std::string text;
  std::vector<EntryLine> lines;
  ContainingIndex cookieIndex{text};
  detail::ArenaStringSet lineSet{text};

  std::string_view LineName(std::uint32_t line) const {
    const Span s = nameSpans[nameOf[line]];
    return std::string_view(names).substr(s.begin, s.length);
  }
  std::string_view Line(std::size_t i) const {
    return std::string_view(text).substr(lines[i].begin, lines[i].length);
  }
  std::string_view EntryName(std::size_t i) const { return Line(i).substr(0, lines[i].eq); }
  std::size_t EntryCount() const {
    if (shape != ListShape::kContained) return lines.size();
    std::size_t n = 0;
    for (std::uint32_t i = 0; i < index.Size(); ++i) {
      const std::uint8_t k = index.Kinds(i);
      n += ((k & (FormIndex::kDotHost | FormIndex::kDotFull)) ? 1 : 0) +
           ((k & FormIndex::kSlash) ? 1 : 0);
    }
    return n;
  }
};

namespace {

// The value a line keeps in the index, and the kinds of its entries.
struct LineForms {
  std::string_view value;
  std::uint8_t kinds;
};
LineForms FormsOf(const ListLine& l) {
  // A line holding "/" is compared with the whole address, otherwise with the host.
  const bool full =
      l.name.find('/') != std::string_view::npos || l.value.find('/') != std::string_view::npos;
  const std::uint8_t dot = full ? FormIndex::kDotFull : FormIndex::kDotHost;
  if (l.expanded) return {l.value, static_cast<std::uint8_t>(dot | FormIndex::kSlash)};
  return {l.value.substr(1), l.value[0] == '/' ? FormIndex::kSlash : dot};
}

// Shrinks a buffer that was sized for more than it came to hold, so that what a load keeps
// follows its entries.
template <class T>
void Fit(T& buffer) {
  if (buffer.capacity() - buffer.size() > buffer.capacity() / 8) buffer.shrink_to_fit();
}

// Ok when a load fits the limits, or why it is refused: its longest value and its values in all
// take these many bytes. indexMaxValue: the most one value may hold in the list's index,
// whatever the limits say.
platform::Status LimitsAllow(std::size_t longest, std::size_t bytes, const ListLimits& limits,
                             std::size_t indexMaxValue = SIZE_MAX) {
  if (longest > std::min(limits.maxValueBytes, indexMaxValue))
    return platform::Status::InvalidInput("a value of " + std::to_string(longest) +
                                          " bytes is longer than the index holds (" +
                                          std::to_string(limits.maxValueBytes) + " bytes)");
  if (bytes > std::min(limits.maxBytes, ListLimits::kMaxBytes))
    return platform::Status::InvalidInput("its values take " + std::to_string(bytes) +
                                          " bytes, more than the index holds (" +
                                          std::to_string(limits.maxBytes) + " bytes)");
  return platform::Status::OK();
}

std::shared_ptr<const ListChunk> BuildContained(std::string_view fileText, bool swap,
                                                const ListLimits& limits,
                                                platform::Status& refused) {
  // First pass: the sizes, so that nothing is reallocated while building.
  std::size_t lines = 0, valueBytes = 0, segments = 0, longest = 0;
  ForEachListLine(fileText, swap, [&](const ListLine& l) {
    const LineForms f = FormsOf(l);
    longest = std::max(longest, l.value.size());
    ++lines;
    valueBytes += f.value.size();
    segments += FormIndex::Segments(f.value);
  });
  refused = LimitsAllow(longest, valueBytes, limits, FormIndex::kMaxValueBytes);
  if (!refused.ok() || lines == 0) return nullptr;

  auto chunk = std::make_shared<ListChunk>(ListShape::kContained);
  chunk->values.reserve(valueBytes);
  chunk->nameOf.reserve(lines);
  chunk->index.Reserve(lines, segments);
  std::unordered_map<std::string_view, std::uint32_t> nameNumbers;
  // Lines go into the index a few behind the text, with the slots each will read fetched as it
  // arrives: the table is large and read at random, so the waits for memory overlap.
  chunk->fileLines.reserve(lines);
  struct Pending {
    std::uint32_t offset, length, name, fileLine;
    std::uint8_t kinds;
  };
  constexpr std::size_t kAhead = 8;
  Pending pending[kAhead];
  std::size_t queued = 0;
  const auto insert = [&](const Pending& p) {
    // A line whose entries all repeat earlier ones of this load leaves its value unused.
    if (chunk->index.Add(p.offset, p.length, p.kinds) != 0) {
      chunk->nameOf.push_back(p.name);
      chunk->fileLines.push_back(p.fileLine);
    }
  };
  ForEachListLine(fileText, swap, [&](const ListLine& l) {
    const LineForms f = FormsOf(l);
    const auto offset = static_cast<std::uint32_t>(chunk->values.size());
    chunk->values.append(f.value);
    chunk->index.Prefetch(f.value);
    // Names repeat a great deal (one product for many lines): each is kept once. The map's
    // keys point into the file's text, which outlives this build.
    auto [it, fresh] =
        nameNumbers.try_emplace(l.name, static_cast<std::uint32_t>(chunk->nameSpans.size()));
    if (fresh) {
      const auto begin = static_cast<std::uint32_t>(chunk->names.size());
      chunk->names.append(l.name);
      chunk->nameSpans.push_back({begin, static_cast<std::uint32_t>(l.name.size())});
    }
    Pending& slot = pending[queued++ % kAhead];
    if (queued > kAhead) insert(slot);
    slot = {offset, static_cast<std::uint32_t>(f.value.size()), it->second,
            static_cast<std::uint32_t>(l.number), f.kinds};
  });
  for (std::size_t i = queued > kAhead ? queued - kAhead : 0; i < queued; ++i)
    insert(pending[i % kAhead]);
  if (chunk->index.Size() == 0) return nullptr;
  Fit(chunk->values);
  Fit(chunk->names);
  Fit(chunk->nameOf);
  Fit(chunk->fileLines);
  return chunk;
}

// Cookies and the good-bank lists keep their entries as lines: the cookie query looks for the
// query inside the values, the good-bank lists go to the phishing tables as lines.
std::shared_ptr<const ListChunk> BuildLines(ListShape shape, std::string_view fileText, bool swap,
                                            const ListLimits& limits, platform::Status& refused) {
  const bool cookies = shape == ListShape::kContaining;
  const auto forEachEntry = [&](auto&& fn) {
    std::string entry;
    ForEachListLine(fileText, swap, [&](const ListLine& l) {
      ForEachLineEntry(l, entry, [&](std::string_view e) { fn(e, l.name.size(), l.number); });
    });
  };
  // First pass: the sizes of the entries.
  std::size_t count = 0, bytes = 0, longest = 0;
  forEachEntry([&](std::string_view entry, std::size_t eq, std::size_t) {
    longest = std::max(longest, entry.size() - eq - 1);
    ++count;
    bytes += entry.size();
  });
  refused = LimitsAllow(longest, bytes, limits);
  if (!refused.ok() || count == 0) return nullptr;

  auto chunk = std::make_shared<ListChunk>(shape);
  chunk->text.reserve(bytes);
  chunk->lines.reserve(count);
  if (!cookies) chunk->lineSet.Reserve(count);
  if (cookies) chunk->fileLines.reserve(count);
  forEachEntry([&](std::string_view entry, std::size_t eq, std::size_t number) {
    std::string& text = chunk->text;
    const auto begin = static_cast<std::uint32_t>(text.size());
    const auto length = static_cast<std::uint32_t>(entry.size());
    text.append(entry);
    const auto index = static_cast<std::uint32_t>(chunk->lines.size());
    const bool fresh =
        cookies ? chunk->cookieIndex.Add(begin + static_cast<std::uint32_t>(eq) + 1,
                                         length - static_cast<std::uint32_t>(eq) - 1, index)
                : chunk->lineSet.Insert(begin, length);
    if (!fresh) return text.resize(begin);  // a repeat within this load
    chunk->lines.push_back({begin, length, static_cast<std::uint32_t>(eq)});
    if (cookies) chunk->fileLines.push_back(static_cast<std::uint32_t>(number));
  });
  if (cookies) chunk->cookieIndex.Seal();
  if (chunk->lines.empty()) return nullptr;
  Fit(chunk->text);
  Fit(chunk->lines);
  Fit(chunk->fileLines);
  return chunk;
}

// The exceptions keep their entries by host (ExceptionList.h), with the same limits.
std::shared_ptr<const ExceptionList> BuildExceptions(std::string_view fileText,
                                                     const ListLimits& limits,
                                                     platform::Status& refused,
                                                     std::size_t& ignored) {
  std::size_t bytes = 0, longest = 0;
  ForEachListLine(fileText, false, [&](const ListLine& l) {
    longest = std::max(longest, l.value.size());
    bytes += l.value.size();
  });
  refused = LimitsAllow(longest, bytes, limits);
  if (!refused.ok()) return nullptr;
  auto list = std::make_shared<const ExceptionList>(ExceptionList::FromText(fileText));
  ignored = list->Ignored();
  if (list->Empty()) return nullptr;
  return list;
}

}  // namespace

std::size_t LoadedList::EntryCount() const {
  if (exceptions_) return exceptions_->EntryCount();
  return chunk_ ? chunk_->EntryCount() : 0;
}

std::vector<std::string> LoadedList::Entries() const {
  if (exceptions_) return exceptions_->Entries();
  std::vector<std::string> out;
  if (!chunk_) return out;
  const ListChunk& c = *chunk_;
  out.reserve(c.EntryCount());
  if (c.shape != ListShape::kContained) {
    for (std::size_t i = 0; i < c.lines.size(); ++i) out.emplace_back(c.Line(i));
    return out;
  }
  for (std::uint32_t i = 0; i < c.index.Size(); ++i) {
    const std::uint8_t k = c.index.Kinds(i);
    const std::string head = std::string(c.LineName(i)) + "=";
    if (k & (FormIndex::kDotHost | FormIndex::kDotFull))
      out.push_back(head + "." + std::string(c.index.Value(i)));
    if (k & FormIndex::kSlash) out.push_back(head + "/" + std::string(c.index.Value(i)));
  }
  return out;
}

void LoadedList::ForEachValue(
    const std::function<void(std::string_view value, bool hostOnly)>& f) const {
  if (!chunk_ || chunk_->shape != ListShape::kContained) return;
  const ListChunk& c = *chunk_;
  std::string value;
  for (std::uint32_t i = 0; i < c.index.Size(); ++i) {
    const std::uint8_t k = c.index.Kinds(i);
    const std::string_view rest = c.index.Value(i);
    if (k & (FormIndex::kDotHost | FormIndex::kDotFull)) {
      value.assign(1, '.').append(rest);
      // Compared with the whole address as well: that covers the host.
      f(value, (k & FormIndex::kDotFull) == 0);
    }
    if (k & FormIndex::kSlash) {
      value.assign(1, '/').append(rest);
      f(value, false);
    }
  }
}

std::optional<std::string_view> LoadedList::FirstContaining(std::string_view needle) const {
  const std::optional<ListFind> f = FindContaining(needle);
  if (!f) return std::nullopt;
  return f->name;
}

std::optional<std::string_view> LoadedList::FirstIn(std::string_view text, std::size_t hostBegin,
                                                    std::size_t hostEnd) const {
  const std::optional<ListFind> f = FindIn(text, hostBegin, hostEnd);
  if (!f) return std::nullopt;
  return f->name;
}

std::optional<ListFind> LoadedList::FindContaining(std::string_view needle) const {
  if (!chunk_) return std::nullopt;
  const std::uint32_t i = chunk_->cookieIndex.FindFirstContaining(needle);
  if (i == kNoEntry) return std::nullopt;
  return ListFind{chunk_->EntryName(i), i};
}

std::optional<ListFind> LoadedList::FindIn(std::string_view text, std::size_t hostBegin,
                                           std::size_t hostEnd) const {
  if (!chunk_) return std::nullopt;
  const std::uint32_t line = chunk_->index.FindFirstIn(text, hostBegin, hostEnd);
  if (line == kNoEntry) return std::nullopt;
  return ListFind{chunk_->LineName(line), line};
}

ListEntryDetail LoadedList::Detail(const ListFind& find, std::string_view text,
                                   std::size_t hostBegin, std::size_t hostEnd,
                                   std::size_t spanBegin, std::size_t spanEnd) const {
  ListEntryDetail d;
  if (!chunk_) return d;
  const ListChunk& c = *chunk_;
  if (find.line < c.fileLines.size()) d.fileLine = c.fileLines[find.line];
  if (c.shape != ListShape::kContained) {
    if (find.line < c.lines.size()) d.entry = std::string(c.Line(find.line));
    d.inSpan = true;
    return d;
  }
  const std::string_view value = c.index.Value(find.line);
  const std::uint8_t kinds = c.index.Kinds(find.line);
  // Whether separator + value occurs within text[from, to), and then whether one occurrence
  // lies within the span (a "/" entry's separator may be the one just before it).
  const auto form = [&](char separator, std::size_t from, std::size_t to) {
    // The entry as loaded; what it looks for is its separator and value.
    std::string entry = std::string(c.LineName(find.line)) + "=" + separator + std::string(value);
    const std::string_view needle = std::string_view(entry).substr(entry.size() - value.size() - 1);
    const std::string_view within = text.substr(0, std::min(to, text.size()));
    std::size_t p = FindFirst(within, needle, from);
    if (p == std::string_view::npos) return false;
    const std::size_t lead = separator == '/' ? 1 : 0;
    for (; p != std::string_view::npos; p = FindFirst(within, needle, p + 1)) {
      if (p + lead >= spanBegin && p + needle.size() <= spanEnd) {
        d.inSpan = true;
        break;
      }
    }
    d.entry = std::move(entry);
    return true;
  };
  if ((kinds & FormIndex::kDotHost) && form('.', hostBegin, hostEnd)) return d;
  if ((kinds & FormIndex::kDotFull) && form('.', 0, text.size())) return d;
  if ((kinds & FormIndex::kSlash) && form('/', 0, text.size())) return d;
  return d;
}

void LoadedList::FindInEach(const LoadedList* const* lists, std::size_t count,
                            std::string_view text, std::size_t hostBegin, std::size_t hostEnd,
                            std::optional<ListFind>* found) {
  // Every index of the process hashes with the same seed, so one index's starts serve all.
  const ListChunk* chunks[kMaxShared];
  std::size_t of[kMaxShared];  // the list each chunk answers for
  std::uint32_t best[kMaxShared];
  std::size_t n = 0;
  for (std::size_t i = 0; i < count; ++i) {
    found[i].reset();
    const ListChunk* c = lists[i]->chunk_.get();
    if (c == nullptr || c->index.Size() == 0) continue;
    if (n == kMaxShared) {
      found[i] = lists[i]->FindIn(text, hostBegin, hostEnd);
      continue;
    }
    of[n] = i;
    best[n] = c->index.FirstEmpty(text, hostBegin, hostEnd);
    chunks[n++] = c;
  }
  if (n == 0) return;
  FormIndex::Start starts[FormIndex::kStartBatch];
  for (std::size_t p = 0; p < text.size();) {
    const std::size_t places = chunks[0]->index.FindStarts(text, p, starts);
    for (std::size_t c = 0; c < n; ++c)
      best[c] = chunks[c]->index.MatchStarts(text, hostBegin, hostEnd, starts, places, best[c]);
  }
  for (std::size_t c = 0; c < n; ++c)
    if (best[c] != kNoEntry) found[of[c]] = ListFind{chunks[c]->LineName(best[c]), best[c]};
}

ListLoadResult LoadedList::Load(ListShape shape, std::string_view text, bool swap,
                                const ListLimits& limits) {
  // The list is built anew from the file alone: entries that only earlier versions of the file
  // held are gone, and what the earlier load held is freed once no snapshot holds it.
  ListLoadResult result;
  if (shape == ListShape::kExceptions) {
    std::shared_ptr<const ExceptionList> exceptions =
        BuildExceptions(text, limits, result.status, result.ignored);
    if (result.status.ok()) exceptions_ = std::move(exceptions);
  } else {
    std::shared_ptr<const ListChunk> chunk =
        shape == ListShape::kContained ? BuildContained(text, swap, limits, result.status)
                                       : BuildLines(shape, text, swap, limits, result.status);
    if (result.status.ok()) chunk_ = std::move(chunk);
  }
  result.entries = EntryCount();
  return result;
}

}  // namespace ql
