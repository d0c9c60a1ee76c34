// kvoWebThreads: a small threaded HTTP/1.0 server, made to be specialised by subclassing.
//
// A listener (TCustomHTTPDaemonThread) owns one listening socket; its connection threads wait in
// accept on it together, and each connection gets a connection object (a TCustomHTTPInstanceThread
// descendant) that carries out exactly one exchange on the thread that accepted it: request line,
// header lines, body, then the two built-in routes "/integrity-local" and "/log" or the
// subclass's Serve (request in, response out), then an HTTP/1.0 response; then the connection is
// closed and the object freed. There is no keep-alive. The exchange itself is a function of a byte
// stream (httpd/HttpExchange.h), so it also runs on bytes in memory (HttpExchangeProbe).
//
// Making a server means subclassing both classes:
//
//   class TWebTestHTTPInstance : public ql::TCustomHTTPInstanceThread {
//    public:
//     std::string GetApplicationName() const override { return "DODUDir"; }
//     void Serve(const ql::HttpRequest& request, ql::HttpResponse& response) override {
//       response.headers.push_back("Content-type: text/plain");  // no CR LF
//       response.body = "answer to " + request.uri;               // request.body: its body
//       Log("a line for the daemon log");  // appended at once, under LogLock
//       response.status = 200;
//     }
//   };
//
//   class TWebTestHTTPDaemon : public ql::TCustomHTTPDaemonThread {
//    public:
//     TWebTestHTTPDaemon(CreationKey key, const ql::HttpDaemonSettings& settings)
//         : TCustomHTTPDaemonThread(key, settings) {}
//     int GetPort() const override { return 21322; }
//     ql::InstanceFactory GetInstanceClass() const override {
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
// - The listener thread (Create starts it) binds the socket, writes the listening notice and then
//   runs DoIdle once per round (100 ms) until the stop. Connections are accepted by the
//   connection threads themselves: every thread that is not serving waits in accept (100 ms at a
//   time, checking pause, stop and the connection cap in between), the system hands each
//   connection to one of them, and that thread serves it from start to end. No connection
//   changes thread. A thread that accepts while no other is idle starts one more (never more
//   than maxConnections); a thread that has served nothing for 2 s ends, but only while another
//   idle thread stays: below the cap some thread always waits in accept, however many clients
//   are silent or slow.
// - Serve runs on connection threads, several at once; the framework takes no lock around it.
// - LogLock guards the daemon log and the log file: one append or one copy at a time. A
//   connection thread's Log appends its line itself, under LogLock; "/log" sends a copy made
//   under the lock, after releasing it.
// - A connection thread never touches its listener once the listener has ended: what it needs
//   (the daemon log, the limits, the connection count) is shared with it, and its accept rounds
//   reach the listener only through a gate that the ending listener closes, waiting until no
//   round is left.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "httpd/DaemonLog.h"
#include "httpd/HttpExchange.h"
#include "httpd/HttpFormats.h"
#include "httpd/PeerAllowList.h"
#include "platform/Clock.h"
#include "platform/DefaultPaths.h"
#include "platform/Mutex.h"
#include "platform/Socket.h"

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
  // Connection threads at most at once; beyond it the listener waits before it accepts more
  // (the system's backlog holds the waiting connections).
  int maxConnections = 256;
};

// Waits up to waitMs for every connection thread of the process (of every listener) to end;
// true when none runs any more. The program's teardown calls it before it clears what the
// threads read (IdentityText).
bool WaitForConnectionThreads(int waitMs);

class TCustomHTTPInstanceThread;
using InstanceFactory = std::function<std::unique_ptr<TCustomHTTPInstanceThread>()>;

namespace detail {
struct DaemonShared;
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

  TCustomHTTPDaemonThread(CreationKey key, HttpDaemonSettings settings = {});
  TCustomHTTPDaemonThread(const TCustomHTTPDaemonThread&) = delete;
  TCustomHTTPDaemonThread& operator=(const TCustomHTTPDaemonThread&) = delete;
  virtual ~TCustomHTTPDaemonThread();

  // The overrides of a server.
  // Once per listener round (100 ms), on the listener thread.
  virtual void DoIdle() {}
  virtual int GetPort() const = 0;
  virtual InstanceFactory GetInstanceClass() const = 0;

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
  const HttpDaemonSettings& Settings() const { return FSettings; }
  // Connection threads now running.
  int ActiveConnections() const;

