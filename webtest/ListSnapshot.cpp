#include "webtest/ListSnapshot.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "webtest/ListFile.h"
#include "webtest/ListIndex.h"

namespace ql {

// The entries that one load added to a list, with the index its queries use.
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

std::string TooLongValue(std::size_t bytes, const ListLimits& limits) {
  return "a value of " + std::to_string(bytes) + " bytes is longer than the index holds (" +
         std::to_string(limits.maxValueBytes) + " bytes)";
}
std::string TooManyBytes(std::size_t bytes, const ListLimits& limits) {
  return "its values take " + std::to_string(bytes) + " bytes, more than the index holds (" +
         std::to_string(limits.maxBytes) + " bytes)";
}

std::shared_ptr<const ListChunk> BuildContained(
    const std::vector<std::shared_ptr<const ListChunk>>& earlier, std::string_view fileText,
    bool swap, const ListLimits& limits, std::string& refused) {
  // First pass: what is new, and its sizes, so that nothing is reallocated while building and
  // a reload of mostly known entries takes room for the new ones only.
  std::vector<std::uint8_t> kept;
  std::size_t lines = 0, valueBytes = 0, segments = 0, longest = 0;
  ForEachListLine(fileText, swap, [&](const ListLine& l) {
    LineForms f = FormsOf(l);
    longest = std::max(longest, l.value.size());
    for (const auto& c : earlier) f.kinds &= static_cast<std::uint8_t>(~c->index.KindsOf(f.value));
    kept.push_back(f.kinds);
    if (f.kinds == 0) return;
    ++lines;
    valueBytes += f.value.size();
    segments += FormIndex::Segments(f.value);
  });
  if (longest > std::min(limits.maxValueBytes, FormIndex::kMaxValueBytes)) {
    refused = TooLongValue(longest, limits);
    return nullptr;
  }
  if (valueBytes > std::min(limits.maxBytes, ListLimits::kMaxBytes)) {
    refused = TooManyBytes(valueBytes, limits);
    return nullptr;
  }
  if (lines == 0) return nullptr;

  auto chunk = std::make_shared<ListChunk>(ListShape::kContained);
  chunk->values.reserve(valueBytes);
  chunk->nameOf.reserve(lines);
  chunk->index.Reserve(lines, segments);
  std::unordered_map<std::string_view, std::uint32_t> nameNumbers;
  // Lines go into the index a few behind the text, with the slots each will read fetched as it
  // arrives: the table is large and read at random, so the waits for memory overlap.
  struct Pending {
    std::uint32_t offset, length, name;
    std::uint8_t kinds;
  };
  constexpr std::size_t kAhead = 8;
  Pending pending[kAhead];
  std::size_t queued = 0;
  const auto insert = [&](const Pending& p) {
    // A line whose entries all repeat earlier ones of this load leaves its value unused.
    if (chunk->index.Add(p.offset, p.length, p.kinds) != 0) chunk->nameOf.push_back(p.name);
  };
  std::size_t n = 0;
  ForEachListLine(fileText, swap, [&](const ListLine& l) {
    const std::uint8_t kinds = kept[n++];
    if (kinds == 0) return;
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
    slot = {offset, static_cast<std::uint32_t>(f.value.size()), it->second, kinds};
  });
  for (std::size_t i = queued > kAhead ? queued - kAhead : 0; i < queued; ++i)
    insert(pending[i % kAhead]);
  if (chunk->index.Size() == 0) return nullptr;
  Fit(chunk->values);
  Fit(chunk->names);
  Fit(chunk->nameOf);
  return chunk;
}

// Cookies and the good-bank lists keep their entries as lines: the cookie query looks for the
// query inside the values, the good-bank lists go to the phishing tables as lines.
std::shared_ptr<const ListChunk> BuildLines(
    ListShape shape, const std::vector<std::shared_ptr<const ListChunk>>& earlier,
    std::string_view fileText, bool swap, const ListLimits& limits, std::string& refused) {
  const bool cookies = shape == ListShape::kContaining;
  const auto known = [&](std::string_view line, std::string_view value) {
    for (const auto& c : earlier)
      if (cookies ? c->cookieIndex.ContainsExact(value) : c->lineSet.Contains(line)) return true;
    return false;
  };
  const auto forEachEntry = [&](auto&& fn) {
    std::string entry;
    ForEachListLine(fileText, swap, [&](const ListLine& l) {
      const auto emit = [&](char prefix) {
        entry.assign(l.name).append("=");
        if (prefix != 0) entry.push_back(prefix);
        entry.append(l.value);
        fn(std::string_view(entry), l.name.size());
      };
      if (!l.expanded) return emit(0);
      emit('.');
      emit('/');
    });
  };
  // First pass: the sizes of the entries that earlier loads do not hold already.
  std::size_t count = 0, bytes = 0, longest = 0;
  forEachEntry([&](std::string_view entry, std::size_t eq) {
    longest = std::max(longest, entry.size() - eq - 1);
    if (known(entry, entry.substr(eq + 1))) return;
    ++count;
    bytes += entry.size();
  });
  if (longest > limits.maxValueBytes) {
    refused = TooLongValue(longest, limits);
    return nullptr;
  }
  if (bytes > std::min(limits.maxBytes, ListLimits::kMaxBytes)) {
    refused = TooManyBytes(bytes, limits);
    return nullptr;
  }
  if (count == 0) return nullptr;

  auto chunk = std::make_shared<ListChunk>(shape);
  chunk->text.reserve(bytes);
  chunk->lines.reserve(count);
  if (!cookies) chunk->lineSet.Reserve(count);
  forEachEntry([&](std::string_view entry, std::size_t eq) {
    if (known(entry, entry.substr(eq + 1))) return;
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
  });
  if (cookies) chunk->cookieIndex.Seal();
  if (chunk->lines.empty()) return nullptr;
  Fit(chunk->text);
  Fit(chunk->lines);
  return chunk;
}

// One chunk holding the entries of a and then those of b, in that order, so that the first
// match stays the first. b holds nothing that could never come first behind a (its loads left
// such entries out), so every entry is kept. Nothing when the two together pass the limits.
std::shared_ptr<const ListChunk> MergeContained(const ListChunk& a, const ListChunk& b) {
  std::size_t lines = 0, valueBytes = 0, segments = 0;
  for (const ListChunk* c : {&a, &b})
    for (std::uint32_t i = 0; i < c->index.Size(); ++i) {
      ++lines;
      valueBytes += c->index.Value(i).size();
      segments += FormIndex::Segments(c->index.Value(i));
    }
  if (valueBytes > ListLimits::kMaxBytes) return nullptr;
  auto chunk = std::make_shared<ListChunk>(ListShape::kContained);
  chunk->values.reserve(valueBytes);
  chunk->nameOf.reserve(lines);
  chunk->index.Reserve(lines, segments);
  // Names are kept once, as in a load; the keys point into a and b, which outlive the merge.
  std::unordered_map<std::string_view, std::uint32_t> nameNumbers;
  for (const ListChunk* c : {&a, &b})
    for (std::uint32_t i = 0; i < c->index.Size(); ++i) {
      const std::string_view value = c->index.Value(i);
      const auto offset = static_cast<std::uint32_t>(chunk->values.size());
      chunk->values.append(value);
      if (chunk->index.Add(offset, static_cast<std::uint32_t>(value.size()), c->index.Kinds(i)) ==
          0) {
        chunk->values.resize(offset);
        continue;
      }
      const std::string_view name = c->LineName(i);
      auto [it, fresh] =
          nameNumbers.try_emplace(name, static_cast<std::uint32_t>(chunk->nameSpans.size()));
      if (fresh) {
        const auto begin = static_cast<std::uint32_t>(chunk->names.size());
        chunk->names.append(name);
        chunk->nameSpans.push_back({begin, static_cast<std::uint32_t>(name.size())});
      }
      chunk->nameOf.push_back(it->second);
    }
  Fit(chunk->values);
  Fit(chunk->names);
  return chunk;
}

std::shared_ptr<const ListChunk> MergeLines(const ListChunk& a, const ListChunk& b) {
  const bool cookies = a.shape == ListShape::kContaining;
  if (a.text.size() + b.text.size() > ListLimits::kMaxBytes) return nullptr;
  auto chunk = std::make_shared<ListChunk>(a.shape);
  chunk->text.reserve(a.text.size() + b.text.size());
  chunk->lines.reserve(a.lines.size() + b.lines.size());
  if (!cookies) chunk->lineSet.Reserve(a.lines.size() + b.lines.size());
  for (const ListChunk* c : {&a, &b})
    for (std::size_t i = 0; i < c->lines.size(); ++i) {
      const ListChunk::EntryLine& l = c->lines[i];
      std::string& text = chunk->text;
      const auto begin = static_cast<std::uint32_t>(text.size());
      text.append(c->Line(i));
      const auto index = static_cast<std::uint32_t>(chunk->lines.size());
      const bool fresh = cookies
                             ? chunk->cookieIndex.Add(begin + l.eq + 1, l.length - l.eq - 1, index)
                             : chunk->lineSet.Insert(begin, l.length);
      if (!fresh) {
        text.resize(begin);
        continue;
      }
      chunk->lines.push_back({begin, l.length, l.eq});
    }
  if (cookies) chunk->cookieIndex.Seal();
  Fit(chunk->text);
  Fit(chunk->lines);
  return chunk;
}

}  // namespace

