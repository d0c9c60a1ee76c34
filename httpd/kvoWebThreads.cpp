#include "httpd/kvoWebThreads.h"

#include <chrono>
#include <deque>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <stdexcept>
#include <utility>

#include "httpd/kvoIntegrityCheck.h"
#include "platform/DateTimeText.h"
#include "platform/Files.h"
#include "platform/MainThreadTasks.h"
#include "support/AsciiText.h"

namespace ql {

namespace {
// The Source of the listener's event lines. It names the any-address the original server bound,
// and tools that read the log file match on it, so it stays the same whatever the listen setting.
constexpr std::string_view kEventSource = "0.0.0.0";
}  // namespace

std::mutex LogLock;

namespace {

// Each wait for request data; it starts again whenever data arrives (the exchange as a whole
// is bounded by THttpDaemonSettings::exchangeTimeoutMs).
constexpr int kReadWaitMs = 120000;
// SO_SNDTIMEO and SO_RCVTIMEO of a connection.
constexpr int kConnectionSocketTimeoutMs = 5000;
// How long one response header line may wait for the socket to become writable.
constexpr int kHeaderWriteWaitMs = 1000;
// The listener's wait for a pending connection in one round.
constexpr int kAcceptWaitMs = 100;
constexpr int kLingerMs = 10000;
constexpr std::uint64_t kLogFileRotateSize = 16ull * 1024 * 1024;

bool IsSpaceOrControl(char c) {
  return static_cast<unsigned char>(c) <= ' ';
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::string_view TrimSpacesAndControls(std::string_view s) {
  while (!s.empty() && IsSpaceOrControl(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpaceOrControl(s.back())) s.remove_suffix(1);
  return s;
}

// The text before the first space and the text after it, both with their spaces trimmed; the
// whole text and nothing when there is no space.
std::pair<std::string_view, std::string_view> FetchToken(std::string_view s) {
  const std::size_t p = s.find(' ');
  if (p == std::string_view::npos) return {TrimSpaces(s), std::string_view()};
  return {TrimSpaces(s.substr(0, p)), TrimSpaces(s.substr(p + 1))};
}

// A Content-Length line's value: the text after the line's first space as a decimal integer
// (optional sign, 32-bit range), -1 when it is not one or there is no space.
long long ContentLengthOf(std::string_view line) {
  const std::size_t p = line.find(' ');
  if (p == std::string_view::npos) return -1;
  std::string_view v = line.substr(p + 1);
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return -1;
  long long value = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
    if (value > 2147483648ll) return -1;
  }
  if (negative) value = -value;
  if (value > 2147483647ll) return -1;
  return value;
}

}  // namespace

namespace detail {

// What a listener shares with its connection threads; it lives as long as the last of them.
struct TDaemonShared {
  explicit TDaemonShared(const THttpDaemonSettings& s)
      : log(s.maxLogLines),
        maxLineLength(s.maxLineLength),
        maxHeaderLines(s.maxHeaderLines),
        maxBodySize(s.maxBodySize),
        exchangeTimeoutMs(s.exchangeTimeoutMs) {}

  TDaemonLog log;
  const std::size_t maxLineLength;
  const std::size_t maxHeaderLines;
  const std::size_t maxBodySize;
  const int exchangeTimeoutMs;

  std::mutex countMutex;  // guards active
  std::condition_variable countChanged;
  int active = 0;

