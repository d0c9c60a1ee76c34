#include "platform/ServiceControl.h"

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

}  // namespace ql::platform
