#include "phishing/PhishingTables.h"

#include <algorithm>
#include <array>
#include <utility>

#include "phishing/PhishingText.h"
#include "phishing/RegExprCache.h"
#include "platform/Mutex.h"
#include "support/AsciiText.h"

namespace ql {

using phishing_text::LineName;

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
    platform::Status failed;
    std::shared_ptr<const CompiledRegExpr> pattern =
        CompiledRegExpr::Get(std::string_view(line).substr(name.size() + 1), false, &failed);
    // A pattern that does not compile counts as matching every host: the row never fires.
    if (!pattern) continue;
    scriptRules_.push_back({needles_.Add(AsciiLower(name)), std::move(pattern), i});
  }
}

bool PhishingTables::IsBrandDomain(std::string_view text) const {
  return std::binary_search(brandLookup_.begin(), brandLookup_.end(), text, AsciiCaseLess());
}

std::string_view PhishingTables::BrandName(std::string_view text) const {
  if (!IsBrandDomain(text)) return {};
  for (const std::string& line : brandDomains_) {
    std::string_view name;
    if (LineName(line, name) && AsciiEqualsIgnoreCase(name, text)) return name;
  }
  return {};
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

}  // namespace ql
