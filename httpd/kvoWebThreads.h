// kvoWebThreads: a small threaded HTTP/1.0 server, made to be specialised by subclassing.
//
// A listener thread (TCustomHTTPDaemonThread) owns one listening socket, accepts connections and
// starts one self-freeing connection thread (a TCustomHTTPInstanceThread descendant) for each.
// A connection thread carries out exactly one exchange: request line, header lines, body, then
// the two built-in routes "/integrity-local" and "/log" or the subclass's HandleRequest, then an
// HTTP/1.0 response; then it closes the connection and ends. There is no keep-alive.
//
// Making a server means subclassing both classes:
//
//   class TWebTestHTTPInstance : public ql::TCustomHTTPInstanceThread {
//    public:
//     std::string GetApplicationName() const override { return "DODUDir"; }
//     int HandleRequest(std::string_view Method, std::string_view URI,
//                       std::string_view RemoteAddress) override {
//       FHeaders.push_back("Content-type: text/plain");  // response header lines, no CR LF
//       FOutputData += "answer";                          // response body
//       Log("a line for the daemon log");                 // via the main thread's task loop
//       return 200;                                       // FInputData holds the request body
//     }
//   };
//
//   class TWebTestHTTPDaemon : public ql::TCustomHTTPDaemonThread {
//    public:
//     TWebTestHTTPDaemon(CreationKey key, const ql::THttpDaemonSettings& settings)
//         : TCustomHTTPDaemonThread(key, settings) {}
//     int GetPort() const override { return 21322; }
//     ql::TInstanceFactory GetInstanceClass() const override {
//       return [] { return std::make_unique<TWebTestHTTPInstance>(); };
//     }
//   };
//
//   auto daemon = ql::TCustomHTTPDaemonThread::Create<TWebTestHTTPDaemon>(settings);
//   ...                      // the listener thread runs from here on
//   daemon.reset();          // stops the listener and waits for its thread
//
// A listener exists only through Create (the CreationKey cannot be made elsewhere): Create
// starts the thread once the object is fully built, and the pointer it returns stops and
// awaits the thread before the object is taken apart, so the thread never sees a half-built or
// half-destroyed object. The listener may be destroyed while connection threads still run; they
// keep what they use (the daemon log, the limits) alive themselves and never touch the listener.
//
// Threads and locks:
// - The listener thread runs Execute, BindSocket, CheckSocketError, DoIdle and its ReportEvent
//   calls. Every connection has a thread of its own; nobody waits for them.
// - HandleRequest runs on connection threads, several at once; the framework takes no lock
//   around it.
// - LogLock guards the daemon log and the log file: one append or one read at a time. Nothing
//   else is done while it is held.
// - A connection thread's Log hands its line to the main thread's task loop
//   (platform/MainThreadTasks.h) and waits until it has been appended there. Without a running
//   loop the connection thread appends the line itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/Clock.h"
#include "platform/DefaultPaths.h"
#include "platform/Socket.h"

