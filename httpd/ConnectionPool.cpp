#include "httpd/ConnectionPool.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "httpd/HttpConnection.h"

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

void ThreadEnded() {
  ThreadCount& count = ConnectionThreads();
  {
    platform::MutexLock lock(count.mutex);
    --count.running;
  }
  count.changed.NotifyAll();
}

// Counts an idle thread out while another idle thread stays to accept; true when it has been
// and may end. Threads busy serving do not count: they may be held by a silent client for as
// long as the read wait allows.
bool LeaveIfAnotherIsIdle(detail::DaemonShared& shared) {
  int n = shared.idle.load();
  while (n > 1) {
    if (shared.idle.compare_exchange_weak(n, n - 1)) {
      --shared.threads;
      return true;
    }
  }
  return false;
}

// One accept round through the gate; false when the listener has left it.
bool AcceptThroughGate(detail::DaemonShared& shared, platform::SocketHandle& handle,
                       std::uint32_t& peer) {
  AcceptSource* listener = nullptr;
  {
    platform::MutexLock lock(shared.gateMutex);
    listener = shared.listener;
    if (listener != nullptr) ++shared.inRound;
  }
  if (listener == nullptr) return false;
  try {
    handle = listener->AcceptRound(peer);
  } catch (...) {  // thread boundary: a failing round is a round without a connection
  }
  {
    platform::MutexLock lock(shared.gateMutex);
    --shared.inRound;
  }
  shared.gateChanged.NotifyAll();
  return true;
}

// Serves an accepted connection to its end; a peer outside the allowed networks is closed at
// once, without an answer.
void Serve(const std::shared_ptr<detail::DaemonShared>& shared, platform::SocketHandle handle,
           std::uint32_t peer) {
  platform::TcpSocket socket;
  socket.AdoptHandle(handle);
  if (!shared->allowedPeers || !shared->allowedPeers->Allows(peer)) return;
  HttpConnection connection(std::move(socket), platform::FormatIPv4(peer), shared);
  connection.Run();
}

void Work(std::shared_ptr<detail::DaemonShared> shared) {
  auto lastServed = std::chrono::steady_clock::now();
  for (;;) {
    platform::SocketHandle handle = platform::kInvalidSocketHandle;
    std::uint32_t peer = 0;
    if (!AcceptThroughGate(*shared, handle, peer)) {
      --shared->idle;
      --shared->threads;
      break;
    }
    if (handle == platform::kInvalidSocketHandle) {
      if (std::chrono::steady_clock::now() - lastServed >= kIdleThreadWait &&
          LeaveIfAnotherIsIdle(*shared))
        break;
      continue;
    }
    // This thread serves now; when it was the last idle one, another takes its place in accept
    // before the exchange begins, however long the client takes.
    if (shared->idle.fetch_sub(1) == 1) detail::StartConnectionThread(shared);
    try {
      Serve(shared, handle, peer);
    } catch (const std::exception&) {  // thread boundary: no memory for this connection, which
                                       // is closed; the thread goes on with the next
    }
    ++shared->idle;
    lastServed = std::chrono::steady_clock::now();
  }
  shared.reset();
  ThreadEnded();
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

void StartConnectionThread(const std::shared_ptr<DaemonShared>& shared) {
  if (shared->threads.fetch_add(1) >= shared->maxThreads) {
    --shared->threads;
    return;
  }
  ++shared->idle;
  ThreadCount& count = ConnectionThreads();
  {
    platform::MutexLock lock(count.mutex);
    ++count.running;
  }
  try {
    std::thread([owner = shared]() mutable { Work(std::move(owner)); }).detach();
  } catch (const std::system_error&) {  // no thread to be had: the others go on accepting
    --shared->idle;
    --shared->threads;
    ThreadEnded();
  }
}

}  // namespace detail

}  // namespace ql
