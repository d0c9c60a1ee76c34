#include "phishing/qxPhishing.h"

#include <pcre2.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "phishing/puny.h"
#include "platform/Mutex.h"
#include "platform/ThreadSlot.h"
#include "support/AsciiText.h"

namespace ql {

const std::array<std::string_view, 9> SpoofingKindNames = {
    "Undetected",
    "Possible URL Spoofing (Cross Site)",
    "Possible URL Spoofing (Login)",
    "Possible URL Spoofing (IDN)",
    "Possible URL Spoofing (Unicode)",
    "Possible URL Spoofing (Subdomain)",
    "Possible URL Spoofing (Javascript)",
    "Possible URL Spoofing (Script Name)",
    "Possible URL Spoofing (Domain in Path)",
};

const std::array<TLookAlikeChar, 13> LookAlikeChars = {{
    {0x0430, "1072", 'a'},      // Cyrillic small letter a
    {0x10810, "67600", '8'},    // Cypriot syllable le
    {0x10833, "67635", 'I'},    // Cypriot syllable we
    {0x1D206, "119302", '3'},   // Greek vocal notation symbol-7
    {0x1D20C, "119308", 'W'},   // Greek vocal notation symbol-13
    {0x1D20D, "119309", 'V'},   // Greek vocal notation symbol-14
    {0x1D20F, "119311", '\\'},  // Greek vocal notation symbol-16
    {0x1D212, "119314", '7'},   // Greek vocal notation symbol-19
    {0x1D213, "119315", 'F'},   // Greek vocal notation symbol-20
    {0x1D216, "119318", 'R'},   // Greek vocal notation symbol-23
    {0x1D22A, "119338", 'L'},   // Greek instrumental notation symbol-23
    {0x1D23A, "119354", '/'},   // Greek instrumental notation symbol-47
    {0x1D23B, "119355", '\\'},  // Greek instrumental notation symbol-48
}};

namespace {

constexpr char kSharpS = '\xDF';

// Every non-overlapping occurrence of Pattern at or after From, left to right, replaced by C;
// what a replacement puts in is not searched again.
std::string ReplaceAll(std::string_view s, std::string_view pattern, char c, std::size_t from = 0) {
  std::string r(s.substr(0, from));
  r.reserve(s.size());
  std::size_t i = from;
  for (;;) {
    const std::size_t j = FindFirst(s, pattern, i);
    if (j == std::string_view::npos) break;
    r.append(s.substr(i, j - i));
    r.push_back(c);
    i = j + pattern.size();
  }
  r.append(s.substr(i));
  return r;
}

std::string_view CutBeforeSlash(std::string_view s) {
  return s.substr(0, s.find('/'));
}

// The name of a "name=value" line; false for a line without "=".
bool LineName(std::string_view line, std::string_view& name) {
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  name = line.substr(0, eq);
  return true;
}

// "ß" -> "ss" over text that is already lower-cased. Returns a view of S itself when there is
// nothing to replace (the common case), otherwise of Buffer.
std::string_view ReplaceSharpS(std::string_view s, std::string& buffer) {
  if (s.find(kSharpS) == std::string_view::npos) return s;
  buffer.clear();
  for (char c : s) {
    if (c == kSharpS)
      buffer += "ss";
    else
      buffer.push_back(c);
  }
  return buffer;
}

std::string_view BaseDomainView(std::string_view host) {
  const std::size_t len = host.size();
  if (len < 5) return host;
  // The four characters ending two before the last one: ".co." in "x.co.uk".
  const std::size_t start = len >= 6 ? len - 6 : 0;
  const int labels = host.substr(start, 4) == ".co." ? 3 : 2;
  int dots = 0;
  for (std::size_t i = len; i-- > 0;) {
    if (host[i] == '.' && ++dots == labels) return i > 0 ? host.substr(i + 1) : host;
  }
  return host;
}

// ---------------------------------------------------------------------------------------------
// Percent decoding
//
// Decoding is defined as 492 replace-all passes: for each byte value B from 10 to 255, first
// "%" + upper-case hex(B), then "%" + lower-case hex(B). Occurrences of one pattern never
// overlap (hex digits are never "%"), so a pass replaces exactly the occurrences present when it
// starts. A replacement turns "%xy" into one byte c and can only change the three-byte windows
// that now contain c: the one starting at c (new escape when c is "%") and the two starting
// one and two bytes before it (new escape when c is a hex digit). Such a new escape is decoded
// by the first later pass whose pattern it is. PercentDecode runs these events in pass order
// instead of making every pass over the whole text.

constexpr int kNoPass = -1;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The first pass after After whose pattern is "%xy", or kNoPass. Pass 2*(B-10) is B's
// upper-case pass, the one after it B's lower-case pass; digits-only escapes are the pattern of
// both, mixed-case ones of neither.
int EscapePass(char x, char y, int after, char& decoded) {
  const int hx = HexValue(x);
  const int hy = HexValue(y);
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
  return c == '%' || HexValue(c) >= 0;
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

std::string ByteToHex(std::uint8_t b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return {kDigits[b >> 4], kDigits[b & 15]};
}

bool IsDottedNumber(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

bool IsHostName(std::string_view s) {
  if (s.find('.') == std::string_view::npos) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

std::string NormalizeHost(std::string_view s) {
  const std::string lower = AsciiLower(s);
  std::string buffer;
  return std::string(ReplaceSharpS(lower, buffer));
}

std::string GetBaseDomain(std::string_view host) {
  return std::string(BaseDomainView(host));
}

std::string DecodeNumericEntities(std::string_view s) {
  std::string r(s);
  std::size_t from = 0;
  for (;;) {
    const std::size_t p = r.find("&#", from);
    if (p == std::string::npos) break;
    const std::size_t q = r.find(';', p + 3);
    if (q == std::string::npos) break;
    const std::string code = r.substr(p + 2, q - p - 2);
    char replacement = '?';
    for (const TLookAlikeChar& row : LookAlikeChars) {
      if (row.Decimal == code) {
        replacement = row.Ascii;
        break;
      }
    }
    // No "&#" stands before P, and a replacement character is never "&" or "#", so the text
    // before P holds no occurrence now and none later: searching can start at P.
    r = ReplaceAll(r, "&#" + code + ";", replacement, p);
    from = p;
  }
  return r;
}

char MapLookAlikeChar(char16_t c) {
  const auto code = static_cast<std::int32_t>(static_cast<std::uint16_t>(c));
  if (code < 256) return static_cast<char>(code);
  for (const TLookAlikeChar& row : LookAlikeChars)
    if (row.Code == code) return row.Ascii;
  return '?';
}

std::string WideToLookAlike(std::u16string_view w) {
  std::string r;
  r.reserve(w.size());
  for (char16_t c : w) r.push_back(MapLookAlikeChar(c));
  return r;
}

std::string DecodeIDNLabel(std::string_view s) {
  const std::size_t p = s.find("xn--");
  if (p == std::string_view::npos) return std::string(s);
  const std::string_view rest = s.substr(p + 4);
  const std::size_t dot = rest.find('.');
  const std::string_view label = rest.substr(0, dot);
  const std::string_view tail =
      dot == std::string_view::npos ? std::string_view() : rest.substr(dot);
  std::string r(s.substr(0, p));
  if (label.find('-') != std::string_view::npos) {
    std::u16string wide;
    wide.reserve(label.size());
    for (char c : label) wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    r += WideToLookAlike(TPunyClass::Decode(wide));
  } else {
    r += label;
  }
  r += tail;
  return r;
}

// ---------------------------------------------------------------------------------------------
// Regular expressions

namespace {

// Generous for host names of any sane length, small enough to stop a catastrophic expression
// within milliseconds.
constexpr std::uint32_t kMatchLimit = 10'000'000;
constexpr std::size_t kRegExprCacheLimit = 4096;

struct MatchContextDeleter {
  void operator()(pcre2_match_context* p) const { pcre2_match_context_free(p); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* p) const { pcre2_match_data_free(p); }
};

// Never changed once made (the match only reads it), so all threads share it.
pcre2_match_context* MatchContext() {
  static const std::unique_ptr<pcre2_match_context, MatchContextDeleter> context = [] {
    std::unique_ptr<pcre2_match_context, MatchContextDeleter> c(
        pcre2_match_context_create(nullptr));
    if (c) pcre2_set_match_limit(c.get(), kMatchLimit);
    return c;
  }();
  return context.get();
}

// Scratch space of one thread; one pair of offsets is all a yes/no match needs.
pcre2_match_data* ThreadMatchData() {
  struct Data {
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> data{pcre2_match_data_create(1, nullptr)};
  };
  static const platform::ThreadSlot<Data> slot;
  return slot.Get().data.get();
}

}  // namespace

class CompiledRegExpr {
 public:
  explicit CompiledRegExpr(pcre2_code* code) : code_(code) {}
  ~CompiledRegExpr() { pcre2_code_free(code_); }
  CompiledRegExpr(const CompiledRegExpr&) = delete;
  CompiledRegExpr& operator=(const CompiledRegExpr&) = delete;

  bool Match(std::string_view input) const {
    pcre2_match_data* data = ThreadMatchData();
    if (data == nullptr) throw ERegExprError("no memory for a regular-expression match");
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(input.data()), input.size(), 0,
                               0, data, MatchContext());
    if (rc >= 0) return true;  // 0: matched, offsets did not fit (we asked for none)
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    throw ERegExprError("regular-expression match failed: " + ErrorText(rc));
  }

  static std::string ErrorText(int code) {
    PCRE2_UCHAR buffer[256];
    const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
    return n < 0 ? "error " + std::to_string(code) : std::string(reinterpret_cast<char*>(buffer));
  }

  // The compiled expression, from the cache; raises ERegExprError when it does not compile.
  static std::shared_ptr<const CompiledRegExpr> Get(std::string_view expression,
                                                    bool caseInsensitive);

 private:
  pcre2_code* code_;
};

namespace {

struct CacheEntry {
  std::shared_ptr<const CompiledRegExpr> code;  // null when the expression does not compile
  std::string error;
};

class RegExprCache {
 public:
  CacheEntry Find(const std::string& key) {
    {
      std::shared_lock lock(lock_);
      const auto it = entries_.find(key);
      if (it != entries_.end()) return it->second;
    }
    CacheEntry entry = Compile(std::string_view(key).substr(1), key[0] == 'i');
    std::unique_lock lock(lock_);
    // Holders keep their shared pointers, so dropping the lot is safe; it only bounds memory
    // when a caller feeds endless distinct expressions.
    if (entries_.size() >= kRegExprCacheLimit) entries_.clear();
    return entries_.try_emplace(key, std::move(entry)).first->second;
  }

 private:
  static CacheEntry Compile(std::string_view expression, bool caseInsensitive) {
    // Bytes, not UTF: "\d" is 0-9, case folding is ASCII only. "$" only at the very end, so a
    // decoded line feed cannot end a host early; "." matches line feeds too.
    std::uint32_t options = PCRE2_DOLLAR_ENDONLY | PCRE2_DOTALL | PCRE2_NEVER_UTF | PCRE2_NEVER_UCP;
    if (caseInsensitive) options |= PCRE2_CASELESS;
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()),
                                     expression.size(), options, &error, &offset, nullptr);
    if (code == nullptr) {
      return {nullptr, "regular expression does not compile at offset " + std::to_string(offset) +
                           ": " + CompiledRegExpr::ErrorText(error)};
    }
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // the interpreter serves when JIT is unavailable
    return {std::make_shared<const CompiledRegExpr>(code), {}};
  }

  std::shared_mutex lock_;
  std::unordered_map<std::string, CacheEntry> entries_;
};

RegExprCache& SharedRegExprCache() {
  static RegExprCache cache;
  return cache;
}

}  // namespace

std::shared_ptr<const CompiledRegExpr> CompiledRegExpr::Get(std::string_view expression,
                                                            bool caseInsensitive) {
  std::string key;
  key.reserve(expression.size() + 1);
  key.push_back(caseInsensitive ? 'i' : 'c');
  key.append(expression);
  CacheEntry entry = SharedRegExprCache().Find(key);
  if (!entry.code) throw ERegExprError(entry.error);
  return entry.code;
}

bool MatchRegExpr(std::string_view input, std::string_view expression, bool caseInsensitive) {
  return CompiledRegExpr::Get(expression, caseInsensitive)->Match(input);
}

// ---------------------------------------------------------------------------------------------
// Tables

namespace {

struct BrandRow {
  std::string_view domain;
  std::string_view name;
};
constexpr std::array<BrandRow, 7> kBrandRows = {{
    {"ebay.com", "eBay"},
    {"ebay.de", "eBay"},
    {"ebay.co.uk", "eBay"},
    {"ebay.fr", "eBay"},
    {"paypal.com", "PayPal"},
    {"secunia.com", "Secunia"},
    {"volksbank.de", "Volksbank"},
}};

// A genuine host of a brand whose domains are its label plus a top-level domain (pattern A),
// or a host ending in one given domain (pattern B).
std::string PatternA(std::string_view label) {
  return "^([a-zA-Z\\d\\.]+\\.|)" + std::string(label) +
         "((\\.[a-zA-Z]{2}\\.[a-zA-Z]{2})|(\\.[a-zA-Z]{2,4}))$";
}
std::string PatternB(std::string_view domainPattern) {
  return "^([a-zA-Z\\d\\.]+\\.|)" + std::string(domainPattern) + "$";
}

const std::array<std::string_view, 3> kScriptSignatures = {" onmouseover=", "string.fromcharcode",
                                                           "this.onload="};

std::vector<std::string> WithoutComments(std::vector<std::string> lines) {
  std::erase_if(lines,
                [](const std::string& line) { return line.empty() || StartsWith(line, "//"); });
  return lines;
}

std::vector<std::string> BrandLines(const std::vector<std::string>& list) {
  std::vector<std::string> lines = list;
  if (lines.empty()) AddDefaultBrandDomains(lines);
  lines = WithoutComments(std::move(lines));
  for (std::string& line : lines)
    if (line.find('=') == std::string::npos) line += '=';
  return lines;
}

std::vector<std::string> PatternLines(const std::vector<std::string>& list) {
  std::vector<std::string> lines = list;
  if (lines.empty()) AddDefaultScriptPatterns(lines);
  return WithoutComments(std::move(lines));
}

std::vector<std::string> DefaultSignatureLines() {
  return {kScriptSignatures.begin(), kScriptSignatures.end()};
}

// Orders lower-cased names against text of any case.
struct AsciiCaseLess {
  bool operator()(std::string_view a, std::string_view b) const {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
      const auto x = static_cast<unsigned char>(AsciiLower(a[i]));
      const auto y = static_cast<unsigned char>(AsciiLower(b[i]));
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  }
};

}  // namespace

void AddDefaultBrandDomains(std::vector<std::string>& list) {
  for (const BrandRow& row : kBrandRows)
    list.push_back(std::string(row.domain) + "=" + std::string(row.name));
}

void AddDefaultScriptPatterns(std::vector<std::string>& list) {
  const std::string ebay = PatternA("ebay");
  const std::string paypal = PatternA("paypal");
  const std::string wamu = PatternB("wamu\\.com");
  list.push_back("ebayisapi=" + ebay);
  list.push_back("isapidllsignin=" + ebay);
  list.push_back("ebay/Dll/SignIn=" + ebay);
  list.push_back("/cgi_bin/webscr=" + paypal);
  list.push_back("/cgi-bin/webscr=" + paypal);
  list.push_back("/webscr/cgi-bin/=" + paypal);
  list.push_back("paypal.com=" + paypal);
  list.push_back("paypalcom=" + paypal);
  list.push_back("/aw-cgi/ppal/=" + paypal);
  list.push_back("loginpersonalwamucoml=" + wamu);
  list.push_back("wamu/login=" + wamu);
}

PhishingTables::PhishingTables(std::vector<std::string> brandDomains,
                               std::vector<std::string> scriptSignatures,
                               std::vector<std::string> scriptPatterns)
    : brandDomains_(std::move(brandDomains)),
      scriptSignatures_(std::move(scriptSignatures)),
      scriptPatterns_(std::move(scriptPatterns)) {
  for (const std::string& line : brandDomains_) {
    std::string_view name;
    if (!LineName(line, name)) continue;
    brandLookup_.push_back(AsciiLower(name));
    if (!name.empty()) brandIds_.push_back(needles_.Add(name));
  }
  std::sort(brandLookup_.begin(), brandLookup_.end());
  brandLookup_.erase(std::unique(brandLookup_.begin(), brandLookup_.end()), brandLookup_.end());

  for (const std::string& line : scriptSignatures_)
    if (!line.empty()) signatureIds_.push_back(needles_.Add(line));

  for (std::size_t i = 0; i < scriptPatterns_.size(); ++i) {
    const std::string& line = scriptPatterns_[i];
    std::string_view name;
    if (!LineName(line, name) || name.empty()) continue;  // an empty key is found nowhere
    try {
      std::shared_ptr<const CompiledRegExpr> pattern =
          CompiledRegExpr::Get(std::string_view(line).substr(name.size() + 1), false);
      scriptRules_.push_back({needles_.Add(AsciiLower(name)), std::move(pattern), i});
    } catch (const ERegExprError&) {
      // A pattern that does not compile counts as matching every host: the row never fires.
    }
  }
}

bool PhishingTables::IsBrandDomain(std::string_view text) const {
  return std::binary_search(brandLookup_.begin(), brandLookup_.end(), text, AsciiCaseLess());
}

PhishingTables MakePhishingTables(const std::vector<std::string>& goodBanks,
                                  const std::vector<std::string>& goodBankScripts) {
  return PhishingTables(BrandLines(goodBanks), DefaultSignatureLines(),
                        PatternLines(goodBankScripts));
}

const PhishingTables& DefaultPhishingTables() {
  static const PhishingTables tables = MakePhishingTables({}, {});
  return tables;
}

namespace {

struct GlobalTables {
  platform::Mutex lock;
  std::shared_ptr<const PhishingTables> current QL_GUARDED_BY(lock) =
      std::make_shared<const PhishingTables>(DefaultPhishingTables());
};

GlobalTables& SharedGlobalTables() {
  static GlobalTables globals;
  return globals;
}

}  // namespace

std::shared_ptr<const PhishingTables> CurrentPhishingTables() {
  GlobalTables& g = SharedGlobalTables();
  platform::MutexLock lock(g.lock);
  return g.current;
}

std::vector<std::string> BrandDomains() {
  return CurrentPhishingTables()->BrandDomains();
}
std::vector<std::string> ScriptSignatures() {
  return CurrentPhishingTables()->ScriptSignatures();
}
std::vector<std::string> ScriptPatterns() {
  return CurrentPhishingTables()->ScriptPatterns();
}

void SetBrandDomains(const std::vector<std::string>& list) {
  std::vector<std::string> lines = BrandLines(list);
  GlobalTables& g = SharedGlobalTables();
  platform::MutexLock lock(g.lock);
  g.current = std::make_shared<const PhishingTables>(
      std::move(lines), g.current->ScriptSignatures(), g.current->ScriptPatterns());
}

void SetScriptPatterns(const std::vector<std::string>& list) {
  std::vector<std::string> lines = PatternLines(list);
  GlobalTables& g = SharedGlobalTables();
  platform::MutexLock lock(g.lock);
  g.current = std::make_shared<const PhishingTables>(
      g.current->BrandDomains(), g.current->ScriptSignatures(), std::move(lines));
}

// ---------------------------------------------------------------------------------------------
// Analysis

namespace detail {

namespace {

// The analysis runs in one of two instances: without a trace, every step below compiles to the
// bare test; with one, each step also records its name, subject and outcome. Step() takes the
// subject as a callable, so no text is built for the untraced instance.
template <bool kEnabled>
class TraceSink {
 public:
  explicit TraceSink(SpoofingTrace* trace) : trace_(trace) {}
  static constexpr bool kOn = kEnabled;
  template <class Subject>
  bool Step(std::string_view name, bool fired, Subject&& subject) {
    if constexpr (kEnabled) trace_->push_back({name, std::string(subject()), fired});
    return fired;
  }

