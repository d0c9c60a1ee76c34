// The service framework: the service module base class TService, its service thread, and the
// service application that installs, removes or runs the service. Portable; everything it needs
// of the operating system comes through platform/ServiceControl.h.
//
// How it runs. The application hands the process to the system's dispatcher
// (platform::RunServiceDispatcher) on a dispatcher thread while the main thread runs the main
// thread's task loop (platform/MainThreadTasks.h) until the dispatcher returns. The dispatcher
// calls TService::Main, which reports start pending, starts the service thread and waits for it,
// then reports stopped. The service thread reports running, runs ServiceExecute and handles the
// control codes that TService::Controller queued, one at a time in arrival order:
//
//   stop (1)         stop pending; the service thread is told to terminate
//   pause (2)        pause pending; ServicePause; on success paused, and the service thread waits
//                    for the next control code; on failure the previous state again
//   continue (3)     continue pending; ServiceContinue; on success running, else the previous
//                    state again
//   interrogate (4)  the current state is reported again
//   shutdown (5)     stop pending; ServiceShutdown; the service thread is told to terminate,
//                    whatever the handler did
//   param change (6) ServiceParamChange; the state stays as it is (POSIX: SIGHUP; on Windows the
//                    manager sends it only to services that accept it, which ours do not)
//   any other code   accepted, nothing done
//
// Every state change is reported at once. A report carries the state; the accepted controls
// (stop, pause and continue, shutdown; none while start pending); the wait hint of 5,000 ms; a
// checkpoint, 0 when the state differs from the previous report and one higher when the same
// pending state is reported again; and the exit codes (1066 with the service-specific code when
// one is set, else the Win32 code). A handler that reports its pending state again
// (ReportStatus) thus raises the checkpoint by one.
//
// A handler that throws: execute and shutdown are written to the event log as
// "Service failed on execute: <text>" / "Service failed on shutdown: <text>" (pause and continue
// likewise, as "pause" / "continue", and count as failure). After a failed execute the service
// thread ends and stopped is reported.
//
// A worker that fails (the listener's socket error) tells its module, which calls
// StopForFailure: the stop control is queued as if the manager had sent it, and Run returns 1,
// which main makes the process's exit code once the teardown has run. Nothing below main ends
// the process.
//
// Pausing does not suspend any thread: a module keeps its workers in a paused state of their own
// (the listener's SetPaused). A stop or shutdown that arrives while paused is handled like any
// other code, so the module must make sure a paused worker still ends when asked to stop.
//
// A module and the program's entry, in brief:
//
//   class MyService : public ql::TService {
//    public:
//     MyService() : TService("MyService", "My Service Display Name") {}
//    protected:
//     void ServiceCreate() override { FWorker = std::make_unique<TWorker>(); }  // starts it
//     void ServiceDestroy() override { FWorker.reset(); }          // stops and awaits it
//     void ServiceExecute() override {
//       FWorker->SetPaused(false);
//       ServiceThread()->ProcessRequests(true);                    // until stop or shutdown
//     }
//     bool ServicePause() override {
//       ReportStatus();                                            // pause pending, checkpoint +1
//       FWorker->SetPaused(true);                                  // throws: a failed pause, and
//       ReportStatus();                                            // back to the previous state
//       return true;
//     }
//     bool ServiceContinue() override { /* likewise with SetPaused(false) */ }
//     void ServiceShutdown() override {
//       FWorker->RequestStop();
//       ReportStatus();
//       FWorker->WaitFor();
//     }
//    private:
//     std::unique_ptr<TWorker> FWorker;
//   };
//
//   int main(int argc, char** argv) {
//     std::vector<std::string> args(argv + 1, argv + argc);
//     // ... the modules' start-up functions, in their order ...
//     int code;
//     {
//       ql::TServiceApplication app(args);  // settings: TServiceApplication::ProgramArguments
//       app.CreateService<MyService>();     // runs ServiceCreate
//       code = app.Run();                    // install / uninstall / run until stopped
//     }                                      // ServiceDestroy, then the module is freed
//     // ... the modules' shutdown functions, in reverse order ...
//     return code;
//   }
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Mutex.h"
#include "platform/ServiceControl.h"

