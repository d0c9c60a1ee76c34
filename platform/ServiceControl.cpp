#include "platform/ServiceControl.h"

#include <string>

namespace ql::platform {

std::string_view ServiceStateText(ServiceState state) {
  switch (state) {
    case ServiceState::Stopped:
      return "stopped";
    case ServiceState::StartPending:
      return "start pending";
    case ServiceState::StopPending:
      return "stop pending";
    case ServiceState::Running:
      return "running";
    case ServiceState::ContinuePending:
      return "continue pending";
    case ServiceState::PausePending:
      return "pause pending";
    case ServiceState::Paused:
      return "paused";
  }
  return "unknown";
}

std::string ServiceStatusReportText(std::string_view name, const ServiceStatus& s) {
  std::string text(name);
  text += ": ";
  text += ServiceStateText(s.state);
  text += ", checkpoint " + std::to_string(s.checkPoint) + ", wait hint " +
          std::to_string(s.waitHint) + " ms, controls " + std::to_string(s.controlsAccepted) +
          ", exit code " + std::to_string(s.win32ExitCode) + "/" +
          std::to_string(s.serviceSpecificExitCode);
  return text;
}

}  // namespace ql::platform