std::size_t LoadedList::EntryCount() const {
  std::size_t n = 0;
  for (const auto& c : chunks_) n += c->EntryCount();
  return n;
}

std::vector<std::string> LoadedList::Entries() const {
  std::vector<std::string> out;
  out.reserve(EntryCount());
  for (const auto& c : chunks_) {
    if (c->shape != ListShape::kContained) {
      for (std::size_t i = 0; i < c->lines.size(); ++i) out.emplace_back(c->Line(i));
      continue;
    }
    for (std::uint32_t i = 0; i < c->index.Size(); ++i) {
      const std::uint8_t k = c->index.Kinds(i);
      const std::string head = std::string(c->LineName(i)) + "=";
      if (k & (FormIndex::kDotHost | FormIndex::kDotFull))
        out.push_back(head + "." + std::string(c->index.Value(i)));
      if (k & FormIndex::kSlash) out.push_back(head + "/" + std::string(c->index.Value(i)));
    }
  }
  return out;
}

std::optional<std::string_view> LoadedList::FirstContaining(std::string_view needle) const {
  for (const auto& c : chunks_) {
    const std::uint32_t i = c->cookieIndex.FindFirstContaining(needle);
    if (i != kNoEntry) return c->EntryName(i);
  }
  return std::nullopt;
}

