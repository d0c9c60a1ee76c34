#include "webtest/Verdict.h"

#include <algorithm>

#include "support/AsciiText.h"

namespace ql {

QueryKind QueryKindOf(std::string_view query) {
  const std::size_t eq = query.find('=');
  if (eq == std::string_view::npos) return QueryKind::kNoEquals;
  const std::string kind = AsciiUpper(query.substr(0, eq));
  if (kind == "COOKIE") return QueryKind::kCookie;
  if (kind == "DOMAIN") return QueryKind::kDomain;
  if (kind == "URL") return QueryKind::kUrl;
  return QueryKind::kUnknown;
}

std::string_view CoversName(Covers covers) {
  switch (covers) {
    case Covers::kHost:
      return "host";
    case Covers::kAddress:
      return "address";
    case Covers::kNone:
      break;
  }
  return "none";
}

std::string_view ClientActionName(ClientAction action) {
  switch (action) {
    case ClientAction::kBlock:
      return "block";
    case ClientAction::kNotice:
      return "notice";
    case ClientAction::kAllow:
      break;
  }
  return "allow";
}

std::string_view TrickKindName(TSpoofingKind kind) {
  switch (kind) {
    case TSpoofingKind::skCrossSite:
      return "cross-site";
    case TSpoofingKind::skLogin:
      return "login";
    case TSpoofingKind::skIDN:
    case TSpoofingKind::skUnicode:
      return "unicode";
    case TSpoofingKind::skSubdomain:
      return "subdomain";
    case TSpoofingKind::skJavascript:
      return "javascript";
    case TSpoofingKind::skScriptName:
      return "script-name";
    case TSpoofingKind::skDomainInPath:
      return "domain-in-path";
    case TSpoofingKind::skNone:
      break;
  }
  return "";
}

std::string ProductOf(const Verdict& verdict) {
  if (verdict.exception) return {};
  if (verdict.spoofing != TSpoofingKind::skNone)
    return std::string(SpoofingKindName(verdict.spoofing));
  // A later list names the product over an earlier one.
  if (!verdict.lists.empty()) return verdict.lists.back().product;
  return {};
}

PlainAnswer PlainAnswerOf(const Verdict& verdict) {
  PlainAnswer a;
  a.text = "0";
  switch (verdict.kind) {
    case QueryKind::kNoEquals:
      a.status = 404;
      return a;
    case QueryKind::kUnknown:
      a.status = 400;
      return a;
    case QueryKind::kCookie:
    case QueryKind::kDomain:
    case QueryKind::kUrl:
      break;
  }
  const bool found = verdict.spoofing != TSpoofingKind::skNone || !verdict.lists.empty();
  if (verdict.exception || !found) {
    a.status = 204;
    return a;
  }
  a.status = 200;
  a.text = "product=" + ProductOf(verdict);
  if (verdict.kind != QueryKind::kUrl) return a;
  const auto listed = [&](TDetectionKind kind) {
    return std::any_of(verdict.lists.begin(), verdict.lists.end(),
                       [&](const ListHit& h) { return h.list == kind; });
  };
  if (verdict.spoofing != TSpoofingKind::skNone) a.text += "\r\nphishing=1";
  if (listed(TDetectionKind::dkDomain)) a.text += "\r\ndomain=1";
  if (listed(TDetectionKind::dkURL)) a.text += "\r\nurl=1";
  return a;
}

namespace {

bool IsHostTrick(TSpoofingKind kind) {
  return kind == TSpoofingKind::skSubdomain || kind == TSpoofingKind::skUnicode ||
         kind == TSpoofingKind::skIDN || kind == TSpoofingKind::skLogin;
}

// Whether a finding imitates anything. It does not when a brand's address or name is carried as
// a value in the query or the fragment (the link leads to that brand, or stays on the linking
// site), when the host is the brand's own and an encoded marker stood elsewhere in the address,
// or when a brand's link carries another brand's address. A script signature always does: a
// script carried in an address attacks the page that takes it in, wherever it sits.
bool Imitates(const SpoofingFinding& f) {
  if (f.kind == TSpoofingKind::skJavascript) return true;
  // A brand's own link that leads elsewhere, wherever the other address sits in it.
  if (f.kind == TSpoofingKind::skCrossSite) return !f.carriedIsBrand;
  if (f.place == TrickPlace::kQuery || f.place == TrickPlace::kFragment) return false;
  if ((f.kind == TSpoofingKind::skUnicode || f.kind == TSpoofingKind::skIDN) && !f.hostDisguised)
    return false;
  return true;
}

struct Judgement {
  ClientAction action;
  Covers covers;
};

Judgement JudgementOf(const SpoofingFinding& f) {
  if (!Imitates(f)) return {ClientAction::kAllow, Covers::kAddress};
  const bool inHost = f.place == TrickPlace::kHost || f.place == TrickPlace::kUser;
  // The host itself pretends to be the brand's: a brand domain followed by more, look-alike
  // letters, a trusted name before "@".
  if (IsHostTrick(f.kind) && inHost) return {ClientAction::kBlock, Covers::kHost};
  switch (f.kind) {
    case TSpoofingKind::skJavascript:
    case TSpoofingKind::skScriptName:
      // A brand's login script, or a script, on a host that is not the brand's.
      return {ClientAction::kBlock, Covers::kAddress};
    default:
      // A brand's name in the path of another host, or a brand's link that leads elsewhere:
      // the shape of a phishing page and of a page about the brand alike. A notice names where
      // the link leads and lets the person go on.
      return {ClientAction::kNotice, Covers::kAddress};
  }
}

}  // namespace

void Decide(Verdict& verdict) {
  verdict.trick.reset();
  verdict.covers = Covers::kNone;
  verdict.action = ClientAction::kAllow;
  if (verdict.exception) return;
  const auto raise = [&](Judgement j) {
    verdict.action = std::max(verdict.action, j.action);
    verdict.covers = std::max(verdict.covers, j.covers);
  };
  // A list match always blocks; a Domains entry found in the host (and every cookie or domain
  // query, which names a host) concerns the whole host.
  for (const ListHit& hit : verdict.lists) {
    const bool host =
        verdict.kind != QueryKind::kUrl || (hit.list == TDetectionKind::dkDomain && hit.onHost);
    raise({ClientAction::kBlock, host ? Covers::kHost : Covers::kAddress});
  }
  if (verdict.findings.empty()) return;
  // The finding that decides: a script signature if there is one, else the first (in the
  // analysis's order) that imitates something, else the first, which imitates nothing.
  const SpoofingFinding* decisive = nullptr;
  for (const SpoofingFinding& f : verdict.findings)
    if (f.kind == TSpoofingKind::skJavascript) decisive = &f;
  for (const SpoofingFinding& f : verdict.findings) {
    if (decisive != nullptr) break;
    if (Imitates(f)) decisive = &f;
  }
  if (decisive == nullptr) decisive = &verdict.findings.front();
  verdict.trick = *decisive;
  raise(JudgementOf(*decisive));
}

std::string HostOf(const Verdict& verdict) {
  if (verdict.kind == QueryKind::kNoEquals || verdict.kind == QueryKind::kUnknown) return {};
  return AddressHost(std::string_view(verdict.query).substr(verdict.query.find('=') + 1));
}

std::string_view HostProper(std::string_view authority) {
  std::string_view host = authority.substr(0, authority.find_first_of("/?#\\"));
  if (const std::size_t at = host.rfind('@'); at != std::string_view::npos)
    host.remove_prefix(at + 1);
  // A port: digits after the last ":" that is not inside an IPv6 address's brackets.
  const std::size_t colon = host.rfind(':');
  const std::size_t bracket = host.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket))
    host = host.substr(0, colon);
  return host;
}

std::string AddressHost(std::string_view value) {
  std::string_view host = value;
  if (const std::size_t scheme = FindFirst(value, "://"); scheme != std::string_view::npos)
    host = value.substr(scheme + 3);
  host = HostProper(host);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return AsciiLower(host);
}

}  // namespace ql
