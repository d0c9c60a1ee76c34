#include "service/ServiceFramework.h"

#include <chrono>
#include <exception>
#include <initializer_list>

#include "platform/Files.h"
#include "platform/MainThreadTasks.h"
#include "support/AsciiText.h"

namespace ql {

using platform::ServiceState;

namespace {

std::string FailureText(std::string_view action, std::string_view error) {
  return FormatText("Service failed on %s: %s", {action, error});
}

// Runs one of the service's handlers (execute, pause, continue, shutdown, parameter change):
// whatever it raises is logged as the service's failure on that action and goes no further.
// False when it raised.
template <class Handler>
bool Guarded(TService& service, std::string_view action, Handler&& handler) {
  try {
    handler();
    return true;
  } catch (const std::exception& e) {
    service.LogMessage(FailureText(action, e.what()));
  } catch (...) {  // service entry: a handler's failure of any type ends here, never in the
                   // system's dispatcher, which would end the process without a word
    service.LogMessage(FailureText(action, "unknown error"));
  }
  return false;
}

// The checkpoint rises only in these states; in the others it is reported as 0.
bool IsPending(ServiceState state) {
  return state == ServiceState::StartPending || state == ServiceState::StopPending ||
         state == ServiceState::ContinuePending || state == ServiceState::PausePending;
}

// The program's file name, without its folder.
std::string ProgramFileName() {
  const std::string path = platform::ProgramPath();
  // Both separators are looked for on either system. Without one the path is already the bare
  // name.
  const std::size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The caption of the switches' messages: the program's name without its extension.
std::string ProgramTitle() {
  std::string name = ProgramFileName();
  const std::size_t dot = name.rfind('.');
  // A dot at the very start is no extension: "DODUDir.exe" becomes "DODUDir", but ".tool" stays
  // whole.
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

// "/NAME" or "-NAME" in any letter case.
bool IsSwitch(std::string_view arg, std::string_view name) {
  // The length is compared first, which also keeps arg[0] from being read on an empty argument.
  // "/install" has 8 characters against 7 for the name, so the rest after the slash is compared.
  return arg.size() == name.size() + 1 && (arg[0] == '/' || arg[0] == '-') &&
         AsciiEqualsIgnoreCase(arg.substr(1), name);
}

bool IsServiceSwitch(std::string_view arg) {
  return IsSwitch(arg, "INSTALL") || IsSwitch(arg, "UNINSTALL") || IsSwitch(arg, "SILENT");
}

constexpr std::string_view kUnitDirOption = "--unit-dir";

bool HasSwitch(const std::vector<std::string>& args, std::string_view name) {
  for (const auto& a : args)
    if (IsSwitch(a, name)) return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TServiceThread

TServiceThread::TServiceThread(Key, TService& service) : FService(service) {}

// Waits without telling the thread to end, so the owner has to call Terminate first, as ~TService
// does. Destroying a std::thread that is still joinable would end the process.
TServiceThread::~TServiceThread() {
  Join();
}

// Kept apart from the constructor so that Main can store the object in FServiceThread first; the
// new thread uses that pointer as soon as ServiceExecute runs.
void TServiceThread::Start() {
  FThread = std::thread([this] { Execute(); });
}

void TServiceThread::Join() {
  // The test lets Main, ~TService and the destructor each call Join in turn; after the first, the
  // others do nothing.
  if (FThread.joinable()) FThread.join();
}

void TServiceThread::Terminate() {
  {
    // The flag is atomic, yet it is set under the queue lock: otherwise it could change between a
    // waiter's test of it and its wait, and the notification would be lost, leaving the thread
    // asleep.
    platform::MutexLock lock(FService.FQueueLock);
    FTerminated.store(true);
  }
  FService.FQueueSignal.NotifyAll();
}

void TServiceThread::ProcessRequests(bool waitForMessage) {
  for (;;) {
    std::uint32_t code = 0;
    {
      platform::MutexLock lock(FService.FQueueLock);
      if (waitForMessage) {
        while (!Terminated() && FService.FRequests.empty())
          FService.FQueueSignal.Wait(FService.FQueueLock);
        // Termination is looked at before the queue, so codes behind a stop are not taken by this
        // waiting form. The other form does not look at the flag and empties the queue regardless.
        if (Terminated()) return;
      } else if (FService.FRequests.empty()) {
        return;
      }
      code = FService.FRequests.front();
      FService.FRequests.pop_front();
    }
    // Runs with the queue lock released. A stop handler calls Terminate, which takes that lock,
    // and Controller must be able to queue further codes while a slow handler works.
    Dispatch(code);
  }
}

// Only waits and leaves the code in the queue; the ProcessRequests loop that dispatched the pause
// picks it up next.
void TServiceThread::WaitForRequest() {
  platform::MutexLock lock(FService.FQueueLock);
  while (!Terminated() && FService.FRequests.empty())
    FService.FQueueSignal.Wait(FService.FQueueLock);
}

void TServiceThread::Dispatch(std::uint32_t code) {
  switch (code) {
    case platform::kControlStop:
      FService.DoStop();
      break;
    case platform::kControlPause:
      FService.DoPause();
      break;
    case platform::kControlContinue:
      FService.DoContinue();
      break;
    case platform::kControlInterrogate:
      FService.ReportStatus();
      break;
    case platform::kControlShutdown:
      FService.DoShutdown();
      break;
    case platform::kControlParamChange:
      FService.DoParamChange();
      break;
    default:
      break;  // accepted; there is nothing to do
  }
}

void TServiceThread::Execute() {
  // Running is reported before the module's execute handler begins, so a slow start inside that
  // handler is not seen as start pending.
  FService.SetStatus(ServiceState::Running);
  const bool ran = Guarded(FService, "execute", [this] {
    FService.ServiceExecute();
    // Handles what is still queued once the execute handler has returned, for instance an
    // interrogate that came right behind the stop. It is skipped when the handler throws.
    ProcessRequests(false);
  });
  // RunService turns this flag into exit code 1. Main reports stopped either way.
  if (!ran) FService.FExecuteFailed.store(true);
}

// ---------------------------------------------------------------------------------------------
// TService

TService::TService(std::string name, std::string displayName)
    : FName(std::move(name)), FDisplayName(std::move(displayName)) {}

TService::~TService() {
  // A service thread still running here would use a half-destroyed object: end it first.
  if (FServiceThread) {
    FServiceThread->Terminate();
    FServiceThread->Join();
  }
}

ServiceState TService::Status() const {
  platform::MutexLock lock(FStatusLock);
  return FStatus;
}

void TService::SetStatus(ServiceState state) {
  // Changing the state and sending the report share one lock hold, so no other thread's report can
  // slip in between with the state already changed.
  platform::MutexLock lock(FStatusLock);
  FStatus = state;
  ReportLocked();
}

void TService::ReportStatus() {
  platform::MutexLock lock(FStatusLock);
  ReportLocked();
}

void TService::SetWin32ErrCode(std::uint32_t code) {
  platform::MutexLock lock(FStatusLock);
  // Stored only; the code goes out with the next report.
  FWin32ErrCode = code;
}

void TService::SetErrCode(std::uint32_t code) {
  platform::MutexLock lock(FStatusLock);
  FErrCode = code;
}

void TService::ReportLocked() {
  // Also the case before the first run and after Main has returned.
  if (FSink == nullptr) return;  // not running under a dispatcher: nobody to tell
  platform::ServiceStatus s;
  s.state = FStatus;
  s.controlsAccepted = FStatus == ServiceState::StartPending ? 0 : kControlsAccepted;
  s.waitHint = kWaitHint;
  // Example: stop pending is first reported with 0, ReportStatus in the handler sends 1, then 2,
  // and stopped goes back to 0. FReported keeps the first report of a run from being compared with
  // the last one of the run before.
  s.checkPoint = (FReported && FLastReport.state == FStatus && IsPending(FStatus))
                     ? FLastReport.checkPoint + 1
                     : 0;
  s.serviceSpecificExitCode = FErrCode;
  // A service-specific code hides the Win32 code, whatever that is.
  s.win32ExitCode = FErrCode != 0 ? platform::kServiceSpecificError : FWin32ErrCode;
  FLastReport = s;
  FReported = true;
  // The sink is told directly. LogMessage would take FStatusLock, which is already held here.
  if (const platform::Status sent = FSink->SetStatus(s); !sent.ok())
    FSink->LogError(sent.message());
}

void TService::LogMessage(std::string_view text) {
  platform::ServiceStatusSink* sink;
  {
    platform::MutexLock lock(FStatusLock);
    // The pointer is copied under the lock and used after it is released, so writing the entry
    // does not hold up status reports.
    sink = FSink;
  }
  if (sink != nullptr) {
    sink->LogError(text);
  } else {
    platform::WriteEventLog(FName, platform::MessageKind::Error, text);
  }
}

void TService::StopForFailure() {
  FStoppedForFailure.store(true);
  SetErrCode(1);
  Controller(platform::kControlStop);
}

void TService::Controller(std::uint32_t code) {
  {
    platform::MutexLock lock(FQueueLock);
    // A code that comes before the service thread has started simply stays in the queue until
    // ProcessRequests takes it.
    FRequests.push_back(code);
  }
  FQueueSignal.NotifyAll();
}

void TService::Main(platform::ServiceStatusSink& sink) {
  // Makes sure the thread of an earlier run is over before its object is replaced below.
  if (FServiceThread) FServiceThread->Join();
  {
    platform::MutexLock lock(FStatusLock);
    FSink = &sink;
    // The checkpoint count starts afresh for this run.
    FReported = false;
  }
  FExecuteFailed.store(false);
  SetStatus(ServiceState::StartPending);
  // The pointer has to be in place before Start, see there.
  FServiceThread = std::make_unique<TServiceThread>(TServiceThread::Key(), *this);
  FServiceThread->Start();
  FServiceThread->Join();
  // Reported only after the join, when no handler can be running, and before the sink is dropped,
  // or the report would go nowhere.
  SetStatus(ServiceState::Stopped);
  platform::MutexLock lock(FStatusLock);
  // The sink belongs to the caller and is not used past this call; later messages go straight to
  // the event log.
  FSink = nullptr;
}

void TService::ServiceExecute() {
  FServiceThread->ProcessRequests(true);
}

void TService::DoStop() {
  SetStatus(ServiceState::StopPending);
  // There is no stop handler to call. The flag makes ProcessRequests (true) return, ServiceExecute
  // can then finish, and Main reports stopped.
  FServiceThread->Terminate();
}

void TService::DoPause() {
  const ServiceState previous = Status();
  SetStatus(ServiceState::PausePending);
  // Stays false both when the handler throws and when it reports failure, so one test covers the
  // two.
  bool paused = false;
  Guarded(*this, "pause", [&] { paused = ServicePause(); });
  if (!paused) {
    SetStatus(previous);
    return;
  }
  SetStatus(ServiceState::Paused);
  // Holds the service thread inside the pause, so an execute handler that does its own work
  // between calls to ProcessRequests does not go on until another code or termination comes.
  FServiceThread->WaitForRequest();
}

void TService::DoContinue() {
  const ServiceState previous = Status();
  SetStatus(ServiceState::ContinuePending);
  bool continued = false;
  Guarded(*this, "continue", [&] { continued = ServiceContinue(); });
  // The state before need not be paused; a failed continue restores whatever it was.
  SetStatus(continued ? ServiceState::Running : previous);
}

void TService::DoShutdown() {
  SetStatus(ServiceState::StopPending);
  Guarded(*this, "shutdown", [this] { ServiceShutdown(); });
  // Comes after the handler, which thus still finds Terminated() false unless it was set earlier.
  // Guarded keeps a throwing handler from skipping this call.
  FServiceThread->Terminate();
}

void TService::DoParamChange() {
  Guarded(*this, "paramchange", [this] { ServiceParamChange(); });
}

void ServiceDeleter::operator()(TService* service) const noexcept {
  if (service == nullptr) return;
  try {
    // Must happen before the destructor starts: from within ~TService the virtual call would no
    // longer reach the derived class's ServiceDestroy.
    service->DoDestroy();
  } catch (...) {  // service entry, at its end: a module that fails while freeing itself is
                   // still freed, and the failure goes no further than this noexcept deleter
  }
  std::unique_ptr<TService> owned(service);
}

// ---------------------------------------------------------------------------------------------
// TServiceApplication

TServiceApplication::TServiceApplication(std::vector<std::string> args) : FArgs(std::move(args)) {}

TServiceApplication::~TServiceApplication() = default;

std::vector<std::string> TServiceApplication::ProgramArguments(
    const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (IsServiceSwitch(a)) continue;
    if (a == kUnitDirOption) {
      // When the option is the last word there is no folder to skip, and the loop simply ends.
      ++i;  // and its folder
      continue;
    }
    if (StartsWith(a, std::string(kUnitDirOption) + "=")) continue;
    out.push_back(a);
  }
  return out;
}

platform::ServiceInstallSettings TServiceApplication::InstallSettings() const {
  platform::ServiceInstallSettings s;
  s.name = FService->Name();
  s.displayName = FService->DisplayName();
  s.programPath = platform::ProgramPath();
  s.arguments = ProgramArguments(FArgs);
  const auto absolute = [](const std::string& path) {
    // An empty path is passed through, so a unit folder that was not given stays empty.
    return path.empty() ? path : platform::AbsolutePath(path);
  };
  const auto isPathOption = [this](std::string_view name) {
    for (const auto& option : FPathOptions)
      if (name == option) return true;
    return false;
  };
  for (std::size_t i = 0; i < s.arguments.size(); ++i) {
    std::string& a = s.arguments[i];
    const std::size_t eq = a.find('=');
    if (StartsWith(a, "--") && eq != std::string::npos && isPathOption(a.substr(0, eq))) {
      // With the working folder /srv, "--log-file=a.log" becomes "--log-file=/srv/a.log"; the name
      // and the "=" are kept as they are.
      a = a.substr(0, eq + 1) + absolute(a.substr(eq + 1));
    } else if (isPathOption(a) && i + 1 < s.arguments.size()) {
      // Steps onto the value, so that it is not itself examined as an option in the next round.
      ++i;
      s.arguments[i] = absolute(s.arguments[i]);
    }
  }
  // Read from the full command line, because ProgramArguments has already taken this option out of
  // s.arguments. If it is given more than once, the last one counts.
  for (std::size_t i = 0; i < FArgs.size(); ++i) {
    if (FArgs[i] == kUnitDirOption && i + 1 < FArgs.size()) {
      s.unitDirectory = FArgs[i + 1];
    } else if (StartsWith(FArgs[i], std::string(kUnitDirOption) + "=")) {
      s.unitDirectory = FArgs[i].substr(kUnitDirOption.size() + 1);
    }
  }
  s.unitDirectory = absolute(s.unitDirectory);
  return s;
}

void TServiceApplication::ShowMessage(platform::MessageKind kind, std::string_view text) {
  platform::ShowServiceMessage(ProgramTitle(), kind, text);
}

int TServiceApplication::Run() {
  if (!FService) return 1;
  const bool silent = HasSwitch(FArgs, "SILENT");
  int code = 0;
  if (HasSwitch(FArgs, "INSTALL")) {
    code = Install(silent);
  } else if (HasSwitch(FArgs, "UNINSTALL")) {
    code = Uninstall(silent);
  } else {
    code = RunService();
  }
  return FService->StoppedForFailure() ? 1 : code;
}

int TServiceApplication::Install(bool silent) {
  if (const platform::Status installed = platform::InstallService(InstallSettings());
      !installed.ok()) {
    ShowMessage(platform::MessageKind::Error,
                FormatText(kInstallFailedFormat, {FService->DisplayName(), installed.message()}));
    return 1;
  }
  if (!silent) ShowMessage(platform::MessageKind::Information, kInstalledText);
  return 0;
}

int TServiceApplication::Uninstall(bool silent) {
  // Uses the same settings as the installation, so a --unit-dir given then has to be given again
  // here.
  if (const platform::Status removed = platform::UninstallService(InstallSettings());
      !removed.ok()) {
    ShowMessage(platform::MessageKind::Error,
                FormatText(kUninstallFailedFormat, {FService->DisplayName(), removed.message()}));
    return 1;
  }
  if (!silent) ShowMessage(platform::MessageKind::Information, kUninstalledText);
  return 0;
}

int TServiceApplication::RunService() {
  TService& service = *FService;
  platform::ServiceEntry entry;
  entry.name = service.Name();
  entry.onControl = [&service](std::uint32_t code) { service.Controller(code); };
  entry.serviceMain = [&service](platform::ServiceStatusSink& sink) { service.Main(sink); };

  // These locals are captured by reference in the dispatcher thread, so the join below must come
  // before the function returns.
  std::atomic<bool> done{false};
  platform::Status dispatched;
  std::thread dispatcher([&] {
    dispatched = platform::RunServiceDispatcher(entry);
    done.store(true);
  });
  // The main thread carries out what other threads hand it (the connection threads' log lines)
  // until the dispatcher returns.
  platform::RunMainLoop([&done] { return done.load(); }, std::chrono::milliseconds(50));
  // After the join, dispatched can be read without a lock, since its writer has ended.
  dispatcher.join();

  if (!dispatched.ok()) {
    platform::WriteEventLog(ProgramFileName(), platform::MessageKind::Error, dispatched.message());
    return 1;
  }
  // The dispatcher may succeed although the service's own execute handler failed; both must be
  // fine for exit code 0.
  return service.ExecuteFailed() ? 1 : 0;
}

}  // namespace ql
