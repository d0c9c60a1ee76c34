// The brand and script tables of the phishing analysis: an immutable set with what the analysis
// derives from it, the built-in rows, and the process-wide set.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "phishing/NeedleSet.h"

namespace ql {

class CompiledRegExpr;
namespace detail {
// The analysis itself, in a traced and an untraced instance (SpoofingAnalysis.cpp).
template <class Trace>
class SpoofingAnalysis;
}  // namespace detail

// Appends the built-in rows, in order.
void AddDefaultBrandDomains(std::vector<std::string>& list);
void AddDefaultScriptPatterns(std::vector<std::string>& list);

// An immutable set of the three tables, with what the analysis derives from them computed once
// (lower-cased names, compiled patterns). Share it through shared_ptr<const>; any number of
// analyses may read it at once.
class PhishingTables {
 public:
  // The lines are taken as they are; MakePhishingTables applies the list rules.
  PhishingTables(std::vector<std::string> brandDomains, std::vector<std::string> scriptSignatures,
                 std::vector<std::string> scriptPatterns);

  const std::vector<std::string>& BrandDomains() const { return brandDomains_; }
  const std::vector<std::string>& ScriptSignatures() const { return scriptSignatures_; }
  const std::vector<std::string>& ScriptPatterns() const { return scriptPatterns_; }

  // A line of BrandDomains has this name (ASCII case ignored); lines without "=" have no name.
  bool IsBrandDomain(std::string_view text) const;
  // The name of the first BrandDomains line that IsBrandDomain finds for text, as the line
  // holds it; empty when there is none.
  std::string_view BrandName(std::string_view text) const;

 private:
  struct ScriptRule {
    std::size_t keyId;  // lower-cased key in needles_
    std::shared_ptr<const CompiledRegExpr> pattern;
    std::size_t line;  // in scriptPatterns_, for traces
  };

  template <class Trace>
  friend class detail::SpoofingAnalysis;

  std::vector<std::string> brandDomains_;
  std::vector<std::string> scriptSignatures_;
  std::vector<std::string> scriptPatterns_;

  std::vector<std::string> brandLookup_;  // lower-cased names, sorted
  // Everything the scans look for, found in one pass over the address; the rows below refer
  // to it by id, in table order, leaving out rows that can never fire.
  NeedleSet needles_;
  std::vector<std::size_t> brandIds_;      // brand names as stored
  std::vector<std::size_t> signatureIds_;  // signature lines
  std::vector<ScriptRule> scriptRules_;    // rows with a key and a pattern that compiles
};

// Tables exactly as SetBrandDomains(goodBanks) and SetScriptPatterns(goodBankScripts) leave the
// process-wide ones: an empty list falls back to the built-in rows, then empty lines and lines
// starting "//" are removed, and brand lines without "=" get one appended.
PhishingTables MakePhishingTables(const std::vector<std::string>& goodBanks,
                                  const std::vector<std::string>& goodBankScripts);
// The built-in rows.
const PhishingTables& DefaultPhishingTables();

// ---------------------------------------------------------------------------------------------
// Process-wide tables. Each Set* publishes a new immutable table set; an analysis on the
// process-wide tables runs on the set that was current when it started.

std::shared_ptr<const PhishingTables> CurrentPhishingTables();
std::vector<std::string> BrandDomains();
std::vector<std::string> ScriptSignatures();
std::vector<std::string> ScriptPatterns();
void SetBrandDomains(const std::vector<std::string>& list);
void SetScriptPatterns(const std::vector<std::string>& list);

}  // namespace ql
