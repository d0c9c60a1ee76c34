// The service framework driven the way the system drives it: the service main runs on a thread
// of its own (as the dispatcher's), control codes arrive through Controller from another thread,
// and a recording sink stands in for the service control manager.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/Files.h"
#include "service/ServiceFramework.h"

namespace ql {
namespace {

using platform::ServiceState;
using platform::ServiceStatus;

constexpr std::uint32_t kAll = TService::kControlsAccepted;

class RecordingSink : public platform::ServiceStatusSink {
 public:
  platform::Status SetStatus(const ServiceStatus& status) override {
    std::lock_guard<std::mutex> lock(m_);
    reports_.push_back(status);
    cv_.notify_all();
    return refuse_ ? platform::Status::Error("refused") : platform::Status::OK();
  }
  void LogError(std::string_view text) override {
    std::lock_guard<std::mutex> lock(m_);
    errors_.emplace_back(text);
  }
  void WaitForState(ServiceState state) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return !reports_.empty() && reports_.back().state == state; });
  }
  std::vector<ServiceStatus> Reports() {
    std::lock_guard<std::mutex> lock(m_);
    return reports_;
  }
  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> lock(m_);
    return errors_;
  }
  void Refuse() { refuse_ = true; }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<ServiceStatus> reports_;
  std::vector<std::string> errors_;
  bool refuse_ = false;
};

// A module whose handlers behave like the firewall module's (each pending state reported twice)
// and whose failures can be chosen.
class ProbeService : public TService {
 public:
  enum class Outcome { Succeed, Fail, Throw };

  explicit ProbeService(std::vector<std::string>* journal = nullptr)
      : TService("ProbeService", "Probe Service"), journal_(journal) {}
  ~ProbeService() override { Note("destructor"); }

  Outcome pause = Outcome::Succeed;
  Outcome cont = Outcome::Succeed;
  bool executeThrows = false;
  bool shutdownThrows = false;
  std::thread::id handlerThread;

 protected:
  void ServiceCreate() override { Note("create " + Name()); }
  void ServiceDestroy() override { Note("destroy"); }
  void ServiceExecute() override {
    handlerThread = std::this_thread::get_id();
    if (executeThrows) throw std::runtime_error("execute broke");
    ServiceThread()->ProcessRequests(true);
  }
  bool ServicePause() override { return Handle(pause); }
  bool ServiceContinue() override { return Handle(cont); }
  void ServiceShutdown() override {
    ReportStatus();
    if (shutdownThrows) throw std::runtime_error("listener would not stop");
  }

 private:
  bool Handle(Outcome outcome) {
    ReportStatus();
    if (outcome == Outcome::Throw) throw std::runtime_error("boom");
    ReportStatus();
    return outcome == Outcome::Succeed;
  }
  void Note(const std::string& what) {
    if (journal_ != nullptr) journal_->push_back(what);
  }
  std::vector<std::string>* journal_;
};

ServiceStatus Report(ServiceState state, std::uint32_t checkPoint, std::uint32_t controls = kAll) {
  ServiceStatus s;
  s.state = state;
  s.controlsAccepted = controls;
  s.checkPoint = checkPoint;
  s.waitHint = 5000;
  return s;
}

std::string Describe(const std::vector<ServiceStatus>& reports) {
  std::ostringstream out;
  for (const auto& r : reports)
    out << platform::ServiceStateText(r.state) << " cp" << r.checkPoint << " ctl"
        << r.controlsAccepted << " wh" << r.waitHint << " ex" << r.win32ExitCode << "/"
        << r.serviceSpecificExitCode << "\n";
  return out.str();
}

// Runs the service main on its own thread, posts the codes once it runs, and waits for the end.
void Drive(TService& service, RecordingSink& sink, const std::vector<std::uint32_t>& codes) {
  std::thread main([&] { service.Main(sink); });
  sink.WaitForState(ServiceState::Running);
  for (auto code : codes) service.Controller(code);
  main.join();
}

