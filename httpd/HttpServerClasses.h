// The listener and connection classes that the design's servers subclass, as an adapter over
// HttpListener: a server overrides GetPort, GetInstanceClass and DoIdle on its listener class,
// and GetApplicationName and HandleRequest on its connection class; the adapter makes one
// connection object per request and turns it into the listener's handler value, behind the
// built-in routes (HttpRoutes.h). A server may instead give the listener a handler value of its
// own (GetHandler).
//
//   class TWebTestHTTPInstance : public ql::TCustomHTTPInstanceThread {
//    public:
//     std::string GetApplicationName() const override { return "DODUDir"; }
//     int HandleRequest(std::string_view Method, std::string_view URI,
//                       std::string_view RemoteAddress) override {
//       FHeaders.push_back("Content-type: text/plain");  // no CR LF
//       FOutputData = "answer to " + std::string(URI);   // FInputData: the request body
//       Log("a line for the daemon log");                // appended at once, under LogLock
//       return 200;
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
// half-destroyed object. The threads, owners and locks are those of HttpListener.h and
// ConnectionPool.h.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "httpd/DaemonLog.h"
#include "httpd/HttpDaemonSettings.h"
#include "httpd/HttpExchange.h"
#include "httpd/HttpListener.h"

namespace ql {

class TCustomHTTPInstanceThread;
using InstanceFactory = std::function<std::unique_ptr<TCustomHTTPInstanceThread>()>;

// The handler value that serves each request with a new connection object from factory: the
// built-in routes first, then its HandleRequest. A connection object that cannot be made closes
// the connection without an answer. log is the daemon log the objects' Log appends to.
HttpHandler InstanceHandler(InstanceFactory factory, std::shared_ptr<DaemonLog> log);

// The listener a server subclasses.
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
  // The handler value the listener holds, given the daemon log: by default one that serves each
  // request with a new connection object of GetInstanceClass (InstanceHandler). A server that
  // answers requests as a value overrides it.
  virtual HttpHandler GetHandler(std::shared_ptr<DaemonLog> log) const;

  // As HttpListener's.
  void RequestStop();
  void WaitFor();
  bool Terminated() const;
  bool Finished() const;
  void SetPaused(bool paused);
  bool Paused() const;
  void Log(std::string_view text);
  std::string LogText() const;
  // The port as decimal text, fixed when the thread starts.
  const std::string& Port() const { return FPort; }
  const HttpDaemonSettings& Settings() const { return FSettings; }
  int ActiveConnections() const;
  // The failure that ended the listener, for which the process is to end with exit code 1, and
  // whom to tell of it (HttpListener's Failure and OnFailure).
  platform::Status Failure() const;
  void OnFailure(HttpListener::FailureCallback tell);

 protected:
  // The listener behind this object; there from Create on.
  HttpListener& Listener() { return *FListener; }

 private:
  void Start();

  const HttpDaemonSettings FSettings;
  const std::shared_ptr<DaemonLog> FLog;  // shared with the listener and its connections
  std::string FPort;
  std::unique_ptr<HttpListener> FListener;  // made by Start
};

// A connection object: serves one request in the design's named form.
class TCustomHTTPInstanceThread {
 public:
  TCustomHTTPInstanceThread() = default;
  TCustomHTTPInstanceThread(const TCustomHTTPInstanceThread&) = delete;
  TCustomHTTPInstanceThread& operator=(const TCustomHTTPInstanceThread&) = delete;
  virtual ~TCustomHTTPInstanceThread();

  // The name mixed into the identity proof of "/integrity-local"; never empty.
  virtual std::string GetApplicationName() const = 0;
  // Every request except the built-in routes: the method token, the request target and the
  // peer's dotted IPv4 address, with FInputData holding the request body and FHeaders and
  // FOutputData empty; it adds response header lines to FHeaders (complete, without CR LF),
  // writes the body to FOutputData and returns the status code. An exception makes the answer
  // a 500 that keeps what it had put into FHeaders and FOutputData, and logs "Processing
  // request %s failed (reason: %s)".
  virtual int HandleRequest(std::string_view Method, std::string_view URI,
                            std::string_view RemoteAddress) = 0;

 protected:
  // Appends "[time] text" to the daemon log at once, under LogLock.
  void Log(std::string_view text);

  std::vector<std::string> FHeaders;  // the response's header lines
  std::string FInputData;             // the request body
  std::string FOutputData;            // the response body
  // The request being served (its Host and Origin lines among it); set only while
  // HandleRequest runs.
  const HttpRequest* FRequest = nullptr;

 private:
  friend HttpHandler InstanceHandler(InstanceFactory factory, std::shared_ptr<DaemonLog> log);
  // The request through HandleRequest into response; what HandleRequest produced goes into the
  // response also when it throws, and the exception passes on to the handler's boundary
  // (RouteRequest).
  void Serve(const HttpRequest& request, HttpResponse& response);

  std::shared_ptr<DaemonLog> FLog;
};

}  // namespace ql
