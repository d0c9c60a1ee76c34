// The service host on the Windows service control manager.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <string>

#include "platform/Debug.h"
#include "platform/ServiceControl.h"
#include "platform/win32/ErrorText.h"

namespace ql::platform {

namespace {

class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h) : h_(h) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() {
    if (h_ != nullptr) CloseServiceHandle(h_);
  }
  SC_HANDLE Get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

SERVICE_STATUS ToSystem(const ServiceStatus& s) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = static_cast<DWORD>(s.state);
  status.dwControlsAccepted = s.controlsAccepted;
  status.dwWin32ExitCode = s.win32ExitCode;
  status.dwServiceSpecificExitCode = s.serviceSpecificExitCode;
  status.dwCheckPoint = s.checkPoint;
  status.dwWaitHint = s.waitHint;
  return status;
}

ServiceStatus FromSystem(const SERVICE_STATUS& s) {
  ServiceStatus r;
  r.state = static_cast<ServiceState>(s.dwCurrentState);
  r.controlsAccepted = s.dwControlsAccepted;
  r.win32ExitCode = s.dwWin32ExitCode;
  r.serviceSpecificExitCode = s.dwServiceSpecificExitCode;
  r.checkPoint = s.dwCheckPoint;
  r.waitHint = s.dwWaitHint;
  return r;
}

class ScmSink : public ServiceStatusSink {
 public:
  ScmSink(SERVICE_STATUS_HANDLE handle, std::string name)
      : handle_(handle), name_(std::move(name)) {}

  Status SetStatus(const ServiceStatus& s) override {
    // Also to the debug output, where a viewer (or a test) can follow every report, which
    // polling the service manager cannot.
    DebugOutput(ServiceStatusReportText(name_, s));
    SERVICE_STATUS status = ToSystem(s);
    if (SetServiceStatus(handle_, &status)) return Status::OK();
    return LastWin32Error();
  }

  void LogError(std::string_view text) override { WriteEventLog(name_, MessageKind::Error, text); }

 private:
  SERVICE_STATUS_HANDLE handle_;
  std::string name_;
};

// The one entry of the running dispatcher; the system's callbacks carry no context.
const ServiceEntry* g_entry = nullptr;
std::atomic<bool> g_dispatcherRunning{false};

void WINAPI ServiceHandler(DWORD code) {
  const ServiceEntry* entry = g_entry;
  if (entry != nullptr && entry->onControl) entry->onControl(code);
}

void WINAPI ServiceMain(DWORD /*argc*/, LPSTR* /*argv*/) {
  const ServiceEntry* entry = g_entry;
  if (entry == nullptr) return;
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerA(entry->name.c_str(), ServiceHandler);
  if (handle == nullptr) {
    WriteEventLog(entry->name, MessageKind::Error, ErrorText(GetLastError()));
    return;
  }
  ScmSink sink(handle, entry->name);
  try {
    if (entry->serviceMain) entry->serviceMain(sink);
  } catch (const std::exception& e) {
    sink.LogError(e.what());
  } catch (...) {  // service entry: nothing may leave the system's call into the service
    sink.LogError("unknown error");
  }
}

// Whether a message box can be seen and answered: not in the services' session 0 and on a
// visible window station.
bool InteractiveDesktop() {
  DWORD session = 0;
  if (ProcessIdToSessionId(GetCurrentProcessId(), &session) && session == 0) return false;
  HWINSTA station = GetProcessWindowStation();
  if (station == nullptr) return false;
  USEROBJECTFLAGS flags{};
  if (!GetUserObjectInformationA(station, UOI_FLAGS, &flags, sizeof flags, nullptr)) return false;
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}

// One word of a command line, quoted the way the C run-time's parsing (and CommandLineToArgvW)
// reads it back: backslashes are literal except before a quote, where they are doubled, and a
// quote is escaped with a backslash.
std::string CommandLineWord(std::string_view word) {
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : word) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');  // before the closing quote
  out += '"';
  return out;
}

}  // namespace

void BlockControlSignals() {}

std::string AbsolutePath(std::string_view path) {
  const std::string text = path.empty() ? std::string(".") : std::string(path);
  const DWORD size = GetFullPathNameA(text.c_str(), 0, nullptr, nullptr);
  if (size == 0) return std::string(path);
  std::string full(size, '\0');
  const DWORD n = GetFullPathNameA(text.c_str(), size, full.data(), nullptr);
  if (n == 0 || n >= size) return std::string(path);
  full.resize(n);
  return full;
}

