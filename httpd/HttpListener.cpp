#include "httpd/HttpListener.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "httpd/ConnectionPool.h"
#include "support/AsciiText.h"

namespace ql {

using detail::kAcceptWaitMs;
using detail::kEventSource;

namespace {

constexpr int kAcceptErrorWaitMs = 100;
constexpr int kLingerMs = 10000;

std::optional<PeerAllowList> AllowedPeers(const HttpDaemonSettings& settings) {
  std::string bad;
  std::optional<PeerAllowList> peers = PeerAllowList::Parse(settings.allowedPeers, &bad);
  if (!peers) throw std::invalid_argument("Not an IPv4 network: " + bad);
  if (settings.maxConnections < 1) throw std::invalid_argument("maxConnections must be >= 1");
  return peers;
}

}  // namespace

HttpListener::HttpListener(HttpDaemonSettings settings, HttpHandler handler,
                           HttpListenerHooks hooks)
    : settings_(std::move(settings)),
      port_(std::to_string(settings_.port.value_or(0))),
      onIdle_(std::move(hooks.onIdle)),
      shared_(std::make_shared<detail::DaemonShared>(
          settings_, std::move(hooks.log), std::move(handler), AllowedPeers(settings_))) {}

HttpListener::~HttpListener() {
  StopAndJoin();
}

void HttpListener::Start() {
  platform::MutexLock lock(stateMutex_);
  if (started_) return;
  thread_ = std::thread([this] { Execute(); });
  threadId_ = thread_.get_id();
  started_ = true;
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
  shared_->countChanged.NotifyAll();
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
  platform::MutexLock lock(stateMutex_);
  paused_ = paused;
  stateChanged_.NotifyAll();
  if (!paused) return;
  // Accepting has stopped once no thread waits in accept: whoever comes next sees the pause.
  while (inAccept_ != 0 && paused_) stateChanged_.Wait(stateMutex_);
}

void HttpListener::Log(std::string_view text) {
  shared_->log->AppendNow(text);
}

std::string HttpListener::LogText() const {
  return shared_->log->Text();
}

int HttpListener::ActiveConnections() const {
  platform::MutexLock lock(shared_->countMutex);
  return shared_->active;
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
  if (!executed_.exchange(true)) {
    const bool bound = BindSocket();
    ReportEvent('9', FormatText("Listening on port %s...", {port_}));
    if (bound && !terminated_) {
      {
        platform::MutexLock lock(shared_->gateMutex);
        shared_->listener = this;
      }
      detail::StartConnectionThread(shared_);
      // The listener's own rounds: the idle hook, until the stop.
      while (!terminated_) {
        if (onIdle_) onIdle_();
        WaitUnlessStopped(kAcceptWaitMs);
      }
      // From here on no connection thread reaches this object.
      platform::MutexLock lock(shared_->gateMutex);
      shared_->listener = nullptr;
      while (shared_->inRound != 0) shared_->gateChanged.Wait(shared_->gateMutex);
    }
  }
  {
    platform::MutexLock lock(stateMutex_);
    ended_ = true;
  }
  stateChanged_.NotifyAll();
}

bool HttpListener::BindSocket() {
  socket_.SetLinger(true, kLingerMs);
  const int port = std::atoi(port_.c_str());
  socket_.Bind(settings_.listenAddress, port);
  if (socket_.LocalPort() != port || port == 0) {
    constexpr std::string_view kMessage = "Error binding to interface: Port already in use!";
    ReportEvent('e', kMessage);
    // Where an operator looks first (the journal under systemd), besides the log file.
    std::fprintf(stderr, "%.*s (port %s)\n", static_cast<int>(kMessage.size()), kMessage.data(),
                 port_.c_str());
    std::fflush(stderr);
    RequestStop();
    return false;
  }
  CheckSocketError("Error binding to interface: %s!");
  socket_.Listen();
  CheckSocketError("Error listening on interface: %s!");
  socket_.SetAcceptWait(kAcceptWaitMs);
  return true;
}

void HttpListener::CheckSocketError(std::string_view format) {
  const int code = socket_.LastError();
  if (code <= 0) return;
  const std::string text = FormatText(format, {platform::SocketErrorText(code)});
  ReportEvent('e', text);
  Log(text);
  std::fprintf(stderr, "%s\n", text.c_str());
  // Ends the process as main does: output flushed, and no static destructors run while other
  // threads still work.
  std::fflush(nullptr);
  std::_Exit(1);
}

void HttpListener::AfterAcceptError(int code) {
  bool first = true;
  {
    platform::MutexLock lock(stateMutex_);
    for (int seen : acceptErrorsLogged_) first = first && seen != code;
    if (first) acceptErrorsLogged_.push_back(code);
  }
  if (first) {
    const std::string text =
        FormatText("Error accepting connection: %s!", {platform::SocketErrorText(code)});
    ReportEvent('e', text);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
  }
  WaitUnlessStopped(kAcceptErrorWaitMs);
}

bool HttpListener::WaitWhilePaused() {
  platform::MutexLock lock(stateMutex_);
  if (!paused_ || terminated_) return false;
  while (paused_ && !terminated_) stateChanged_.Wait(stateMutex_);
  return true;
}

platform::SocketHandle HttpListener::AcceptRound(std::uint32_t& peer) {
  constexpr platform::SocketHandle kNone = platform::kInvalidSocketHandle;
  if (terminated_ || WaitWhilePaused()) return kNone;
  {
    // At the cap: wait for a connection to end; the backlog holds the newcomers meanwhile.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kAcceptWaitMs);
    platform::MutexLock lock(shared_->countMutex);
    while (shared_->active >= settings_.maxConnections && !terminated_) {
      if (!shared_->countChanged.WaitUntil(shared_->countMutex, deadline)) break;
    }
    if (shared_->active >= settings_.maxConnections && !terminated_) return kNone;
  }
  {
    platform::MutexLock lock(stateMutex_);
    if (paused_ || terminated_) return kNone;
    ++inAccept_;
  }
  // Every thread in a round waits in accept at once; the system hands each connection to one.
  int error = platform::kSocketNoError;
  const platform::SocketHandle handle = socket_.AcceptShared(&peer, error);
  {
    platform::MutexLock lock(stateMutex_);
    --inAccept_;
  }
  stateChanged_.NotifyAll();
  if (error == platform::kSocketNoError) return handle;
  if (error != platform::kSocketWouldBlock) AfterAcceptError(error);
  return kNone;
}

}  // namespace ql
