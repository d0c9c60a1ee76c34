// One connection: its socket's settings and one exchange on it (request read, the listener's
// handler, answer written), or the same exchange on bytes in memory (HttpExchangeProbe).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "httpd/DaemonShared.h"
#include "httpd/HttpDaemonSettings.h"
#include "httpd/HttpExchange.h"
#include "platform/Socket.h"

namespace ql {

// An accepted connection, served on the thread that accepted it (ConnectionPool.h, which also
// counts it); destruction closes the socket.
class HttpConnection {
 public:
  HttpConnection(platform::TcpSocket socket, std::string remoteAddress,
                 std::shared_ptr<const detail::DaemonShared> shared);
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;
  ~HttpConnection();

  // The exchange, bounded by the settings' exchange time. A failure of the socket ends it
  // quietly; anything thrown (no memory) ends it where it happened and passes on to the
  // connection thread's boundary: what was not sent is not sent, and the connection is closed.
  void Run();

 private:
  platform::TcpSocket socket_;
  const std::string remoteAddress_;  // the peer, dotted IPv4
  const std::shared_ptr<const detail::DaemonShared> shared_;
};

// One exchange on any stream: the request read within the limits, the handler, the answer
// (header lines only when the request named a protocol). Nothing is written for a request that
// cannot be read, or when the handler drops the connection.
void ServeExchange(HttpStream& stream, std::string_view remoteAddress,
                   const detail::DaemonShared& shared);

// Runs whole exchanges on bytes in memory, without a listener or a socket: for tests and the
// fuzz target. The probe has a daemon log and limits of its own (from settings).
class HttpExchangeProbe {
 public:
  explicit HttpExchangeProbe(const HttpDaemonSettings& settings = {});
  // What the connection would send for these request bytes with this handler (the end of the
  // bytes is the peer closing its side); the peer is 127.0.0.1.
  std::string Run(const HttpHandler& handler, std::string request) const;
  // The daemon log that handlers run by the probe append to.
  const std::shared_ptr<DaemonLog>& Log() const { return log_; }
  std::string LogText() const { return log_->Text(); }

 private:
  HttpDaemonSettings settings_;
  std::shared_ptr<DaemonLog> log_;
};

}  // namespace ql
