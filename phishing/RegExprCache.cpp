#include "phishing/RegExprCache.h"

#include <pcre2.h>

#include <cstdint>
#include <unordered_map>
#include <utility>

#include "platform/Mutex.h"
#include "platform/ThreadSlot.h"

namespace ql {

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

CompiledRegExpr::~CompiledRegExpr() {
  pcre2_code_free(code_);
}

bool CompiledRegExpr::Match(std::string_view input, platform::Status* failed) const {
  pcre2_match_data* data = ThreadMatchData();
  if (data == nullptr) {
    *failed = platform::Status::Error("no memory for a regular-expression match");
    return false;
  }
  const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(input.data()), input.size(), 0, 0,
                             data, MatchContext());
  if (rc >= 0) return true;  // 0: matched, offsets did not fit (we asked for none)
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  *failed = platform::Status::InvalidInput("regular-expression match failed: " + ErrorText(rc), rc);
  return false;
}

std::string CompiledRegExpr::ErrorText(int code) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  return n < 0 ? "error " + std::to_string(code) : std::string(reinterpret_cast<char*>(buffer));
}

namespace {

struct CacheEntry {
  std::shared_ptr<const CompiledRegExpr> code;  // null when the expression does not compile
  std::string error;
};

class RegExprCache {
 public:
  CacheEntry Find(const std::string& key) {
    {
      platform::ReaderMutexLock lock(lock_);
      const auto it = entries_.find(key);
      if (it != entries_.end()) return it->second;
    }
    CacheEntry entry = Compile(std::string_view(key).substr(1), key[0] == 'i');
    platform::WriterMutexLock lock(lock_);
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

  platform::SharedMutex lock_;
  std::unordered_map<std::string, CacheEntry> entries_ QL_GUARDED_BY(lock_);
};

RegExprCache& SharedRegExprCache() {
  static RegExprCache cache;
  return cache;
}

}  // namespace

std::shared_ptr<const CompiledRegExpr> CompiledRegExpr::Get(std::string_view expression,
                                                            bool caseInsensitive,
                                                            platform::Status* failed) {
  std::string key;
  key.reserve(expression.size() + 1);
  key.push_back(caseInsensitive ? 'i' : 'c');
  key.append(expression);
  CacheEntry entry = SharedRegExprCache().Find(key);
  if (!entry.code) *failed = platform::Status::InvalidInput(entry.error);
  return entry.code;
}

bool MatchRegExpr(std::string_view input, std::string_view expression, bool caseInsensitive) {
  platform::Status failed;
  const std::shared_ptr<const CompiledRegExpr> code =
      CompiledRegExpr::Get(expression, caseInsensitive, &failed);
  const bool matched = code && code->Match(input, &failed);
  if (!failed.ok()) throw ERegExprError(failed.message());
  return matched;
}

}  // namespace ql
