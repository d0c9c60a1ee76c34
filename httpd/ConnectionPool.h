// The connection pool of a listener (kvoWebThreads.h): the connection threads that wait in
// accept together and each serve what they accepted, and what a listener shares with them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "httpd/DaemonLog.h"
#include "httpd/HttpExchange.h"
#include "httpd/PeerAllowList.h"
#include "httpd/kvoWebThreads.h"
#include "platform/Mutex.h"
#include "platform/Socket.h"

namespace ql::detail {

// The Source of the listener's event lines. Tools that read the log file match on it, so it
// stays the same whatever the listen setting.
constexpr std::string_view kEventSource = "0.0.0.0";
// The wait for a pending connection in one accept round, and of one round of the listener.
constexpr int kAcceptWaitMs = 100;

struct DaemonShared {
  explicit DaemonShared(const HttpDaemonSettings& s)
      : log(s.maxLogLines, s.maxLogBytes),
        limits{s.maxLineLength, s.maxHeaderLines, s.maxHeaderBytes, s.maxBodySize},
        exchangeTimeoutMs(s.exchangeTimeoutMs),
        maxThreads(s.maxConnections) {}

  DaemonLog log;  // LogLock
  const HttpLimits limits;
  const int exchangeTimeoutMs;
  const int maxThreads;
  // Set once before the first connection thread starts; read-only afterwards.
  InstanceFactory instanceClass;
  std::optional<PeerAllowList> allowedPeers;

  platform::Mutex countMutex;
  platform::CondVar countChanged;
  int active QL_GUARDED_BY(countMutex) = 0;  // connection objects alive

  // The way to the listener: a connection thread reaches it only between entering and leaving a
  // round here, and the ending listener waits until no round is left.
  platform::Mutex gateMutex;
  platform::CondVar gateChanged;
  TCustomHTTPDaemonThread* listener QL_GUARDED_BY(gateMutex) = nullptr;  // null once it ends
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

  // One more connection thread, unless there are maxThreads already.
  static void StartThread(const std::shared_ptr<DaemonShared>& self);
  static void ThreadEnded();
  // A connection thread: waits in accept with the others, serves what it accepted, and again. A
  // thread that has served nothing for kIdleThreadWait ends, unless no other idle thread is left.
  static void Work(std::shared_ptr<DaemonShared> self);
  // Counts an idle thread out while another idle thread stays to accept; true when it has been
  // and may end. Threads busy serving do not count: they may be held by a silent client for as
  // long as the read wait allows.
  static bool LeaveIfAnotherIsIdle(DaemonShared& self);
  // The connection object for an accepted connection; null when the peer is not allowed or no
  // object can be made. The connection is closed then.
  static std::shared_ptr<TCustomHTTPInstanceThread> Admit(const std::shared_ptr<DaemonShared>& self,
                                                          platform::SocketHandle handle,
                                                          std::uint32_t peer);
};

}  // namespace ql::detail
