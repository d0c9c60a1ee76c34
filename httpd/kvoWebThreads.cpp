// The listener's life: made by Create, started, paused, stopped and awaited. Its socket and the
// accepting are in ListenerAccept.cpp, the connection threads in ConnectionPool.cpp, one
// connection's exchange in HttpConnection.cpp and its routes in HttpRoutes.cpp.
#include "httpd/kvoWebThreads.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "httpd/ConnectionPool.h"
#include "support/AsciiText.h"

namespace ql {

using detail::kAcceptWaitMs;
using detail::kEventSource;

void TCustomHTTPDaemonThread::Deleter::operator()(TCustomHTTPDaemonThread* daemon) const {
  if (daemon == nullptr) return;
  daemon->StopAndJoin();
  delete daemon;
}

TCustomHTTPDaemonThread::TCustomHTTPDaemonThread(CreationKey, HttpDaemonSettings settings)
    : FSettings(std::move(settings)), FShared(std::make_shared<detail::DaemonShared>(FSettings)) {
  std::string bad;
  FShared->allowedPeers = PeerAllowList::Parse(FSettings.allowedPeers, &bad);
  if (!FShared->allowedPeers) throw std::invalid_argument("Not an IPv4 network: " + bad);
  if (FSettings.maxConnections < 1) throw std::invalid_argument("maxConnections must be >= 1");
}

TCustomHTTPDaemonThread::~TCustomHTTPDaemonThread() {
  // Normally done by the Deleter already, before the subclass was taken apart.
  StopAndJoin();
}

void TCustomHTTPDaemonThread::Start() {
  FPort = std::to_string(FSettings.port ? *FSettings.port : GetPort());
  FShared->instanceClass = GetInstanceClass();
  platform::MutexLock lock(FStateMutex);
  FThread = std::thread([this] { Execute(); });
  FThreadId = FThread.get_id();
  FStarted = true;
}

void TCustomHTTPDaemonThread::StopAndJoin() {
  RequestStop();
  if (!FThread.joinable()) return;
  if (FThreadId == std::this_thread::get_id()) {
    FThread.detach();  // a thread cannot wait for itself
  } else {
    FThread.join();
  }
}

void TCustomHTTPDaemonThread::RequestStop() {
  {
    platform::MutexLock lock(FStateMutex);
    FTerminated = true;
  }
  FStateChanged.NotifyAll();
  FShared->countChanged.NotifyAll();
}

void TCustomHTTPDaemonThread::WaitFor() {
  platform::MutexLock lock(FStateMutex);
  if (FThreadId == std::this_thread::get_id()) return;
  while (FStarted && !FEnded) FStateChanged.Wait(FStateMutex);
}

bool TCustomHTTPDaemonThread::Finished() const {
  platform::MutexLock lock(FStateMutex);
  return FEnded;
}

void TCustomHTTPDaemonThread::SetPaused(bool paused) {
  platform::MutexLock lock(FStateMutex);
  FPaused = paused;
  FStateChanged.NotifyAll();
  if (!paused) return;
  // Accepting has stopped once no thread waits in accept: whoever comes next sees the pause.
  while (FInAccept != 0 && FPaused) FStateChanged.Wait(FStateMutex);
}

void TCustomHTTPDaemonThread::Log(std::string_view text) {
  FShared->log.AppendNow(text);
}

std::string TCustomHTTPDaemonThread::LogText() const {
  return FShared->log.Text();
}

int TCustomHTTPDaemonThread::ActiveConnections() const {
  platform::MutexLock lock(FShared->countMutex);
  return FShared->active;
}

void TCustomHTTPDaemonThread::ReportEvent(char Kind, std::string_view Source, std::string_view URI,
                                          std::string_view Message) {
  AppendEventLine(FSettings.logFilePath, Kind, Source, URI, Message);
}

void TCustomHTTPDaemonThread::WaitUnlessStopped(int waitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  platform::MutexLock lock(FStateMutex);
  while (!FTerminated && FStateChanged.WaitUntil(FStateMutex, deadline)) {
  }
}

void TCustomHTTPDaemonThread::Execute() {
  if (!FExecuted.exchange(true)) {
    const bool bound = BindSocket();
    ReportEvent('9', kEventSource, "", FormatText("Listening on port %s...", {FPort}));
    if (bound && !FTerminated) {
      {
        platform::MutexLock lock(FShared->gateMutex);
        FShared->listener = this;
      }
      detail::DaemonShared::StartThread(FShared);
      // The listener's own rounds: DoIdle, until the stop.
      while (!FTerminated) {
        DoIdle();
        WaitUnlessStopped(kAcceptWaitMs);
      }
      // From here on no connection thread reaches this object.
      platform::MutexLock lock(FShared->gateMutex);
      FShared->listener = nullptr;
      while (FShared->inRound != 0) FShared->gateChanged.Wait(FShared->gateMutex);
    }
  }
  {
    platform::MutexLock lock(FStateMutex);
    FEnded = true;
  }
  FStateChanged.NotifyAll();
}

}  // namespace ql