TEST(ServiceFramework, ReportsEveryStateWithCheckpointsForEachControlCode) {
  auto service = CreateServiceModule<ProbeService>();
  RecordingSink sink;
  Drive(*service, sink,
        {platform::kControlPause, platform::kControlContinue, 128, 255, 1000,
         platform::kControlInterrogate, platform::kControlPause, platform::kControlInterrogate,
         platform::kControlContinue, platform::kControlStop});
  const std::vector<ServiceStatus> expected = {
      Report(ServiceState::StartPending, 0, 0),
      Report(ServiceState::Running, 0),
      Report(ServiceState::PausePending, 0),
      Report(ServiceState::PausePending, 1),
      Report(ServiceState::PausePending, 2),
      Report(ServiceState::Paused, 0),
      Report(ServiceState::ContinuePending, 0),
      Report(ServiceState::ContinuePending, 1),
      Report(ServiceState::ContinuePending, 2),
      Report(ServiceState::Running, 0),
      // 128, 255 and 1000 change nothing; interrogate repeats the state
      Report(ServiceState::Running, 0),
      Report(ServiceState::PausePending, 0),
      Report(ServiceState::PausePending, 1),
      Report(ServiceState::PausePending, 2),
      Report(ServiceState::Paused, 0),
      Report(ServiceState::Paused, 0),  // interrogate while paused
      Report(ServiceState::ContinuePending, 0),
      Report(ServiceState::ContinuePending, 1),
      Report(ServiceState::ContinuePending, 2),
      Report(ServiceState::Running, 0),
      Report(ServiceState::StopPending, 0),
      Report(ServiceState::Stopped, 0),
  };
  EXPECT_EQ(Describe(sink.Reports()), Describe(expected));
  EXPECT_TRUE(sink.Errors().empty());
  EXPECT_NE(service->handlerThread, std::this_thread::get_id());
  EXPECT_FALSE(service->ExecuteFailed());
}

TEST(ServiceFramework, ShutdownEndsTheServiceEvenWhenItsHandlerFails) {
  for (bool throws : {false, true}) {
    SCOPED_TRACE(throws);
    auto service = CreateServiceModule<ProbeService>();
    service->shutdownThrows = throws;
    RecordingSink sink;
    // The codes after shutdown are drained after the execute handler returns; the stop pending
    // state stays the last before stopped.
    Drive(*service, sink, {platform::kControlShutdown, 200});
    const std::vector<ServiceStatus> expected = {
        Report(ServiceState::StartPending, 0, 0), Report(ServiceState::Running, 0),
        Report(ServiceState::StopPending, 0),     Report(ServiceState::StopPending, 1),
        Report(ServiceState::Stopped, 0),
    };
    EXPECT_EQ(Describe(sink.Reports()), Describe(expected));
    const std::vector<std::string> errors = sink.Errors();
    if (throws) {
      EXPECT_EQ(errors,
                std::vector<std::string>{"Service failed on shutdown: listener would not stop"});
    } else {
      EXPECT_TRUE(errors.empty());
    }
  }
}

