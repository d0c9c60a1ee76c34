#include "service/ServiceUnitFirewall.h"

namespace ql {

TQLFirewallService::TQLFirewallService(THttpDaemonSettings settings,
                                       std::shared_ptr<TWebAddressTest> engine)
    : TService(std::string(kServiceName), std::string(kServiceDisplayName)),
      FSettings(std::move(settings)),
      FEngine(std::move(engine)) {}

void TQLFirewallService::ServiceCreate() {
  FDaemon = TCustomHTTPDaemonThread::Create<TWebTestHTTPDaemon>(FSettings, FEngine);
}

void TQLFirewallService::ServiceDestroy() {
  FDaemon.reset();
}

void TQLFirewallService::ServiceExecute() {
  if (FDaemon) FDaemon->SetPaused(false);
  ServiceThread()->ProcessRequests(true);
}

bool TQLFirewallService::SetListenerPaused(bool paused) {
  // Each handler reports its pending state twice, so the checkpoint rises as it works.
  try {
    ReportStatus();
    if (FDaemon) FDaemon->SetPaused(paused);
    ReportStatus();
    return true;
  } catch (...) {
    return false;
  }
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
