#include "phishing/SpoofingAnalysis.h"

#include <string>
#include <vector>

#include "phishing/PercentDecode.h"
#include "phishing/PhishingText.h"
#include "phishing/RegExprCache.h"
#include "phishing/TextHelpers.h"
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

std::string_view TrickPlaceName(TrickPlace place) {
  switch (place) {
    case TrickPlace::kHost:
      return "host";
    case TrickPlace::kUser:
      return "user";
    case TrickPlace::kPath:
      return "path";
    case TrickPlace::kQuery:
      return "query";
    case TrickPlace::kFragment:
      return "fragment";
  }
  return "host";
}

using phishing_text::BaseDomainView;
using phishing_text::CutBeforeSlash;
using phishing_text::ReplaceSharpS;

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

// One analysis of one address. Each check is a step: it records itself in the trace and, when it
// fires, gives the kind if none has; without findings asked for, the first step that fires ends
// the analysis (Run's chain of "||").
template <class Trace>
class SpoofingAnalysis {
 public:
  static bool Run(const PhishingTables& tables, std::string_view url, TSpoofingKind& kind,
                  PercentDecoder decoder, Trace trace, SpoofingFindings* findings) {
    SpoofingAnalysis analysis(tables, kind, trace);
    const std::size_t schemeLength = analysis.SchemeLength(url);
    if (schemeLength == 0) return false;
    analysis.Decode(url.substr(schemeLength), decoder);
    if (findings == nullptr)
      return analysis.CrossSite() || analysis.Login() || analysis.DecodedHost() ||
             analysis.Subdomain() || analysis.DomainInPath() || analysis.ScriptSignature() ||
             analysis.ScriptName();
    // Every step, each reporting what it finds; the first to fire gives the kind.
    analysis.findings_ = findings;
    analysis.CrossSite();
    analysis.Login();
    analysis.DecodedHost();
    analysis.Subdomain();
    analysis.DomainInPath();
    analysis.ScriptSignature();
    analysis.ScriptName();
    return !findings->empty();
  }

 private:
  SpoofingAnalysis(const PhishingTables& tables, TSpoofingKind& kind, Trace& trace)
      : tables_(tables), kind_(kind), trace_(trace) {}

  // The step that fired: its kind, and true for Run's chain. The first step to fire gives the
  // kind; when findings are asked for, each step that fires adds its own.
  bool Fire(TSpoofingKind kind) {
    if (kind_ == TSpoofingKind::skNone) kind_ = kind;
    return true;
  }
  bool Fire(TSpoofingKind kind, std::size_t at, std::string_view brand) {
    if (findings_ != nullptr) {
      SpoofingFinding f;
      f.kind = kind;
      f.brand = std::string(brand);
      f.place = PlaceOf(at);
      findings_->push_back(std::move(f));
    }
    return Fire(kind);
  }

  // Where a position of rest_ lies, by the parts of the address as given (see TrickPlace).
  // Percent decoding never joins text across "/", "?", "#" or "\" (none is a hexadecimal
  // digit), so each part decodes on its own, and the decoded length of what precedes a
  // separator is where that separator stands in rest_.
  TrickPlace PlaceOf(std::size_t at) {
    if (!placesKnown_) FindPlaces();
    if (at < userEnd_) return TrickPlace::kUser;
    if (at < hostEnd_) return TrickPlace::kHost;
    if (at < queryBegin_) return TrickPlace::kPath;
    if (at < fragmentBegin_) return TrickPlace::kQuery;
    return TrickPlace::kFragment;
  }
  // Sits before the query and the fragment.
  bool BeforeQuery(std::size_t at) {
    if (!placesKnown_) FindPlaces();
    return at < queryBegin_;
  }
  void FindPlaces() {
    placesKnown_ = true;
    constexpr std::size_t npos = std::string_view::npos;
    const std::size_t hostEnd = tail_.find_first_of("/?#\\");
    const std::size_t at = tail_.substr(0, hostEnd).rfind('@');
    const std::size_t fragment = tail_.find('#');
    std::size_t query = tail_.find('?');
    if (query > fragment) query = npos;
    userEnd_ = at == npos ? 0 : DecodedPosition(at);
    hostEnd_ = DecodedPosition(hostEnd);
    fragmentBegin_ = DecodedPosition(fragment);
    queryBegin_ = query == npos ? fragmentBegin_ : DecodedPosition(query);
  }
  std::size_t DecodedPosition(std::size_t raw) const {
    if (raw == std::string_view::npos) return raw;
    std::size_t p = identityDecode_ ? raw : decoder_(tail_.substr(0, raw)).size();
    if (p >= insertedSlash_) ++p;
    return p;
  }

