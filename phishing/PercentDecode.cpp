#include "phishing/PercentDecode.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "support/AsciiText.h"

namespace ql {

namespace {

// Decoding is defined as 492 replace-all passes: for each byte value B from 10 to 255, first
// "%" + upper-case hex(B), then "%" + lower-case hex(B). Occurrences of one pattern never
// overlap (hex digits are never "%"), so a pass replaces exactly the occurrences present when it
// starts. A replacement turns "%xy" into one byte c and can only change the three-byte windows
// that now contain c: the one starting at c (new escape when c is "%") and the two starting
// one and two bytes before it (new escape when c is a hex digit). Such a new escape is decoded
// by the first later pass whose pattern it is. PercentDecode runs these events in pass order
// instead of making every pass over the whole text.

constexpr int kNoPass = -1;

// The first pass after After whose pattern is "%xy", or kNoPass. Pass 2*(B-10) is B's
// upper-case pass, the one after it B's lower-case pass; digits-only escapes are the pattern of
// both, mixed-case ones of neither.
int EscapePass(char x, char y, int after, char& decoded) {
  const int hx = HexDigitValue(x);
  const int hy = HexDigitValue(y);
  if (hx < 0 || hy < 0) return kNoPass;
  const int b = hx * 16 + hy;
  if (b < 10) return kNoPass;
  const bool upper = (x >= 'A' && x <= 'F') || (y >= 'A' && y <= 'F');
  const bool lower = (x >= 'a' && x <= 'f') || (y >= 'a' && y <= 'f');
  if (upper && lower) return kNoPass;
  const int pass = 2 * (b - 10);
  decoded = static_cast<char>(b);
  if (!lower && pass > after) return pass;
  if (!upper && pass + 1 > after) return pass + 1;
  return kNoPass;
}

// A decoded byte that can take part in a further escape.
bool CanChain(char c) {
  return c == '%' || HexDigitValue(c) >= 0;
}

// The general case: the text as a linked list of bytes, the pending escapes in a heap ordered by
// pass. Sched[v] is the pass at which the escape starting at byte v is due (kNoPass when none);
// a heap entry whose pass no longer equals Sched[v] is stale and skipped.
template <typename Index>
std::string PercentDecodeChained(std::string_view s) {
  const Index n = static_cast<Index>(s.size());
  const Index none = std::numeric_limits<Index>::max();
  std::string ch(s);
  std::vector<Index> next(n), prev(n);
  for (Index v = 0; v < n; ++v) {
    next[v] = v + 1 < n ? v + 1 : none;
    prev[v] = v > 0 ? v - 1 : none;
  }
  std::vector<std::int16_t> sched(n, kNoPass);
  using Entry = std::pair<int, Index>;
  std::vector<Entry> heap;
  const auto later = [](const Entry& a, const Entry& b) { return a > b; };

  const auto schedule = [&](Index v, int after) {
    sched[v] = kNoPass;
    if (ch[v] != '%') return;
    const Index a = next[v];
    if (a == none || next[a] == none) return;
    char decoded;
    const int pass = EscapePass(ch[a], ch[next[a]], after, decoded);
    if (pass == kNoPass) return;
    sched[v] = static_cast<std::int16_t>(pass);
    heap.emplace_back(pass, v);
    std::push_heap(heap.begin(), heap.end(), later);
  };

  for (Index v = 0; v < n; ++v)
    if (ch[v] == '%') schedule(v, kNoPass);

  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    const auto [pass, v] = heap.back();
    heap.pop_back();
    if (sched[v] != pass) continue;
    const Index a = next[v];
    const Index b = next[a];
    char decoded = '\0';
    EscapePass(ch[a], ch[b], kNoPass, decoded);
    ch[v] = decoded;
    next[v] = next[b];
    if (next[b] != none) prev[next[b]] = v;
    schedule(v, pass);
    if (const Index p = prev[v]; p != none) {
      schedule(p, pass);
      if (const Index pp = prev[p]; pp != none) schedule(pp, pass);
    }
  }

  std::string out;
  out.reserve(s.size());
  for (Index v = 0; v != none; v = next[v]) out.push_back(ch[v]);
  return out;
}

}  // namespace

std::string PercentDecode(std::string_view s) {
  std::size_t i = s.find('%');
  if (i == std::string_view::npos) return std::string(s);
  // Fast path: when no escape decodes to "%" or a hex digit, no pass can create a new escape,
  // so every escape present in the input is decoded and nothing else happens.
  std::string out(s.substr(0, i));
  out.reserve(s.size());
  while (i < s.size()) {
    char decoded;
    if (s[i] == '%' && i + 2 < s.size() &&
        EscapePass(s[i + 1], s[i + 2], kNoPass, decoded) != kNoPass) {
      if (CanChain(decoded)) {
        if (s.size() < std::numeric_limits<std::uint32_t>::max())
          return PercentDecodeChained<std::uint32_t>(s);
        return PercentDecodeChained<std::size_t>(s);
      }
      out.push_back(decoded);
      i += 3;
    } else {
      out.push_back(s[i]);
      ++i;
    }
  }
  return out;
}

}  // namespace ql
