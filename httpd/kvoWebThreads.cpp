#include "httpd/kvoWebThreads.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <stdexcept>
#include <utility>

#include "httpd/kvoIntegrityCheck.h"
#include "support/AsciiText.h"

namespace ql {

namespace {

// The Source of the listener's event lines. Tools that read the log file match on it, so it
// stays the same whatever the listen setting.
constexpr std::string_view kEventSource = "0.0.0.0";

// Each wait for request data; it starts again whenever data arrives (the exchange as a whole
// is bounded by HttpDaemonSettings::exchangeTimeoutMs).
constexpr int kReadWaitMs = 120000;
// SO_SNDTIMEO and SO_RCVTIMEO of a connection.
constexpr int kConnectionSocketTimeoutMs = 5000;
// The wait for a pending connection in one round, and after an accept error.
constexpr int kAcceptWaitMs = 100;
constexpr int kAcceptErrorWaitMs = 100;
constexpr int kLingerMs = 10000;
// A connection thread that has served nothing for this long ends, unless it is the last one not
// serving: some thread must always be left to accept, or one silent client would keep every
// newcomer in the backlog.
constexpr auto kIdleThreadWait = std::chrono::milliseconds(2000);

// Every connection thread of the process. Never destroyed: threads still running when the
// process ends must not see it go.
struct ThreadCount {
  platform::Mutex mutex;
  platform::CondVar changed;
  int running QL_GUARDED_BY(mutex) = 0;
};

ThreadCount& ConnectionThreads() {
  static ThreadCount* const count = new ThreadCount;
  return *count;
}

}  // namespace

bool WaitForConnectionThreads(int waitMs) {
  ThreadCount& c = ConnectionThreads();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  platform::MutexLock lock(c.mutex);
  while (c.running != 0)
    if (!c.changed.WaitUntil(c.mutex, deadline)) return c.running == 0;
  return true;
}

namespace detail {

// What a listener shares with its connection threads; it lives as long as the last of them.
// Owner: created by the listener, then co-owned by every connection thread. The settings-derived
// parts are immutable; the rest says below what guards it.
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
  static void StartThread(const std::shared_ptr<DaemonShared>& self) {
    if (self->threads.fetch_add(1) >= self->maxThreads) {
      --self->threads;
      return;
    }
    ++self->idle;
    ThreadCount& count = ConnectionThreads();
    {
      platform::MutexLock lock(count.mutex);
      ++count.running;
    }
    try {
      std::thread([owner = self]() mutable { Work(std::move(owner)); }).detach();
    } catch (...) {
      --self->idle;
      --self->threads;
      ThreadEnded();
    }
  }

  static void ThreadEnded() {
    ThreadCount& count = ConnectionThreads();
    {
      platform::MutexLock lock(count.mutex);
      --count.running;
    }
    count.changed.NotifyAll();
  }

  // A connection thread: waits in accept with the others, serves what it accepted, and again. A
  // thread that has served nothing for kIdleThreadWait ends, unless no other idle thread is left.
  static void Work(std::shared_ptr<DaemonShared> self) {
    auto lastServed = std::chrono::steady_clock::now();
    for (;;) {
      platform::SocketHandle handle = platform::kInvalidSocketHandle;
      std::uint32_t peer = 0;
      bool gone = false;
      {
        TCustomHTTPDaemonThread* listener = nullptr;
        {
          platform::MutexLock lock(self->gateMutex);
          listener = self->listener;
          if (listener != nullptr) ++self->inRound;
        }
        gone = listener == nullptr;
        if (!gone) {
          try {
            handle = listener->AcceptRound(peer);
          } catch (...) {  // a failing round is a round without a connection
          }
          {
            platform::MutexLock lock(self->gateMutex);
            --self->inRound;
          }
          self->gateChanged.NotifyAll();
        }
      }
      if (gone) {
        --self->idle;
        --self->threads;
        break;
      }
      if (handle == platform::kInvalidSocketHandle) {
        if (std::chrono::steady_clock::now() - lastServed >= kIdleThreadWait &&
            LeaveIfAnotherIsIdle(*self))
          break;
        continue;
      }
      // This thread serves now; when it was the last idle one, another takes its place in accept
      // before the exchange begins, however long the client takes.
      if (self->idle.fetch_sub(1) == 1) StartThread(self);
      if (std::shared_ptr<TCustomHTTPInstanceThread> connection = Admit(self, handle, peer)) {
        connection->Run();
        connection.reset();  // closes the connection
      }
      ++self->idle;
      lastServed = std::chrono::steady_clock::now();
    }
    self.reset();
    ThreadEnded();
  }

