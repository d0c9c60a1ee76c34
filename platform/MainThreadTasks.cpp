#include "platform/MainThreadTasks.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

namespace ql::platform {

namespace {

struct Job {
  const std::function<void()>* task = nullptr;
  bool done = false;  // guarded by State::mutex
  std::exception_ptr error;
};

struct State {
  std::mutex mutex;              // guards everything below except runLock
  std::condition_variable wake;  // the loop: a job arrived or a quit
  std::condition_variable done;  // posters: a job has run
  std::deque<Job*> queue;
  bool running = false;
  bool quitPending = false;
  std::thread::id loopThread;
  std::mutex runLock;  // held while any task runs: one at a time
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
    std::lock_guard run(s.runLock);
    try {
      RunTask(*job.task);
    } catch (...) {
      job.error = std::current_exception();
    }
  }
  {
    std::lock_guard lock(s.mutex);
    job.done = true;
  }
  s.done.notify_all();
}

}  // namespace

bool RunOnMainThread(const std::function<void()>& task) {
  State& s = TheState();
  if (tInsideTask) {
    RunTask(task);
    std::lock_guard lock(s.mutex);
    return s.running && s.loopThread == std::this_thread::get_id();
  }
  Job job;
  job.task = &task;
  {
    std::unique_lock lock(s.mutex);
    if (s.running && s.loopThread == std::this_thread::get_id()) {
      lock.unlock();
      std::lock_guard run(s.runLock);
      RunTask(task);
      return true;
    }
    if (s.running) {
      s.queue.push_back(&job);
      s.wake.notify_one();
      s.done.wait(lock, [&] { return job.done; });
      if (job.error) std::rethrow_exception(job.error);
      return true;
    }
  }
  std::lock_guard run(s.runLock);
  RunTask(task);
  return false;
}

void RunMainLoop(const std::function<bool()>& stopPredicate,
                 std::chrono::milliseconds pollInterval) {
  State& s = TheState();
  {
    std::lock_guard lock(s.mutex);
    if (s.running) return;
    s.running = true;
    s.loopThread = std::this_thread::get_id();
  }
  for (;;) {
    if (stopPredicate && stopPredicate()) break;
    Job* job = nullptr;
    {
      std::unique_lock lock(s.mutex);
      s.wake.wait_for(lock, pollInterval, [&] { return !s.queue.empty() || s.quitPending; });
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
    std::lock_guard lock(s.mutex);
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
    std::lock_guard lock(s.mutex);
    s.quitPending = true;
  }
  s.wake.notify_all();
}

bool MainLoopRunning() {
  State& s = TheState();
  std::lock_guard lock(s.mutex);
  return s.running;
}

}  // namespace ql::platform