namespace ql {

// Everything a listener can be told; passed to its constructor.
struct THttpDaemonSettings {
  // The port; unset means the subclass's GetPort() (21322 for the service).
  std::optional<int> port;
  // The interface to listen on. Loopback by default; "0.0.0.0" opens every IPv4 interface.
  std::string listenAddress = "127.0.0.1";
  // Peers allowed to talk to the server, as IPv4 networks "a.b.c.d/n" (or a single "a.b.c.d").
  // A connection from anywhere else is closed at once, without an answer.
  std::vector<std::string> allowedPeers = {"127.0.0.0/8"};
  // The file that ReportEvent appends to ("" = none). Rotated at 16 MiB to "<name>.1".
  std::string logFilePath = platform::DefaultUpdateLogPath();
  // The daemon log keeps at most this many lines; the oldest go first.
  std::size_t maxLogLines = 100000;
  // Longest request line and longest header line, in bytes without the CR LF.
  std::size_t maxLineLength = 16 * 1024;
  // Most header lines in one request.
  std::size_t maxHeaderLines = 100;
  // Largest request body; a larger announced Content-Length closes the connection unanswered.
  std::size_t maxBodySize = 1024 * 1024;
  // Total time one exchange may take, reading and writing, in milliseconds.
  int exchangeTimeoutMs = 300000;
  // Connection threads at most at once; beyond it the listener waits before it accepts more
  // (the system's backlog holds the waiting connections).
  int maxConnections = 256;
};

// The lock of the daemon log and the log file.
extern std::mutex LogLock;

// An IPv4 network for the peer allow list.
struct TIPv4Network {
  std::uint32_t address = 0;  // host order, host bits cleared
  std::uint32_t mask = 0;
  // "a.b.c.d/n" with n in 0..32, or "a.b.c.d" (a /32).
  static std::optional<TIPv4Network> Parse(std::string_view text);
  bool Contains(std::uint32_t host) const { return (host & mask) == address; }
};

// "Mon, 3 Aug 2009 14:05:09 +0200": English day and month names, the day without a leading
// zero, the zone as the local offset from UTC ("+" for zero).
std::string FormatHTTPDate(const platform::LocalTime& t);
// "[2009-08-24 14:05:09] text", one daemon log line.
std::string FormatDaemonLogLine(const platform::LocalTime& t, std::string_view text);
// One log file line: Kind, date in the system's short format, the long time (left out at
// exactly midnight), Source, URI and Message, separated by single spaces, ended by CR LF.
std::string FormatEventLine(char kind, const platform::LocalTime& t, std::string_view source,
                            std::string_view uri, std::string_view message);

// The in-memory daemon log, shared by a listener and its connection threads. Every access takes
// LogLock.
class TDaemonLog {
 public:
  explicit TDaemonLog(std::size_t maxLines) : FMaxLines(maxLines) {}
  void Append(std::string line);
  // Every line followed by CR LF.
  std::string Text() const;

 private:
  std::size_t FMaxLines;
  std::vector<std::string> FLines;  // a ring once full
  std::size_t FFirst = 0;           // index of the oldest line once the ring is full
};

class TCustomHTTPInstanceThread;
using TInstanceFactory = std::function<std::unique_ptr<TCustomHTTPInstanceThread>()>;

namespace detail {
struct TDaemonShared;
}

// The listener thread.
class TCustomHTTPDaemonThread {
 public:
  // Proof of being made by Create; only the framework can make one.
  class CreationKey {
    friend class TCustomHTTPDaemonThread;
    CreationKey() = default;
  };

  // Stops the listener and waits for its thread before the object is destroyed.
  struct Deleter {
    void operator()(TCustomHTTPDaemonThread* daemon) const;
  };
  template <class T>
  using Ptr = std::unique_ptr<T, Deleter>;

  // Builds a T (constructed with the key and args) and starts its listener thread.
  template <class T, class... Args>
  static Ptr<T> Create(Args&&... args) {
    static_assert(std::is_base_of_v<TCustomHTTPDaemonThread, T>);
    Ptr<T> daemon(std::make_unique<T>(CreationKey{}, std::forward<Args>(args)...).release());
    daemon->Start();
    return daemon;
  }

  TCustomHTTPDaemonThread(CreationKey key, THttpDaemonSettings settings = {});
  TCustomHTTPDaemonThread(const TCustomHTTPDaemonThread&) = delete;
  TCustomHTTPDaemonThread& operator=(const TCustomHTTPDaemonThread&) = delete;
  virtual ~TCustomHTTPDaemonThread();

  // The overrides of a server.
  virtual void DoIdle() {}  // once per listener round, on the listener thread
  virtual int GetPort() const = 0;
  virtual TInstanceFactory GetInstanceClass() const = 0;

  // Asks the thread to end; does not wait. The thread ends within one round (about 100 ms),
  // also while paused.
  void RequestStop();
  // Waits until the listener thread has ended (at once when it never started). Any thread may
  // call it, any number of times; on the listener thread itself it returns at once.
  void WaitFor();
  bool Terminated() const { return FTerminated; }
  bool Finished() const;

