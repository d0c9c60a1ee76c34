// A controller for an installed service, for the Windows service cycle under test: starts it,
// sends control codes and prints every status the service manager shows, checkpoints included.
// The manager's own command-line tools do not all offer pause and continue.
//
//   service_control_probe start NAME
//   service_control_probe query NAME
//   service_control_probe control NAME CODE      (then follows the state while it is pending)
//   service_control_probe wait NAME STATE SECONDS (STATE: stopped, running, paused)
//
// Each status is one line: "<state>\tcheckpoint=N\twaithint=N\taccepted=N\texit=N\tspecific=N".
// The exit code is 0 on success, 1 when a call fails or a wait runs out, 2 on bad usage.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/Clock.h"
#include "platform/ServiceControl.h"

namespace {

using ql::platform::ServiceState;
using ql::platform::ServiceStatus;

void Print(const ServiceStatus& s) {
  std::printf("%s\tcheckpoint=%u\twaithint=%u\taccepted=%u\texit=%u\tspecific=%u\n",
              std::string(ql::platform::ServiceStateText(s.state)).c_str(), s.checkPoint,
              s.waitHint, s.controlsAccepted, s.win32ExitCode, s.serviceSpecificExitCode);
  std::fflush(stdout);
}

bool Pending(ServiceState s) {
  return s == ServiceState::StartPending || s == ServiceState::StopPending ||
         s == ServiceState::PausePending || s == ServiceState::ContinuePending;
}

// Polls the service until done(status) holds or the time runs out, printing each status that
// differs from the one before. The last status seen, when done held.
template <class Done>
std::optional<ServiceStatus> Follow(std::string_view name, std::optional<ServiceStatus> last,
                                    std::int64_t millis, Done done) {
  const std::int64_t deadline = ql::platform::MonotonicMillis() + millis;
  for (;;) {
    if (last && done(*last)) return last;
    if (ql::platform::MonotonicMillis() > deadline) return std::nullopt;
    ServiceStatus now;
    if (const auto queried = ql::platform::QueryInstalledService(name, &now); !queried.ok()) {
      std::fprintf(stderr, "query: %s\n", queried.message().c_str());
      return std::nullopt;
    }
    if (!last || !(now == *last)) Print(now);
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::optional<ServiceState> StateNamed(std::string_view text) {
  if (text == "stopped") return ServiceState::Stopped;
  if (text == "running") return ServiceState::Running;
  if (text == "paused") return ServiceState::Paused;
  return std::nullopt;
}

int Usage() {
  std::fprintf(stderr,
               "usage: service_control_probe start|query NAME\n"
               "       service_control_probe control NAME CODE\n"
               "       service_control_probe wait NAME stopped|running|paused SECONDS\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string_view command = argv[1];
  const std::string name = argv[2];
  if (command == "start" || command == "query") {
    ServiceStatus status;
    const auto done = command == "start" ? ql::platform::StartInstalledService(name, &status)
                                         : ql::platform::QueryInstalledService(name, &status);
    if (!done.ok()) {
      std::fprintf(stderr, "%s: %s\n", argv[1], done.message().c_str());
      return 1;
    }
    Print(status);
    return 0;
  }
  if (command == "control" && argc == 4) {
    const auto code = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
    ServiceStatus before;
    if (const auto queried = ql::platform::QueryInstalledService(name, &before); !queried.ok()) {
      std::fprintf(stderr, "query: %s\n", queried.message().c_str());
      return 1;
    }
    ServiceStatus status;
    if (const auto sent = ql::platform::ControlInstalledService(name, code, &status); !sent.ok()) {
      std::fprintf(stderr, "control: %s\n", sent.message().c_str());
      return 1;
    }
    Print(status);
    // The service handles the code on its own thread, so the state may not have moved yet: a
    // code that changes the state is followed until it has settled after a pending state or a
    // change.
    const bool changesState =
        code == ql::platform::kControlStop || code == ql::platform::kControlPause ||
        code == ql::platform::kControlContinue || code == ql::platform::kControlShutdown;
    bool sawPending = false;
    const auto settled = Follow(name, status, 30000, [&](const ServiceStatus& s) {
      sawPending = sawPending || Pending(s.state);
      return !changesState || (!Pending(s.state) && (sawPending || s.state != before.state));
    });
    return settled ? 0 : 1;
  }
  if (command == "wait" && argc == 5) {
    const auto wanted = StateNamed(argv[3]);
    if (!wanted) return Usage();
    const std::int64_t millis = std::strtol(argv[4], nullptr, 10) * 1000;
    const auto reached = Follow(name, std::nullopt, millis,
                                [&](const ServiceStatus& s) { return s.state == *wanted; });
    if (!reached) std::fprintf(stderr, "wait: the service is not %s\n", argv[3]);
    return reached ? 0 : 1;
  }
  return Usage();
}
