#include "httpd/ConnectionPool.h"

#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include "httpd/HttpConnection.h"
#include "support/AsciiText.h"

namespace ql {

namespace {

using detail::kAcceptWaitMs;

// A connection thread that has served nothing for this long ends, unless it is the last one not
// serving: some thread must always be left to accept, or one silent client would keep every
// newcomer in the backlog.
constexpr auto kIdleThreadWait = std::chrono::milliseconds(2000);
// The pause after an accept error, so that a lasting one (no descriptors left) does not spin.
constexpr int kAcceptErrorWaitMs = 100;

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

void ThreadStarting() {
  ThreadCount& count = ConnectionThreads();
  platform::MutexLock lock(count.mutex);
  ++count.running;
}

void ThreadEnded() {
  ThreadCount& count = ConnectionThreads();
  {
    platform::MutexLock lock(count.mutex);
    --count.running;
  }
  count.changed.NotifyAll();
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

ConnectionPool::ConnectionPool(const HttpDaemonSettings& settings,
                               std::shared_ptr<const detail::DaemonShared> shared)
    : shared_(std::move(shared)),
      maxConnections_(settings.maxConnections),
      logFilePath_(settings.logFilePath) {}

ConnectionPool::~ConnectionPool() = default;

void ConnectionPool::Open(platform::TcpSocket listening) {
  {
    platform::MutexLock lock(mutex_);
    socket_ = std::move(listening);
    if (stopped_) return;
  }
  StartThread();
}

void ConnectionPool::SetPaused(bool paused) {
  platform::MutexLock lock(mutex_);
  paused_ = paused;
  changed_.NotifyAll();
  // Accepting has stopped once no thread waits in accept: whoever comes next sees the pause.
  while (paused_ && inAccept_ != 0 && !stopped_) changed_.Wait(mutex_);
}

bool ConnectionPool::Paused() const {
  platform::MutexLock lock(mutex_);
  return paused_;
}

void ConnectionPool::Stop() {
  {
    platform::MutexLock lock(mutex_);
    stopped_ = true;
  }
  changed_.NotifyAll();
}

void ConnectionPool::Close() {
  Stop();
  platform::MutexLock lock(mutex_);
  while (inAccept_ != 0) changed_.Wait(mutex_);
  socket_.Close();
}

int ConnectionPool::ActiveConnections() const {
  platform::MutexLock lock(mutex_);
  return active_;
}

void ConnectionPool::StartThread() {
  {
    platform::MutexLock lock(mutex_);
    if (stopped_ || threads_ >= maxConnections_) return;
    ++threads_;
    ++idle_;
  }
  ThreadStarting();
  try {
    std::thread([self = shared_from_this()]() mutable {
      self->Work();
      // What the thread held (the handler, and through it the engine) goes before the thread
      // is counted out, so that the teardown finds nothing held once the count is zero.
      self.reset();
      ThreadEnded();
    }).detach();
  } catch (const std::system_error&) {  // no thread to be had: the others go on accepting
    {
      platform::MutexLock lock(mutex_);
      --threads_;
      --idle_;
    }
    ThreadEnded();
  }
}

void ConnectionPool::Work() {
  auto lastServed = Clock::now();
  for (;;) {
    try {
      if (!Turn(lastServed)) break;
    } catch (...) {  // the connection thread's boundary: a round or an exchange that failed (no
                     // memory) ends there, the connection is closed, and the thread goes on
    }
  }
}

bool ConnectionPool::Turn(Clock::time_point& lastServed) {
  Accepted accepted;
  switch (AcceptRound(accepted)) {
    case Round::kStopped: {
      platform::MutexLock lock(mutex_);
      --idle_;
      --threads_;
      return false;
    }
    case Round::kNothing:
      return Clock::now() - lastServed < kIdleThreadWait || !LeaveIfAnotherIsIdle();
    case Round::kAccepted:
      break;
  }
  Serve(accepted);
  lastServed = Clock::now();
  return true;
}

ConnectionPool::Round ConnectionPool::AcceptRound(Accepted& accepted) {
  {
    platform::MutexLock lock(mutex_);
    if (paused_ && !stopped_) {
      while (paused_ && !stopped_) changed_.Wait(mutex_);
      return stopped_ ? Round::kStopped : Round::kNothing;
    }
    // At the cap: wait for a connection to end; the backlog holds the newcomers meanwhile.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kAcceptWaitMs);
    while (active_ >= maxConnections_ && !stopped_ && !paused_)
      if (!changed_.WaitUntil(mutex_, deadline)) break;
    if (stopped_) return Round::kStopped;
    if (paused_ || active_ >= maxConnections_) return Round::kNothing;
    ++inAccept_;
  }
  // Every thread in a round waits in accept at once; the system hands each connection to one.
  int error = platform::kSocketNoError;
  accepted.handle = socket_.AcceptShared(&accepted.peer, error);
  {
    platform::MutexLock lock(mutex_);
    --inAccept_;
  }
  changed_.NotifyAll();
  if (error == platform::kSocketNoError) return Round::kAccepted;
  if (error != platform::kSocketWouldBlock) AfterAcceptError(error);
  return Round::kNothing;
}

void ConnectionPool::Serve(const Accepted& accepted) {
  platform::TcpSocket socket;
  socket.AdoptHandle(accepted.handle);
  bool lastIdle = false;
  {
    platform::MutexLock lock(mutex_);
    lastIdle = --idle_ == 0;
  }
  // However the exchange ends, this thread is idle again after it.
  struct Busy {
    ConnectionPool& pool;
    ~Busy() {
      platform::MutexLock lock(pool.mutex_);
      ++pool.idle_;
    }
  } busy{*this};
  // Another takes this thread's place in accept before the exchange begins, however long the
  // client takes.
  if (lastIdle) StartThread();
  if (!shared_->allowedPeers || !shared_->allowedPeers->Allows(accepted.peer)) return;
  // Counted from here until the connection is closed (the connection is destroyed first).
  struct Counted {
    ConnectionPool& pool;
    explicit Counted(ConnectionPool& p) : pool(p) {
      platform::MutexLock lock(pool.mutex_);
      ++pool.active_;
    }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    ~Counted() {
      {
        platform::MutexLock lock(pool.mutex_);
        --pool.active_;
      }
      pool.changed_.NotifyAll();
    }
  } counted(*this);
  HttpConnection connection(std::move(socket), platform::FormatIPv4(accepted.peer), shared_);
  connection.Run();
}

void ConnectionPool::AfterAcceptError(int code) {
  bool first = true;
  {
    platform::MutexLock lock(mutex_);
    for (int said : acceptErrorsSaid_) first = first && said != code;
    if (first) acceptErrorsSaid_.push_back(code);
  }
  if (first) {
    const std::string text =
        FormatText("Error accepting connection: %s!", {platform::SocketErrorText(code)});
    AppendEventLine(logFilePath_, 'e', detail::kEventSource, "", text);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(kAcceptErrorWaitMs);
  platform::MutexLock lock(mutex_);
  while (!stopped_ && changed_.WaitUntil(mutex_, deadline)) {
  }
}

bool ConnectionPool::LeaveIfAnotherIsIdle() {
  platform::MutexLock lock(mutex_);
  if (idle_ <= 1) return false;
  --idle_;
  --threads_;
  return true;
}

}  // namespace ql
