// The service host as a Linux system service: the dispatcher runs the service's main with a
// status sink over systemd's notify socket (ServiceNotifyPosix.cpp) while a thread of its own
// takes the control signals (ServiceSignalsPosix.cpp). Unit files: ServiceUnitsPosix.cpp; the
// event log: ServiceJournalPosix.cpp.
#include <atomic>
#include <exception>
#include <thread>

#include "platform/ServiceControl.h"
#include "platform/posix/ServicePosix.h"

namespace ql::platform {

namespace {

std::atomic<bool> g_dispatcherRunning{false};

}  // namespace

Status RunServiceDispatcher(const ServiceEntry& entry) {
  if (g_dispatcherRunning.exchange(true)) {
    return Status::Error("The service process could not connect to the service controller");
  }
  if (Status pipe = posix_service::ControlSignals::Open(); !pipe.ok()) {
    g_dispatcherRunning.store(false);
    return pipe;
  }
  {
    const posix_service::ControlSignals signals;
    std::thread signalThread([&entry] { posix_service::ControlSignals::Loop(entry); });
    {
      posix_service::NotifySink sink(entry.name);
      try {
        if (entry.serviceMain) entry.serviceMain(sink);
      } catch (const std::exception& e) {
        sink.LogError(e.what());
      }
    }
    posix_service::ControlSignals::EndLoop();
    signalThread.join();
  }
  g_dispatcherRunning.store(false);
  return Status::OK();
}

}  // namespace ql::platform
