// The listener: one listening socket, the thread that binds it, and the connection pool
// (ConnectionPool.h) that accepts on it and serves every request through one handler value, one
// exchange per connection (HttpConnection.h), no keep-alive.
//
//   ql::HttpDaemonSettings settings;
//   settings.port = 21322;
//   ql::HttpListener listener(settings, [](const ql::HttpRequest& request,
//                                          ql::HttpResponse& response) {
//     response.headers.push_back("Content-type: text/plain");  // no CR LF
//     response.body = "answer to " + request.uri;
//   });
//   listener.OnFailure([](const ql::platform::Status&) { /* end the process with 1 */ });
//   listener.Start();  // the listener thread runs from here on
//   ...                // the destructor stops it and waits for its thread
//
// The handler sees every request; the routes that every server of this framework answers
// itself are a function the handler calls (HttpRoutes.h), as the design's named classes do
// (HttpServerClasses.h).
//
// Threads, owners and locks:
// - The listener thread binds the socket, writes the listening notice, hands the socket to the
//   pool and then runs the idle hook once per round (100 ms) until the stop. It accepts nothing
//   itself: the pool's connection threads do.
// - The pool and what the exchanges use are held by shared pointer by the listener and by the
//   connection threads, which never touch the listener: it may be destroyed while they still
//   run. Its destructor stops the pool and closes the listening socket, without waiting for
//   the exchanges.
// - The handler runs on connection threads, several at once; the framework takes no lock
//   around it. The daemon log is guarded by LogLock (DaemonLog.h).
// - stateMutex_ guards the listener's own state (below); terminated_ is a flag that any thread
//   sets and the listener thread reads once per round.
//
// Failing: a port that cannot be had is said in the log file and on standard error, and the
// listener ends; the program goes on. A socket error after a good bind, or settings no
// listener can work with, is the listener's failure: said in the log file, the daemon log and
// on standard error, the listener ends, and the failure goes to its owner as a Status
// (Failure, OnFailure), who ends the process with exit code 1. Nothing here ends the process.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "httpd/ConnectionPool.h"
#include "httpd/DaemonLog.h"
#include "httpd/DaemonShared.h"
#include "httpd/HttpDaemonSettings.h"
#include "httpd/HttpExchange.h"
#include "platform/Mutex.h"
#include "platform/Socket.h"
#include "platform/Status.h"

namespace ql {

// What a listener runs beside its handler; each part may be left empty.
struct HttpListenerHooks {
  // The daemon log its connections and handler append to; made from the settings when null.
  std::shared_ptr<DaemonLog> log;
  // Once per listener round (100 ms), on the listener thread.
  std::function<void()> onIdle;
};

class HttpListener final {
 public:
  using FailureCallback = std::function<void(const platform::Status&)>;

  // The settings must name a port; settings no listener can work with (an allowed peer that is
  // no IPv4 network, fewer than one connection) make Start fail at once (Failure).
  HttpListener(HttpDaemonSettings settings, HttpHandler handler, HttpListenerHooks hooks = {});
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;
  // StopAndJoin, then closes the listening socket; exchanges still running go on.
  ~HttpListener();

  // Starts the listener thread; once only.
  void Start();
  // Asks the thread and the pool to end; does not wait. The thread ends within one round
  // (about 100 ms), also while paused.
  void RequestStop();
  // RequestStop, then waits for the thread (lets it go when called on the thread itself, which
  // cannot wait for itself).
  void StopAndJoin();
  // Waits until the listener thread has ended (at once when it never started). Any thread may
  // call it, any number of times; on the listener thread itself it returns at once.
  void WaitFor();
  bool Terminated() const { return terminated_; }
  bool Finished() const;

  // Pausing: no connection is accepted while paused; the listening socket stays open, so new
  // connections wait in the backlog and are served after the pause. SetPaused(true) returns
  // once accepting has stopped (or the listener has ended). Exchanges under way finish.
  void SetPaused(bool paused);
  bool Paused() const;

  // Connections being served now.
  int ActiveConnections() const;

  // The failure that ended the listener and for which the process is to end with exit code 1;
  // ok while there is none.
  platform::Status Failure() const;
  // Whom to tell of that failure: called once with it, on the listener thread as it ends, or at
  // once on the caller's thread when the listener has already ended so. Replaces an earlier one.
  void OnFailure(FailureCallback tell);

  // What the listener does after binding and after listening, open to the listener thread's
  // own hooks: when socket reports an error, the message (format with its %s filled with the
  // error's text) goes to the log file, the daemon log and standard error, and the listener
  // ends with it as its failure. Returns that failure; ok, with nothing done, when the socket
  // reports no error.
  platform::Status CheckSocketError(const platform::TcpSocket& socket, std::string_view format);

 private:
  void Execute();
  // Binds and listens: ok, or Busy when the port could not be had (said in the log file and on
  // standard error; the stop is requested), or the failure CheckSocketError made.
  platform::Status BindSocket(platform::TcpSocket& socket);
  // Said everywhere, kept as the failure (the first one counts), and the stop requested.
  void Fail(const platform::Status& failure);
  // The thread's end: marks it ended, then tells the failure, if any.
  void End();
  // Waits waitMs milliseconds, cut short by a stop.
  void WaitUnlessStopped(int waitMs);
  // Appends one line to the log file; errors are absorbed.
  void ReportEvent(char kind, std::string_view message);

  const HttpDaemonSettings settings_;
  const std::string port_;
  const std::function<void()> onIdle_;
  const platform::Status settingsFailure_;
  const std::shared_ptr<const detail::DaemonShared> shared_;
  const std::shared_ptr<ConnectionPool> pool_;
  std::atomic<bool> terminated_{false};

  mutable platform::Mutex stateMutex_;
  platform::CondVar stateChanged_;  // any of the below, or terminated_, changed
  bool started_ QL_GUARDED_BY(stateMutex_) = false;
  bool ended_ QL_GUARDED_BY(stateMutex_) = false;
  platform::Status failure_ QL_GUARDED_BY(stateMutex_);
  FailureCallback onFailure_ QL_GUARDED_BY(stateMutex_);
  std::thread::id threadId_;  // set once by Start, before the thread can look at it
  std::thread thread_;        // joined or let go by StopAndJoin only
};

}  // namespace ql