namespace ql {

class TService;

// Frees a service module the way the framework does: ServiceDestroy, then the object.
struct ServiceDeleter {
  void operator()(TService* service) const noexcept;
};
template <class T>
using ServicePtr = std::unique_ptr<T, ServiceDeleter>;

// Creates a service module and runs its ServiceCreate once it is fully constructed. If
// ServiceCreate throws, the module is freed without ServiceDestroy and the error passes on.
template <class T, class... A>
ServicePtr<T> CreateServiceModule(A&&... args);

// The thread that runs a service's execute handler and its control handlers.
class TServiceThread {
 public:
  // Only a TService creates its service thread.
  class Key {
    friend class TService;
    Key() = default;
  };
  TServiceThread(Key, TService& service);
  ~TServiceThread();
  TServiceThread(const TServiceThread&) = delete;
  TServiceThread& operator=(const TServiceThread&) = delete;

  bool Terminated() const { return FTerminated.load(); }
  // Tells the thread to end: ProcessRequests (true) returns. Any thread.
  void Terminate();

  // Handles queued control codes, one at a time. waitForMessage: blocks while none is queued and
  // returns only once the thread has been told to terminate. Otherwise returns when the queue is
  // empty. Call on the service thread only (from ServiceExecute).
  void ProcessRequests(bool waitForMessage);

 private:
  friend class TService;
  void Start();
  void Join();
  void Execute();
  void Dispatch(std::uint32_t code);
  // The pause rule: after a pause, nothing runs on the service thread until the next control
  // code (or termination).
  void WaitForRequest();

  TService& FService;
  std::atomic<bool> FTerminated{false};
  std::thread FThread;
};

class TService {
 public:
  static constexpr std::uint32_t kWaitHint = 5000;
  static constexpr std::uint32_t kControlsAccepted =
      platform::kAcceptStop | platform::kAcceptPauseContinue | platform::kAcceptShutdown;

  TService(std::string name, std::string displayName);
  virtual ~TService();
  TService(const TService&) = delete;
  TService& operator=(const TService&) = delete;

  // The key name in the service control manager, and the name shown to people.
  const std::string& Name() const { return FName; }
  const std::string& DisplayName() const { return FDisplayName; }

  platform::ServiceState Status() const;
  // Sets the state and reports it.
  void SetStatus(platform::ServiceState state);
  // Reports the current state again (a pending state's checkpoint rises by one).
  void ReportStatus();

  // Exit codes carried by every report. A service-specific code other than 0 makes the Win32 code
  // 1066.
  void SetWin32ErrCode(std::uint32_t code);
  void SetErrCode(std::uint32_t code);

  // The service thread while TService::Main runs (and after, until the next run); else nullptr.
  TServiceThread* ServiceThread() { return FServiceThread.get(); }

  // The control handler: queues the code for the service thread and returns. Any thread.
  void Controller(std::uint32_t code);

  // The service main, as the dispatcher calls it: reports start pending, runs the service thread
  // until it ends, reports stopped. Reports and error entries go to sink. Blocks.
  void Main(platform::ServiceStatusSink& sink);

  // Writes an error entry to the event log, under the service's name.
  void LogMessage(std::string_view text);

  // Whether the last run ended by a failing execute handler.
  bool ExecuteFailed() const { return FExecuteFailed.load(); }

  // Ends the service for a failure that one of its workers met (the listener's socket error):
  // the stop control is queued as if the manager had sent it, the stopped report carries the
  // service-specific exit code 1, and the application's Run returns 1. Any thread, also before
  // the service runs (the stop then waits in the queue). The failure's words are the worker's
  // to write.
  void StopForFailure();
  // Whether StopForFailure was called.
  bool StoppedForFailure() const { return FStoppedForFailure.load(); }

 protected:
  // The six handlers. ServiceCreate runs right after construction, ServiceDestroy right before
  // destruction (see CreateServiceModule), both on the thread that creates or frees the module;
  // the other four run on the service thread.
  virtual void ServiceCreate() {}
  virtual void ServiceDestroy() {}
  // Default: ProcessRequests (true).
  virtual void ServiceExecute();
  // Return false to report failure; the previous state is then restored.
  virtual bool ServicePause() { return true; }
  virtual bool ServiceContinue() { return true; }
  virtual void ServiceShutdown() {}
  // The parameter-change control; runs on the service thread, also while paused.
  virtual void ServiceParamChange() {}

 private:
  friend class TServiceThread;
  friend struct ServiceDeleter;
  template <class T, class... A>
  friend ServicePtr<T> CreateServiceModule(A&&... args);

