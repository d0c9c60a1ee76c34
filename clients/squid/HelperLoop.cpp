#include "clients/squid/HelperLoop.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/Socket.h"
#include "platform/SocketPoll.h"

namespace ql::squid {
namespace {

constexpr std::size_t kReadChunk = 65536;

// Says on err, once per outage, that the service stopped giving verdicts, and once that it
// gives them again.
class OutageReport {
 public:
  OutageReport(const HelperSettings& settings, std::ostream& err)
      : settings_(settings), err_(err) {}

  void Note(const ServiceAnswer& answer) {
    const bool good = GivesVerdict(answer);
    if (good == !down_) return;
    down_ = !good;
    const std::string where =
        settings_.serviceAddress + ":" + std::to_string(settings_.servicePort);
    err_ << CacheLogStamp(platform::NowLocal());
    if (down_) {
      err_ << "qlsquid: the service at " << where << " gives no verdict ("
           << (!answer.answered ? answer.failure
               : answer.verdict   ? "status " + std::to_string(answer.verdict->status)
                                  : "status " + std::to_string(answer.status) + ", no verdict value")
           << "); requests "
           << (settings_.failOpen ? "pass (fail-open)" : "are refused (fail-closed)")
           << " until it answers again\n";
    } else {
      err_ << "qlsquid: the service at " << where << " answers again\n";
    }
    err_.flush();
  }

 private:
  const HelperSettings& settings_;
  std::ostream& err_;
  bool down_ = false;
};

// Cuts the input's bytes into lines of at most limit bytes; a longer line is read to its end
// and flagged, keeping only its first limit bytes.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t limit) : limit_(limit) {}

  template <typename Take>
  void Add(std::string_view bytes, const Take& take) {
    while (!bytes.empty()) {
      const std::size_t end = bytes.find('\n');
      const std::string_view part = bytes.substr(0, end);
      // The start of a line that is too long is kept: its channel number still goes with the
      // answer.
      const std::size_t room = limit_ - std::min(limit_, line_.size());
      line_.append(part.substr(0, room));
      tooLong_ = tooLong_ || part.size() > room;
      if (end == std::string_view::npos) return;
      take(line_, tooLong_);
      line_.clear();
      tooLong_ = false;
      bytes.remove_prefix(end + 1);
    }
  }

  // The input has ended: a last line without its line end still counts.
  template <typename Take>
  void Finish(const Take& take) {
    if (!line_.empty() || tooLong_) take(line_, tooLong_);
    line_.clear();
    tooLong_ = false;
  }

 private:
  const std::size_t limit_;
  std::string line_;
  bool tooLong_ = false;
};

// One exchange with the service: one request ("GET /verdict/") or several ("POST /verdicts").
struct Exchange {
  std::vector<HelperRequest> requests;
  bool batch = false;
  platform::NonBlockingConnection connection;
  std::string text;  // the request to the service
  std::size_t sent = 0;
  std::string raw;  // the answer so far
  std::int64_t deadline = 0;
  bool ended = false;
};

class Helper {
 public:
  Helper(const HelperSettings& settings, std::ostream& out, std::ostream& err,
         const LocalJudge& judge)
      : settings_(settings),
        judge_(judge),
        concurrent_(settings.concurrency > 0),
        limit_(static_cast<std::size_t>(std::max(1, settings.concurrency))),
        // Without concurrency Squid waits for each answer: there is never more than one.
        batchLimit_(concurrent_ ? static_cast<std::size_t>(std::max(1, settings.batch)) : 1),
        exchangeLimit_(static_cast<std::size_t>(std::max(1, settings.batchExchanges))),
        out_(out),
        err_(err),
        outages_(settings, err),
        address_(platform::ParseIPv4(settings.serviceAddress).value_or(0)) {}

