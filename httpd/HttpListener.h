// The listener: one listening socket and the thread that owns it, serving every request through
// one handler value. Connection threads (ConnectionPool.h) wait in accept together and each
// serves what it accepted, start to end, on its own thread: one exchange per connection
// (HttpConnection.h), no keep-alive.
//
//   ql::HttpDaemonSettings settings;
//   settings.port = 21322;
//   ql::HttpListener listener(settings, [](const ql::HttpRequest& request,
//                                          ql::HttpResponse& response) {
//     response.headers.push_back("Content-type: text/plain");  // no CR LF
//     response.body = "answer to " + request.uri;
//   });
//   listener.Start();  // the listener thread runs from here on
//   ...                // the destructor stops it and waits for its thread
//
// The handler sees every request; the routes that every server of this framework answers
// itself are a function the handler calls (HttpRoutes.h), as the design's named classes do
// (ServerClasses.h).
//
// Threads and locks:
// - The listener thread binds the socket, writes the listening notice and then runs the idle
//   hook once per round (100 ms) until the stop. Every connection thread that is not serving
//   waits in accept (100 ms at a time, checking pause, stop and the connection cap in between);
//   the system hands each connection to one of them. A thread that accepts while no other is
//   idle starts one more (never more than maxConnections); a thread that has served nothing for
//   2 s ends, but only while another idle thread stays: below the cap some thread always waits
//   in accept, however many clients are silent or slow.
// - The handler runs on connection threads, several at once; the framework takes no lock
//   around it.
// - The daemon log is guarded by LogLock (DaemonLog.h).
// - Connection threads never touch the listener once it has ended: what they need (the daemon
//   log, the handler, the limits, the connection count) is shared with them, and their accept
//   rounds reach the listener only through a gate that the ending listener closes, waiting until
//   no round is left. The listener may be destroyed while connection threads still run.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "httpd/AcceptSource.h"
#include "httpd/DaemonLog.h"
#include "httpd/DaemonShared.h"
#include "httpd/HttpDaemonSettings.h"
#include "httpd/HttpExchange.h"
#include "platform/Mutex.h"
#include "platform/Socket.h"

namespace ql {

// What a listener runs beside its handler; each part may be left empty.
struct HttpListenerHooks {
  // The daemon log its connections and handler append to; made from the settings when null.
  std::shared_ptr<DaemonLog> log;
  // Once per listener round (100 ms), on the listener thread.
  std::function<void()> onIdle;
};

class HttpListener final : public AcceptSource {
 public:
  // The settings must name a port. std::invalid_argument for settings no listener can work
  // with: an allowed peer that is no IPv4 network, fewer than one connection.
  HttpListener(HttpDaemonSettings settings, HttpHandler handler, HttpListenerHooks hooks = {});
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;
  // Stops the listener and waits for its thread (on the listener thread itself: lets it go).
  ~HttpListener() override;

  // Starts the listener thread; once only.
  void Start();
  // Asks the thread to end; does not wait. The thread ends within one round (about 100 ms),
  // also while paused.
  void RequestStop();
  // RequestStop, then waits for the thread (lets it go when called on the thread itself).
  void StopAndJoin();
  // Waits until the listener thread has ended (at once when it never started). Any thread may
  // call it, any number of times; on the listener thread itself it returns at once.
  void WaitFor();
  bool Terminated() const { return terminated_; }
  bool Finished() const;

  // Pausing: no connection is accepted while paused; the listening socket stays open, so new
  // connections wait in the backlog and are served after the pause. SetPaused(true) returns
  // once the listener has stopped accepting (or has ended). Connection threads already running
  // finish their exchanges.
  void SetPaused(bool paused);
  bool Paused() const { return paused_; }

  // Appends "[time] text" to the daemon log (directly, under LogLock).
  void Log(std::string_view text);
  // The daemon log's text, every line followed by CR LF.
  std::string LogText() const;
  const std::shared_ptr<DaemonLog>& DaemonLogShared() const { return shared_->log; }

  // The port as decimal text.
  const std::string& Port() const { return port_; }
  const HttpDaemonSettings& Settings() const { return settings_; }
  // Connections being served now.
  int ActiveConnections() const;

  // The connection threads' accept round (AcceptSource).
  platform::SocketHandle AcceptRound(std::uint32_t& peer) override;

  // For the listener thread's own hooks: the listening socket, and what happens when it reports
  // an error: the message (format with its %s filled with the error's text) goes to the log
  // file, the daemon log and standard error, and the process ends at once with exit code 1
  // (output flushed; no static destructors run under the other threads).
  platform::TcpSocket& ListeningSocket() { return socket_; }
  void CheckSocketError(std::string_view format);

 private:
  void Execute();
  // Binds the listening socket and listens; false (with the stop requested) when the port
  // could not be had, which is also said once on standard error.
  bool BindSocket();
  // Blocks while paused; true when the round must start again.
  bool WaitWhilePaused();
  // After an accept error other than "no connection pending": logged once per kind of error,
  // then a wait of 100 ms (cut short by a stop).
  void AfterAcceptError(int code);
  // Waits waitMs milliseconds, cut short by a stop.
  void WaitUnlessStopped(int waitMs);
  // Appends one line to the log file; errors are absorbed.
  void ReportEvent(char kind, std::string_view message);

  const HttpDaemonSettings settings_;
  const std::string port_;
  const std::function<void()> onIdle_;
  const std::shared_ptr<detail::DaemonShared> shared_;
  platform::TcpSocket socket_;  // used by the listener thread only (and its hooks)
  std::atomic<bool> terminated_{false};
  std::atomic<bool> executed_{false};
  std::atomic<bool> paused_{false};

  mutable platform::Mutex stateMutex_;
  platform::CondVar stateChanged_;  // any of the below, or paused_ or terminated_, changed
  bool started_ QL_GUARDED_BY(stateMutex_) = false;
  bool ended_ QL_GUARDED_BY(stateMutex_) = false;
  int inAccept_ QL_GUARDED_BY(stateMutex_) = 0;  // connection threads waiting in accept now
  std::vector<int> acceptErrorsLogged_ QL_GUARDED_BY(stateMutex_);
  std::thread::id threadId_;  // set once by Start
  std::thread thread_;        // joined or detached by StopAndJoin only
};

}  // namespace ql