  void DoCreate() { ServiceCreate(); }
  void DoDestroy() { ServiceDestroy(); }
  void DoStop();
  void DoPause();
  void DoContinue();
  void DoShutdown();
  void DoParamChange();
  // Report under FStatusLock; the sink is called with the lock held so that reports leave in the
  // order their checkpoints were given.
  void ReportLocked() QL_REQUIRES(FStatusLock);

  const std::string FName;
  const std::string FDisplayName;

  mutable platform::Mutex FStatusLock;
  platform::ServiceState FStatus QL_GUARDED_BY(FStatusLock) = platform::ServiceState::Stopped;
  platform::ServiceStatus FLastReport QL_GUARDED_BY(FStatusLock);
  bool FReported QL_GUARDED_BY(FStatusLock) = false;
  std::uint32_t FWin32ErrCode QL_GUARDED_BY(FStatusLock) = 0;
  std::uint32_t FErrCode QL_GUARDED_BY(FStatusLock) = 0;
  platform::ServiceStatusSink* FSink QL_GUARDED_BY(FStatusLock) = nullptr;

  // The service thread's message queue.
  platform::Mutex FQueueLock;
  platform::CondVar FQueueSignal;
  std::deque<std::uint32_t> FRequests QL_GUARDED_BY(FQueueLock);

  std::unique_ptr<TServiceThread> FServiceThread;
  std::atomic<bool> FExecuteFailed{false};
  std::atomic<bool> FStoppedForFailure{false};
};

template <class T, class... A>
ServicePtr<T> CreateServiceModule(A&&... args) {
  auto owned = std::make_unique<T>(std::forward<A>(args)...);
  static_cast<TService&>(*owned).DoCreate();
  return ServicePtr<T>(owned.release());
}

// The service application: the command-line switches and the run as a service.
//
// Switches, in any letter case, each introduced by "/" or "-": "INSTALL" registers the service,
// "UNINSTALL" removes it (INSTALL wins when both are given), "SILENT" suppresses the success
// message; failures are always shown. With either switch the service is not run. POSIX only:
// "--unit-dir DIR" (or "--unit-dir=DIR") chooses the unit folder for INSTALL and UNINSTALL. The
// arguments that are not switches become the arguments of the installed service (both systems);
// the unit folder and the values of the path options (SetPathOptions) are made absolute against
// the working folder first, since the service manager starts the service from another one.
class TServiceApplication {
 public:
  // args: the command line without the program name.
  explicit TServiceApplication(std::vector<std::string> args);
  // Frees the service module (ServiceDestroy first).
  virtual ~TServiceApplication();
  TServiceApplication(const TServiceApplication&) = delete;
  TServiceApplication& operator=(const TServiceApplication&) = delete;

  // Creates the application's one service module (see CreateServiceModule); a second call frees
  // the first module.
  template <class T, class... A>
  T& CreateService(A&&... args) {
    auto module = CreateServiceModule<T>(std::forward<A>(args)...);
    T& ref = *module;
    FService = std::move(module);
    return ref;
  }
  TService* Service() { return FService.get(); }

  // The program's options ("--name VALUE" or "--name=VALUE") whose value is a file or folder.
  void SetPathOptions(std::vector<std::string> names) { FPathOptions = std::move(names); }

  // Installs or removes the service when a switch asks for it, otherwise runs it until it has
  // stopped. Returns the process exit code: 0 on success, 1 on a failure (a failed install or
  // uninstall, a dispatcher that could not start, a failed execute handler, a module that
  // stopped for a failure).
  int Run();

  // The command line less the service switches and "--unit-dir DIR": what the program's own
  // settings are read from, and what an installed service is started with.
  static std::vector<std::string> ProgramArguments(const std::vector<std::string>& args);

  // The exact messages of the switches.
  static constexpr std::string_view kInstalledText = "Service installed successfully";
  static constexpr std::string_view kInstallFailedFormat =
      "Service \"%s\" failed to install with error: \"%s\"";
  static constexpr std::string_view kUninstalledText = "Service uninstalled successfully";
  static constexpr std::string_view kUninstallFailedFormat =
      "Service \"%s\" failed to uninstall with error: \"%s\"";

 protected:
  // Shows a switch's message; the platform's message box or terminal by default.
  virtual void ShowMessage(platform::MessageKind kind, std::string_view text);

 private:
  int Install(bool silent);
  int Uninstall(bool silent);
  int RunService();
  platform::ServiceInstallSettings InstallSettings() const;

  std::vector<std::string> FArgs;
  std::vector<std::string> FPathOptions;
  ServicePtr<TService> FService;
};

}  // namespace ql