  void Run(platform::SocketHandle input) {
    LineSplitter lines(settings_.maxLineLength);
    const auto take = [this](const std::string& line, bool tooLong) { Take(line, tooLong); };
    std::string chunk(kReadChunk, '\0');
    std::vector<platform::PollItem> items;
    bool inputOpen = true;
    for (;;) {
      StartWaiting();
      Flush();
      if (!inputOpen && waiting_.empty() && live_.empty()) return;
      // Squid sends no more than concurrency requests at a time; more wait in the pipe.
      const bool watchInput = inputOpen && waiting_.size() < limit_;
      items.clear();
      if (watchInput) items.push_back({input, true, false, false});
      std::int64_t now = platform::MonotonicMillis();
      std::optional<std::int64_t> wait;
      for (const auto& e : live_) {
        const bool sending = e->sent < e->text.size();
        items.push_back({e->connection.Handle(), !sending, sending, false});
        const std::int64_t left = std::max<std::int64_t>(0, e->deadline - now);
        wait = wait ? std::min(*wait, left) : left;
      }
      const int code = platform::PollSockets(items, wait ? static_cast<int>(*wait) : -1);
      if (code != platform::kSocketNoError) {
        // Nothing here can go on; Squid starts a new helper when this one ends.
        err_ << CacheLogStamp(platform::NowLocal())
             << "qlsquid: waiting for the service and Squid failed: "
             << platform::SocketErrorText(code) << "\n";
        err_.flush();
        return;
      }
      std::size_t first = 0;
      if (watchInput) {
        first = 1;
        if (items[0].ready) {
          std::size_t got = 0;
          const int read = platform::ReadInput(input, chunk.data(), chunk.size(), got);
          if (read != platform::kSocketNoError || got == 0) {
            inputOpen = false;
            lines.Finish(take);
          } else {
            lines.Add(std::string_view(chunk).substr(0, got), take);
          }
        }
      }
      now = platform::MonotonicMillis();
      for (std::size_t i = 0; i < live_.size(); ++i) {
        Exchange& e = *live_[i];
        if (items[first + i].ready || now >= e.deadline) Progress(e, now);
      }
      std::erase_if(live_, [](const std::unique_ptr<Exchange>& e) { return e->ended; });
    }
  }

 private:
  void Take(std::string_view line, bool tooLong) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    HelperRequest request = ParseRequestLine(line, concurrent_);
    if (tooLong) {
      request.query.clear();
      request.problem = "a line longer than " + std::to_string(settings_.maxLineLength) + " bytes";
    }
    waiting_.push_back(std::move(request));
  }

  // Starts the waiting requests while fewer than the limit of exchanges are in flight: those
  // read in one round go together into one exchange, up to the batch limit and the batch's
  // bytes. A line that cannot be read is answered when its turn comes, so that without
  // concurrency the answers keep the order of the requests.
  void StartWaiting() {
    // The requests in flight, whatever their exchanges, stay within the concurrency too. While
    // many go in one exchange, few exchanges are in flight: what Squid sends meanwhile waits
    // for the next, so that each exchange carries many.
    std::size_t asked = 0;
    for (const auto& e : live_) asked += e->requests.size();
    const bool many = batchLimit_ > 1 && platform::MonotonicMillis() >= singlesUntil_;
    const std::size_t exchanges = many ? std::min(limit_, exchangeLimit_) : limit_;
    while (!waiting_.empty() && live_.size() < exchanges && asked < limit_) {
      if (judge_ || !waiting_.front().problem.empty()) {
        HelperRequest request = std::move(waiting_.front());
        waiting_.pop_front();
        if (!request.problem.empty()) {
          Answer(request, ServiceAnswer{});
          continue;
        }
        ServiceAnswer a;
        a.answered = true;
        a.status = 200;
        a.body = judge_(request.query);
        a.verdict = ReadVerdict(a.body);
        Told(request, a);
        continue;
      }
      auto e = std::make_unique<Exchange>();
      const std::int64_t now = platform::MonotonicMillis();
      Gather(e->requests, many ? std::min(batchLimit_, limit_ - asked) : 1);
      asked += e->requests.size();
      e->batch = e->requests.size() > 1;
      if (e->batch) {
        std::string body;
        for (const HelperRequest& r : e->requests) body += r.query + "\n";
        e->text = "POST /verdicts HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n" + body;
      } else {
        e->text = "GET /verdict/" + e->requests.front().query + " HTTP/1.0\r\n\r\n";
      }
      e->deadline = now + settings_.timeoutMs;
      if (!e->connection.Start(address_, static_cast<std::uint16_t>(settings_.servicePort))) {
        Fail(*e, "connect", e->connection.LastError());
        continue;
      }
      // On the machine's own loopback the connection is usually made already: the request
      // goes out now rather than after a round of waiting.
      Send(*e);
      if (!e->ended) live_.push_back(std::move(e));
    }
  }