  // Counts an idle thread out while another idle thread stays to accept; true when it has been
  // and may end. Threads busy serving do not count: they may be held by a silent client for as
  // long as the read wait allows.
  static bool LeaveIfAnotherIsIdle(DaemonShared& self) {
    int n = self.idle.load();
    while (n > 1) {
      if (self.idle.compare_exchange_weak(n, n - 1)) {
        --self.threads;
        return true;
      }
    }
    return false;
  }

  // The connection object for an accepted connection; null when the peer is not allowed or no
  // object can be made. The connection is closed then.
  static std::shared_ptr<TCustomHTTPInstanceThread> Admit(const std::shared_ptr<DaemonShared>& self,
                                                          platform::SocketHandle handle,
                                                          std::uint32_t peer) {
    platform::TcpSocket connection;
    connection.AdoptHandle(handle);
    // Peers outside the allowed networks: closed at once, nothing else.
    if (!self->allowedPeers || !self->allowedPeers->Allows(peer)) return nullptr;
    // A failure to make the connection object closes this connection and nothing else.
    try {
      std::unique_ptr<TCustomHTTPInstanceThread> instance = self->instanceClass();
      if (!instance) return nullptr;
      instance->Attach(std::move(connection), platform::FormatIPv4(peer), self);
      return instance;
    } catch (...) {
      return nullptr;
    }
  }
};

}  // namespace detail

// ---- Listener -------------------------------------------------------------------------------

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
  FInstanceClass = GetInstanceClass();
  FShared->instanceClass = FInstanceClass;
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
    FStopRequested = true;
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

bool TCustomHTTPDaemonThread::WaitWhilePaused() {
  platform::MutexLock lock(FStateMutex);
  if (!FPaused || FTerminated) return false;
  FPauseHonoured = true;
  FStateChanged.NotifyAll();
  while (FPaused && !FTerminated) FStateChanged.Wait(FStateMutex);
  FPauseHonoured = false;
  return true;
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

void TCustomHTTPDaemonThread::WaitUnlessStopped(int waitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  platform::MutexLock lock(FStateMutex);
  while (!FTerminated && FStateChanged.WaitUntil(FStateMutex, deadline)) {
  }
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

// ---- Connection -----------------------------------------------------------------------------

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
  FInputData = std::move(request->body);
  // Routes see none of the request's header lines.
  FHeaders.clear();
  FOutputData.clear();
  FLogAnswer.reset();
  const int status = Route(*request, remoteAddress);
  // Header lines only when the request named a protocol.
  const bool withHeaders = !request->protocol.empty();
  const std::string date = withHeaders ? FormatHTTPDate(platform::NowLocal()) : std::string();
  if (FLogAnswer) {
    WriteResponse(stream, status, withHeaders, FHeaders, date, FLogAnswer->Pieces());
    FLogAnswer.reset();
    return;
  }
  WriteResponse(stream, status, withHeaders, FHeaders, date, FOutputData);
}

int TCustomHTTPInstanceThread::Route(const HttpRequest& request, std::string_view remoteAddress) {
  if (request.uri == "/integrity-local") {
    FHeaders.push_back("Content-type: text/plain");
    FOutputData += IntegrityProof(GetApplicationName());
    return 200;
  }
  if (request.uri == "/log") {
    // Shared with the log and every other reader: a reader that is slow to take it costs no
    // copy of the log.
    FHeaders.push_back("Content-type: text/plain");
    FLogAnswer = FDaemon->log.Snapshot();
    return 200;
  }
  try {
    return HandleRequest(request.method, request.uri, remoteAddress);
  } catch (const std::exception& e) {
    Log(FormatText("Processing request %s failed (reason: %s)", {request.uri, e.what()}));
  } catch (...) {
    Log(FormatText("Processing request %s failed (reason: %s)", {request.uri, "unknown error"}));
  }
  return 500;
}

// ---- In-memory exchanges --------------------------------------------------------------------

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
