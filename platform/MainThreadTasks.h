// The main thread's task loop: other threads hand it small tasks (a connection thread's daemon
// log line, for one) and wait until it has run them.
//
// Rules:
// - Tasks run one at a time, never two at once, whichever thread runs them.
// - While a loop runs (RunMainLoop on the program's main thread), a posted task is queued and
//   the poster blocks until the loop has run it; tasks run in the order they were posted.
// - When no loop runs — before it starts, after it has ended, or in a program that never runs
//   one — the poster runs its task itself, at once, under the same one-at-a-time rule. So a
//   poster never waits for a loop that will not come.
// - When the loop ends, it first runs every task still queued, so no poster is left waiting.
// - A task posted from inside a task (or by the loop's own thread) runs at once.
// - An exception thrown by a task reaches the poster.
#pragma once

#include <chrono>
#include <functional>

namespace ql::platform {

// Runs task on the main loop and waits for it. Returns true when the loop ran it, false when no
// loop was running and it ran on the calling thread instead. Either way it has run on return
// (an empty task does nothing).
bool RunOnMainThread(const std::function<void()>& task);

// Runs posted tasks on the calling thread until Quit() is called or stopPredicate (when given)
// returns true; the predicate is checked after every task and at least every pollInterval.
// Queued tasks are run before it returns. Only one loop may run at a time (a second call while
// one runs returns at once).
void RunMainLoop(const std::function<bool()>& stopPredicate = {},
                 std::chrono::milliseconds pollInterval = std::chrono::milliseconds(20));

// Ends the running loop. Called while no loop runs, it ends the next loop as soon as it starts
// (a quit is never lost to a race with the loop's start).
void Quit();

// True while a loop runs.
bool MainLoopRunning();

}  // namespace ql::platform
