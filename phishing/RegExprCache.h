// Compiled regular expressions for the phishing analysis: a cache keyed by the expression text
// and case mode, compiled once and shared by every thread; the match uses per-thread scratch data.
#pragma once

#include <pcre2.h>

#include <memory>
#include <string>
#include <string_view>

#include "phishing/qxPhishing.h"

namespace ql {

class CompiledRegExpr {
 public:
  explicit CompiledRegExpr(pcre2_code* code) : code_(code) {}
  ~CompiledRegExpr() { pcre2_code_free(code_); }
  CompiledRegExpr(const CompiledRegExpr&) = delete;
  CompiledRegExpr& operator=(const CompiledRegExpr&) = delete;

  // True when the expression matches somewhere in input; raises ERegExprError when the match
  // fails (for instance by hitting the backtracking limit).
  bool Match(std::string_view input) const;

  // The text of a PCRE2 error code.
  static std::string ErrorText(int code);

  // The compiled expression, from the cache; raises ERegExprError when it does not compile.
  static std::shared_ptr<const CompiledRegExpr> Get(std::string_view expression,
                                                    bool caseInsensitive);

 private:
  pcre2_code* code_;
};

}  // namespace ql
