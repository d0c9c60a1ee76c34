// The program's modules, started in a fixed order before the service module exists and finished
// in the reverse order after it is gone. Globals come and go here, explicitly, never by the
// accident of static initialisation.
//
// Start-up order: thread utilities and their named events; the identity text; the HTTP log
// lock; the event-log source registration; the path variables; the phishing tables; the list
// folder and the address test engine, which loads every list file present.
#pragma once

#include <memory>

#include "service/ProgramSettings.h"

namespace ql {

class TWebAddressTest;

class ProgramModules {
 public:
  // How long the teardown waits for connection threads still answering.
  static constexpr int kConnectionDrainMs = 2000;

  explicit ProgramModules(const ProgramSettings& settings);
  ~ProgramModules();
  ProgramModules(const ProgramModules&) = delete;
  ProgramModules& operator=(const ProgramModules&) = delete;

  // The address test engine, for the service to hand to its listener.
  const std::shared_ptr<TWebAddressTest>& Engine() const { return engine_; }

 private:
  std::shared_ptr<TWebAddressTest> engine_;
};

}  // namespace ql