  // Takes the waiting requests for one exchange, from the first on: at most most of them, and
  // while the batch's body stays within its bytes (the first is always taken). Lines that
  // cannot be read are answered on the way (with concurrency only, where order does not count).
  void Gather(std::vector<HelperRequest>& into, std::size_t most) {
    std::size_t bytes = 0;
    while (!waiting_.empty() && into.size() < most) {
      HelperRequest& next = waiting_.front();
      if (!next.problem.empty()) {
        Answer(next, ServiceAnswer{});
        waiting_.pop_front();
        continue;
      }
      const std::size_t more = next.query.size() + 1;
      if (!into.empty() && bytes + more > settings_.maxBatchBytes) break;
      bytes += more;
      into.push_back(std::move(next));
      waiting_.pop_front();
    }
  }

  // Sends what is left of the request; false when that failed (and ended the exchange).
  bool Send(Exchange& e) {
    if (e.sent == e.text.size()) return true;
    e.sent += e.connection.SendNow(std::string_view(e.text).substr(e.sent));
    const int error = e.connection.LastError();
    if (error == platform::kSocketNoError || error == platform::kSocketWouldBlock) return true;
    Fail(e, e.sent == 0 ? "connect" : "send", error);
    return false;
  }

  // Moves an exchange on after its socket was ready or its time ran out.
  void Progress(Exchange& e, std::int64_t now) {
    if (!Send(e)) return;
    if (e.sent == e.text.size()) {
      // The answer ends where its Content-length says, or else at the service's close. (Not
      // waiting for the close spares each request a wait and a wake-up.)
      while (e.connection.ReceiveNow(e.raw)) {
        // Each question may have its own answer of that size.
        const std::size_t most = settings_.maxAnswerBytes * e.requests.size();
        if (e.raw.size() > most) {
          ServiceAnswer a;
          a.failure = "an answer longer than " + std::to_string(most) + " bytes";
          End(e, a);
          return;
        }
        if (AnswerIsWhole(e.raw)) {
          Finish(e, true);
          return;
        }
      }
      const int error = e.connection.LastError();
      if (error == platform::kSocketConnectionReset) {
        Finish(e, false);
        return;
      }
      if (error != platform::kSocketWouldBlock) {
        Fail(e, "receive", error);
        return;
      }
    }
    if (now >= e.deadline)
      Fail(e, e.sent == 0 ? "connect" : e.sent < e.text.size() ? "send" : "receive",
           platform::kSocketTimedOut);
  }

  // The answer is in (whole: as long as its Content-length says; or else up to the service's
  // close). A batch's answer holds one verdict per line, in the order of the questions; when it
  // was cut short, only its whole lines count.
  void Finish(Exchange& e, bool whole) {
    if (!e.batch) {
      End(e, ReadServiceAnswer(e.raw));
      return;
    }
    const std::string_view raw = e.raw;
    const std::string_view statusLine = raw.substr(0, raw.find("\r\n"));
    const std::size_t headEnd = raw.find("\r\n\r\n");
    const bool ok = statusLine == "HTTP/1.0 200" && headEnd != std::string_view::npos;
    if (!ok) {
      if (statusLine == "HTTP/1.0 400" || statusLine == "HTTP/1.0 404") {
        // A service without the batch route takes "/verdicts" for a query of its own.
        Refused(e, statusLine.substr(9));
        return;
      }
      if (statusLine == "HTTP/1.0 413") {
        // More questions than the service takes at once: fewer each time, until they fit.
        batchLimit_ = (e.requests.size() + 1) / 2;
        AskAgain(e);
        return;
      }
      End(e, ReadServiceAnswer(raw));
      return;
    }
    e.connection.Reset();
    e.ended = true;
    std::string_view body = raw.substr(headEnd + 4);
    for (const HelperRequest& request : e.requests) {
      const std::size_t end = body.find('\n');
      ServiceAnswer a;
      if (end != std::string_view::npos || (whole && !body.empty())) {
        a.answered = true;
        a.status = 200;
        a.body = std::string(body.substr(0, end));
        a.verdict = ReadVerdict(a.body);
        body.remove_prefix(end == std::string_view::npos ? body.size() : end + 1);
      } else {
        a.failure = whole ? "fewer verdicts than questions in the answer"
                          : "the answer was cut short";
      }
      Told(request, a);
    }
  }