  void ConnectionStarted() {
    std::lock_guard lock(countMutex);
    ++active;
  }
  void ConnectionEnded() {
    {
      std::lock_guard lock(countMutex);
      --active;
    }
    countChanged.notify_all();
  }
};

}  // namespace detail

// ---- Formatting -----------------------------------------------------------------------------

std::optional<TIPv4Network> TIPv4Network::Parse(std::string_view text) {
  int bits = 32;
  const std::size_t slash = text.find('/');
  if (slash != std::string_view::npos) {
    const std::string_view b = text.substr(slash + 1);
    if (b.empty() || b.size() > 2) return std::nullopt;
    bits = 0;
    for (char c : b) {
      if (c < '0' || c > '9') return std::nullopt;
      bits = bits * 10 + (c - '0');
    }
    if (bits > 32) return std::nullopt;
    text = text.substr(0, slash);
  }
  const auto address = platform::ParseIPv4(text);
  if (!address) return std::nullopt;
  TIPv4Network n;
  n.mask = bits == 0 ? 0u : ~std::uint32_t{0} << (32 - bits);
  n.address = *address & n.mask;
  return n;
}

std::string FormatHTTPDate(const platform::LocalTime& t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int offset = t.utcOffsetMinutes;
  const int absOffset = offset < 0 ? -offset : offset;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %d %s %04d %02d:%02d:%02d %c%02d%02d",
                kDays[((t.dayOfWeek % 7) + 7) % 7], t.day,
                kMonths[t.month >= 1 && t.month <= 12 ? t.month - 1 : 0], t.year, t.hour, t.minute,
                t.second, offset < 0 ? '-' : '+', absOffset / 60, absOffset % 60);
  return buf;
}

std::string FormatDaemonLogLine(const platform::LocalTime& t, std::string_view text) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "[%04d-%02d-%02d %02d:%02d:%02d] ", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  std::string line(buf);
  line += text;
  return line;
}

std::string FormatEventLine(char kind, const platform::LocalTime& t, std::string_view source,
                            std::string_view uri, std::string_view message) {
  std::string line(1, kind);
  line += ' ';
  line += platform::ShortDateText(t);
  if (t.hour != 0 || t.minute != 0 || t.second != 0 || t.millisecond != 0) {
    line += ' ';
    line += platform::LongTimeText(t);
  }
  line += ' ';
  line += source;
  line += ' ';
  line += uri;
  line += ' ';
  line += message;
  line += "\r\n";
  return line;
}

// ---- Daemon log -----------------------------------------------------------------------------

void TDaemonLog::Append(std::string line) {
  std::lock_guard lock(LogLock);
  if (FMaxLines == 0) return;
  if (FLines.size() < FMaxLines) {
    FLines.push_back(std::move(line));
  } else {
    FLines[FFirst] = std::move(line);
    FFirst = (FFirst + 1) % FLines.size();
  }
}

std::string TDaemonLog::Text() const {
  std::lock_guard lock(LogLock);
  std::size_t total = 0;
  for (const std::string& l : FLines) total += l.size() + 2;
  std::string text;
  text.reserve(total);
  for (std::size_t i = 0; i < FLines.size(); ++i) {
    text += FLines[(FFirst + i) % FLines.size()];
    text += "\r\n";
  }
  return text;
}

// ---- Listener -------------------------------------------------------------------------------

void TCustomHTTPDaemonThread::Deleter::operator()(TCustomHTTPDaemonThread* daemon) const {
  if (daemon == nullptr) return;
  daemon->StopAndJoin();
  delete daemon;
}

TCustomHTTPDaemonThread::TCustomHTTPDaemonThread(CreationKey, THttpDaemonSettings settings)
    : FSettings(std::move(settings)), FShared(std::make_shared<detail::TDaemonShared>(FSettings)) {
  for (const std::string& peer : FSettings.allowedPeers) {
    const auto network = TIPv4Network::Parse(peer);
    if (!network) throw std::invalid_argument("Not an IPv4 network: " + peer);
    FAllowedPeers.push_back(*network);
  }
  if (FSettings.maxConnections < 1) throw std::invalid_argument("maxConnections must be >= 1");
}

TCustomHTTPDaemonThread::~TCustomHTTPDaemonThread() {
  // Normally done by the Deleter already, before the subclass was taken apart.
  StopAndJoin();
}

void TCustomHTTPDaemonThread::Start() {
  FPort = std::to_string(FSettings.port ? *FSettings.port : GetPort());
  FInstanceClass = GetInstanceClass();
  std::lock_guard lock(FStateMutex);
  FThread = std::thread([this] { Execute(); });
  FThreadId = FThread.get_id();
  FStarted = true;
}

void TCustomHTTPDaemonThread::StopAndJoin() {
  RequestStop();
  if (!FThread.joinable()) return;
  if (FThreadId == std::this_thread::get_id()) {
    // The process is ending from the listener thread itself (CheckSocketError): that thread
    // cannot wait for itself.
    FThread.detach();
  } else {
    FThread.join();
  }
}

void TCustomHTTPDaemonThread::RequestStop() {
  {
    std::lock_guard lock(FStateMutex);
    FStopRequested = true;
    FTerminated = true;
  }
  FStateChanged.notify_all();
}

