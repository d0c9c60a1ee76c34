// What the service framework (service/ServiceFramework.h) needs of the operating system: running
// the process as a service, its status reports, installing and removing it, error entries in the
// system's event log, and the messages of the install switches.
//
// Windows: the service control manager. RunServiceDispatcher calls StartServiceCtrlDispatcherA
// with a table of one entry; the service main registers the control handler
// (RegisterServiceCtrlHandlerA) and reports through SetServiceStatus. InstallService and
// UninstallService use OpenSCManagerA / CreateServiceA / OpenServiceA / DeleteService. The event
// log is written with ReportEventA. ShowServiceMessage shows a message box, except where no
// interactive desktop exists (a service session, where a box would wait for ever) or the box
// fails; the text then goes to the console and the event log.
//
// POSIX: the conventions of a Linux system service under systemd.
// - RunServiceDispatcher runs the service in the foreground of the calling process. SIGTERM and
//   SIGINT are the stop control, SIGUSR1 pause, SIGUSR2 continue and SIGHUP the parameter-change
//   control (kControlParamChange). The signal handlers only write the signal number to a pipe; a
//   thread of the dispatcher reads it and calls the control handler. Until the dispatcher has
//   installed its handlers, a program keeps these signals blocked (BlockControlSignals, first
//   thing in main, before any thread exists), so that one sent during start-up waits and is
//   acted on once the dispatcher runs instead of ending the process. Status reports go to
//   $NOTIFY_SOCKET when it is set (a unix datagram socket, in the abstract namespace when the
//   address begins with '@'): "READY=1" on running, "STOPPING=1" on stop pending, and
//   "STATUS=<ServiceStateText>" on every report. Without $NOTIFY_SOCKET they go to the debug output
//   (platform/Debug.h).
// - InstallService writes "<name>.service" into the unit folder and enables it; UninstallService
//   disables and removes it. systemctl is run only when the unit folder is the system's one
//   (kSystemUnitDirectory) and systemctl exists; for any other folder (tests use a scratch one)
//   enabling is the "multi-user.target.wants" link that systemctl would make.
// - The event log is standard error: one line "<source>: <text>" (with the journal's priority
//   prefix when standard error is connected to the journal). ShowServiceMessage writes to the
//   terminal: information to standard output, errors to standard error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Status.h"

namespace ql::platform {

// Service states, with their Windows values.
enum class ServiceState : std::uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

// "stopped", "start pending", "stop pending", "running", "continue pending", "pause pending",
// "paused".
std::string_view ServiceStateText(ServiceState state);

// Control codes, with their Windows values. Any other code may arrive as well (128 to 255 are
// the user-defined ones).
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlPause = 2;
inline constexpr std::uint32_t kControlContinue = 3;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
// SERVICE_CONTROL_PARAMCHANGE. On Windows it arrives only from a service that accepts it, which
// ours does not; on POSIX it is SIGHUP.
inline constexpr std::uint32_t kControlParamChange = 6;

// Bits of ServiceStatus::controlsAccepted, with their Windows values.
inline constexpr std::uint32_t kAcceptStop = 0x1;
inline constexpr std::uint32_t kAcceptPauseContinue = 0x2;
inline constexpr std::uint32_t kAcceptShutdown = 0x4;

// ERROR_SERVICE_SPECIFIC_ERROR: the Win32 exit code that says serviceSpecificExitCode holds the
// reason.
inline constexpr std::uint32_t kServiceSpecificError = 1066;

// One status report. The service type is always "own process" and is not part of it.
struct ServiceStatus {
  ServiceState state = ServiceState::Stopped;
  std::uint32_t controlsAccepted = 0;
  std::uint32_t win32ExitCode = 0;
  std::uint32_t serviceSpecificExitCode = 0;
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHint = 0;