  void NotApplicable(std::string_view name, std::string_view why) {
    trace_.Step(name, false, [&] { return why; });
  }

  // The length of the "http://" or "https://" that starts url; 0 for any other scheme, which is
  // not analysed.
  std::size_t SchemeLength(std::string_view url) {
    std::size_t schemeLength;
    if (StartsWithIgnoreCase(url, "http://"))
      schemeLength = 7;
    else if (StartsWithIgnoreCase(url, "https://"))
      schemeLength = 8;
    else {
      trace_.Step("scheme", false, [] { return "neither http:// nor https://: not analysed"; });
      return 0;
    }
    trace_.Step("scheme", false, [&] { return AsciiLower(url.substr(0, schemeLength)); });
    return schemeLength;
  }

  // The address after the scheme, decoded and lower-cased, into rest_.
  void Decode(std::string_view tail, PercentDecoder decoder) {
    // Every check below reads the address lower-cased (host normalisation lower-cases too), so
    // the only step that sees letter case is percent decoding, which runs on the address as given.
    // (The engine gives it upper-cased. A chain of escapes can decode differently in another
    // spelling, "%25%44" and "%25%64" for one, so the verdict follows the spelling given.)
    // Without a "%" our decoder is the identity; a decoder under comparison always runs.
    tail_ = tail;
    decoder_ = decoder;
    identityDecode_ = decoder == &PercentDecode && tail.find('%') == std::string_view::npos;
    if (identityDecode_)
      rest_ = AsciiLower(tail);
    else
      rest_ = AsciiLower(decoder(tail));

    // Embedded scheme written with one slash: make it two.
    embeddedScheme_ = FindFirst(rest_, "http://");
    const std::size_t b = FindFirst(rest_, "http:/");
    if (embeddedScheme_ != b) {
      rest_.insert(b + 6, 1, '/');
      insertedSlash_ = b + 6;
      embeddedScheme_ = b;
    }
    trace_.Step("decode", false, [&] { return rest_; });
    restView_ = rest_;
    firstSlash_ = restView_.find('/');
  }

  // Cross site: a brand host that carries another site's address.
  bool CrossSite() {
    if (embeddedScheme_ == std::string::npos)
      NotApplicable("cross-site", "no embedded http://");
    else if (CrossSiteStep("cross-site", embeddedScheme_ + 7))
      return FireCrossSite(embeddedScheme_, embeddedScheme_ + 7);
    if (const std::size_t c = FindFirst(restView_, "=//www."); c == std::string::npos)
      NotApplicable("cross-site-www", "no \"=//www.\"");
    else if (CrossSiteStep("cross-site-www", c + 7))
      return FireCrossSite(c, c + 7);
    return false;
  }

  bool FireCrossSite(std::size_t at, std::size_t innerStart) {
    if (findings_ != nullptr) {
      const std::string_view outer = ReplaceSharpS(restView_.substr(0, firstSlash_), buffer1_);
      Fire(TSpoofingKind::skCrossSite, at, tables_.BrandName(BaseDomainView(outer)));
      const std::string_view inner =
          CutBeforeSlash(ReplaceSharpS(restView_.substr(innerStart), buffer2_));
      findings_->back().carried = std::string(inner.substr(0, inner.find_first_of("?#\\")));
      findings_->back().carriedIsBrand = tables_.IsBrandDomain(BaseDomainView(inner));
    }
    return Fire(TSpoofingKind::skCrossSite);
  }

  bool CrossSiteStep(std::string_view name, std::size_t innerStart) {
    const std::string_view outer = ReplaceSharpS(restView_.substr(0, firstSlash_), buffer1_);
    const std::string_view inner =
        CutBeforeSlash(ReplaceSharpS(restView_.substr(innerStart), buffer2_));
    const std::string_view outerBase = BaseDomainView(outer);
    const std::string_view innerBase = BaseDomainView(inner);
    return trace_.Step(name, outerBase != innerBase && tables_.IsBrandDomain(outerBase), [&] {
      return "outer base domain " + Quoted(outerBase) +
             (tables_.IsBrandDomain(outerBase) ? " (a brand domain)" : " (no brand domain)") +
             ", inner base domain " + Quoted(innerBase);
    });
  }

