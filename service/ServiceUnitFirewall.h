// The service module: the object through which the service manager starts, pauses, continues
// and stops the service. Its one worker is the address-test listener, created with the module
// and freed with it.
#pragma once

#include <memory>

#include "service/ServiceFramework.h"
#include "webtest/qorvWebTestWebThread.h"

namespace ql {

inline constexpr std::string_view kServiceName = "QLFirewallService";
inline constexpr std::string_view kServiceDisplayName = "Trevok-Quellor 2 Firewall Service";

class TQLFirewallService : public TService {
 public:
  TQLFirewallService(HttpDaemonSettings settings, std::shared_ptr<TWebAddressTest> engine);

 protected:
  // Creates the listener, whose thread starts at once and binds the port. A socket error after
  // the bind stops the service for a failure (StopForFailure): the process ends with exit code 1.
  void ServiceCreate() override;
  // Frees the listener: stops it (also when paused) and waits for its thread.
  void ServiceDestroy() override;
  // Lets the listener accept, then handles control codes until told to stop.
  void ServiceExecute() override;
  // Pause: no new connection is accepted; the listening socket stays open, so connections wait
  // in the backlog and are served after continue.
  bool ServicePause() override;
  bool ServiceContinue() override;
  // Stops the listener and waits for it.
  void ServiceShutdown() override;
  // Has the engine check its list files at once (POSIX: SIGHUP).
  void ServiceParamChange() override;

 private:
  bool SetListenerPaused(bool paused);

  const HttpDaemonSettings FSettings;
  const std::shared_ptr<TWebAddressTest> FEngine;
  TCustomHTTPDaemonThread::Ptr<TWebTestHTTPDaemon> FDaemon;
};

}  // namespace ql