 protected:
  // Binds the listening socket and listens; false (with the stop requested) when the port
  // could not be had, which is also said once on standard error.
  bool BindSocket();
  // When the socket reports an error: the message (Format with its %s filled with the error's
  // text) goes to the log file, the daemon log and standard error, and the process ends at once
  // with exit code 1 (output flushed; no static destructors run under the other threads).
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
  // One accept round of a connection thread (several run at once): the accepted connection (its
  // peer's IPv4 address in peer), or an invalid handle.
  platform::SocketHandle AcceptRound(std::uint32_t& peer);
  // After an accept error other than "no connection pending": logged once per kind of error,
  // then a wait of 100 ms (cut short by a stop).
  void AfterAcceptError(int code);
  // Waits waitMs milliseconds, cut short by a stop.
  void WaitUnlessStopped(int waitMs);
  friend struct detail::DaemonShared;

  const HttpDaemonSettings FSettings;
  std::shared_ptr<detail::DaemonShared> FShared;  // the daemon log and the connection count
  std::string FPort;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FExecuted{false};
  std::atomic<bool> FPaused{false};

  mutable platform::Mutex FStateMutex;
  platform::CondVar FStateChanged;  // any of the below, or FPaused or FTerminated, changed
  bool FStarted QL_GUARDED_BY(FStateMutex) = false;
  bool FEnded QL_GUARDED_BY(FStateMutex) = false;
  int FInAccept QL_GUARDED_BY(FStateMutex) = 0;  // connection threads waiting in accept now
  std::vector<int> FAcceptErrorsLogged QL_GUARDED_BY(FStateMutex);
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
  // Every request except the built-in routes: the request in, the response out. On entry the
  // response has status 200, no header lines and no body; the handler sets the status, adds its
  // header lines (complete, without CR LF) and writes the body. An exception makes the answer a
  // 500 that keeps what the handler had put into the response, and logs "Processing request %s
  // failed (reason: %s)". The default hands the request to HandleRequest.
  virtual void Serve(const HttpRequest& request, HttpResponse& response);
  // The handler in its named form, for a subclass that keeps it: the method token, the request
  // target and the peer's dotted IPv4 address, with FInputData holding the request body and
  // FHeaders and FOutputData empty; it adds response header lines to FHeaders, writes the body
  // to FOutputData and returns the status code. A subclass overrides Serve or this one; the
  // default throws (a 500).
  virtual int HandleRequest(std::string_view Method, std::string_view URI,
                            std::string_view RemoteAddress);

 protected:
  // Appends "[time] text" to the daemon log at once, under LogLock.
  void Log(std::string_view text);

  // HandleRequest's view of the exchange, filled and emptied by the default Serve.
  std::vector<std::string> FHeaders;  // the response's header lines
  std::string FInputData;             // the request body
  std::string FOutputData;            // the response body

 private:
  friend class TCustomHTTPDaemonThread;
  friend struct detail::DaemonShared;
  friend class HttpExchangeProbe;

  void Attach(platform::TcpSocket socket, std::string remoteAddress,
              std::shared_ptr<detail::DaemonShared> shared);
  // The connection's exchange, with every failure ending it quietly.
  void Run() noexcept;
  void Execute();
  // The exchange on any stream: read, route, answer.
  void Exchange(HttpStream& stream, std::string_view remoteAddress);
  // The built-in routes and Serve.
  HttpResponse Route(const HttpRequest& request);

  platform::TcpSocket FSocket;
  std::string FRemoteAddress;                     // the peer, dotted IPv4
  std::shared_ptr<detail::DaemonShared> FDaemon;  // what it shares with its listener
};

// Runs whole exchanges on bytes in memory, without a listener or a socket: for tests and the
// fuzz target. The probe has a daemon log and limits of its own (from settings).
class HttpExchangeProbe {
 public:
  explicit HttpExchangeProbe(const HttpDaemonSettings& settings = {});
  ~HttpExchangeProbe();
  // What the connection would send for these request bytes (the end of the bytes is the peer
  // closing its side); the peer is 127.0.0.1.
  std::string Run(TCustomHTTPInstanceThread& instance, std::string request);
  std::string LogText() const;

 private:
  std::shared_ptr<detail::DaemonShared> shared_;
};

}  // namespace ql
