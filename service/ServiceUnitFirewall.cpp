#include "service/ServiceUnitFirewall.h"

#include <string>

namespace ql {

TQLFirewallService::TQLFirewallService(HttpDaemonSettings settings,
                                       std::shared_ptr<TWebAddressTest> engine)
    : TService(std::string(kServiceName), std::string(kServiceDisplayName)),
      FSettings(std::move(settings)),
      FEngine(std::move(engine)) {}

void TQLFirewallService::ServiceCreate() {
  // A counter store that cannot be opened is said once at start, where an operator looks
  // (standard error and the event log; the engine's report function), and again only when
  // counting meets another kind of failure.
  if (FEngine) FEngine->CheckCounters();
  FDaemon = TCustomHTTPDaemonThread::Create<TWebTestHTTPDaemon>(FSettings, FEngine);
  // A socket error after the bind (the listener has said it in both logs and on standard error)
  // ends the service, and with it the process, with exit code 1.
  FDaemon->OnFailure([this](const platform::Status&) { StopForFailure(); });
}

void TQLFirewallService::ServiceDestroy() {
  FDaemon.reset();
}

void TQLFirewallService::ServiceExecute() {
  if (FDaemon) FDaemon->SetPaused(false);
  ServiceThread()->ProcessRequests(true);
}

bool TQLFirewallService::SetListenerPaused(bool paused) {
  // Each handler reports its pending state twice, so the checkpoint rises as it works. What
  // throws here is the framework's to catch (a failed pause or continue).
  ReportStatus();
  if (FDaemon) FDaemon->SetPaused(paused);
  ReportStatus();
  return true;
}

bool TQLFirewallService::ServicePause() {
  return SetListenerPaused(true);
}

bool TQLFirewallService::ServiceContinue() {
  return SetListenerPaused(false);
}

void TQLFirewallService::ServiceShutdown() {
  if (FDaemon) FDaemon->RequestStop();
  ReportStatus();
  if (FDaemon) FDaemon->WaitFor();
}

void TQLFirewallService::ServiceParamChange() {
  if (FEngine) FEngine->UpdateLists();
}

}  // namespace ql