  // Login: a host-like user name in front of a numeric server.
  bool Login() {
    const std::size_t at = restView_.find('@');
    if (at == std::string::npos || firstSlash_ == std::string::npos || at >= firstSlash_) {
      NotApplicable("login", "no \"@\" before the first \"/\"");
      return false;
    }
    const std::string_view user = ReplaceSharpS(restView_.substr(0, at), buffer1_);
    const std::string_view server =
        ReplaceSharpS(restView_.substr(at + 1, firstSlash_ - at - 1), buffer2_);
    if (trace_.Step("login", IsDottedNumber(server) && IsHostName(user),
                    [&] { return "user " + Quoted(user) + ", server " + Quoted(server); }))
      return findings_ == nullptr ? Fire(TSpoofingKind::skLogin)
                                  : Fire(TSpoofingKind::skLogin, at - 1, TrustedName(user));
    return false;
  }

  // The brand a user name puts forward: its base domain when that is a brand domain, else the
  // first brand domain it holds (as the scans compare them), else none.
  std::string_view TrustedName(std::string_view user) const {
    if (const std::string_view name = tables_.BrandName(BaseDomainView(user)); !name.empty())
      return name;
    for (const std::string& line : tables_.BrandDomains()) {
      const std::string_view name = std::string_view(line).substr(0, line.find('='));
      if (line.find('=') != std::string::npos && Contains(user, name)) return name;
    }
    return {};
  }

  // International label and numeric entities: the host, decoded, is a brand domain.
  bool DecodedHost() {
    if (Contains(restView_, "xn--")) {
      const std::string_view host = CutBeforeSlash(ReplaceSharpS(restView_, buffer1_));
      const std::string decoded = DecodeIDNLabel(host);
      if (DecodedHostStep("idn", decoded)) return FireDecodedHost("xn--", host, decoded);
    } else {
      NotApplicable("idn", "no \"xn--\"");
    }
    if (const std::size_t amp = FindFirst(restView_, "&#"), semicolon = restView_.find(';');
        amp != std::string::npos && semicolon != std::string::npos && amp < semicolon) {
      const std::string_view host = CutBeforeSlash(ReplaceSharpS(restView_, buffer1_));
      const std::string decoded = NormalizeHost(DecodeNumericEntities(host));
      if (DecodedHostStep("entities", decoded)) return FireDecodedHost("&#", host, decoded);
    } else {
      NotApplicable("entities", "no \"&#\" before the first \";\"");
    }
    return false;
  }

  // The trick sits in the host when decoding changed it; otherwise the host is the brand's own
  // and what the step saw is the marker, wherever it stood.
  bool FireDecodedHost(std::string_view marker, std::string_view host, const std::string& decoded) {
    if (findings_ != nullptr) {
      const bool disguised = decoded != host;
      const std::size_t at = FindFirst(restView_, marker);
      Fire(TSpoofingKind::skUnicode, at, tables_.BrandName(BaseDomainView(decoded)));
      findings_->back().hostDisguised = disguised;
      if (disguised && at < firstSlash_ && PlaceOf(at) != TrickPlace::kUser)
        findings_->back().place = TrickPlace::kHost;
    }
    return Fire(TSpoofingKind::skUnicode);
  }

  bool DecodedHostStep(std::string_view name, const std::string& decoded) {
    return trace_.Step(name, tables_.IsBrandDomain(BaseDomainView(decoded)), [&] {
      return "decoded host " + Quoted(decoded) + ", base domain " + Quoted(BaseDomainView(decoded));
    });
  }

  // The remaining checks look for table entries in the host (the text before the first "/"),
  // the path (from that "/") or the whole address, all found in one pass. A needle's first
  // occurrence lies in the host when it ends there; if it does not, no later occurrence can. It
  // occurs in the path when it occurs at or after the "/".
  void FindNeedles() {
    hostLength_ = firstSlash_ == std::string::npos ? restView_.size() : firstSlash_;
    static const platform::ThreadSlot<std::vector<NeedleSet::Hit>> hitsSlot;
    hits_ = &hitsSlot.Get();
    tables_.needles_.Find(restView_, firstSlash_, *hits_);
    hostText_ = restView_.substr(0, hostLength_);
    pathText_ =
        firstSlash_ == std::string::npos ? std::string_view() : restView_.substr(firstSlash_);
  }

