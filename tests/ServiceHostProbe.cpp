// A service program for the host tests: the framework's application with a module that writes
// each handler it runs to a journal file. Usage: service_host_probe JOURNAL [HOLD_FILE]
// With HOLD_FILE, ServiceCreate waits until that file exists: a start-up that takes as long as
// the test wants, during which the control signals are blocked as in the real program.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/Files.h"
#include "platform/ServiceControl.h"
#include "service/ServiceFramework.h"

namespace {

class JournalService : public ql::TService {
 public:
  JournalService(std::string journal, std::string hold)
      : TService("QLProbeService", "Probe Service"),
        journal_(std::move(journal)),
        hold_(std::move(hold)) {}

 protected:
  void ServiceCreate() override {
    Note("create");
    while (!hold_.empty() && !ql::platform::FileExists(hold_))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void ServiceDestroy() override { Note("destroy"); }
  void ServiceExecute() override {
    Note("execute");
    ServiceThread()->ProcessRequests(true);
  }
  bool ServicePause() override { return Handle("pause"); }
  bool ServiceContinue() override { return Handle("continue"); }
  void ServiceShutdown() override { Note("shutdown"); }
  void ServiceParamChange() override { Note("paramchange"); }

 private:
  bool Handle(const std::string& what) {
    ReportStatus();
    Note(what);
    ReportStatus();
    return true;
  }
  void Note(const std::string& what) { ql::platform::AppendToFile(journal_, what + "\n").ok(); }
  std::string journal_;
  std::string hold_;
};

}  // namespace

int main(int argc, char** argv) {
  ql::platform::BlockControlSignals();
  if (argc < 2) return 2;
  ql::TServiceApplication app({});
  app.CreateService<JournalService>(argv[1], argc > 2 ? argv[2] : "");
  return app.Run();
}
