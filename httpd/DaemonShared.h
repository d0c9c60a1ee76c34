// What every exchange of a listener uses: the daemon log, the handler, the limits and the allowed
// peers. Immutable once made; the listener and its connection pool hold it by shared pointer, so
// an exchange never depends on the listener staying alive.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "httpd/DaemonLog.h"
#include "httpd/HttpDaemonSettings.h"
#include "httpd/HttpExchange.h"
#include "httpd/PeerAllowList.h"

namespace ql::detail {

// The Source of the listener's event lines. Tools that read the log file match on it, so it
// stays the same whatever the listen setting.
constexpr std::string_view kEventSource = "0.0.0.0";
// The wait for a pending connection in one accept round, and of one round of the listener.
constexpr int kAcceptWaitMs = 100;

struct DaemonShared {
  DaemonShared(const HttpDaemonSettings& s, std::shared_ptr<DaemonLog> daemonLog, HttpHandler serve,
               std::optional<PeerAllowList> peers)
      : log(daemonLog ? std::move(daemonLog)
                      : std::make_shared<DaemonLog>(s.maxLogLines, s.maxLogBytes)),
        handler(std::move(serve)),
        allowedPeers(std::move(peers)),
        limits(LimitsOf(s)),
        exchangeTimeoutMs(s.exchangeTimeoutMs) {}

  const std::shared_ptr<DaemonLog> log;             // its own rule: LogLock (DaemonLog.h)
  const HttpHandler handler;                        // called on connection threads, several at once
  const std::optional<PeerAllowList> allowedPeers;  // nothing: no peer is served
  const HttpLimits limits;
  const int exchangeTimeoutMs;
};

}  // namespace ql::detail