  // The row a step reports among those that fire: the first, or, when findings are asked for,
  // the first that sits before the query and fragment if any does. Offer returns true once the
  // scan may stop.
  static constexpr std::size_t kNoRow = std::string::npos;
  struct RowPick {
    std::size_t id = kNoRow;
    std::size_t at = 0;
  };
  bool Offer(RowPick& pick, std::size_t id, std::size_t at) {
    const bool early = findings_ == nullptr || BeforeQuery(at);
    if (pick.id == kNoRow || early) pick = {id, at};
    return early;
  }

  // The end of the needle's first occurrence in the host, or npos.
  std::size_t HostEnd(std::size_t id) const {
    const std::size_t first = (*hits_)[id].first;
    if (first == std::string::npos) return std::string::npos;
    const std::size_t end = first + tables_.needles_.Needle(id).size();
    return end <= hostLength_ ? end : std::string::npos;
  }
  bool InPath(std::size_t id) const { return (*hits_)[id].firstFrom != std::string::npos; }
  std::string Found(std::string_view what, std::size_t id) const {
    return std::string(what) + " " + Quoted(tables_.needles_.Needle(id));
  }

  // Subdomain: a brand domain followed by more host.
  bool Subdomain() {
    FindNeedles();
    RowPick pick;
    for (const std::size_t id : tables_.brandIds_) {
      const std::size_t end = HostEnd(id);
      if (end != std::string::npos && end != hostLength_ && Offer(pick, id, (*hits_)[id].first))
        break;
    }
    if (pick.id != kNoRow) {
      const std::size_t id = pick.id;
      Fire(TSpoofingKind::skSubdomain, pick.at, tables_.needles_.Needle(id));
      return trace_.Step("subdomain", true, [&] {
        return "host " + Quoted(hostText_) + ", " + Found("brand domain", id) + " followed by more";
      });
    }
    trace_.Step("subdomain", false, [&] {
      return "host " + Quoted(hostText_) + ", no brand domain followed by more host";
    });
    return false;
  }

  // Domain in path: a brand domain in the path but not as the host's end.
  bool DomainInPath() {
    if (firstSlash_ == std::string::npos) {
      NotApplicable("domain-in-path", "no path");
      return false;
    }
    RowPick pick;
    for (const std::size_t id : tables_.brandIds_) {
      if (InPath(id) && HostEnd(id) != hostLength_ && Offer(pick, id, (*hits_)[id].firstFrom))
        break;
    }
    if (pick.id != kNoRow) {
      const std::size_t id = pick.id;
      Fire(TSpoofingKind::skDomainInPath, pick.at, tables_.needles_.Needle(id));
      return trace_.Step("domain-in-path", true, [&] {
        return "path " + Quoted(pathText_) + ", " + Found("brand domain", id) + ", host " +
               Quoted(hostText_);
      });
    }
    trace_.Step("domain-in-path", false,
                [&] { return "path " + Quoted(pathText_) + ", no brand domain of another host"; });
    return false;
  }

  // Script signatures anywhere in the address.
  bool ScriptSignature() {
    for (const std::size_t id : tables_.signatureIds_) {
      if ((*hits_)[id].first != std::string::npos) {
        Fire(TSpoofingKind::skJavascript, (*hits_)[id].first, tables_.needles_.Needle(id));
        return trace_.Step("script-signature", true, [&] { return Found("signature", id); });
      }
    }
    trace_.Step("script-signature", false, [] { return "no script signature"; });
    return false;
  }

