// The listener's socket: binding and listening, the accept rounds of the connection threads, the
// pause and the connection cap they honour, and the socket's errors.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "httpd/ConnectionPool.h"
#include "httpd/kvoWebThreads.h"
#include "support/AsciiText.h"

namespace ql {

using detail::kAcceptWaitMs;
using detail::kEventSource;

namespace {

constexpr int kAcceptErrorWaitMs = 100;
constexpr int kLingerMs = 10000;

}  // namespace

bool TCustomHTTPDaemonThread::BindSocket() {
  FSocket.SetLinger(true, kLingerMs);
  const int port = std::atoi(FPort.c_str());
  FSocket.Bind(FSettings.listenAddress, port);
  if (FSocket.LocalPort() != port || port == 0) {
    constexpr std::string_view kMessage = "Error binding to interface: Port already in use!";
    ReportEvent('e', kEventSource, "", kMessage);
    // Where an operator looks first (the journal under systemd), besides the log file.
    std::fprintf(stderr, "%.*s (port %s)\n", static_cast<int>(kMessage.size()), kMessage.data(),
                 FPort.c_str());
    std::fflush(stderr);
    RequestStop();
    return false;
  }
  CheckSocketError("Error binding to interface: %s!");
  FSocket.Listen();
  CheckSocketError("Error listening on interface: %s!");
  FSocket.SetAcceptWait(kAcceptWaitMs);
  return true;
}

void TCustomHTTPDaemonThread::CheckSocketError(std::string_view format) {
  const int code = FSocket.LastError();
  if (code <= 0) return;
  const std::string text = FormatText(format, {platform::SocketErrorText(code)});
  ReportEvent('e', kEventSource, "", text);
  Log(text);
  std::fprintf(stderr, "%s\n", text.c_str());
  // Ends the process as main does: output flushed, and no static destructors run while other
  // threads still work.
  std::fflush(nullptr);
  std::_Exit(1);
}

void TCustomHTTPDaemonThread::AfterAcceptError(int code) {
  bool first = true;
  {
    platform::MutexLock lock(FStateMutex);
    for (int seen : FAcceptErrorsLogged) first = first && seen != code;
    if (first) FAcceptErrorsLogged.push_back(code);
  }
  if (first) {
    const std::string text =
        FormatText("Error accepting connection: %s!", {platform::SocketErrorText(code)});
    ReportEvent('e', kEventSource, "", text);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
  }
  WaitUnlessStopped(kAcceptErrorWaitMs);
}

bool TCustomHTTPDaemonThread::WaitWhilePaused() {
  platform::MutexLock lock(FStateMutex);
  if (!FPaused || FTerminated) return false;
  while (FPaused && !FTerminated) FStateChanged.Wait(FStateMutex);
  return true;
}

platform::SocketHandle TCustomHTTPDaemonThread::AcceptRound(std::uint32_t& peer) {
  constexpr platform::SocketHandle kNone = platform::kInvalidSocketHandle;
  if (FTerminated || WaitWhilePaused()) return kNone;
  {
    // At the cap: wait for a connection to end; the backlog holds the newcomers meanwhile.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kAcceptWaitMs);
    platform::MutexLock lock(FShared->countMutex);
    while (FShared->active >= FSettings.maxConnections && !FTerminated) {
      if (!FShared->countChanged.WaitUntil(FShared->countMutex, deadline)) break;
    }
    if (FShared->active >= FSettings.maxConnections && !FTerminated) return kNone;
  }
  {
    platform::MutexLock lock(FStateMutex);
    if (FPaused || FTerminated) return kNone;
    ++FInAccept;
  }
  // Every thread in a round waits in accept at once; the system hands each connection to one.
  int error = platform::kSocketNoError;
  const platform::SocketHandle handle = FSocket.AcceptShared(&peer, error);
  {
    platform::MutexLock lock(FStateMutex);
    --FInAccept;
  }
  FStateChanged.NotifyAll();
  if (error == platform::kSocketNoError) return handle;
  if (error != platform::kSocketWouldBlock) AfterAcceptError(error);
  return kNone;
}

}  // namespace ql
