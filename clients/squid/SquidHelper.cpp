#include "clients/squid/SquidHelper.h"

#include <cstdint>
#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/Clock.h"
#include "platform/Socket.h"
#include "support/AsciiText.h"
#include "support/CommandLine.h"

namespace ql::squid {
namespace {

constexpr int kMaxConcurrency = 1024;

constexpr std::string_view kUsage =
    "Usage: qlsquid [options]\n"
    "\n"
    "A Squid external ACL helper that asks the address service about each request. In\n"
    "squid.conf (the shipped sample starts it through /bin/sh, which passes requests when\n"
    "qlsquid cannot run; Squid itself would refuse them all):\n"
    "  external_acl_type qlfirewall concurrency=32 ttl=0 negative_ttl=0 %>rm %>ru /usr/bin/qlsquid\n"
    "  acl qlblocked external qlfirewall\n"
    "  http_access deny qlblocked\n"
    "It asks the service's verdict route and follows the verdict's action. Answers:\n"
    "OK message=\"...\" (block: deny), ERR (allow; or a notice, which is said in cache.log),\n"
    "BH (an unreadable line).\n"
    "\n"
    "  --service ADDRESS    IPv4 address of the service (default 127.0.0.1)\n"
    "  --port N             its port (default 21322)\n"
    "  --fail-open          pass requests while the service does not answer (the default)\n"
    "  --fail-closed        refuse requests while the service does not answer\n"
    "  --timeout-ms N       time one exchange with the service may take (default 5000)\n"
    "  --concurrency N      requests answered at once; the concurrency= of squid.conf\n"
    "                       (default 32; 0: Squid sends no channel numbers)\n"
    "  --max-line-length N  longest request line from Squid (default 65536)\n"
    "  --max-answer N       largest answer read from the service for one request\n"
    "                       (default 65536)\n"
    "  --batch N            most requests asked in one exchange with the service\n"
    "                       (default 256; 1: one request per exchange)\n"
    "  --max-batch-bytes N  largest body of such an exchange (default 65536)\n"
    "  --batch-exchanges N  exchanges in flight at most while batching (default 2)\n"
    "  --in-process         judge here, with the service's engine, from its list files and\n"
    "                       counting in its registry store, instead of asking it over HTTP\n"
    "  --base-dir DIR       with --in-process: the folder that holds Includes/ (as the\n"
    "                       service's --base-dir)\n"
    "  --registry PATH      with --in-process: the service's registry store\n"
    "  --list-key HEX       with --in-process: the service's list key\n"
    "  --version            print the version\n"
    "  -h, --help           show this text\n";

// The query text as the request target carries it: bytes that would end or split the target
// (spaces, control bytes) percent-encoded, everything else as it stands.
std::string TargetText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) {
      out.push_back('%');
      AppendHexByte(out, b, HexCase::kUpper);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// What each kind of trick does, in words, with the genuine site it imitates (for the two
// script tricks, the script's name or signature that matched).
std::string TrickWords(const Trick& trick) {
  const bool script = trick.kind == "javascript" || trick.kind == "script-name";
  const std::string brand = !trick.brand.empty() ? trick.brand
                            : script             ? "unnamed"
                                                 : "a well-known site";
  std::string words;
  if (trick.kind == "cross-site")
    words = "the address starts at " + brand +
            " and carries another site's address inside it, so that the link seems to lead to "
            "that site";
  else if (trick.kind == "login")
    words = brand +
            " is written before an \"@\" in the address, and the browser would go to the host "
            "after it";
  else if (trick.kind == "unicode")
    words = "the host name is written with look-alike or encoded letters, to read as " + brand;
  else if (trick.kind == "subdomain")
    words = brand + " is put in front of an unrelated domain, to look like " + brand;
  else if (trick.kind == "javascript")
    words = "the address carries a script (" + brand + ") that imitates a bank's own login script";
  else if (trick.kind == "script-name")
    words = "the address names a well-known site's login script (" + brand +
            ") on a site that is not that site's";
  else if (trick.kind == "domain-in-path")
    words = brand + " is put into the address after the host, to look like " + brand;
  else
    words = "the address looks made to pass for " + brand;
  constexpr std::pair<std::string_view, std::string_view> kWhere[] = {
      {"host", "in the host name"}, {"user", "in the user name before \"@\""},
      {"path", "in the path"},      {"query", "in the query"},
      {"fragment", "in the fragment"},
  };
  for (const auto& [where, place] : kWhere)
    if (trick.where == where) return words + " (" + std::string(place) + ")";
  return words;
}

std::string ListWords(std::string_view list) {
  if (list == "Domains") return "the bad-domain list";
  if (list == "URL-Blacklist") return "the URL blacklist";
  if (list == "Cookies") return "the tracking-cookie list";
  return "the list " + std::string(list);
}

// A member's text, "" when it is missing or no text.
std::string Text(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<Verdict> ReadVerdict(std::string_view json) {
  const nlohmann::json value = nlohmann::json::parse(json, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const auto status = value.find("status");
  if (status == value.end() || !status->is_number_integer()) return std::nullopt;
  Verdict v;
  v.status = status->get<int>();
  if (v.status == 200) v.product = Text(value, "product");
  v.host = Text(value, "host");
  if (const auto lists = value.find("lists"); lists != value.end() && lists->is_array()) {
    for (const nlohmann::json& hit : *lists)
      if (hit.is_object()) v.lists.push_back({Text(hit, "list"), Text(hit, "product")});
  }
  if (const auto trick = value.find("trick"); trick != value.end() && trick->is_object())
    v.trick = Trick{Text(*trick, "kind"), Text(*trick, "brand"), Text(*trick, "where")};
  const std::string action = Text(value, "action");
  if (action == "allow")
    v.action = Action::kAllow;
  else if (action == "notice")
    v.action = Action::kNotice;
  else if (action == "block")
    v.action = Action::kBlock;
  else
    v.action = v.status == 200 ? Action::kBlock : Action::kAllow;
  return v;
}

std::string BlockMessage(const Verdict& verdict) {
  std::string lists;
  for (const ListHit& hit : verdict.lists) {
    const std::string words = ListWords(hit.list);
    if (lists.find(words) != std::string::npos) continue;
    lists += (lists.empty() ? "" : " and ") + words;
  }
  if (verdict.trick) {
    std::string words = "a phishing trick: " + TrickWords(*verdict.trick);
    return lists.empty() ? words : words + "; and on " + lists;
  }
  std::string product = verdict.product;
  if (product.empty() && !verdict.lists.empty()) product = verdict.lists.front().product;
  if (product.empty()) product = "found by the address service";
  return lists.empty() ? product : product + ", on " + lists;
}

std::string NoticeLine(const HelperRequest& request, const ServiceAnswer& answer) {
  if (!request.problem.empty() || !GivesVerdict(answer) ||
      answer.verdict->action != Action::kNotice)
    return "";
  const Verdict& v = *answer.verdict;
  const std::string_view address = std::string_view(request.query).substr(
      StartsWith(request.query, "url=") ? 4 : 0);
  std::string line = "qlsquid: let through with a notice: " + std::string(address);
  if (v.trick && !v.trick->brand.empty())
    line += " names " + v.trick->brand + " but leads to " +
            (v.host.empty() ? std::string("another site") : v.host);
  if (v.trick) line += ": " + TrickWords(*v.trick);
  return line;
}

std::optional<HelperSettings> ParseHelperSettings(const std::vector<std::string>& args,
                                                  std::ostream& out, std::ostream& err,
                                                  int& exitCode) {
  HelperSettings s;
  const auto usage = [&](const std::string& message) {
    exitCode = Misuse(err, "qlsquid", message);
    return std::nullopt;
  };
  CommandLine line(args);
  while (line.Next()) {
    const std::string& a = line.Word();
    if (line.IsHelp()) {
      out << kUsage;
      exitCode = 0;
      return std::nullopt;
    }
    if (line.IsFlag("--version")) {
      out << "qlsquid " QL_VERSION "\n";
      exitCode = 0;
      return std::nullopt;
    }
    if (line.IsFlag("--fail-open") || line.IsFlag("--fail-closed")) {
      s.failOpen = a == "--fail-open";
      continue;
    }
    if (line.IsFlag("--in-process")) {
      s.inProcess = true;
      continue;
    }
    // An option's value follows "=" only in the long form ("--name=VALUE").
    const std::string name = StartsWith(a, "--") ? line.Name() : a;
    const bool known = name == "--service" || name == "--port" || name == "--timeout-ms" ||
                       name == "--concurrency" || name == "--max-line-length" ||
                       name == "--max-answer" || name == "--batch" ||
                       name == "--max-batch-bytes" || name == "--batch-exchanges" || name == "--base-dir" || name == "--registry" ||
                       name == "--list-key";
    if (!known) return usage("unknown option '" + a + "'");
    const std::optional<std::string> value = line.Value();
    if (!value) return usage(name + " needs a value");
    if (name == "--base-dir" || name == "--registry" || name == "--list-key") {
      (name == "--base-dir" ? s.baseDir : name == "--registry" ? s.registryPath : s.listKey) =
          *value;
      continue;
    }
    if (name == "--service") {
      if (!platform::ParseIPv4(*value)) return usage("--service takes an IPv4 address");
      s.serviceAddress = *value;
      continue;
    }
    struct Limit {
      const char* name;
      std::uint64_t low, high;
    };
    static constexpr Limit kLimits[] = {{"--port", 1, 65535},
                                        {"--timeout-ms", 1, 3600000},
                                        {"--concurrency", 0, kMaxConcurrency},
                                        {"--max-line-length", 64, 1 << 24},
                                        {"--max-answer", 64, 1 << 24},
                                        {"--batch", 1, 65536},
                                        {"--max-batch-bytes", 64, 1 << 30},
                                        {"--batch-exchanges", 1, kMaxConcurrency}};
    for (const Limit& l : kLimits) {
      if (name != l.name) continue;
      const std::optional<std::uint64_t> n = ParseDecimalIn(*value, l.low, l.high);
      if (!n)
        return usage(name + " takes a number from " + std::to_string(l.low) + " to " +
                     std::to_string(l.high));
      if (name == "--port") s.servicePort = static_cast<int>(*n);
      if (name == "--timeout-ms") s.timeoutMs = static_cast<int>(*n);
      if (name == "--concurrency") s.concurrency = static_cast<int>(*n);
      if (name == "--max-line-length") s.maxLineLength = static_cast<std::size_t>(*n);
      if (name == "--max-answer") s.maxAnswerBytes = static_cast<std::size_t>(*n);
      if (name == "--batch") s.batch = static_cast<int>(*n);
      if (name == "--max-batch-bytes") s.maxBatchBytes = static_cast<std::size_t>(*n);
      if (name == "--batch-exchanges") s.batchExchanges = static_cast<int>(*n);
    }
  }
  return s;
}

std::string QuoteValue(std::string_view value) {
  std::string out = "\"";
  for (const char c : value) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\r' || c == '\n' || c == '\0') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

HelperRequest ParseRequestLine(std::string_view line, bool concurrent) {
  HelperRequest r;
  std::vector<std::string_view> words = BlankSeparatedWords(line);
  if (concurrent) {
    if (words.empty()) {
      r.problem = "an empty line";
      return r;
    }
    r.channel = std::string(words[0]);
    words.erase(words.begin());
    if (!ParseDecimal(r.channel, std::uint64_t{1} << 40)) {
      r.problem = "the channel is not a number";
      return r;
    }
  }
  if (words.empty()) {
    r.problem = "no address";
    return r;
  }
  std::string method;
  std::string uri;
  // "METHOD URI" or "URI" alone; a method is a word without ':' or '/'.
  if (words.size() >= 2 && words[0].find_first_of(":/") == std::string_view::npos) {
    method = std::string(words[0]);
    uri = std::string(words[1]);
  } else {
    uri = std::string(words[0]);
  }
  if (uri.empty() || uri == "-") {
    r.problem = "no address";
    return r;
  }
  const bool connect = method == "CONNECT" ||
                       (method.empty() && uri.find("://") == std::string::npos &&
                        uri.find('/') == std::string::npos && uri.find(':') != std::string::npos);
  if (connect) {
    // "host:port", the host possibly a bracketed IPv6 address.
    std::string host = uri;
    if (const std::size_t colon = host.rfind(':');
        colon != std::string::npos && host.find(']', colon) == std::string::npos)
      host.resize(colon);
    if (host.empty() || host.find_first_of("/@") != std::string::npos) {
      r.problem = "a CONNECT target that is not host:port";
      return r;
    }
    r.query = "url=https://" + TargetText(host) + "/";
  } else {
    r.query = "url=" + TargetText(uri);
  }
  return r;
}

bool AnswerIsWhole(std::string_view raw) {
  const std::size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return false;
  constexpr std::string_view kLength = "content-length:";
  for (std::size_t pos = raw.find("\r\n"); pos < headEnd;) {
    const std::size_t begin = pos + 2;
    const std::size_t end = raw.find("\r\n", begin);
    std::string_view line = raw.substr(begin, end - begin);
    if (StartsWithIgnoreCase(line, kLength)) {
      line.remove_prefix(kLength.size());
      const std::optional<std::uint64_t> length = ParseDecimal(Trim(line), UINT32_MAX);
      return length && raw.size() - (headEnd + 4) >= *length;
    }
    pos = end;
  }
  return false;
}

ServiceAnswer ReadServiceAnswer(std::string_view raw) {
  ServiceAnswer a;
  const std::string_view statusLine = raw.substr(0, raw.find("\r\n"));
  const std::optional<std::uint64_t> status =
      StartsWith(statusLine, "HTTP/1.0 ") ? ParseDecimalIn(statusLine.substr(9, 3), 100, 999)
                                          : std::nullopt;
  if (!status) {
    a.failure = raw.empty() ? "the connection closed without an answer" : "not an HTTP answer";
    return a;
  }
  a.answered = true;
  a.status = static_cast<int>(*status);
  const std::size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd != std::string_view::npos) a.body = std::string(raw.substr(headEnd + 4));
  if (a.status == 200) a.verdict = ReadVerdict(a.body);
  return a;
}

bool GivesVerdict(const ServiceAnswer& answer) {
  return answer.answered && answer.verdict &&
         (answer.verdict->status == 200 || answer.verdict->status == 204);
}

std::string CacheLogStamp(const platform::LocalTime& t) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d| ", t.year % 10000, t.month % 100,
                t.day % 100, t.hour % 100, t.minute % 100, t.second % 100);
  return text;
}

std::string AnswerLine(const HelperRequest& request, const ServiceAnswer& answer, bool failOpen) {
  std::string line = request.channel.empty() ? "" : request.channel + " ";
  if (!request.problem.empty()) return line + "BH message=" + QuoteValue(request.problem);
  if (GivesVerdict(answer)) {
    return answer.verdict->action == Action::kBlock
               ? line + "OK message=" + QuoteValue(BlockMessage(*answer.verdict))
               : line + "ERR";
  }
  // No verdict: the service is down, or it answered something other than a verdict value.
  if (failOpen)
    return line + "ERR message=" + QuoteValue("not checked: the address service did not answer");
  return line + "OK message=" +
         QuoteValue(
             "it could not check this address (the address service did not answer), and "
             "this network refuses what it cannot check");
}

}  // namespace ql::squid