  // Script name: a brand's login script on a host that is not the brand's.
  bool ScriptName() {
    if (firstSlash_ == std::string::npos) {
      NotApplicable("script-name", "no path");
      return false;
    }
    const std::string_view host = restView_.substr(0, firstSlash_);
    [[maybe_unused]] std::string seen;  // for the trace: the keys in the path and their outcome
    RowPick pick;
    for (std::size_t r = 0; r < tables_.scriptRules_.size(); ++r) {
      const PhishingTables::ScriptRule& rule = tables_.scriptRules_[r];
      if (!InPath(rule.keyId)) continue;
      platform::Status failed;
      // A failed match counts as a match.
      const bool genuine = rule.pattern->Match(host, &failed) || !failed.ok();
      const std::string_view outcome = !failed.ok() ? "failed to match (counted as a match)"
                                       : genuine    ? "matches"
                                                    : "does not match";
      if constexpr (Trace::kOn) {
        const std::string& line = tables_.scriptPatterns_[rule.line];
        seen += (seen.empty() ? "" : "; ") + Found("script key", rule.keyId) + ": pattern " +
                Quoted(std::string_view(line).substr(line.find('=') + 1)) + " " +
                std::string(outcome);
      }
      if (!genuine && Offer(pick, r, (*hits_)[rule.keyId].firstFrom)) break;
    }
    if (pick.id != kNoRow) {
      const std::string& line = tables_.scriptPatterns_[tables_.scriptRules_[pick.id].line];
      Fire(TSpoofingKind::skScriptName, pick.at, std::string_view(line).substr(0, line.find('=')));
      return trace_.Step("script-name", true, [&] { return "host " + Quoted(host) + ", " + seen; });
    }
    trace_.Step("script-name", false, [&] {
      return "host " + Quoted(host) + ", " + (seen.empty() ? "no script key in the path" : seen);
    });
    return false;
  }

  const PhishingTables& tables_;
  TSpoofingKind& kind_;
  Trace& trace_;
  std::string rest_;  // the address after the scheme, decoded and lower-cased
  std::string_view restView_;
  std::size_t embeddedScheme_ = std::string::npos;  // "http://" in rest_
  std::size_t firstSlash_ = std::string::npos;
  std::string buffer1_, buffer2_;  // for ReplaceSharpS
  std::size_t hostLength_ = 0;
  std::vector<NeedleSet::Hit>* hits_ = nullptr;
  std::string_view hostText_;
  std::string_view pathText_;
  // What findings need: where they are kept (none: not asked for), and the address as given
  // with what turns its positions into positions of rest_.
  SpoofingFindings* findings_ = nullptr;
  std::string_view tail_;
  PercentDecoder decoder_ = nullptr;
  bool identityDecode_ = true;
  std::size_t insertedSlash_ = std::string::npos;  // where rest_ gained a "/", if it did
  bool placesKnown_ = false;
  std::size_t userEnd_ = 0, hostEnd_ = 0, queryBegin_ = 0, fragmentBegin_ = 0;
};

bool CheckURLSpoofingWith(const PhishingTables& tables, std::string_view url, TSpoofingKind& kind,
                          PercentDecoder decoder, SpoofingTrace* trace,
                          SpoofingFindings* findings) {
  kind = TSpoofingKind::skNone;
  if (findings != nullptr) findings->clear();
  if (trace == nullptr)
    return SpoofingAnalysis<TraceSink<false>>::Run(tables, url, kind, decoder,
                                                   TraceSink<false>(nullptr), findings);
  trace->clear();
  return SpoofingAnalysis<TraceSink<true>>::Run(tables, url, kind, decoder, TraceSink<true>(trace),
                                                nullptr);
}

}  // namespace detail

bool CheckURLSpoofing(const PhishingTables& tables, std::string_view url, TSpoofingKind& kind) {
  return detail::CheckURLSpoofingWith(tables, url, kind, &PercentDecode);
}

bool CheckURLSpoofing(const PhishingTables& tables, std::string_view url, TSpoofingKind& kind,
                      SpoofingTrace& trace) {
  return detail::CheckURLSpoofingWith(tables, url, kind, &PercentDecode, &trace);
}

bool CheckURLSpoofing(const PhishingTables& tables, std::string_view url, TSpoofingKind& kind,
                      SpoofingFindings& findings) {
  return detail::CheckURLSpoofingWith(tables, url, kind, &PercentDecode, nullptr, &findings);
}

bool CheckURLSpoofing(std::string_view url, TSpoofingKind& kind) {
  const std::shared_ptr<const PhishingTables> tables = CurrentPhishingTables();
  return CheckURLSpoofing(*tables, url, kind);
}

}  // namespace ql
