// The spoofing analysis written step by step over the tables' plain lines, one search per table
// row and the pass-by-pass percent decoder: the yardstick for the product's analysis, which
// precomputes its tables and finds every table entry in one pass. Never shipped.
#pragma once

#include <string>
#include <string_view>

#include "phishing/qxPhishing.h"
#include "support/AsciiText.h"
#include "tests/reference/PercentDecodeReference.h"

namespace ql::reference {

inline std::string CutBeforeSlash(std::string_view s) {
  return std::string(s.substr(0, s.find('/')));
}

// The name of a line, false when it has no "=".
inline bool NameOf(std::string_view line, std::string& name) {
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  name = std::string(line.substr(0, eq));
  return true;
}

inline bool IsBrandDomainLiteral(const PhishingTables& t, std::string_view text) {
  std::string name;
  for (const std::string& line : t.BrandDomains())
    if (NameOf(line, name) && AsciiEqualsIgnoreCase(name, text)) return true;
  return false;
}

inline bool CheckURLSpoofingLiteral(const PhishingTables& t, std::string_view url,
                                    TSpoofingKind& kind) {
  kind = TSpoofingKind::skNone;
  std::string rest;
  const std::string given(url);
  if (AsciiLower(given.substr(0, 7)) == "http://")
    rest = PercentDecodeLiteral(given.substr(7));
  else if (AsciiLower(given.substr(0, 8)) == "https://")
    rest = PercentDecodeLiteral(given.substr(8));
  else
    return false;

  std::size_t a = FindFirst(AsciiLower(rest), "http://");
  const std::size_t b = FindFirst(AsciiLower(rest), "http:/");
  if (a != b) {
    rest.replace(b, 6, "http://");
    a = b;
  }

  const auto crossSite = [&](std::size_t innerStart) {
    const std::string outer = NormalizeHost(CutBeforeSlash(rest));
    const std::string inner = CutBeforeSlash(NormalizeHost(rest.substr(innerStart)));
    return GetBaseDomain(outer) != GetBaseDomain(inner) &&
           IsBrandDomainLiteral(t, GetBaseDomain(outer));
  };
  if (a != std::string::npos && crossSite(a + 7)) {
    kind = TSpoofingKind::skCrossSite;
    return true;
  }
  const std::size_t c = FindFirst(AsciiLower(rest), "=//www.");
  if (c != std::string::npos && crossSite(c + 7)) {
    kind = TSpoofingKind::skCrossSite;
    return true;
  }

  const std::size_t at = rest.find('@');
  const std::size_t slash = rest.find('/');
  if (at != std::string::npos && slash != std::string::npos && at < slash) {
    const std::string user = NormalizeHost(rest.substr(0, at));
    const std::string server = NormalizeHost(rest.substr(at + 1, slash - at - 1));
    if (IsDottedNumber(server) && IsHostName(user)) {
      kind = TSpoofingKind::skLogin;
      return true;
    }
  }

  if (Contains(AsciiLower(rest), "xn--")) {
    const std::string host = CutBeforeSlash(NormalizeHost(rest));
    if (IsBrandDomainLiteral(t, GetBaseDomain(DecodeIDNLabel(host)))) {
      kind = TSpoofingKind::skUnicode;
      return true;
    }
  }

  const std::size_t amp = FindFirst(rest, "&#");
  const std::size_t semicolon = rest.find(';');
  if (amp != std::string::npos && semicolon != std::string::npos && amp < semicolon) {
    const std::string host = CutBeforeSlash(NormalizeHost(rest));
    if (IsBrandDomainLiteral(t, GetBaseDomain(NormalizeHost(DecodeNumericEntities(host))))) {
      kind = TSpoofingKind::skUnicode;
      return true;
    }
  }

  const std::string lower = AsciiLower(rest);
  const std::string host = CutBeforeSlash(lower);
  std::string name;
  for (const std::string& line : t.BrandDomains()) {
    if (!NameOf(line, name)) name.clear();
    const std::size_t p = FindFirst(host, name);
    if (p != std::string::npos && p + name.size() != host.size()) {
      kind = TSpoofingKind::skSubdomain;
      return true;
    }
  }

  const std::string path = slash == std::string::npos ? std::string() : lower.substr(slash);
  if (slash != std::string::npos) {
    for (const std::string& line : t.BrandDomains()) {
      if (!NameOf(line, name)) name.clear();
      if (!Contains(path, name)) continue;
      const std::size_t p = FindFirst(host, name);
      if (p == std::string::npos || p + name.size() != host.size()) {
        kind = TSpoofingKind::skDomainInPath;
        return true;
      }
    }
  }

  for (const std::string& line : t.ScriptSignatures()) {
    if (Contains(lower, line)) {
      kind = TSpoofingKind::skJavascript;
      return true;
    }
  }

  if (slash == std::string::npos) return false;
  for (const std::string& line : t.ScriptPatterns()) {
    if (!NameOf(line, name)) name.clear();
    if (!Contains(path, AsciiLower(name))) continue;
    bool matches;
    try {
      matches = MatchRegExpr(host, line.substr(name.size() + 1), false);
    } catch (const ERegExprError&) {
      matches = true;
    }
    if (!matches) {
      kind = TSpoofingKind::skScriptName;
      return true;
    }
  }
  return false;
}

}  // namespace ql::reference