Status RunServiceDispatcher(const ServiceEntry& entry) {
  if (g_dispatcherRunning.exchange(true)) return Win32Error(ERROR_SERVICE_ALREADY_RUNNING);
  g_entry = &entry;
  std::string name = entry.name;
  SERVICE_TABLE_ENTRYA table[2] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
  const Status result = StartServiceCtrlDispatcherA(table) ? Status::OK() : LastWin32Error();
  g_entry = nullptr;
  g_dispatcherRunning.store(false);
  return result;
}

Status InstallService(const ServiceInstallSettings& settings) {
  ScHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return LastWin32Error();
  // Quoted, so that a path with blanks cannot be read as a shorter program path plus arguments;
  // then the arguments, which the service manager passes to the program when it starts it.
  std::string binaryPath = "\"" + settings.programPath + "\"";
  for (const auto& a : settings.arguments) binaryPath += ' ' + CommandLineWord(a);
  ScHandle service(CreateServiceA(
      manager.Get(), settings.name.c_str(), settings.displayName.c_str(), SERVICE_ALL_ACCESS,
      SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, binaryPath.c_str(),
      nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service) return LastWin32Error();
  return Status::OK();
}

Status UninstallService(const ServiceInstallSettings& settings) {
  ScHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return LastWin32Error();
  ScHandle service(OpenServiceA(manager.Get(), settings.name.c_str(), SERVICE_ALL_ACCESS));
  if (!service || !DeleteService(service.Get())) return LastWin32Error();
  return Status::OK();
}

namespace {

// Opens the named service with the rights a controller needs and runs one call on it.
template <class Call>
Status WithService(std::string_view name, ServiceStatus* reported, Call call) {
  ScHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return LastWin32Error();
  const std::string serviceName(name);
  ScHandle service(OpenServiceA(manager.Get(), serviceName.c_str(),
                                SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP |
                                    SERVICE_PAUSE_CONTINUE | SERVICE_INTERROGATE |
                                    SERVICE_USER_DEFINED_CONTROL));
  if (!service) return LastWin32Error();
  SERVICE_STATUS status{};
  if (!call(service.Get(), status)) return LastWin32Error();
  if (reported != nullptr) *reported = FromSystem(status);
  return Status::OK();
}

}  // namespace

Status StartInstalledService(std::string_view name, ServiceStatus* reported) {
  return WithService(name, reported, [](SC_HANDLE service, SERVICE_STATUS& status) {
    return StartServiceA(service, 0, nullptr) && QueryServiceStatus(service, &status);
  });
}

Status QueryInstalledService(std::string_view name, ServiceStatus* reported) {
  return WithService(name, reported, [](SC_HANDLE service, SERVICE_STATUS& status) {
    return QueryServiceStatus(service, &status) != FALSE;
  });
}

Status ControlInstalledService(std::string_view name, std::uint32_t code, ServiceStatus* reported) {
  return WithService(name, reported, [code](SC_HANDLE service, SERVICE_STATUS& status) {
    return ControlService(service, code, &status) != FALSE;
  });
}

void WriteEventLog(std::string_view source, MessageKind kind, std::string_view text) {
  const std::string sourceText(source);
  HANDLE log = RegisterEventSourceA(nullptr, sourceText.c_str());
  if (log == nullptr) return;
  const std::string message(text);
  const char* strings[1] = {message.c_str()};
  ReportEventA(log, kind == MessageKind::Error ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE, 0,
               0, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(log);
}

void ShowServiceMessage(std::string_view caption, MessageKind kind, std::string_view text) {
  const std::string captionText(caption);
  const std::string message(text);
  if (InteractiveDesktop()) {
    const UINT style = MB_OK | (kind == MessageKind::Error ? MB_ICONERROR : MB_ICONINFORMATION);
    // 0 is the documented failure; a box that could not be made at all can also give -1.
    if (MessageBoxA(nullptr, message.c_str(), captionText.c_str(), style) > 0) return;
  }
  std::FILE* stream = kind == MessageKind::Error ? stderr : stdout;
  std::fprintf(stream, "%s\n", message.c_str());
  std::fflush(stream);
  WriteEventLog(caption, kind, text);
}

}  // namespace ql::platform