  // The service answers one question per exchange only: the batch is asked again so, and so is
  // everything for a while; said once in cache.log.
  void Refused(Exchange& e, std::string_view status) {
    singlesUntil_ = platform::MonotonicMillis() + settings_.batchRetryMs;
    if (!saidSingles_) {
      saidSingles_ = true;
      err_ << CacheLogStamp(platform::NowLocal()) << "qlsquid: the service at "
           << settings_.serviceAddress << ":" << settings_.servicePort
           << " takes one question per exchange (status " << status
           << " to many at once); asking so\n";
      err_.flush();
    }
    AskAgain(e);
  }

  // Puts the exchange's requests back in front of the waiting ones, in their order.
  void AskAgain(Exchange& e) {
    e.connection.Reset();
    e.ended = true;
    for (auto it = e.requests.rbegin(); it != e.requests.rend(); ++it)
      waiting_.push_front(std::move(*it));
    e.requests.clear();
  }

  void Fail(Exchange& e, std::string_view what, int error) {
    ServiceAnswer a;
    a.failure = std::string(what) + ": " + platform::SocketErrorText(error);
    End(e, a);
  }

  void End(Exchange& e, const ServiceAnswer& answer) {
    // The whole answer is in, or none will come: a reset closes at once, and leaves no
    // connection waiting out its TIME_WAIT at either end.
    e.connection.Reset();
    e.ended = true;
    for (const HelperRequest& request : e.requests) Told(request, answer);
  }

  // What the service (or the engine here) told about a request.
  void Told(const HelperRequest& request, const ServiceAnswer& answer) {
    outages_.Note(answer);
    // A proxy cannot offer the notice's one click on: the request passes, and is said here.
    if (const std::string notice = NoticeLine(request, answer); !notice.empty()) {
      err_ << CacheLogStamp(platform::NowLocal()) << notice << "\n";
      err_.flush();
    }
    Answer(request, answer);
  }

  void Answer(const HelperRequest& request, const ServiceAnswer& answer) {
    answers_ += AnswerLine(request, answer, settings_.failOpen);
    answers_.push_back('\n');
  }

  // Writes the answers of this round at once.
  void Flush() {
    if (answers_.empty()) return;
    out_ << answers_ << std::flush;
    answers_.clear();
  }

  const HelperSettings& settings_;
  const LocalJudge& judge_;
  const bool concurrent_;
  const std::size_t limit_;        // requests (and so exchanges) in flight at most
  std::size_t batchLimit_;         // requests in one exchange at most
  const std::size_t exchangeLimit_;  // exchanges in flight at most while batching
  std::int64_t singlesUntil_ = 0;  // one request per exchange until then
  bool saidSingles_ = false;
  std::ostream& out_;
  std::ostream& err_;
  OutageReport outages_;
  const std::uint32_t address_;
  std::deque<HelperRequest> waiting_;             // read, not yet started
  std::vector<std::unique_ptr<Exchange>> live_;  // in flight, at most limit_
  std::string answers_;                           // answer lines not yet written
};

}  // namespace

void RunHelper(const HelperSettings& settings, platform::SocketHandle input, std::ostream& out,
               std::ostream& err, const LocalJudge& judge) {
  Helper(settings, out, err, judge).Run(input);
}

}  // namespace ql::squid
