#include "httpd/HttpConnection.h"

#include <optional>
#include <utility>

#include "httpd/HttpFormats.h"
#include "platform/Clock.h"

namespace ql {

namespace {

// Each wait for request data; it starts again whenever data arrives (the exchange as a whole
// is bounded by HttpDaemonSettings::exchangeTimeoutMs).
constexpr int kReadWaitMs = 120000;
// SO_SNDTIMEO and SO_RCVTIMEO of a connection.
constexpr int kConnectionSocketTimeoutMs = 5000;

}  // namespace

HttpConnection::HttpConnection(platform::TcpSocket socket, std::string remoteAddress,
                               std::shared_ptr<const detail::DaemonShared> shared)
    : socket_(std::move(socket)),
      remoteAddress_(std::move(remoteAddress)),
      shared_(std::move(shared)) {
  // Accepted sockets inherit the listener's linger time, which would make every close wait for
  // the peer's acknowledgement; a connection's close hands the rest to the system instead.
  socket_.SetLinger(false, 0);
  socket_.SetSendTimeout(kConnectionSocketTimeoutMs);
  socket_.SetReceiveTimeout(kConnectionSocketTimeoutMs);
}

HttpConnection::~HttpConnection() {
  socket_.Close();
}

void HttpConnection::Run() {
  socket_.SetDeadline(platform::MonotonicMillis() + shared_->exchangeTimeoutMs);
  SocketStream stream(socket_, kReadWaitMs);
  ServeExchange(stream, remoteAddress_, *shared_);
}

void ServeExchange(HttpStream& stream, std::string_view remoteAddress,
                   const detail::DaemonShared& shared) {
  std::optional<HttpRequest> request = ReadRequest(stream, shared.limits);
  if (!request) return;  // ends without an answer
  request->remoteAddress = remoteAddress;
  HttpResponse response;
  shared.handler(*request, response);
  if (response.dropConnection) return;
  // Header lines only when the request named a protocol.
  const bool withHeaders = !request->protocol.empty();
  const std::string date = withHeaders ? FormatHTTPDate(platform::NowLocal()) : std::string();
  WriteResponse(stream, response, withHeaders, date);
}

HttpExchangeProbe::HttpExchangeProbe(const HttpDaemonSettings& settings)
    : settings_(settings),
      log_(std::make_shared<DaemonLog>(settings.maxLogLines, settings.maxLogBytes)) {}

std::string HttpExchangeProbe::Run(const HttpHandler& handler, std::string request) const {
  const detail::DaemonShared shared(settings_, log_, handler, std::nullopt);
  MemoryHttpStream stream(std::move(request));
  try {
    ServeExchange(stream, "127.0.0.1", shared);
  } catch (const std::exception&) {  // the probe's boundary, as a connection thread's for a
                                     // connection: the exchange ends where it failed
  }
  return stream.Output();
}

}  // namespace ql
