// A service program for the host tests: the framework's application with a module that writes
// each handler it runs to a journal file. Usage: service_host_probe JOURNAL [HOLD_FILE]
// With HOLD_FILE, ServiceCreate waits until that file exists: a start-up that takes as long as
// the test wants, during which the control signals are blocked as in the real program.
// Or: service_host_probe --failing-listener JOURNAL LOG_FILE: the module runs an HTTP listener
// (log file LOG_FILE) that meets a socket error once the service runs, and stops for it as the
// service's own module does.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "httpd/HttpServerClasses.h"
#include "platform/Files.h"
#include "platform/ServiceControl.h"
#include "platform/Socket.h"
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

void NoteIn(const std::string& journal, const std::string& what) {
  ql::platform::AppendToFile(journal, what + "\n").ok();
}

class NoInstance : public ql::TCustomHTTPInstanceThread {
 public:
  std::string GetApplicationName() const override { return "Probe"; }
  int HandleRequest(std::string_view, std::string_view, std::string_view) override { return 204; }
};

// A listener whose idle round meets the error a failed listen gives, once told to.
class FailingDaemon : public ql::TCustomHTTPDaemonThread {
 public:
  FailingDaemon(CreationKey key, const ql::HttpDaemonSettings& settings,
                std::shared_ptr<std::atomic<bool>> fail)
      : TCustomHTTPDaemonThread(key, settings), fail_(std::move(fail)) {}
  int GetPort() const override { return 21322; }  // the settings name a free one
  ql::InstanceFactory GetInstanceClass() const override {
    return [] { return std::make_unique<NoInstance>(); };
  }
  void DoIdle() override {
    if (!*fail_) return;
    ql::platform::TcpSocket never;  // no system socket: its listen fails
    never.Listen();
    (void)Listener().CheckSocketError(never, "Error listening on interface: %s!");
  }

 private:
  std::shared_ptr<std::atomic<bool>> fail_;
};

class FailingListenerService : public ql::TService {
 public:
  FailingListenerService(std::string journal, std::string logFile)
      : TService("QLProbeService", "Probe Service"),
        journal_(std::move(journal)),
        logFile_(std::move(logFile)) {}

 protected:
  void ServiceCreate() override {
    NoteIn(journal_, "create");
    ql::HttpDaemonSettings settings;
    ql::platform::TcpSocket free;
    free.Bind("127.0.0.1", 0);
    settings.port = free.LocalPort();
    free.Close();
    settings.logFilePath = logFile_;
    FDaemon = ql::TCustomHTTPDaemonThread::Create<FailingDaemon>(settings, fail_);
    FDaemon->OnFailure([this](const ql::platform::Status& failure) {
      NoteIn(journal_, "failure: " + failure.message());
      StopForFailure();
    });
  }
  void ServiceDestroy() override {
    FDaemon.reset();
    NoteIn(journal_, "destroy");
  }
  void ServiceExecute() override {
    NoteIn(journal_, "execute");
    *fail_ = true;
    ServiceThread()->ProcessRequests(true);
  }

 private:
  const std::string journal_;
  const std::string logFile_;
  const std::shared_ptr<std::atomic<bool>> fail_ = std::make_shared<std::atomic<bool>>(false);
  ql::TCustomHTTPDaemonThread::Ptr<FailingDaemon> FDaemon;
};

}  // namespace

int main(int argc, char** argv) {
  ql::platform::BlockControlSignals();
  if (argc < 2) return 2;
  ql::TServiceApplication app({});
  if (std::string_view(argv[1]) == "--failing-listener") {
    if (argc < 4) return 2;
    app.CreateService<FailingListenerService>(argv[2], argv[3]);
  } else {
    app.CreateService<JournalService>(argv[1], argc > 2 ? argv[2] : "");
  }
  return app.Run();
}