  bool operator==(const ServiceStatus&) const = default;
};

// One report as a line for people: "<name>: <state>, checkpoint N, wait hint N ms, controls N,
// exit code N/N". Each side also writes every report it makes to the debug output in this form
// (POSIX: when there is no $NOTIFY_SOCKET to send it to).
std::string ServiceStatusReportText(std::string_view name, const ServiceStatus& status);

// The system's side of one running service: where its status reports and its error entries go.
// The dispatcher hands one to the service main; tests implement it to record what a service
// reports.
class ServiceStatusSink {
 public:
  virtual ~ServiceStatusSink() = default;
  // Sends one report; the system's error when it was refused.
  virtual Status SetStatus(const ServiceStatus& status) = 0;
  // Writes an error entry to the event log under the service's name.
  virtual void LogError(std::string_view text) = 0;
};

// What the dispatcher calls. onControl may be called on another thread than serviceMain, at any
// time while serviceMain runs, and must return quickly.
struct ServiceEntry {
  std::string name;
  std::function<void(std::uint32_t code)> onControl;
  // Runs the service; returns when it has reported Stopped.
  std::function<void(ServiceStatusSink& sink)> serviceMain;
};

// Runs the process as the one service entry and returns ok when the service has stopped; the
// system's error when the process cannot be run as a service
// (Windows: StartServiceCtrlDispatcherA fails, for instance when a user starts the program
// directly). When the control handler cannot be registered, the error goes to the event log under
// the service's name and serviceMain is not called. Only one dispatcher runs at a time.
Status RunServiceDispatcher(const ServiceEntry& entry);

// POSIX: blocks SIGTERM, SIGINT, SIGUSR1, SIGUSR2 and SIGHUP in the calling thread (and so in
// every thread it starts later). RunServiceDispatcher unblocks them on its signal thread alone,
// once their handlers are installed; a signal that arrived in between is delivered then. Call it
// first thing in main. Windows: nothing to do.
void BlockControlSignals();

// The path made absolute against the current working folder (the folder alone when the path
// is empty); an absolute path comes back as it is. For the paths an installer writes into a
// service's command line, which the service manager runs from another folder.
std::string AbsolutePath(std::string_view path);

// POSIX: the folder that holds the system's units.
inline constexpr std::string_view kSystemUnitDirectory = "/etc/systemd/system";

struct ServiceInstallSettings {
  std::string name;
  std::string displayName;
  std::string programPath;  // full path of the program file
  // Passed to the program when the service starts: POSIX in the unit's ExecStart, every byte
  // escaped so that systemd hands the program exactly these bytes; Windows on the binary path,
  // each quoted so that the program's command-line parsing gives them back word for word.
  std::vector<std::string> arguments;
  // POSIX: the unit folder; empty means kSystemUnitDirectory. Windows: not used.
  std::string unitDirectory;
};

// Registers the service: own process, automatic start, error control normal, not interactive,
// the local system account, the program path (quoted) and the arguments as the binary path. The
// system's error on failure; registering a service that exists already fails with "The specified
// service already exists".
Status InstallService(const ServiceInstallSettings& settings);

// Removes the service. Removing one that does not exist fails with "The specified service does
// not exist as an installed service". Only name and unitDirectory of settings are used.
Status UninstallService(const ServiceInstallSettings& settings);

// The service manager's view of an installed service, as a controller (an administration or
// test tool) sees it. Windows: OpenSCManagerA / OpenServiceA, StartServiceA, ControlService and
// QueryServiceStatus. POSIX: not offered (systemctl is the controller there); each call fails
// with a text that says so.
//
// On success each call puts the status the manager gives back (for ControlService, the status at
// the time the control was handed over) into *reported; otherwise it returns the system's error.
Status StartInstalledService(std::string_view name, ServiceStatus* reported);
Status QueryInstalledService(std::string_view name, ServiceStatus* reported);
Status ControlInstalledService(std::string_view name, std::uint32_t code, ServiceStatus* reported);

enum class MessageKind { Information, Error };

// Writes an entry to the system's event log under the source name.
void WriteEventLog(std::string_view source, MessageKind kind, std::string_view text);

// Shows a message to the user who ran the program (see the top of this file).
void ShowServiceMessage(std::string_view caption, MessageKind kind, std::string_view text);

}  // namespace ql::platform
