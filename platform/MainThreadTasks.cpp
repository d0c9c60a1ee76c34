#include "platform/MainThreadTasks.h"

#include <deque>
#include <exception>
#include <new>
#include <thread>

#include "platform/Mutex.h"

namespace ql::platform {

namespace {

struct Job {
  const std::function<void()>* task = nullptr;
  bool done = false;  // guarded by State::mutex
  std::exception_ptr error;
};

struct State {
  Mutex mutex;   // guards the fields below, and Job::done of the queued jobs
  CondVar wake;  // the loop: a job arrived or a quit
  CondVar done;  // posters: a job has run
  std::deque<Job*> queue QL_GUARDED_BY(mutex);
  bool running QL_GUARDED_BY(mutex) = false;
  bool quitPending QL_GUARDED_BY(mutex) = false;
  std::thread::id loopThread QL_GUARDED_BY(mutex);
  Mutex runLock;  // held while any task runs: one at a time
};

// Never destroyed: detached threads may still post while the process ends.
State& TheState() {
  alignas(State) static unsigned char storage[sizeof(State)];
  static State* const state = ::new (static_cast<void*>(storage)) State();
  return *state;
}

// Set while this thread runs a task, so that a task that posts runs the inner task at once
// instead of waiting for itself.
thread_local bool tInsideTask = false;

void RunTask(const std::function<void()>& task) {
  struct Flag {
    bool old = tInsideTask;
    Flag() { tInsideTask = true; }
    ~Flag() { tInsideTask = old; }
  } flag;
  if (task) task();
}

void RunJob(State& s, Job& job) {
  {
    MutexLock run(s.runLock);
    try {
      RunTask(*job.task);
    } catch (...) {  // thread boundary: whatever the task raised goes to the thread that asked
      job.error = std::current_exception();
    }
  }
  {
    MutexLock lock(s.mutex);
    job.done = true;
  }
  s.done.NotifyAll();
}

}  // namespace

bool RunOnMainThread(const std::function<void()>& task) {
  State& s = TheState();
  if (tInsideTask) {
    RunTask(task);
    MutexLock lock(s.mutex);
    return s.running && s.loopThread == std::this_thread::get_id();
  }
  Job job;
  job.task = &task;
  bool onLoopThread = false;
  {
    MutexLock lock(s.mutex);
    onLoopThread = s.running && s.loopThread == std::this_thread::get_id();
    if (s.running && !onLoopThread) {
      s.queue.push_back(&job);
      s.wake.NotifyOne();
      while (!job.done) s.done.Wait(s.mutex);
      if (job.error) std::rethrow_exception(job.error);
      return true;
    }
  }
  MutexLock run(s.runLock);
  RunTask(task);
  return onLoopThread;
}

void RunMainLoop(const std::function<bool()>& stopPredicate,
                 std::chrono::milliseconds pollInterval) {
  State& s = TheState();
  {
    MutexLock lock(s.mutex);
    if (s.running) return;
    s.running = true;
    s.loopThread = std::this_thread::get_id();
  }
  for (;;) {
    if (stopPredicate && stopPredicate()) break;
    Job* job = nullptr;
    {
      MutexLock lock(s.mutex);
      const auto deadline = std::chrono::steady_clock::now() + pollInterval;
      while (s.queue.empty() && !s.quitPending && s.wake.WaitUntil(s.mutex, deadline)) {
      }
      if (s.quitPending) break;
      if (s.queue.empty()) continue;
      job = s.queue.front();
      s.queue.pop_front();
    }
    RunJob(s, *job);
  }
  // From here on posters run their tasks themselves; the ones already queued are run here.
  std::deque<Job*> left;
  {
    MutexLock lock(s.mutex);
    s.running = false;
    s.quitPending = false;
    s.loopThread = std::thread::id();
    left.swap(s.queue);
  }
  for (Job* job : left) RunJob(s, *job);
}

void Quit() {
  State& s = TheState();
  {
    MutexLock lock(s.mutex);
    s.quitPending = true;
  }
  s.wake.NotifyAll();
}

bool MainLoopRunning() {
  State& s = TheState();
  MutexLock lock(s.mutex);
  return s.running;
}

}  // namespace ql::platform
