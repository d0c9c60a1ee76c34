#include "httpd/HttpListener.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "support/AsciiText.h"

namespace ql {

using detail::kAcceptWaitMs;
using detail::kEventSource;

namespace {

constexpr int kLingerMs = 10000;

platform::Status SettingsFailure(const HttpDaemonSettings& settings) {
  platform::Status status;
  (void)PeerAllowList::Parse(settings.allowedPeers, &status);
  if (status.ok() && settings.maxConnections < 1)
    status = platform::Status::InvalidInput("maxConnections must be >= 1");
  return status;
}

}  // namespace

HttpListener::HttpListener(HttpDaemonSettings settings, HttpHandler handler,
                           HttpListenerHooks hooks)
    : settings_(std::move(settings)),
      port_(std::to_string(settings_.port.value_or(0))),
      onIdle_(std::move(hooks.onIdle)),
      settingsFailure_(SettingsFailure(settings_)),
      shared_(std::make_shared<const detail::DaemonShared>(
          settings_, std::move(hooks.log), std::move(handler),
          PeerAllowList::Parse(settings_.allowedPeers))),
      pool_(std::make_shared<ConnectionPool>(settings_, shared_)) {}

HttpListener::~HttpListener() {
  StopAndJoin();
  pool_->Close();
}

void HttpListener::Start() {
  {
    platform::MutexLock lock(stateMutex_);
    if (started_) return;
    if (settingsFailure_.ok()) {
      thread_ = std::thread([this] { Execute(); });  // no thread to be had: throws, unstarted
      threadId_ = thread_.get_id();
      started_ = true;
      return;
    }
    started_ = true;
  }
  // Nothing to run: the listener ends at once with its settings' failure.
  Fail(settingsFailure_);
  End();
}

void HttpListener::StopAndJoin() {
  RequestStop();
  if (!thread_.joinable()) return;
  if (threadId_ == std::this_thread::get_id()) {
    thread_.detach();  // a thread cannot wait for itself
  } else {
    thread_.join();
  }
}

void HttpListener::RequestStop() {
  {
    platform::MutexLock lock(stateMutex_);
    terminated_ = true;
  }
  stateChanged_.NotifyAll();
  pool_->Stop();
}

void HttpListener::WaitFor() {
  platform::MutexLock lock(stateMutex_);
  if (threadId_ == std::this_thread::get_id()) return;
  while (started_ && !ended_) stateChanged_.Wait(stateMutex_);
}

bool HttpListener::Finished() const {
  platform::MutexLock lock(stateMutex_);
  return ended_;
}

void HttpListener::SetPaused(bool paused) {
  pool_->SetPaused(paused);
}

bool HttpListener::Paused() const {
  return pool_->Paused();
}

int HttpListener::ActiveConnections() const {
  return pool_->ActiveConnections();
}

platform::Status HttpListener::Failure() const {
  platform::MutexLock lock(stateMutex_);
  return failure_;
}

void HttpListener::OnFailure(FailureCallback tell) {
  platform::Status failure;
  {
    platform::MutexLock lock(stateMutex_);
    if (!ended_ || failure_.ok()) {
      onFailure_ = std::move(tell);
      return;
    }
    failure = failure_;
  }
  if (tell) tell(failure);
}

void HttpListener::ReportEvent(char kind, std::string_view message) {
  AppendEventLine(settings_.logFilePath, kind, kEventSource, "", message);
}

void HttpListener::WaitUnlessStopped(int waitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  platform::MutexLock lock(stateMutex_);
  while (!terminated_ && stateChanged_.WaitUntil(stateMutex_, deadline)) {
  }
}

void HttpListener::Execute() {
  platform::TcpSocket socket;
  const platform::Status bound = BindSocket(socket);
  ReportEvent('9', FormatText("Listening on port %s...", {port_}));
  if (bound.ok()) {
    pool_->Open(std::move(socket));  // the connection threads accept from here on
    // The listener's own rounds: the idle hook, until the stop.
    while (!terminated_) {
      if (onIdle_) onIdle_();
      WaitUnlessStopped(kAcceptWaitMs);
    }
  }
  End();
}

void HttpListener::End() {
  platform::Status failure;
  FailureCallback tell;
  {
    platform::MutexLock lock(stateMutex_);
    ended_ = true;
    failure = failure_;
    if (!failure.ok()) tell = std::move(onFailure_);
  }
  stateChanged_.NotifyAll();
  if (tell) tell(failure);
}

platform::Status HttpListener::BindSocket(platform::TcpSocket& socket) {
  socket.SetLinger(true, kLingerMs);
  const int port = std::atoi(port_.c_str());
  socket.Bind(settings_.listenAddress, port);
  if (socket.LocalPort() != port || port == 0) {
    constexpr std::string_view kMessage = "Error binding to interface: Port already in use!";
    ReportEvent('e', kMessage);
    // Where an operator looks first (the journal under systemd), besides the log file.
    std::fprintf(stderr, "%.*s (port %s)\n", static_cast<int>(kMessage.size()), kMessage.data(),
                 port_.c_str());
    std::fflush(stderr);
    RequestStop();
    return platform::Status::Busy(std::string(kMessage), socket.LastError());
  }
  if (platform::Status s = CheckSocketError(socket, "Error binding to interface: %s!"); !s.ok())
    return s;
  socket.Listen();
  if (platform::Status s = CheckSocketError(socket, "Error listening on interface: %s!"); !s.ok())
    return s;
  socket.SetAcceptWait(kAcceptWaitMs);
  return platform::Status::OK();
}

platform::Status HttpListener::CheckSocketError(const platform::TcpSocket& socket,
                                                std::string_view format) {
  const int code = socket.LastError();
  if (code <= 0) return platform::Status::OK();
  const platform::Status failure =
      platform::Status::Error(FormatText(format, {platform::SocketErrorText(code)}), code);
  Fail(failure);
  return failure;
}

void HttpListener::Fail(const platform::Status& failure) {
  ReportEvent('e', failure.message());
  shared_->log->AppendNow(failure.message());
  std::fprintf(stderr, "%s\n", failure.message().c_str());
  std::fflush(stderr);
  {
    platform::MutexLock lock(stateMutex_);
    if (failure_.ok()) failure_ = failure;
  }
  RequestStop();
}

}  // namespace ql