 private:
  SpoofingTrace* trace_;
};

std::string Quoted(std::string_view s) {
  return "\"" + std::string(s) + "\"";
}

}  // namespace

template <class Trace>
struct SpoofingAnalysis {
  static bool Run(const PhishingTables& tables, std::string_view url, TSpoofingKind& kind,
                  PercentDecoder decoder, Trace trace) {
    // Scheme.
    std::size_t schemeLength;
    if (StartsWithIgnoreCase(url, "http://"))
      schemeLength = 7;
    else if (StartsWithIgnoreCase(url, "https://"))
      schemeLength = 8;
    else
      return trace.Step("scheme", false,
                        [] { return "neither http:// nor https://: not analysed"; });
    trace.Step("scheme", false, [&] { return AsciiLower(url.substr(0, schemeLength)); });

    // Every check below reads the address lower-cased (host normalisation lower-cases too), so
    // the only step that sees letter case is percent decoding, which runs on the address as given.
    // (The engine gives it upper-cased. A chain of escapes can decode differently in another
    // spelling, "%25%44" and "%25%64" for one, so the verdict follows the spelling given.)
    std::string rest;
    {
      const std::string_view tail = url.substr(schemeLength);
      // Without a "%" our decoder is the identity; a decoder under comparison always runs.
      if (decoder == &PercentDecode && tail.find('%') == std::string_view::npos)
        rest = AsciiLower(tail);
      else
        rest = AsciiLower(decoder(tail));
    }

    // Embedded scheme written with one slash: make it two.
    std::size_t a = FindFirst(rest, "http://");
    const std::size_t b = FindFirst(rest, "http:/");
    if (a != b) {
      rest.insert(b + 6, 1, '/');
      a = b;
    }
    trace.Step("decode", false, [&] { return rest; });

    std::string buffer1, buffer2;
    const std::string_view restView = rest;
    const std::size_t firstSlash = restView.find('/');
    const auto isBrand = [&](std::string_view host) {
      return tables.IsBrandDomain(BaseDomainView(host));
    };
    const auto crossSite = [&](std::string_view name, std::size_t innerStart) {
      const std::string_view outer = ReplaceSharpS(restView.substr(0, firstSlash), buffer1);
      const std::string_view inner =
          CutBeforeSlash(ReplaceSharpS(restView.substr(innerStart), buffer2));
      const std::string_view outerBase = BaseDomainView(outer);
      const std::string_view innerBase = BaseDomainView(inner);
      return trace.Step(name, outerBase != innerBase && tables.IsBrandDomain(outerBase), [&] {
        return "outer base domain " + Quoted(outerBase) +
               (tables.IsBrandDomain(outerBase) ? " (a brand domain)" : " (no brand domain)") +
               ", inner base domain " + Quoted(innerBase);
      });
    };
    const auto notApplicable = [&](std::string_view name, std::string_view why) {
      trace.Step(name, false, [&] { return why; });
    };

    // Cross site: a brand host that carries another site's address.
    if (a == std::string::npos)
      notApplicable("cross-site", "no embedded http://");
    else if (crossSite("cross-site", a + 7)) {
      kind = TSpoofingKind::skCrossSite;
      return true;
    }
    if (const std::size_t c = FindFirst(restView, "=//www."); c == std::string::npos)
      notApplicable("cross-site-www", "no \"=//www.\"");
    else if (crossSite("cross-site-www", c + 7)) {
      kind = TSpoofingKind::skCrossSite;
      return true;
    }

    // Login: a host-like user name in front of a numeric server.
    if (const std::size_t at = restView.find('@');
        at != std::string::npos && firstSlash != std::string::npos && at < firstSlash) {
      const std::string_view user = ReplaceSharpS(restView.substr(0, at), buffer1);
      const std::string_view server =
          ReplaceSharpS(restView.substr(at + 1, firstSlash - at - 1), buffer2);
      if (trace.Step("login", IsDottedNumber(server) && IsHostName(user),
                     [&] { return "user " + Quoted(user) + ", server " + Quoted(server); })) {
        kind = TSpoofingKind::skLogin;
        return true;
      }
    } else {
      notApplicable("login", "no \"@\" before the first \"/\"");
    }

    // International label and numeric entities: the host, decoded, is a brand domain.
    const auto decodedHostStep = [&](std::string_view name, const std::string& decoded) {
      return trace.Step(name, isBrand(decoded), [&] {
        return "decoded host " + Quoted(decoded) + ", base domain " +
               Quoted(BaseDomainView(decoded));
      });
    };
    if (Contains(restView, "xn--")) {
      const std::string_view host = CutBeforeSlash(ReplaceSharpS(restView, buffer1));
      if (decodedHostStep("idn", DecodeIDNLabel(host))) {
        kind = TSpoofingKind::skUnicode;
        return true;
      }
    } else {
      notApplicable("idn", "no \"xn--\"");
    }
    if (const std::size_t amp = FindFirst(restView, "&#"), semicolon = restView.find(';');
        amp != std::string::npos && semicolon != std::string::npos && amp < semicolon) {
      const std::string_view host = CutBeforeSlash(ReplaceSharpS(restView, buffer1));
      if (decodedHostStep("entities", NormalizeHost(DecodeNumericEntities(host)))) {
        kind = TSpoofingKind::skUnicode;
        return true;
      }
    } else {
      notApplicable("entities", "no \"&#\" before the first \";\"");
    }

    // The remaining checks look for table entries in the host (the text before the first "/"),
    // the path (from that "/") or the whole address. A needle's first occurrence lies in the host
    // when it ends there; if it does not, no later occurrence can. It occurs in the path when it
    // occurs at or after the "/".
    const std::size_t hostLength = firstSlash == std::string::npos ? restView.size() : firstSlash;
    static const platform::ThreadSlot<std::vector<NeedleSet::Hit>> hitsSlot;
    std::vector<NeedleSet::Hit>& hits = hitsSlot.Get();
    tables.needles_.Find(restView, firstSlash, hits);
    const auto hostEnd = [&](std::size_t id) {  // end of the first occurrence in the host, or npos
      const std::size_t first = hits[id].first;
      if (first == std::string::npos) return std::string::npos;
      const std::size_t end = first + tables.needles_.Needle(id).size();
      return end <= hostLength ? end : std::string::npos;
    };
    const auto inPath = [&](std::size_t id) { return hits[id].firstFrom != std::string::npos; };
    const std::string_view hostText = restView.substr(0, hostLength);
    const std::string_view pathText =
        firstSlash == std::string::npos ? std::string_view() : restView.substr(firstSlash);
    const auto found = [&](std::string_view what, std::size_t id) {
      return std::string(what) + " " + Quoted(tables.needles_.Needle(id));
    };

    // Subdomain: a brand domain followed by more host.
    for (const std::size_t id : tables.brandIds_) {
      const std::size_t end = hostEnd(id);
      if (end != std::string::npos && end != hostLength) {
        kind = TSpoofingKind::skSubdomain;
        return trace.Step("subdomain", true, [&] {
          return "host " + Quoted(hostText) + ", " + found("brand domain", id) +
                 " followed by more";
        });
      }
    }
    trace.Step("subdomain", false, [&] {
      return "host " + Quoted(hostText) + ", no brand domain followed by more host";
    });

    // Domain in path: a brand domain in the path but not as the host's end.
    if (firstSlash != std::string::npos) {
      for (const std::size_t id : tables.brandIds_) {
        if (inPath(id) && hostEnd(id) != hostLength) {
          kind = TSpoofingKind::skDomainInPath;
          return trace.Step("domain-in-path", true, [&] {
            return "path " + Quoted(pathText) + ", " + found("brand domain", id) + ", host " +
                   Quoted(hostText);
          });
        }
      }
      trace.Step("domain-in-path", false,
                 [&] { return "path " + Quoted(pathText) + ", no brand domain of another host"; });
    } else {
      notApplicable("domain-in-path", "no path");
    }

    // Script signatures anywhere in the address.
    for (const std::size_t id : tables.signatureIds_) {
      if (hits[id].first != std::string::npos) {
        kind = TSpoofingKind::skJavascript;
        return trace.Step("script-signature", true, [&] { return found("signature", id); });
      }
    }
    trace.Step("script-signature", false, [] { return "no script signature"; });

    // Script name: a brand's login script on a host that is not the brand's.
    if (firstSlash == std::string::npos) {
      notApplicable("script-name", "no path");
      return false;
    }
    const std::string_view host = restView.substr(0, firstSlash);
    [[maybe_unused]] std::string seen;  // for the trace: the keys in the path and their outcome
    for (const PhishingTables::ScriptRule& rule : tables.scriptRules_) {
      if (!inPath(rule.keyId)) continue;
      bool genuine;
      std::string_view outcome;
      try {
        genuine = rule.pattern->Match(host);
        outcome = genuine ? "matches" : "does not match";
      } catch (const ERegExprError&) {
        genuine = true;  // a failed match counts as a match
        outcome = "failed to match (counted as a match)";
      }
      if constexpr (decltype(trace)::kOn) {
        const std::string& line = tables.scriptPatterns_[rule.line];
        seen += (seen.empty() ? "" : "; ") + found("script key", rule.keyId) + ": pattern " +
                Quoted(std::string_view(line).substr(line.find('=') + 1)) + " " +
                std::string(outcome);
      }
      if (!genuine) {
        kind = TSpoofingKind::skScriptName;
        return trace.Step("script-name", true,
                          [&] { return "host " + Quoted(host) + ", " + seen; });
      }
    }
    trace.Step("script-name", false, [&] {
      return "host " + Quoted(host) + ", " + (seen.empty() ? "no script key in the path" : seen);
    });
    return false;
  }
};

bool CheckURLSpoofingWith(const PhishingTables& tables, std::string_view url, TSpoofingKind& kind,
                          PercentDecoder decoder, SpoofingTrace* trace) {
  kind = TSpoofingKind::skNone;
  if (trace == nullptr)
    return SpoofingAnalysis<TraceSink<false>>::Run(tables, url, kind, decoder,
                                                   TraceSink<false>(nullptr));
  trace->clear();
  return SpoofingAnalysis<TraceSink<true>>::Run(tables, url, kind, decoder, TraceSink<true>(trace));
}

}  // namespace detail

bool CheckURLSpoofing(const PhishingTables& tables, std::string_view url, TSpoofingKind& kind) {
  return detail::CheckURLSpoofingWith(tables, url, kind, &PercentDecode);
}

bool CheckURLSpoofing(const PhishingTables& tables, std::string_view url, TSpoofingKind& kind,
                      SpoofingTrace& trace) {
  return detail::CheckURLSpoofingWith(tables, url, kind, &PercentDecode, &trace);
}

bool CheckURLSpoofing(std::string_view url, TSpoofingKind& kind) {
  const std::shared_ptr<const PhishingTables> tables = CurrentPhishingTables();
  return CheckURLSpoofing(*tables, url, kind);
}

}  // namespace ql
