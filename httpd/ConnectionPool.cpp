#include "httpd/ConnectionPool.h"

#include <chrono>
#include <thread>
#include <utility>

namespace ql {

namespace {

// A connection thread that has served nothing for this long ends, unless it is the last one not
// serving: some thread must always be left to accept, or one silent client would keep every
// newcomer in the backlog.
constexpr auto kIdleThreadWait = std::chrono::milliseconds(2000);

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

}  // namespace

bool WaitForConnectionThreads(int waitMs) {
  ThreadCount& c = ConnectionThreads();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  platform::MutexLock lock(c.mutex);
  while (c.running != 0)
    if (!c.changed.WaitUntil(c.mutex, deadline)) return c.running == 0;
  return true;
}

namespace detail {

void DaemonShared::StartThread(const std::shared_ptr<DaemonShared>& self) {
  if (self->threads.fetch_add(1) >= self->maxThreads) {
    --self->threads;
    return;
  }
  ++self->idle;
  ThreadCount& count = ConnectionThreads();
  {
    platform::MutexLock lock(count.mutex);
    ++count.running;
  }
  try {
    std::thread([owner = self]() mutable { Work(std::move(owner)); }).detach();
  } catch (...) {
    --self->idle;
    --self->threads;
    ThreadEnded();
  }
}

void DaemonShared::ThreadEnded() {
  ThreadCount& count = ConnectionThreads();
  {
    platform::MutexLock lock(count.mutex);
    --count.running;
  }
  count.changed.NotifyAll();
}

// A connection thread: waits in accept with the others, serves what it accepted, and again. A
// thread that has served nothing for kIdleThreadWait ends, unless no other idle thread is left.
void DaemonShared::Work(std::shared_ptr<DaemonShared> self) {
  auto lastServed = std::chrono::steady_clock::now();
  for (;;) {
    platform::SocketHandle handle = platform::kInvalidSocketHandle;
    std::uint32_t peer = 0;
    bool gone = false;
    {
      TCustomHTTPDaemonThread* listener = nullptr;
      {
        platform::MutexLock lock(self->gateMutex);
        listener = self->listener;
        if (listener != nullptr) ++self->inRound;
      }
      gone = listener == nullptr;
      if (!gone) {
        try {
          handle = listener->AcceptRound(peer);
        } catch (...) {  // a failing round is a round without a connection
        }
        {
          platform::MutexLock lock(self->gateMutex);
          --self->inRound;
        }
        self->gateChanged.NotifyAll();
      }
    }
    if (gone) {
      --self->idle;
      --self->threads;
      break;
    }
    if (handle == platform::kInvalidSocketHandle) {
      if (std::chrono::steady_clock::now() - lastServed >= kIdleThreadWait &&
          LeaveIfAnotherIsIdle(*self))
        break;
      continue;
    }
    // This thread serves now; when it was the last idle one, another takes its place in accept
    // before the exchange begins, however long the client takes.
    if (self->idle.fetch_sub(1) == 1) StartThread(self);
    if (std::shared_ptr<TCustomHTTPInstanceThread> connection = Admit(self, handle, peer)) {
      connection->Run();
      connection.reset();  // closes the connection
    }
    ++self->idle;
    lastServed = std::chrono::steady_clock::now();
  }
  self.reset();
  ThreadEnded();
}

// Counts an idle thread out while another idle thread stays to accept; true when it has been
// and may end. Threads busy serving do not count: they may be held by a silent client for as
// long as the read wait allows.
bool DaemonShared::LeaveIfAnotherIsIdle(DaemonShared& self) {
  int n = self.idle.load();
  while (n > 1) {
    if (self.idle.compare_exchange_weak(n, n - 1)) {
      --self.threads;
      return true;
    }
  }
  return false;
}

// The connection object for an accepted connection; null when the peer is not allowed or no
// object can be made. The connection is closed then.
std::shared_ptr<TCustomHTTPInstanceThread> DaemonShared::Admit(
    const std::shared_ptr<DaemonShared>& self, platform::SocketHandle handle, std::uint32_t peer) {
  platform::TcpSocket connection;
  connection.AdoptHandle(handle);
  // Peers outside the allowed networks: closed at once, nothing else.
  if (!self->allowedPeers || !self->allowedPeers->Allows(peer)) return nullptr;
  // A failure to make the connection object closes this connection and nothing else.
  try {
    std::unique_ptr<TCustomHTTPInstanceThread> instance = self->instanceClass();
    if (!instance) return nullptr;
    instance->Attach(std::move(connection), platform::FormatIPv4(peer), self);
    return instance;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace detail

}  // namespace ql
