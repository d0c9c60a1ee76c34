// The accept path of a listener, from its listening socket to the exchange: the connection
// threads wait in accept together, and each serves what it accepted from start to end on its own
// thread (HttpConnection.h). Nothing else accepts: the listener binds the socket, hands it over
// (Open) and ends the pool (Stop, Close); the pool does the rest.
//
// The rules of accepting:
// - While the cap allows, at least one connection thread waits in accept, so a newcomer is taken
//   however many clients are silent or slow. A thread that accepts while no other is idle starts
//   one more (never more than the cap, maxConnections); a thread that has served nothing for 2 s
//   ends, but only while another idle thread stays.
// - Each round waits up to 100 ms, first while the connections being served are at the cap,
//   then in accept; pause and stop are checked in between. At the cap and while paused, new
//   connections wait in the system's backlog.
// - A peer outside the allowed networks is closed at once, without an answer.
//
// Owner and rules of what is shared:
// - The listener makes the pool and holds it by shared pointer, as every connection thread does:
//   the pool lives as long as either needs it, so a connection thread never reaches the listener
//   and may outlive it.
// - What the exchanges use (DaemonShared: the daemon log, the handler, the limits, the allowed
//   peers) is immutable.
// - Every count and flag of the pool is guarded by its mutex (see the members); changed is
//   notified whenever one changes.
// - The listening socket is set once, by Open, before the first connection thread starts.
//   Connection threads accept on it at once, each only inside a round that it has entered under
//   the mutex (counted in inAccept_). Close closes it once the pool is stopped (no round can
//   begin) and no round is left.
// - The process-wide count of connection threads (WaitForConnectionThreads) has a mutex of its
//   own and is never destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "httpd/DaemonShared.h"
#include "httpd/HttpDaemonSettings.h"
#include "platform/Mutex.h"
#include "platform/Socket.h"

namespace ql {

// Waits up to waitMs for every connection thread of the process (of every listener) to end;
// true when none runs any more. The program's teardown calls it before it clears what the
// threads read (IdentityText).
bool WaitForConnectionThreads(int waitMs);

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  // For a listener with these settings (the cap and the log file of accept errors); nothing
  // accepts before Open. Made with std::make_shared.
  ConnectionPool(const HttpDaemonSettings& settings,
                 std::shared_ptr<const detail::DaemonShared> shared);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  ~ConnectionPool();

  // Takes the bound, listening socket and starts the first connection thread; once, by the
  // listener thread. A stopped pool only keeps the socket for Close.
  void Open(platform::TcpSocket listening);
  // No connection is accepted while paused. SetPaused(true) returns once no thread waits in
  // accept any more (or the pool has stopped). Connections being served finish.
  void SetPaused(bool paused);
  bool Paused() const;
  // No round begins any more: idle threads end within their round's wait, serving threads after
  // their exchange. Does not wait; any thread, any number of times.
  void Stop();
  // Stop, then waits until no thread is in accept and closes the listening socket.
  void Close();
  // Connections being served now.
  int ActiveConnections() const;

 private:
  using Clock = std::chrono::steady_clock;
  enum class Round { kStopped, kNothing, kAccepted };
  struct Accepted {
    platform::SocketHandle handle = platform::kInvalidSocketHandle;
    std::uint32_t peer = 0;
  };

  // One more connection thread, unless the cap or the stop forbids it.
  void StartThread();
  // A connection thread's life: turns until the pool stops or the thread may end idle.
  void Work();
  // One accept round and, when it brought a connection, its exchange; false when the thread
  // ends (it has been counted out).
  bool Turn(Clock::time_point& lastServed);
  // Waits for the turn to accept (not paused, below the cap; up to 100 ms), then up to 100 ms in
  // accept.
  Round AcceptRound(Accepted& accepted);
  // The accepted connection from start to end: this thread is busy meanwhile, and when it was
  // the last idle one, another takes its place in accept first.
  void Serve(const Accepted& accepted);
  // After an accept error other than "no connection pending": said once per kind of error (log
  // file and standard error), then a wait of 100 ms, cut short by a stop.
  void AfterAcceptError(int code);
  // Counts this idle thread out while another idle thread stays to accept; true when it has.
  bool LeaveIfAnotherIsIdle();

  const std::shared_ptr<const detail::DaemonShared> shared_;
  const int maxConnections_;
  const std::string logFilePath_;

  mutable platform::Mutex mutex_;
  platform::CondVar changed_;  // any of the below changed
  bool paused_ QL_GUARDED_BY(mutex_) = false;
  bool stopped_ QL_GUARDED_BY(mutex_) = false;
  int active_ QL_GUARDED_BY(mutex_) = 0;    // connections being served
  int threads_ QL_GUARDED_BY(mutex_) = 0;   // connection threads of this pool
  int idle_ QL_GUARDED_BY(mutex_) = 0;      // of them, those not serving a connection
  int inAccept_ QL_GUARDED_BY(mutex_) = 0;  // of them, those waiting in accept now
  std::vector<int> acceptErrorsSaid_ QL_GUARDED_BY(mutex_);
  platform::TcpSocket socket_;  // the listening socket: its rule is at the top
};

}  // namespace ql
