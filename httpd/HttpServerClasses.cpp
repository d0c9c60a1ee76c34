#include "httpd/HttpServerClasses.h"

#include <exception>

#include "httpd/HttpRoutes.h"

namespace ql {

HttpHandler InstanceHandler(InstanceFactory factory, std::shared_ptr<DaemonLog> log) {
  return [factory = std::move(factory), log = std::move(log)](const HttpRequest& request,
                                                              HttpResponse& response) {
    std::unique_ptr<TCustomHTTPInstanceThread> instance;
    try {
      instance = factory();
    } catch (const std::exception&) {  // no connection object: this connection alone is closed
    }
    if (!instance) {
      response.dropConnection = true;
      return;
    }
    instance->FLog = log;
    RouteRequest(request, response, instance->GetApplicationName(), *log,
                 [&instance](const HttpRequest& r, HttpResponse& out) { instance->Serve(r, out); });
  };
}

void TCustomHTTPDaemonThread::Deleter::operator()(TCustomHTTPDaemonThread* daemon) const {
  if (daemon == nullptr) return;
  // The listener thread calls DoIdle: it must have ended before the subclass is taken apart.
  if (daemon->FListener) daemon->FListener->StopAndJoin();
  delete daemon;
}

TCustomHTTPDaemonThread::TCustomHTTPDaemonThread(CreationKey, HttpDaemonSettings settings)
    : FSettings(std::move(settings)),
      FLog(std::make_shared<DaemonLog>(FSettings.maxLogLines, FSettings.maxLogBytes)) {}

TCustomHTTPDaemonThread::~TCustomHTTPDaemonThread() = default;

HttpHandler TCustomHTTPDaemonThread::GetHandler(std::shared_ptr<DaemonLog> log) const {
  return InstanceHandler(GetInstanceClass(), std::move(log));
}

void TCustomHTTPDaemonThread::Start() {
  HttpDaemonSettings settings = FSettings;
  if (!settings.port) settings.port = GetPort();
  FPort = std::to_string(*settings.port);
  HttpListenerHooks hooks;
  hooks.log = FLog;
  hooks.onIdle = [this] { DoIdle(); };
  FListener = std::make_unique<HttpListener>(std::move(settings), GetHandler(FLog), hooks);
  FListener->Start();
}

void TCustomHTTPDaemonThread::RequestStop() {
  if (FListener) FListener->RequestStop();
}

void TCustomHTTPDaemonThread::WaitFor() {
  if (FListener) FListener->WaitFor();
}

bool TCustomHTTPDaemonThread::Terminated() const {
  return FListener && FListener->Terminated();
}

bool TCustomHTTPDaemonThread::Finished() const {
  return !FListener || FListener->Finished();
}

void TCustomHTTPDaemonThread::SetPaused(bool paused) {
  if (FListener) FListener->SetPaused(paused);
}

bool TCustomHTTPDaemonThread::Paused() const {
  return FListener && FListener->Paused();
}

void TCustomHTTPDaemonThread::Log(std::string_view text) {
  FLog->AppendNow(text);
}

std::string TCustomHTTPDaemonThread::LogText() const {
  return FLog->Text();
}

int TCustomHTTPDaemonThread::ActiveConnections() const {
  return FListener ? FListener->ActiveConnections() : 0;
}

platform::Status TCustomHTTPDaemonThread::Failure() const {
  return FListener ? FListener->Failure() : platform::Status::OK();
}

void TCustomHTTPDaemonThread::OnFailure(HttpListener::FailureCallback tell) {
  if (FListener) FListener->OnFailure(std::move(tell));
}

TCustomHTTPInstanceThread::~TCustomHTTPInstanceThread() = default;

void TCustomHTTPInstanceThread::Log(std::string_view text) {
  if (FLog) FLog->AppendNow(text);
}

void TCustomHTTPInstanceThread::Serve(const HttpRequest& request, HttpResponse& response) {
  FInputData = request.body;
  FHeaders.clear();
  FOutputData.clear();
  // What HandleRequest produced goes into the response also when it throws.
  struct Collect {
    TCustomHTTPInstanceThread& instance;
    HttpResponse& response;
    ~Collect() {
      response.headers = std::move(instance.FHeaders);
      response.body = std::move(instance.FOutputData);
      instance.FHeaders.clear();
      instance.FOutputData.clear();
      instance.FInputData.clear();
      instance.FRequest = nullptr;
    }
  } collect{*this, response};
  FRequest = &request;
  response.status = HandleRequest(request.method, request.uri, request.remoteAddress);
}

}  // namespace ql
