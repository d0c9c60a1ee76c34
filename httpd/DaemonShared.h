// What a listener shares with its connection threads: the daemon log, the handler, the limits,
// the allowed peers, the connection count and the gate through which a thread reaches the
// listener. Connection threads hold it by shared pointer, so they never depend on the listener
// staying alive.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "httpd/AcceptSource.h"
#include "httpd/DaemonLog.h"
#include "httpd/HttpDaemonSettings.h"
#include "httpd/HttpExchange.h"
#include "httpd/PeerAllowList.h"
#include "platform/Mutex.h"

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
        exchangeTimeoutMs(s.exchangeTimeoutMs),
        maxThreads(s.maxConnections) {}

  const std::shared_ptr<DaemonLog> log;  // LogLock
  const HttpHandler handler;
  const std::optional<PeerAllowList> allowedPeers;  // nothing: no peer is served
  const HttpLimits limits;
  const int exchangeTimeoutMs;
  const int maxThreads;

  platform::Mutex countMutex;
  platform::CondVar countChanged;
  int active QL_GUARDED_BY(countMutex) = 0;  // connections being served

  // The way to the listener: a connection thread reaches it only between entering and leaving a
  // round here, and the ending listener waits until no round is left.
  platform::Mutex gateMutex;
  platform::CondVar gateChanged;
  AcceptSource* listener QL_GUARDED_BY(gateMutex) = nullptr;  // null once it ends
  int inRound QL_GUARDED_BY(gateMutex) = 0;
  std::atomic<int> threads{0};  // connection threads of this listener
  // Of them, those not serving a connection (in a round or between rounds). Kept above zero
  // while the thread cap allows: the thread that takes the last idle one starts another, and an
  // idle thread ends only while another idle one stays.
  std::atomic<int> idle{0};

  void ConnectionStarted() {
    platform::MutexLock lock(countMutex);
    ++active;
  }
  void ConnectionEnded() {
    {
      platform::MutexLock lock(countMutex);
      --active;
    }
    countChanged.NotifyAll();
  }
};

}  // namespace ql::detail
