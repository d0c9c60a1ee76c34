// The service host as the system sees it: the install switches with their messages and unit
// files, and a running service driven by signals and reporting through a notify socket.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Files.h"
#include "platform/ProcessTesting.h"
#include "service/ServiceFramework.h"

namespace ql {
namespace {

namespace fs = std::filesystem;
using platform::MessageKind;

std::string RandomSuffix() {
  std::random_device rd;
  return std::to_string(rd()) + "-" + std::to_string(rd());
}

class ScratchDir {
 public:
  ScratchDir() : path_(fs::temp_directory_path() / ("ql-h5-" + RandomSuffix())) {
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string Str() const { return path_.string(); }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

class FirewallLikeService : public TService {
 public:
  FirewallLikeService() : TService("QLFirewallService", "Trevok-Quellor 2 Firewall Service") {}
};

class RecordingApplication : public TServiceApplication {
 public:
  using TServiceApplication::TServiceApplication;
  std::vector<std::pair<MessageKind, std::string>> messages;

 protected:
  void ShowMessage(MessageKind kind, std::string_view text) override {
    messages.emplace_back(kind, std::string(text));
  }
};

#ifndef _WIN32

TEST(ServiceHost, InstallAndUninstallSwitchesWithTheirMessages) {
  ScratchDir units;
  const std::string dir = units.Str();
  const std::string failedInstall =
      "Service \"Trevok-Quellor 2 Firewall Service\" failed to install with error: "
      "\"The specified service already exists\"";
  const std::string failedUninstall =
      "Service \"Trevok-Quellor 2 Firewall Service\" failed to uninstall with error: "
      "\"The specified service does not exist as an installed service\"";
  struct Step {
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::pair<MessageKind, std::string>> messages;
    bool installedAfter;
  } steps[] = {
      {{"/INSTALL", "--unit-dir", dir, "--port", "8080"},
       0,
       {{MessageKind::Information, "Service installed successfully"}},
       true},
      // SILENT silences success only.
      {{"-install", "/SILENT", "--unit-dir=" + dir},
       1,
       {{MessageKind::Error, failedInstall}},
       true},
      {{"/uninstall", "-Silent", "--unit-dir", dir}, 0, {}, false},
      {{"/UnInstall", "--unit-dir", dir}, 1, {{MessageKind::Error, failedUninstall}}, false},
      // Both switches: INSTALL is done.
      {{"/uninstall", "/install", "--unit-dir", dir},
       0,
       {{MessageKind::Information, "Service installed successfully"}},
       true},
      {{"-UNINSTALL", "--unit-dir", dir},
       0,
       {{MessageKind::Information, "Service uninstalled successfully"}},
       false},
  };
  const fs::path unit = units.Path() / "QLFirewallService.service";
  const fs::path wanted = units.Path() / "multi-user.target.wants" / "QLFirewallService.service";
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(i);
    RecordingApplication app(s.args);
    app.CreateService<FirewallLikeService>();
    EXPECT_EQ(app.Run(), s.exitCode);
    EXPECT_EQ(app.messages, s.messages);
    EXPECT_EQ(fs::exists(unit), s.installedAfter);
    EXPECT_EQ(fs::is_symlink(wanted), s.installedAfter);
    if (i == 0) {
      const std::string text = platform::ReadWholeFile(unit.string()).value_or("");
      const std::string exec =
          "\nExecStart=\"" + platform::ProgramPath() + "\" \"--port\" \"8080\"\n";
      EXPECT_NE(text.find(exec), std::string::npos) << text;
      for (const char* line :
           {"\nType=notify\n", "\nRestart=on-failure\n", "\nWantedBy=multi-user.target\n",
            "\nDescription=Trevok-Quellor 2 Firewall Service\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
      EXPECT_EQ(fs::read_symlink(wanted), unit);
    }
  }
  // Nothing is left behind.
  EXPECT_TRUE(fs::is_empty(units.Path()));
}

std::string ProbePath() {
  return platform::ProgramDirectory() + "service_host_probe";
}

// Receives the next report, failing the test when the probe ended without one.
std::string Next(platform::NotifyListener& listener, platform::ChildProcess& probe) {
  auto message = listener.Receive(&probe);
  EXPECT_TRUE(message.has_value()) << "the service ended without reporting";
  return message.value_or("<none>");
}

void ExpectReports(platform::NotifyListener& listener, platform::ChildProcess& probe,
                   const std::vector<std::string>& expected) {
  for (const auto& e : expected) ASSERT_EQ(Next(listener, probe), e);
}

TEST(ServiceHost, SignalsDriveTheServiceAndItsReportsReachTheNotifySocket) {
  using Signal = platform::ChildProcess::Signal;
  ScratchDir scratch;
  struct Case {
    const char* name;
    std::string address;
    std::vector<std::pair<Signal, std::vector<std::string>>> steps;
    std::string journal;
  } cases[] = {
      {"pause, continue, stop",
       "@ql-h5-notify-" + RandomSuffix(),
       {{Signal::User1,
         {"STATUS=pause pending", "STATUS=pause pending", "STATUS=pause pending", "STATUS=paused"}},
        {Signal::User2,
         {"STATUS=continue pending", "STATUS=continue pending", "STATUS=continue pending",
          "READY=1\nSTATUS=running"}},
        {Signal::Terminate, {"STOPPING=1\nSTATUS=stop pending", "STATUS=stopped"}}},
       "create\nexecute\npause\ncontinue\ndestroy\n"},
      {"hang-up checks the lists and never ends the service",
       "@ql-h5-notify-" + RandomSuffix(),
       {{Signal::HangUp, {}},
        {Signal::Terminate, {"STOPPING=1\nSTATUS=stop pending", "STATUS=stopped"}}},
       "create\nexecute\nparamchange\ndestroy\n"},
      {"interrupt while paused",
       scratch.Str() + "/notify",
       {{Signal::User1,
         {"STATUS=pause pending", "STATUS=pause pending", "STATUS=pause pending", "STATUS=paused"}},
        {Signal::Interrupt, {"STOPPING=1\nSTATUS=stop pending", "STATUS=stopped"}}},
       "create\nexecute\npause\ndestroy\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listener = platform::NotifyListener::Create(c.address);
    ASSERT_TRUE(listener.has_value());
    const std::string journal = scratch.Str() + "/journal-" + RandomSuffix();
    auto probe =
        platform::ChildProcess::Start(ProbePath(), {journal}, {"NOTIFY_SOCKET=" + c.address});
    ASSERT_TRUE(probe.has_value());
    ExpectReports(*listener, *probe, {"STATUS=start pending", "READY=1\nSTATUS=running"});
    for (const auto& [signal, reports] : c.steps) {
      ASSERT_TRUE(probe->Send(signal));
      ExpectReports(*listener, *probe, reports);
    }
    EXPECT_EQ(probe->Wait(), 0);
    EXPECT_EQ(platform::ReadWholeFile(journal).value_or(""), c.journal);
  }
}

// A control signal sent while the program starts (before the dispatcher has its handlers) does
// not end it: it waits, blocked, and is acted on once the service runs.
TEST(ServiceHost, ControlSignalsDuringStartUpAreActedOnOnceTheServiceRuns) {
  using Signal = platform::ChildProcess::Signal;
  ScratchDir scratch;
  const std::string address = "@ql-h5-notify-" + RandomSuffix();
  auto listener = platform::NotifyListener::Create(address);
  ASSERT_TRUE(listener.has_value());
  const std::string journal = scratch.Str() + "/journal";
  const std::string hold = scratch.Str() + "/hold";
  auto probe =
      platform::ChildProcess::Start(ProbePath(), {journal, hold}, {"NOTIFY_SOCKET=" + address});
  ASSERT_TRUE(probe.has_value());
  // ServiceCreate has begun (so main has blocked the signals) and waits for the hold file.
  while (platform::ReadWholeFile(journal).value_or("") != "create\n") {
    ASSERT_TRUE(probe->Running()) << "the probe ended during start-up";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(probe->Send(Signal::User1));
  ASSERT_TRUE(probe->Send(Signal::HangUp));
  ASSERT_TRUE(platform::WriteWholeFile(hold, "").ok());
  ExpectReports(*listener, *probe,
                {"STATUS=start pending", "READY=1\nSTATUS=running", "STATUS=pause pending",
                 "STATUS=pause pending", "STATUS=pause pending", "STATUS=paused"});
  ASSERT_TRUE(probe->Send(Signal::Terminate));
  ExpectReports(*listener, *probe, {"STOPPING=1\nSTATUS=stop pending", "STATUS=stopped"});
  EXPECT_EQ(probe->Wait(), 0);
  // The two pending signals may be delivered in either order.
  const std::string text = platform::ReadWholeFile(journal).value_or("");
  EXPECT_TRUE(text == "create\nexecute\nparamchange\npause\ndestroy\n" ||
              text == "create\nexecute\npause\nparamchange\ndestroy\n")
      << text;
}

// A socket error of the listener after its bind stops the service, which reports its stop as
// for a stop control, and ends the process with exit code 1 once the teardown has run; the error
// is in the listener's log file.
TEST(ServiceHost, AListenerSocketErrorStopsTheServiceAndTheProcessEndsWith1) {
  ScratchDir scratch;
  const std::string address = "@ql-h5-notify-" + RandomSuffix();
  auto listener = platform::NotifyListener::Create(address);
  ASSERT_TRUE(listener.has_value());
  const std::string journal = scratch.Str() + "/journal";
  const std::string log = scratch.Str() + "/QLUpdate.log";
  auto probe = platform::ChildProcess::Start(ProbePath(), {"--failing-listener", journal, log},
                                             {"NOTIFY_SOCKET=" + address});
  ASSERT_TRUE(probe.has_value());
  ExpectReports(*listener, *probe,
                {"STATUS=start pending", "READY=1\nSTATUS=running",
                 "STOPPING=1\nSTATUS=stop pending", "STATUS=stopped"});
  EXPECT_EQ(probe->Wait(), 1);
  const std::string message = "Error listening on interface: Socket operation on non-socket!";
  EXPECT_EQ(platform::ReadWholeFile(journal).value_or(""),
            "create\nexecute\nfailure: " + message + "\ndestroy\n");
  const std::string text = platform::ReadWholeFile(log).value_or("");
  EXPECT_NE(text.find("  " + message + "\r\n"), std::string::npos) << text;
}

#endif  // !_WIN32

}  // namespace
}  // namespace ql