void TCustomHTTPDaemonThread::WaitFor() {
  std::unique_lock lock(FStateMutex);
  if (FThreadId == std::this_thread::get_id()) return;
  FStateChanged.wait(lock, [&] { return !FStarted || FEnded; });
}

bool TCustomHTTPDaemonThread::Finished() const {
  std::lock_guard lock(FStateMutex);
  return FEnded;
}

void TCustomHTTPDaemonThread::SetPaused(bool paused) {
  std::unique_lock lock(FStateMutex);
  FPaused = paused;
  FStateChanged.notify_all();
  if (!paused || FThreadId == std::this_thread::get_id()) return;
  FStateChanged.wait(lock, [&] { return FPauseHonoured || !FStarted || FEnded || !FPaused; });
}

bool TCustomHTTPDaemonThread::WaitWhilePaused() {
  std::unique_lock lock(FStateMutex);
  if (!FPaused || FTerminated) return false;
  FPauseHonoured = true;
  FStateChanged.notify_all();
  FStateChanged.wait(lock, [&] { return !FPaused || FTerminated; });
  FPauseHonoured = false;
  return true;
}

void TCustomHTTPDaemonThread::Log(std::string_view text) {
  FShared->log.Append(FormatDaemonLogLine(platform::NowLocal(), text));
}

std::string TCustomHTTPDaemonThread::LogText() const {
  return FShared->log.Text();
}

int TCustomHTTPDaemonThread::ActiveConnections() const {
  std::lock_guard lock(FShared->countMutex);
  return FShared->active;
}

void TCustomHTTPDaemonThread::ReportEvent(char Kind, std::string_view Source, std::string_view URI,
                                          std::string_view Message) {
  // A failing log file must never end the listener: every error stays in here.
  try {
    const std::string& path = FSettings.logFilePath;
    if (path.empty()) return;
    const std::string line = FormatEventLine(Kind, platform::NowLocal(), Source, URI, Message);
    std::lock_guard lock(LogLock);
    std::string folder = platform::ParentDirectory(path);
    // "C:" alone names the current folder of drive C, not its root.
    if (folder.size() == 2 && folder[1] == ':') folder += platform::PathSeparator();
    if (!folder.empty() && !platform::DirectoryExists(folder)) return;
    if (const auto size = platform::FileSize(path); size && *size >= kLogFileRotateSize)
      platform::RenameFile(path, path + ".1");
    platform::AppendToFile(path, line);
  } catch (...) {
  }
}

bool TCustomHTTPDaemonThread::BindSocket() {
  FSocket.SetLinger(true, kLingerMs);
  const int port = std::atoi(FPort.c_str());
  FSocket.Bind(FSettings.listenAddress, port);
  if (FSocket.LocalPort() != port || port == 0) {
    ReportEvent('e', kEventSource, "", "Error binding to interface: Port already in use!");
    RequestStop();
    return false;
  }
  CheckSocketError("Error binding to interface: %s!");
  FSocket.Listen();
  CheckSocketError("Error listening on interface: %s!");
  return true;
}

void TCustomHTTPDaemonThread::CheckSocketError(std::string_view format) {
  const int code = FSocket.LastError();
  if (code <= 0) return;
  const std::string text = FormatText(format, {platform::SocketErrorText(code)});
  ReportEvent('e', kEventSource, "", text);
  Log(text);
  // The teardown that exit runs may destroy this listener on this very thread; StopAndJoin
  // then detaches instead of waiting for itself.
  std::exit(1);
}

void TCustomHTTPDaemonThread::Execute() {
  if (!FExecuted.exchange(true)) {
    BindSocket();
    ReportEvent('9', kEventSource, "", FormatText("Listening on port %s...", {FPort}));
    const auto maxConnections = FSettings.maxConnections;
    while (!FTerminated) {
      if (WaitWhilePaused()) continue;
      DoIdle();
      bool full = false;
      {
        std::unique_lock lock(FShared->countMutex);
        if (FShared->active >= maxConnections) {
          // Wait for a connection thread to end; the backlog holds the newcomers meanwhile.
          full = !FShared->countChanged.wait_for(
              lock, std::chrono::milliseconds(kAcceptWaitMs),
              [&] { return FShared->active < maxConnections || FTerminated; });
        }
      }
      // A pause that came during the wait leaves the pending connection in the backlog.
      if (!full && FSocket.CanRead(kAcceptWaitMs) && !FPaused) {
        const platform::SocketHandle handle = FSocket.Accept();
        if (FSocket.LastError() == platform::kSocketNoError) Serve(handle);
      }
      if (FStopRequested) break;
    }
  }
  {
    std::lock_guard lock(FStateMutex);
    FEnded = true;
  }
  FStateChanged.notify_all();
}

