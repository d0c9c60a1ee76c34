// The address test engine written as plain scans: every list a vector of Name=Value entries,
// each query a scan from the first entry to the last, a reload a replacement. The yardstick for the
// engine's indexes in tests, benchmarks and fuzzing. Never shipped.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "phishing/qxPhishing.h"
#include "support/AsciiText.h"
#include "webtest/WebAddressTest.h"

namespace ql::reference {

class ListScanReference {
 public:
  // One load of a list file's text: the list holds its entries alone, in file order.
  // Each entry keeps the number of the file's line it comes from (from 1).
  void Load(TDetectionKind k, std::string_view plain) {
    std::vector<std::string> entries;
    std::vector<std::size_t> numbers;
    const std::vector<std::string> lines = SplitListText(plain);
    for (std::size_t i = 0; i < lines.size(); ++i)
      for (std::string& e : PrepareListEntries({lines[i]}, ListFiles[Slot(k)].swap)) {
        entries.push_back(std::move(e));
        numbers.push_back(i + 1);
      }
    LoadEntries(k, entries);
    lines_[Slot(k)] = std::move(numbers);
  }
  void LoadEntries(TDetectionKind k, const std::vector<std::string>& entries) {
    lists_[Slot(k)] = entries;
    lines_[Slot(k)].assign(entries.size(), 0);
    if (k == TDetectionKind::dkBankHijack || k == TDetectionKind::dkPhishing)
      tables_ = MakePhishingTables(lists_[3], lists_[4]);
  }

  // The entries that answer a query, list by list in the engine's order, as "entry@line".
  std::vector<std::string> Found(std::string_view query) const {
    std::vector<std::string> found;
    const auto eq = query.find('=');
    if (eq == std::string_view::npos) return found;
    const std::string kind = AsciiUpper(query.substr(0, eq));
    const std::string value = AsciiUpper(query.substr(eq + 1));
    const auto first = [&](std::size_t k, auto&& matches) {
      for (std::size_t i = 0; i < lists_[k].size(); ++i)
        if (matches(lists_[k][i])) {
          found.push_back(lists_[k][i] + "@" + std::to_string(lines_[k][i]));
          return;
        }
    };
    if (kind == "COOKIE") {
      const std::string h = CookieHost(value);
      first(0, [&](const std::string& e) {
        return !h.empty() && Value(e).find(h) != std::string_view::npos;
      });
    } else if (kind == "DOMAIN") {
      first(1, [&](const std::string& e) { return value.find(Value(e)) != std::string::npos; });
    } else if (kind == "URL") {
      const auto s = value.find("://");
      if (s == std::string::npos) return found;
      std::string host = value.substr(s + 3);
      host = host.substr(0, host.find('/'));
      for (std::size_t k = 1; k <= 2; ++k)
        first(k, [&](const std::string& e) {
          const bool full = e.find('/') != std::string::npos;
          return (full ? value : host).find(Value(e)) != std::string::npos;
        });
    }
    return found;
  }

  // The engine's answer to a query: status and body.
  int Test(std::string_view query, std::string& text) const {
    text = "0";
    const auto eq = query.find('=');
    if (eq == std::string_view::npos) return 404;
    const std::string kind = AsciiUpper(query.substr(0, eq));
    const std::string value = AsciiUpper(query.substr(eq + 1));
    if (kind == "COOKIE") {
      const std::string h = CookieHost(value);
      for (const auto& e : lists_[0])
        if (!h.empty() && Value(e).find(h) != std::string_view::npos) {
          text = "product=" + std::string(Name(e));
          return 200;
        }
      return 204;
    }
    if (kind == "DOMAIN") {
      for (const auto& e : lists_[1])
        if (value.find(Value(e)) != std::string::npos) {
          text = "product=" + std::string(Name(e));
          return 200;
        }
      return 204;
    }
    if (kind == "URL") {
      const auto s = value.find("://");
      if (s == std::string::npos) return 204;
      std::string host = value.substr(s + 3);
      host = host.substr(0, host.find('/'));
      std::string product;
      bool hit[2] = {false, false};
      for (int k = 1; k <= 2; ++k)
        for (const auto& e : lists_[k]) {
          const bool full = e.find('/') != std::string::npos;
          if ((full ? value : host).find(Value(e)) != std::string::npos) {
            product = std::string(Name(e));
            hit[k - 1] = true;
            break;
          }
        }
      TSpoofingKind sk = TSpoofingKind::skNone;
      const bool phishing = CheckURLSpoofing(tables_, value, sk);
      if (phishing) product = std::string(SpoofingKindNames[static_cast<int>(sk)]);
      if (!phishing && !hit[0] && !hit[1]) return 204;
      text = "product=" + product;
      if (phishing) text += "\r\nphishing=1";
      if (hit[0]) text += "\r\ndomain=1";
      if (hit[1]) text += "\r\nurl=1";
      return 200;
    }
    return 400;
  }

 private:
  static std::size_t Slot(TDetectionKind k) { return static_cast<std::size_t>(k); }
  static std::string_view Name(const std::string& e) {
    return std::string_view(e).substr(0, e.find('='));
  }
  static std::string_view Value(const std::string& e) {
    return std::string_view(e).substr(e.find('=') + 1);
  }
  // The host a cookie query asks about: no scheme, path or user name, no leading "www.".
  static std::string CookieHost(std::string h) {
    if (auto p = h.find("://"); p != std::string::npos) h.erase(0, p + 3);
    if (auto p = h.find('/'); p != std::string::npos) h.erase(p);
    if (auto p = h.find('@'); p != std::string::npos) h.erase(0, p + 1);
    if (StartsWithIgnoreCase(h, "www.")) h.erase(0, 4);
    return h;
  }

  std::array<std::vector<std::string>, kDetectionKindCount> lists_;
  std::array<std::vector<std::size_t>, kDetectionKindCount> lines_;
  PhishingTables tables_ = MakePhishingTables({}, {});
};

}  // namespace ql::reference
