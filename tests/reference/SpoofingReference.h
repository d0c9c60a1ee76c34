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

// Each step below gives the kind it reports, or skNone when it does not fire.

// Cross site: the visited host's base domain is a brand domain, the carried address's is not
// the same. a: where "http://" stands in rest (npos: nowhere).
inline TSpoofingKind CrossSiteLiteral(const PhishingTables& t, const std::string& rest,
                                      std::size_t a) {
  const auto crossSite = [&](std::size_t innerStart) {
    const std::string outer = NormalizeHost(CutBeforeSlash(rest));
    const std::string inner = CutBeforeSlash(NormalizeHost(rest.substr(innerStart)));
    return GetBaseDomain(outer) != GetBaseDomain(inner) &&
           IsBrandDomainLiteral(t, GetBaseDomain(outer));
  };
  if (a != std::string::npos && crossSite(a + 7)) return TSpoofingKind::skCrossSite;
  const std::size_t c = FindFirst(AsciiLower(rest), "=//www.");
  if (c != std::string::npos && crossSite(c + 7)) return TSpoofingKind::skCrossSite;
  return TSpoofingKind::skNone;
}

// Login: a host-like user name before "@" in front of a numeric server.
inline TSpoofingKind LoginLiteral(const std::string& rest) {
  const std::size_t at = rest.find('@');
  const std::size_t slash = rest.find('/');
  if (at == std::string::npos || slash == std::string::npos || at >= slash)
    return TSpoofingKind::skNone;
  const std::string user = NormalizeHost(rest.substr(0, at));
  const std::string server = NormalizeHost(rest.substr(at + 1, slash - at - 1));
  return IsDottedNumber(server) && IsHostName(user) ? TSpoofingKind::skLogin
                                                    : TSpoofingKind::skNone;
}

// International label, then numeric entities: the decoded host's base domain is a brand domain.
inline TSpoofingKind DecodedHostLiteral(const PhishingTables& t, const std::string& rest) {
  if (Contains(AsciiLower(rest), "xn--")) {
    const std::string host = CutBeforeSlash(NormalizeHost(rest));
    if (IsBrandDomainLiteral(t, GetBaseDomain(DecodeIDNLabel(host))))
      return TSpoofingKind::skUnicode;
  }
  const std::size_t amp = FindFirst(rest, "&#");
  const std::size_t semicolon = rest.find(';');
  if (amp != std::string::npos && semicolon != std::string::npos && amp < semicolon) {
    const std::string host = CutBeforeSlash(NormalizeHost(rest));
    if (IsBrandDomainLiteral(t, GetBaseDomain(NormalizeHost(DecodeNumericEntities(host)))))
      return TSpoofingKind::skUnicode;
  }
  return TSpoofingKind::skNone;
}

// The name of a BrandDomains or ScriptPatterns line, empty for a line without "=".
inline std::string NameOrEmpty(std::string_view line) {
  std::string name;
  if (!NameOf(line, name)) name.clear();
  return name;
}

// Subdomain: a brand domain in the host, followed by more host.
inline TSpoofingKind SubdomainLiteral(const PhishingTables& t, const std::string& host) {
  for (const std::string& line : t.BrandDomains()) {
    const std::string name = NameOrEmpty(line);
    const std::size_t p = FindFirst(host, name);
    if (p != std::string::npos && p + name.size() != host.size()) return TSpoofingKind::skSubdomain;
  }
  return TSpoofingKind::skNone;
}

// Domain in path: a brand domain in the path that is not the host's end. hasPath: a "/" follows
// the host.
inline TSpoofingKind DomainInPathLiteral(const PhishingTables& t, const std::string& host,
                                         const std::string& path, bool hasPath) {
  if (!hasPath) return TSpoofingKind::skNone;
  for (const std::string& line : t.BrandDomains()) {
    const std::string name = NameOrEmpty(line);
    if (!Contains(path, name)) continue;
    const std::size_t p = FindFirst(host, name);
    if (p == std::string::npos || p + name.size() != host.size())
      return TSpoofingKind::skDomainInPath;
  }
  return TSpoofingKind::skNone;
}

// Script signature: a signature anywhere in the address.
inline TSpoofingKind ScriptSignatureLiteral(const PhishingTables& t, const std::string& lower) {
  for (const std::string& line : t.ScriptSignatures())
    if (Contains(lower, line)) return TSpoofingKind::skJavascript;
  return TSpoofingKind::skNone;
}

// Script name: a script key in the path of a host its pattern does not match (a pattern that
// fails counts as a match).
inline TSpoofingKind ScriptNameLiteral(const PhishingTables& t, const std::string& host,
                                       const std::string& path, bool hasPath) {
  if (!hasPath) return TSpoofingKind::skNone;
  for (const std::string& line : t.ScriptPatterns()) {
    const std::string name = NameOrEmpty(line);
    if (!Contains(path, AsciiLower(name))) continue;
    bool matches;
    try {
      matches = MatchRegExpr(host, line.substr(name.size() + 1), false);
    } catch (const ERegExprError&) {
      matches = true;
    }
    if (!matches) return TSpoofingKind::skScriptName;
  }
  return TSpoofingKind::skNone;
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

  // An embedded scheme written with one slash gets two.
  std::size_t a = FindFirst(AsciiLower(rest), "http://");
  const std::size_t b = FindFirst(AsciiLower(rest), "http:/");
  if (a != b) {
    rest.replace(b, 6, "http://");
    a = b;
  }
  const std::string lower = AsciiLower(rest);
  const std::string host = CutBeforeSlash(lower);
  const std::size_t slash = rest.find('/');
  const bool hasPath = slash != std::string::npos;
  const std::string path = hasPath ? lower.substr(slash) : std::string();

  // The steps in order; the first that fires gives the kind.
  kind = CrossSiteLiteral(t, rest, a);
  if (kind == TSpoofingKind::skNone) kind = LoginLiteral(rest);
  if (kind == TSpoofingKind::skNone) kind = DecodedHostLiteral(t, rest);
  if (kind == TSpoofingKind::skNone) kind = SubdomainLiteral(t, host);
  if (kind == TSpoofingKind::skNone) kind = DomainInPathLiteral(t, host, path, hasPath);
  if (kind == TSpoofingKind::skNone) kind = ScriptSignatureLiteral(t, lower);
  if (kind == TSpoofingKind::skNone) kind = ScriptNameLiteral(t, host, path, hasPath);
  return kind != TSpoofingKind::skNone;
}

}  // namespace ql::reference