namespace {

// Connection threads, kept for a moment after their exchange. Each exchange still runs alone on
// one thread from start to end; but a thread that has finished one waits up to kIdleMs for the
// next before it ends, so a busy server does not create and destroy a system thread for every
// connection, and an idle one returns to its idle thread count soon after.
class TConnectionThreads {
 public:
  static constexpr int kIdleMs = 2000;

  static std::shared_ptr<TConnectionThreads> Instance() {
    static const std::shared_ptr<TConnectionThreads> instance =
        std::make_shared<TConnectionThreads>();
    return instance;
  }

  // Runs job on a waiting thread or on a new one. Throws when no thread can be started.
  void Run(std::function<void()> job) {
    {
      std::lock_guard lock(FMutex);
      if (FIdle > FJobs.size()) {
        FJobs.push_back(std::move(job));
        FWake.notify_one();
        return;
      }
    }
    std::thread([self = Instance(), first = std::move(job)]() mutable {
      self->Work(std::move(first));
    }).detach();
  }

 private:
  void Work(std::function<void()> job) {
    for (;;) {
      job();
      job = nullptr;
      std::unique_lock lock(FMutex);
      ++FIdle;
      const bool got =
          FWake.wait_for(lock, std::chrono::milliseconds(kIdleMs), [&] { return !FJobs.empty(); });
      --FIdle;
      if (!got) return;
      job = std::move(FJobs.front());
      FJobs.pop_front();
    }
  }

  std::mutex FMutex;  // guards FJobs and FIdle
  std::condition_variable FWake;
  std::deque<std::function<void()>> FJobs;
  std::size_t FIdle = 0;
};

}  // namespace

void TCustomHTTPDaemonThread::Serve(platform::SocketHandle handle) {
  platform::TcpSocket connection;
  connection.AdoptHandle(handle);
  // Peers outside the allowed networks: closed at once, nothing else.
  const auto peer = platform::ParseIPv4(connection.PeerAddress());
  if (!peer) return;
  bool allowed = false;
  for (const TIPv4Network& n : FAllowedPeers) allowed = allowed || n.Contains(*peer);
  if (!allowed) return;
  // Any failure to make or start the connection thread closes this connection and nothing else:
  // whatever owns the socket at that moment closes it.
  try {
    std::unique_ptr<TCustomHTTPInstanceThread> instance = FInstanceClass();
    if (!instance) return;
    instance->Attach(std::move(connection), FShared);
    // The line goes to the daemon log that the connection shares, never to this listener,
    // which may be gone by then.
    instance->FOnLog = [shared = FShared](std::string_view text) {
      shared->log.Append(FormatDaemonLogLine(platform::NowLocal(), text));
    };
    std::shared_ptr<TCustomHTTPInstanceThread> self(std::move(instance));
    TConnectionThreads::Instance()->Run([self]() mutable {
      self->Run();
      self.reset();  // frees itself, closing the connection
    });
  } catch (...) {
  }
}

// ---- Connection thread ----------------------------------------------------------------------

TCustomHTTPInstanceThread::~TCustomHTTPInstanceThread() {
  FSocket.Close();
  if (FDaemon) FDaemon->ConnectionEnded();
}

void TCustomHTTPInstanceThread::Attach(platform::TcpSocket socket,
                                       std::shared_ptr<detail::TDaemonShared> shared) {
  FSocket = std::move(socket);
  FSocket.SetSendTimeout(kConnectionSocketTimeoutMs);
  FSocket.SetReceiveTimeout(kConnectionSocketTimeoutMs);
  shared->ConnectionStarted();
  FDaemon = std::move(shared);
}

void TCustomHTTPInstanceThread::Log(std::string_view text) {
  FLogText = std::string(text);
  platform::RunOnMainThread([this] { DoLog(); });
}