  // Pausing: no connection is accepted while paused; the listening socket stays open, so new
  // connections wait in the backlog and are served after the pause. SetPaused(true) returns
  // once the listener has stopped accepting (or has ended). Connection threads already running
  // finish their exchanges.
  void SetPaused(bool paused);
  bool Paused() const { return FPaused; }

  // Appends "[time] text" to the daemon log (directly, under LogLock).
  void Log(std::string_view text);
  // The daemon log's text, every line followed by CR LF.
  std::string LogText() const;

  // The port as decimal text, fixed when the thread starts.
  const std::string& Port() const { return FPort; }
  const THttpDaemonSettings& Settings() const { return FSettings; }
  // Connection threads now running.
  int ActiveConnections() const;

 protected:
  // Binds the listening socket and listens; false (with the stop requested) when the port
  // could not be had.
  bool BindSocket();
  // When the socket reports an error: the message (Format with its %s filled with the error's
  // text) goes to the log file and the daemon log, and the process ends with exit code 1.
  void CheckSocketError(std::string_view format);
  // Appends one line to the log file; errors are absorbed.
  void ReportEvent(char Kind, std::string_view Source, std::string_view URI,
                   std::string_view Message);

  platform::TcpSocket FSocket;  // the listening socket; used by the listener thread only

 private:
  void Start();
  void StopAndJoin();
  void Execute();
  // Blocks while paused; true when the round must start again.
  bool WaitWhilePaused();
  void Serve(platform::SocketHandle handle);

  const THttpDaemonSettings FSettings;
  std::vector<TIPv4Network> FAllowedPeers;
  std::shared_ptr<detail::TDaemonShared> FShared;  // the daemon log and the connection count
  std::string FPort;
  TInstanceFactory FInstanceClass;
  std::atomic<bool> FStopRequested{false};
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FExecuted{false};
  std::atomic<bool> FPaused{false};

  mutable std::mutex FStateMutex;  // guards the three flags below
  std::condition_variable FStateChanged;
  bool FStarted = false;
  bool FEnded = false;
  bool FPauseHonoured = false;
  std::thread::id FThreadId;  // set once by Start
  std::thread FThread;        // joined or detached by StopAndJoin only
};

// A connection thread: one exchange on one accepted connection.
class TCustomHTTPInstanceThread {
 public:
  TCustomHTTPInstanceThread() = default;
  TCustomHTTPInstanceThread(const TCustomHTTPInstanceThread&) = delete;
  TCustomHTTPInstanceThread& operator=(const TCustomHTTPInstanceThread&) = delete;
  virtual ~TCustomHTTPInstanceThread();

  // The name mixed into the identity proof of "/integrity-local"; never empty.
  virtual std::string GetApplicationName() const = 0;
  // Every request except the built-in routes. Called with the method token, the request target
  // (control characters and spaces trimmed from both ends) and the peer's dotted IPv4 address.
  // On entry FHeaders and FOutputData are empty and FInputData holds the request body; the
  // handler adds response header lines (complete, without CR LF) to FHeaders, writes the body
  // to FOutputData and returns the status code. An exception makes the answer a 500 that keeps
  // what the handler had produced, and logs "Processing request %s failed (reason: %s)".
  virtual int HandleRequest(std::string_view Method, std::string_view URI,
                            std::string_view RemoteAddress) = 0;

 protected:
  // Appends "[time] text" to the daemon log, through the main thread; waits until done.
  void Log(std::string_view text);

  std::vector<std::string> FHeaders;  // the request's header lines, then the response's
  std::string FInputData;             // the request body
  std::string FOutputData;            // the response body

 private:
  friend class TCustomHTTPDaemonThread;

  void Attach(platform::TcpSocket socket, std::shared_ptr<detail::TDaemonShared> shared);
  // The thread's main routine: the exchange, with every failure ending it quietly.
  void Run() noexcept;
  void Execute();
  void DoLog();

  platform::TcpSocket FSocket;
  std::shared_ptr<detail::TDaemonShared> FDaemon;  // what it shares with its listener
  std::string FLogText;
  std::function<void(std::string_view)> FOnLog;
};

}  // namespace ql
