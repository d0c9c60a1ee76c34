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
// fires, sets the kind and ends the analysis (Run's chain of "||").
template <class Trace>
class SpoofingAnalysis {
 public:
  static bool Run(const PhishingTables& tables, std::string_view url, TSpoofingKind& kind,
                  PercentDecoder decoder, Trace trace) {
    SpoofingAnalysis analysis(tables, kind, trace);
    const std::size_t schemeLength = analysis.SchemeLength(url);
    if (schemeLength == 0) return false;
    analysis.Decode(url.substr(schemeLength), decoder);
    return analysis.CrossSite() || analysis.Login() || analysis.DecodedHost() ||
           analysis.Subdomain() || analysis.DomainInPath() || analysis.ScriptSignature() ||
           analysis.ScriptName();
  }

 private:
  SpoofingAnalysis(const PhishingTables& tables, TSpoofingKind& kind, Trace& trace)
      : tables_(tables), kind_(kind), trace_(trace) {}

  // The step that fired: its kind, and true for Run's chain.
  bool Fire(TSpoofingKind kind) {
    kind_ = kind;
    return true;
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
    if (decoder == &PercentDecode && tail.find('%') == std::string_view::npos)
      rest_ = AsciiLower(tail);
    else
      rest_ = AsciiLower(decoder(tail));

    // Embedded scheme written with one slash: make it two.
    embeddedScheme_ = FindFirst(rest_, "http://");
    const std::size_t b = FindFirst(rest_, "http:/");
    if (embeddedScheme_ != b) {
      rest_.insert(b + 6, 1, '/');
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
      return Fire(TSpoofingKind::skCrossSite);
    if (const std::size_t c = FindFirst(restView_, "=//www."); c == std::string::npos)
      NotApplicable("cross-site-www", "no \"=//www.\"");
    else if (CrossSiteStep("cross-site-www", c + 7))
      return Fire(TSpoofingKind::skCrossSite);
    return false;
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
      return Fire(TSpoofingKind::skLogin);
    return false;
  }

  // International label and numeric entities: the host, decoded, is a brand domain.
  bool DecodedHost() {
    if (Contains(restView_, "xn--")) {
      const std::string_view host = CutBeforeSlash(ReplaceSharpS(restView_, buffer1_));
      if (DecodedHostStep("idn", DecodeIDNLabel(host))) return Fire(TSpoofingKind::skUnicode);
    } else {
      NotApplicable("idn", "no \"xn--\"");
    }
    if (const std::size_t amp = FindFirst(restView_, "&#"), semicolon = restView_.find(';');
        amp != std::string::npos && semicolon != std::string::npos && amp < semicolon) {
      const std::string_view host = CutBeforeSlash(ReplaceSharpS(restView_, buffer1_));
      if (DecodedHostStep("entities", NormalizeHost(DecodeNumericEntities(host))))
        return Fire(TSpoofingKind::skUnicode);
    } else {
      NotApplicable("entities", "no \"&#\" before the first \";\"");
    }
    return false;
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
    for (const std::size_t id : tables_.brandIds_) {
      const std::size_t end = HostEnd(id);
      if (end != std::string::npos && end != hostLength_) {
        Fire(TSpoofingKind::skSubdomain);
        return trace_.Step("subdomain", true, [&] {
          return "host " + Quoted(hostText_) + ", " + Found("brand domain", id) +
                 " followed by more";
        });
      }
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
    for (const std::size_t id : tables_.brandIds_) {
      if (InPath(id) && HostEnd(id) != hostLength_) {
        Fire(TSpoofingKind::skDomainInPath);
        return trace_.Step("domain-in-path", true, [&] {
          return "path " + Quoted(pathText_) + ", " + Found("brand domain", id) + ", host " +
                 Quoted(hostText_);
        });
      }
    }
    trace_.Step("domain-in-path", false,
                [&] { return "path " + Quoted(pathText_) + ", no brand domain of another host"; });
    return false;
  }

  // Script signatures anywhere in the address.
  bool ScriptSignature() {
    for (const std::size_t id : tables_.signatureIds_) {
      if ((*hits_)[id].first != std::string::npos) {
        Fire(TSpoofingKind::skJavascript);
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
    for (const PhishingTables::ScriptRule& rule : tables_.scriptRules_) {
      if (!InPath(rule.keyId)) continue;
      bool genuine;
      std::string_view outcome;
      try {
        genuine = rule.pattern->Match(host);
        outcome = genuine ? "matches" : "does not match";
      } catch (const ERegExprError&) {
        genuine = true;  // a failed match counts as a match
        outcome = "failed to match (counted as a match)";
      }
      if constexpr (Trace::kOn) {
        const std::string& line = tables_.scriptPatterns_[rule.line];
        seen += (seen.empty() ? "" : "; ") + Found("script key", rule.keyId) + ": pattern " +
                Quoted(std::string_view(line).substr(line.find('=') + 1)) + " " +
                std::string(outcome);
      }
      if (!genuine) {
        Fire(TSpoofingKind::skScriptName);
        return trace_.Step("script-name", true,
                           [&] { return "host " + Quoted(host) + ", " + seen; });
      }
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