void TCustomHTTPInstanceThread::DoLog() {
  if (FOnLog) FOnLog(FLogText);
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
  using platform::kSocketNoError;
  FSocket.SetDeadline(platform::MonotonicMillis() + FDaemon->exchangeTimeoutMs);
  const std::size_t maxLine = FDaemon->maxLineLength;

  // The request line: method, target and, optionally, the protocol.
  const std::string requestLine = FSocket.ReadLine(kReadWaitMs, maxLine);
  if (FSocket.LastError() != kSocketNoError || requestLine.empty()) return;
  const auto [method, afterMethod] = FetchToken(requestLine);
  if (afterMethod.empty() || method.empty()) return;
  const auto [uriToken, afterUri] = FetchToken(afterMethod);
  if (uriToken.empty()) return;
  const std::string_view protocol = FetchToken(afterUri).first;

  // Header lines, only when there is a protocol.
  FHeaders.clear();
  long long length = -1;
  if (!protocol.empty()) {
    if (!StartsWith(protocol, "HTTP/")) return;
    for (;;) {
      std::string line = FSocket.ReadLine(kReadWaitMs, maxLine);
      if (FSocket.LastError() != kSocketNoError) return;
      if (line.empty()) break;
      if (FHeaders.size() >= FDaemon->maxHeaderLines) return;
      // With several such lines the last one counts.
      if (StartsWithIgnoreCase(line, "CONTENT-LENGTH:")) length = ContentLengthOf(line);
      FHeaders.push_back(std::move(line));
    }
  }

  // The body; its announced size is checked before any memory is set aside for it.
  FInputData.clear();
  if (length >= 0) {
    if (static_cast<unsigned long long>(length) > FDaemon->maxBodySize) return;
    FInputData.resize(static_cast<std::size_t>(length));
    const std::size_t got =
        FSocket.ReadExact(FInputData.data(), static_cast<std::size_t>(length), kReadWaitMs);
    FInputData.resize(got);
    if (FSocket.LastError() != kSocketNoError) return;
  }

  // Routes see none of the request's header lines.
  FOutputData.clear();
  FHeaders.clear();
  const std::string uri(TrimSpacesAndControls(uriToken));
  int status = 0;
  if (uri == "/integrity-local") {
    status = 200;
    FHeaders.push_back("Content-type: text/plain");
    const std::string body = IntegrityProof(GetApplicationName());
    if (!body.empty()) FOutputData += body;
  } else if (uri == "/log") {
    status = 200;
    FHeaders.push_back("Content-type: text/plain");
    FOutputData += FDaemon->log.Text();
  } else {
    const std::string remoteAddress = FSocket.PeerAddress();
    try {
      status = HandleRequest(method, uri, remoteAddress);
    } catch (const std::exception& e) {
      Log(FormatText("Processing request %s failed (reason: %s)", {uri, e.what()}));
      status = 500;
    } catch (...) {
      Log(FormatText("Processing request %s failed (reason: %s)", {uri, "unknown error"}));
      status = 500;
    }
  }

  // The response: status line without a reason phrase, header lines only when the request
  // named a protocol, then the body.
  //
  // Each header line waits until the socket can be written to and is left out when it cannot
  // within its wait. A socket stays writable until something more is sent on it, so lines are
  // gathered while it is known to be writable and leave in one send; only a line that finds it
  // not known to be writable sends what was gathered and waits. Nothing has been sent on a new
  // connection, so it starts out writable.
  std::string pending = "HTTP/1.0 " + std::to_string(status) + "\r\n";
  if (!protocol.empty()) {
    FHeaders.push_back("Content-length: " + std::to_string(FOutputData.size()));
    FHeaders.push_back("Connection: close");
    FHeaders.push_back("Date: " + FormatHTTPDate(platform::NowLocal()));
    FHeaders.push_back("Server: Trevok Quellor 2.0");
    FHeaders.push_back(std::string());
    bool writable = true;
    for (const std::string& line : FHeaders) {
      if (!writable) {
        if (!pending.empty()) FSocket.SendText(pending);
        pending.clear();
        writable = FSocket.CanWrite(kHeaderWriteWaitMs);
      }
      if (writable) pending.append(line).append("\r\n");
    }
  }
  FSocket.SendText(pending);
  if (FSocket.LastError() == kSocketNoError && !FOutputData.empty())
    FSocket.SendBuffer(FOutputData.data(), FOutputData.size());
}

}  // namespace ql
