// A service program for the host tests: the framework's application with a module that writes
// each handler it runs to a journal file. Usage: service_host_probe JOURNAL [ARGS...]
#include <string>
#include <vector>

#include "platform/Files.h"
#include "service/ServiceFramework.h"

namespace {

class JournalService : public ql::TService {
 public:
  explicit JournalService(std::string journal)
      : TService("QLProbeService", "Probe Service"), journal_(std::move(journal)) {}

 protected:
  void ServiceCreate() override { Note("create"); }
  void ServiceDestroy() override { Note("destroy"); }
  void ServiceExecute() override {
    Note("execute");
    ServiceThread()->ProcessRequests(true);
  }
  bool ServicePause() override { return Handle("pause"); }
  bool ServiceContinue() override { return Handle("continue"); }
  void ServiceShutdown() override { Note("shutdown"); }

 private:
  bool Handle(const std::string& what) {
    ReportStatus();
    Note(what);
    ReportStatus();
    return true;
  }
  void Note(const std::string& what) { ql::platform::AppendToFile(journal_, what + "\n"); }
  std::string journal_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::vector<std::string> args(argv + 2, argv + argc);
  ql::TServiceApplication app(args);
  app.CreateService<JournalService>(argv[1]);
  return app.Run();
}
