#include "service/ServiceUnitFirewall.h"

#include <cstdio>
#include <string>

#include "platform/Registry.h"

namespace ql {

namespace {

// A counter store that cannot be opened or written leaves every detection uncounted and
// "/stats" empty; that is said once at start, on standard error (the journal under systemd) and
// in the event log.
void ReportCounterStoreProblem(const std::string& logFilePath) {
  platform::Status opened;
  const auto key =
      platform::RegistryKey::Create(platform::RegHive::LocalMachine, kStatsKeyPath,
                                    platform::KEY_ALL_ACCESS | platform::KEY_WOW64_32KEY, &opened);
  if (key) return;
  const std::string text = "Error opening the detection counters (error " +
                           std::to_string(opened.code()) + "): detections are not counted!";
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  AppendEventLine(logFilePath, 'e', "0.0.0.0", "", text);
}

}  // namespace

TQLFirewallService::TQLFirewallService(HttpDaemonSettings settings,
                                       std::shared_ptr<TWebAddressTest> engine)
    : TService(std::string(kServiceName), std::string(kServiceDisplayName)),
      FSettings(std::move(settings)),
      FEngine(std::move(engine)) {}

void TQLFirewallService::ServiceCreate() {
  ReportCounterStoreProblem(FSettings.logFilePath);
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
