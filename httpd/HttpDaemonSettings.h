// What a listener can be told: its port and interface, the peers it serves, its logs and the
// limits of one exchange. One value, given to the listener when it is made.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "httpd/HttpExchange.h"
#include "platform/DefaultPaths.h"

namespace ql {

// Everything a listener can be told; passed to its constructor.
struct HttpDaemonSettings {
  // The port; unset means the subclass's GetPort() (21322 for the service).
  std::optional<int> port;
  // The interface to listen on. Loopback by default; "0.0.0.0" opens every IPv4 interface.
  std::string listenAddress = "127.0.0.1";
  // Peers allowed to talk to the server, as IPv4 networks "a.b.c.d/n" (or a single "a.b.c.d").
  // A connection from anywhere else is closed at once, without an answer.
  std::vector<std::string> allowedPeers = {"127.0.0.0/8"};
  // The file that ReportEvent appends to ("" = none). Rotated at 16 MiB to "<name>.1".
  std::string logFilePath = platform::DefaultUpdateLogPath();
  // The daemon log keeps at most this many lines and this many bytes (each line with its CR LF);
  // the oldest go first.
  std::size_t maxLogLines = 100000;
  std::size_t maxLogBytes = 16 * 1024 * 1024;
  // Longest request line and longest header line, in bytes without the CR LF.
  std::size_t maxLineLength = 16 * 1024;
  // Most header lines in one request.
  std::size_t maxHeaderLines = 100;
  // The whole header block of one request, each line with its CR LF.
  std::size_t maxHeaderBytes = 64 * 1024;
  // Largest request body; a larger announced Content-Length closes the connection unanswered.
  std::size_t maxBodySize = 1024 * 1024;
  // Total time one exchange may take, reading and writing, in milliseconds.
  int exchangeTimeoutMs = 300000;
  // Connections served at once, and connection threads at most; at the cap no more are
  // accepted until one ends (the system's backlog holds the waiting connections).
  int maxConnections = 256;
};

// The limits of one exchange, as the settings give them.
inline HttpLimits LimitsOf(const HttpDaemonSettings& s) {
  return HttpLimits{s.maxLineLength, s.maxHeaderLines, s.maxHeaderBytes, s.maxBodySize};
}

}  // namespace ql
