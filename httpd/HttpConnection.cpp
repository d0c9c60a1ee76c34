// One connection: its socket's settings, and the exchange on it (or on bytes in memory, for the
// probe): read the request, route it, write the answer.
#include <optional>
#include <utility>

#include "httpd/ConnectionPool.h"
#include "httpd/kvoWebThreads.h"

namespace ql {

namespace {

// Each wait for request data; it starts again whenever data arrives (the exchange as a whole
// is bounded by HttpDaemonSettings::exchangeTimeoutMs).
constexpr int kReadWaitMs = 120000;
// SO_SNDTIMEO and SO_RCVTIMEO of a connection.
constexpr int kConnectionSocketTimeoutMs = 5000;

}  // namespace

TCustomHTTPInstanceThread::~TCustomHTTPInstanceThread() {
  FSocket.Close();
  if (FDaemon) FDaemon->ConnectionEnded();
}

void TCustomHTTPInstanceThread::Attach(platform::TcpSocket socket, std::string remoteAddress,
                                       std::shared_ptr<detail::DaemonShared> shared) {
  FSocket = std::move(socket);
  // Accepted sockets inherit the listener's linger time, which would make every close wait for
  // the peer's acknowledgement; a connection's close hands the rest to the system instead.
  FSocket.SetLinger(false, 0);
  FSocket.SetSendTimeout(kConnectionSocketTimeoutMs);
  FSocket.SetReceiveTimeout(kConnectionSocketTimeoutMs);
  FRemoteAddress = std::move(remoteAddress);
  shared->ConnectionStarted();
  FDaemon = std::move(shared);
}

void TCustomHTTPInstanceThread::Log(std::string_view text) {
  FDaemon->log.AppendNow(text);
}

void TCustomHTTPInstanceThread::Run() noexcept {
  // Any failure outside HandleRequest ends the exchange where it happened; what was not sent
  // is not sent, and the connection is closed.
  try {
    Execute();
  } catch (...) {
  }
}

void TCustomHTTPInstanceThread::Execute() {
  FSocket.SetDeadline(platform::MonotonicMillis() + FDaemon->exchangeTimeoutMs);
  SocketStream stream(FSocket, kReadWaitMs);
  Exchange(stream, FRemoteAddress);
}

void TCustomHTTPInstanceThread::Exchange(HttpStream& stream, std::string_view remoteAddress) {
  std::optional<HttpRequest> request = ReadRequest(stream, FDaemon->limits);
  if (!request) return;  // ends without an answer
  request->remoteAddress = remoteAddress;
  const HttpResponse response = Route(*request);
  // Header lines only when the request named a protocol.
  const bool withHeaders = !request->protocol.empty();
  const std::string date = withHeaders ? FormatHTTPDate(platform::NowLocal()) : std::string();
  WriteResponse(stream, response, withHeaders, date);
}

HttpExchangeProbe::HttpExchangeProbe(const HttpDaemonSettings& settings)
    : shared_(std::make_shared<detail::DaemonShared>(settings)) {}

HttpExchangeProbe::~HttpExchangeProbe() = default;

std::string HttpExchangeProbe::Run(TCustomHTTPInstanceThread& instance, std::string request) {
  if (!instance.FDaemon) {
    shared_->ConnectionStarted();  // the instance's destructor counts it out again
    instance.FDaemon = shared_;
  }
  MemoryHttpStream stream(std::move(request));
  try {
    instance.Exchange(stream, "127.0.0.1");
  } catch (...) {
  }
  return stream.Output();
}

std::string HttpExchangeProbe::LogText() const {
  return shared_->log.Text();
}

}  // namespace ql
