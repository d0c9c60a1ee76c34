// qlsquid: the external ACL helper through which a Squid proxy asks the service about every
// request. Squid writes one request per line on the helper's standard input and reads one
// answer per line from its standard output; with concurrency each line starts with a channel
// number that the answer repeats, so that answers may come back in any order.
//
// A request line is "[channel] METHOD URI" (the format "%>rm %>ru"; "[channel] URI" alone is
// read too, and further words are ignored). Squid sends the address as it forwards it, escaped
// already (no spaces; "%" passes as it stands), and the helper asks about it in that form, as a
// browser would: a request is judged by the service's verdict route as "url=URI", a CONNECT to
// "host:port" as "url=https://host/". The verdict value's action decides: "block" is answered
// "OK message=..." (the ACL matches and Squid refuses the request; the message says what was
// found, in words), "notice" and "allow" are answered "ERR" (the request passes; a notice is
// said in Squid's cache.log, since a proxy has no page on which a person could choose to go
// on), a line the helper cannot read "BH message=...". When the service gives no verdict value,
// the answer follows the fail mode: fail-open passes the request (ERR), fail-closed refuses it
// (OK).
#pragma once

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Clock.h"

namespace ql::squid {

struct HelperSettings {
  std::string serviceAddress = "127.0.0.1";
  int servicePort = 21322;
  bool failOpen = true;
  // Time one exchange with the service may take, connecting included.
  int timeoutMs = 5000;
  // Requests answered at once: Squid's concurrency= for this helper. 0: Squid sends no channel
  // numbers and the requests are answered one after the other.
  int concurrency = 32;
  // Longest request line read from Squid; a longer one is answered BH.
  std::size_t maxLineLength = 65536;
  // Largest answer read from the service for one question; a longer one counts as no answer.
  std::size_t maxAnswerBytes = 65536;
  // Most questions asked in one exchange: with concurrency, the requests read in one round go
  // to the service together ("POST /verdicts", one query per line). 1: one question per
  // exchange ("GET /verdict/").
  int batch = 256;
  // Exchanges in flight at most while many requests go in one: what Squid sends meanwhile
  // waits for the next exchange, which then carries it all.
  int batchExchanges = 2;
  // Largest body of one such exchange; within the service's --max-body.
  std::size_t maxBatchBytes = 65536;
  // After a service refused many questions at once (one without that route), how long one
  // question per exchange is asked before many are tried again.
  int batchRetryMs = 60000;
  // Judge in this process, with the service's engine, from the service's list files, counting
  // in the service's registry store, instead of asking the service over HTTP.
  bool inProcess = false;
  std::string baseDir;       // the folder that holds Includes/ ("" : the engine's default)
  std::string registryPath;  // the registry store ("": the platform's default)
  std::string listKey;       // the list key, 80 hex digits ("": the built-in key)
};

// Reads the command line (without the program name). On --help, --version or an error it
// writes to out or err and returns nothing with exitCode set.
std::optional<HelperSettings> ParseHelperSettings(const std::vector<std::string>& args,
                                                  std::ostream& out, std::ostream& err,
                                                  int& exitCode);

// One request line as read.
struct HelperRequest {
  std::string channel;  // with concurrency: the channel number as sent
  std::string query;    // what the service is asked, "url=..."; empty for a bad line
  std::string problem;  // why the line is bad
};
HelperRequest ParseRequestLine(std::string_view line, bool concurrent);

// What the service's verdict value says, as far as the helper needs it.
struct ListHit {
  std::string list;     // "Domains", "URL-Blacklist", ...
  std::string product;  // what the entry names
};
struct Trick {
  std::string kind;   // "subdomain", "login", ...
  std::string brand;  // the genuine site it imitates ("" when the service names none)
  std::string where;  // "host", "user", "path", "query", "fragment"
};
enum class Action { kAllow, kNotice, kBlock };
struct Verdict {
  int status = 0;  // the plain route's status for the query (200, 204, 400, 404)
  std::string product;
  std::vector<ListHit> lists;
  std::optional<Trick> trick;
  std::string host;
  Action action = Action::kAllow;
};

// The verdict value in the route's JSON text; nothing when the text is not one. An action the
// helper does not know refuses a finding (status 200) and passes anything else.
std::optional<Verdict> ReadVerdict(std::string_view json);

// What the service said to one query.
struct ServiceAnswer {
  bool answered = false;  // a status line came back
  int status = 0;         // the HTTP status
  std::string body;
  std::optional<Verdict> verdict;  // the body read as a verdict value, for an answer of 200
  std::string failure;             // why there is no answer
};

// The answer in raw, the bytes the service sent ("HTTP/1.0 200", header lines, an empty line,
// the body); not answered, with the failure said, when raw holds no status line.
ServiceAnswer ReadServiceAnswer(std::string_view raw);

// Whether the answer is a verdict the helper can follow: a verdict value whose status is a
// verdict (found or not found), not a bad query.
bool GivesVerdict(const ServiceAnswer& answer);

// Whether raw, the bytes of an answer read so far, holds its whole head and as many body bytes
// as its Content-length says. False without a readable Content-length: such an answer ends
// where the service closes the connection.
bool AnswerIsWhole(std::string_view raw);

// What the service found, in words for Squid's block page, from the verdict value: "Fake Bank,
// on the bad-domain list", "a phishing trick: paypal.com is put in front of ...".
std::string BlockMessage(const Verdict& verdict);

// The line said in cache.log for a request let through with a notice (without the time and the
// line end); "" for any other answer.
std::string NoticeLine(const HelperRequest& request, const ServiceAnswer& answer);

// The time as Squid 5 starts the lines of its cache.log: "2026/12/14 21:18:11| " (local time).
std::string CacheLogStamp(const platform::LocalTime& t);

// The answer line for a request (without its line end).
std::string AnswerLine(const HelperRequest& request, const ServiceAnswer& answer, bool failOpen);

// A value as a quoted keyword value of an answer: in double quotes, with " and \ escaped and
// line ends turned into spaces.
std::string QuoteValue(std::string_view value);

}  // namespace ql::squid
