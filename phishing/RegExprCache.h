// Compiled regular expressions for the phishing analysis: a cache keyed by the expression text
// and case mode, compiled once and shared by every thread; the match uses per-thread scratch data.
// A failure (an expression that does not compile, a match that fails) is a Status beside the
// value; only MatchRegExpr, as the design has it, raises ERegExprError.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/Status.h"

// The compiled form of the 8-bit library (pcre2_code with 8-bit code units); only the sources
// that compile and match see its definition.
struct pcre2_real_code_8;

namespace ql {

// A bad expression, or a match that failed (for instance by hitting the backtracking limit).
class ERegExprError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True when expression matches somewhere in input. "$" matches at the very end only, "." matches
// any byte, "\d" is ASCII digits, and caseInsensitive folds ASCII letters only. Raises
// ERegExprError for an expression that does not compile or a match that fails.
bool MatchRegExpr(std::string_view input, std::string_view expression, bool caseInsensitive);

class CompiledRegExpr {
 public:
  explicit CompiledRegExpr(pcre2_real_code_8* code) : code_(code) {}
  ~CompiledRegExpr();
  CompiledRegExpr(const CompiledRegExpr&) = delete;
  CompiledRegExpr& operator=(const CompiledRegExpr&) = delete;

  // True when the expression matches somewhere in input; false with *failed set when the match
  // fails (for instance by hitting the backtracking limit).
  bool Match(std::string_view input, platform::Status* failed) const;

  // The text of a PCRE2 error code.
  static std::string ErrorText(int code);

  // The compiled expression, from the cache; null with *failed set when it does not compile.
  static std::shared_ptr<const CompiledRegExpr> Get(std::string_view expression,
                                                    bool caseInsensitive, platform::Status* failed);

 private:
  pcre2_real_code_8* code_;
};

}  // namespace ql