std::optional<std::string_view> LoadedList::FirstIn(std::string_view text, std::size_t hostBegin,
                                                    std::size_t hostEnd) const {
  constexpr std::size_t kShared = 8;
  if (chunks_.size() <= 1 || chunks_.size() > kShared) {
    for (const auto& c : chunks_) {
      const std::uint32_t line = c->index.FindFirstIn(text, hostBegin, hostEnd);
      if (line != kNoEntry) return c->LineName(line);
    }
    return std::nullopt;
  }
  // Several chunks: the places where entries may start are worked out once for all of them.
  // The first chunk with a match answers, with its lowest matching line.
  std::uint32_t best[kShared] = {};
  for (std::size_t c = 0; c < chunks_.size(); ++c)
    best[c] = chunks_[c]->index.FirstEmpty(text, hostBegin, hostEnd);
  FormIndex::Start starts[FormIndex::kStartBatch];
  for (std::size_t p = 0; p < text.size();) {
    const std::size_t found = chunks_[0]->index.FindStarts(text, p, starts);
    for (std::size_t c = 0; c < chunks_.size(); ++c)
      best[c] = chunks_[c]->index.MatchStarts(text, hostBegin, hostEnd, starts, found, best[c]);
  }
  for (std::size_t c = 0; c < chunks_.size(); ++c)
    if (best[c] != kNoEntry) return chunks_[c]->LineName(best[c]);
  return std::nullopt;
}

ListAppend LoadedList::Append(ListShape shape, std::string_view text, bool swap,
                              const ListLimits& limits) {
  ListAppend result;
  std::shared_ptr<const ListChunk> chunk =
      shape == ListShape::kContained
          ? BuildContained(chunks_, text, swap, limits, result.refused)
          : BuildLines(shape, chunks_, text, swap, limits, result.refused);
  if (!chunk) return result;
  result.added = true;
  chunks_.push_back(std::move(chunk));
  // Once there are more than kMaxChunks, the newest joins the one before it. A reload reads its
  // whole file anyway, so merging the smaller chunks at the end costs no more than that read,
  // while the first (and largest) chunk is rebuilt only when the ones behind it are many and
  // large, and a query looks in a few indexes however many reloads there were.
  while (chunks_.size() > kMaxChunks) {
    const ListChunk& a = *chunks_[chunks_.size() - 2];
    const ListChunk& b = *chunks_.back();
    std::shared_ptr<const ListChunk> merged =
        shape == ListShape::kContained ? MergeContained(a, b) : MergeLines(a, b);
    if (!merged) break;  // too large together: they stay apart
    chunks_.pop_back();
    chunks_.back() = std::move(merged);
  }
  return result;
}

}  // namespace ql
