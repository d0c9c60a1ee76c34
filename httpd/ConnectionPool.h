// The connection threads of a listener: they wait in accept together (through the listener's
// AcceptSource), and each serves what it accepted from start to end on its own thread.
#pragma once

#include <memory>

#include "httpd/DaemonShared.h"

namespace ql {

// Waits up to waitMs for every connection thread of the process (of every listener) to end;
// true when none runs any more. The program's teardown calls it before it clears what the
// threads read (IdentityText).
bool WaitForConnectionThreads(int waitMs);

namespace detail {

// One more connection thread for the listener that shares shared, unless there are maxThreads
// already. The thread waits in accept with the others, serves what it accepted, and again; one
// that has served nothing for 2 s ends, unless no other idle thread is left. It ends for good
// once the listener has left the gate.
void StartConnectionThread(const std::shared_ptr<DaemonShared>& shared);

}  // namespace detail
}  // namespace ql