TEST(ServiceFramework, FailedPauseOrContinueRestoresThePreviousState) {
  using O = ProbeService::Outcome;
  struct Case {
    const char* name;
    O pause, cont;
    std::vector<ServiceStatus> tail;  // reports after running, before stop pending
    std::vector<std::string> errors;
  } cases[] = {
      {"pause fails",
       O::Fail,
       O::Succeed,
       {Report(ServiceState::PausePending, 0), Report(ServiceState::PausePending, 1),
        Report(ServiceState::PausePending, 2), Report(ServiceState::Running, 0)},
       {}},
      {"pause throws",
       O::Throw,
       O::Succeed,
       {Report(ServiceState::PausePending, 0), Report(ServiceState::PausePending, 1),
        Report(ServiceState::Running, 0)},
       {"Service failed on pause: boom"}},
      {"continue fails",
       O::Succeed,
       O::Fail,
       {Report(ServiceState::PausePending, 0), Report(ServiceState::PausePending, 1),
        Report(ServiceState::PausePending, 2), Report(ServiceState::Paused, 0),
        Report(ServiceState::ContinuePending, 0), Report(ServiceState::ContinuePending, 1),
        Report(ServiceState::ContinuePending, 2), Report(ServiceState::Paused, 0)},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = CreateServiceModule<ProbeService>();
    service->pause = c.pause;
    service->cont = c.cont;
    RecordingSink sink;
    std::vector<std::uint32_t> codes = {platform::kControlPause};
    if (c.pause == O::Succeed) codes.push_back(platform::kControlContinue);
    codes.push_back(platform::kControlStop);  // a stop while paused still ends the run
    Drive(*service, sink, codes);
    std::vector<ServiceStatus> expected = {Report(ServiceState::StartPending, 0, 0),
                                           Report(ServiceState::Running, 0)};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    expected.push_back(Report(ServiceState::StopPending, 0));
    expected.push_back(Report(ServiceState::Stopped, 0));
    EXPECT_EQ(Describe(sink.Reports()), Describe(expected));
    EXPECT_EQ(sink.Errors(), c.errors);
  }
}

TEST(ServiceFramework, FailedExecuteIsLoggedAndTheServiceStops) {
  auto service = CreateServiceModule<ProbeService>();
  service->executeThrows = true;
  RecordingSink sink;
  service->Main(sink);  // returns on its own: nobody has to stop it
  const std::vector<ServiceStatus> expected = {Report(ServiceState::StartPending, 0, 0),
                                               Report(ServiceState::Running, 0),
                                               Report(ServiceState::Stopped, 0)};
  EXPECT_EQ(Describe(sink.Reports()), Describe(expected));
  EXPECT_EQ(sink.Errors(), std::vector<std::string>{"Service failed on execute: execute broke"});
  EXPECT_TRUE(service->ExecuteFailed());
}

// A worker's failure, told before the service runs (the listener fails while the program still
// starts) or while it runs, stops it as a stop control does; the stopped report carries the
// service-specific code 1, and nothing is written to the event log by the framework (the worker
// has said what failed).
TEST(ServiceFramework, StopForFailureStopsTheServiceBeforeOrWhileItRuns) {
  for (const bool beforeMain : {true, false}) {
    SCOPED_TRACE(beforeMain ? "before the service runs" : "while it runs");
    auto service = CreateServiceModule<ProbeService>();
    RecordingSink sink;
    if (beforeMain) service->StopForFailure();
    std::thread main([&] { service->Main(sink); });
    if (!beforeMain) {
      sink.WaitForState(ServiceState::Running);
      std::thread worker([&] { service->StopForFailure(); });
      worker.join();
    }
    main.join();
    std::vector<ServiceStatus> expected = {
        Report(ServiceState::StartPending, 0, 0), Report(ServiceState::Running, 0),
        Report(ServiceState::StopPending, 0), Report(ServiceState::Stopped, 0)};
    // The code from the failure on.
    for (std::size_t i = beforeMain ? 0 : 2; i < expected.size(); ++i) {
      expected[i].win32ExitCode = platform::kServiceSpecificError;
      expected[i].serviceSpecificExitCode = 1;
    }
    EXPECT_EQ(Describe(sink.Reports()), Describe(expected));
    EXPECT_TRUE(sink.Errors().empty());
    EXPECT_TRUE(service->StoppedForFailure());
    EXPECT_FALSE(service->ExecuteFailed());
  }
}

TEST(ServiceFramework, ExitCodesAndRefusedReports) {
  auto service = CreateServiceModule<ProbeService>();
  RecordingSink sink;
  sink.Refuse();
  service->SetWin32ErrCode(87);
  std::thread main([&] { service->Main(sink); });
  sink.WaitForState(ServiceState::Running);
  service->SetErrCode(42);  // a service-specific code wins
  service->Controller(platform::kControlStop);
  main.join();
  const auto reports = sink.Reports();
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0].win32ExitCode, 87u);
  EXPECT_EQ(reports[0].serviceSpecificExitCode, 0u);
  EXPECT_EQ(reports[3].win32ExitCode, platform::kServiceSpecificError);
  EXPECT_EQ(reports[3].serviceSpecificExitCode, 42u);
  // Every refused report is written to the event log.
  EXPECT_EQ(sink.Errors(), std::vector<std::string>(4, "refused"));
}

TEST(ServiceFramework, ModuleIsCreatedWhenCompleteAndDestroyedBeforeItGoes) {
  std::vector<std::string> journal;
  {
    TServiceApplication app({});
    app.CreateService<ProbeService>(&journal);
    EXPECT_EQ(journal, std::vector<std::string>{"create ProbeService"});
  }
  EXPECT_EQ(journal, (std::vector<std::string>{"create ProbeService", "destroy", "destructor"}));
}

TEST(ServiceFramework, ProgramArgumentsLeaveOutTheServiceSwitches) {
  const std::vector<std::string> args = {"/install",   "--port", "1",          "-SILENT",
                                         "--unit-dir", "/tmp/u", "/Uninstall", "--unit-dir=/x",
                                         "/installer", "x"};
  EXPECT_EQ(TServiceApplication::ProgramArguments(args),
            (std::vector<std::string>{"--port", "1", "/installer", "x"}));
}

}  // namespace
}  // namespace ql
