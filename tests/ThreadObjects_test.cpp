// Named events shared between processes, and the thread-utility module's objects.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "compat/ThreadObjects.h"
#include "platform/Files.h"
#include "platform/NamedEvent.h"
#include "platform/ProcessTesting.h"

namespace ql {
namespace {

namespace fs = std::filesystem;
using platform::ChildProcess;
using platform::NamedEvent;

std::string RandomSuffix() {
  std::random_device rd;
  return std::to_string(rd()) + "-" + std::to_string(rd());
}

class NamedEventTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string Probe() const {
#ifdef _WIN32
    return platform::ProgramDirectory() + "named_event_probe.exe";
#else
    return platform::ProgramDirectory() + "named_event_probe";
#endif
  }
  std::string File(const std::string& name) const {
    return (dir_ / name).string();
  }

  struct Probed {
    std::optional<ChildProcess> child;
    std::string report;
  };
  // Starts the probe and waits until it has written its report.
  Probed StartProbe(std::vector<std::string> args) {
    const std::string out = File("out-" + RandomSuffix());
    args.insert(args.begin(), out);
    Probed p;
    p.child = ChildProcess::Start(Probe(), args);
    if (!p.child) return p;
    while (!platform::FileExists(out) && p.child->Running())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    p.report = platform::ReadWholeFile(out).value_or("<no report>");
    return p;
  }

  const std::string name_ = "ql-h5-event-" + RandomSuffix();
  const fs::path dir_ = fs::temp_directory_path() / ("ql-h5-events-" + RandomSuffix());
};

TEST_F(NamedEventTest, SecondProcessOpensTheSameEventAndClosesOnlyItsOwnHandle) {
  {
    auto mine = NamedEvent::CreateOrOpen(name_);
    ASSERT_TRUE(mine.has_value());
    EXPECT_TRUE(mine->Created());
    EXPECT_TRUE(mine->IsSignalled());  // created signalled

    auto probe = StartProbe({"event", name_, "reset"});
    ASSERT_TRUE(probe.child.has_value());
    EXPECT_EQ(probe.report, "created=0 signalled=1\n");
    EXPECT_EQ(probe.child->Wait(), 0);
    EXPECT_FALSE(mine->IsSignalled());  // the child reset this very event

    // The child's end closed its handle only: the event is still here.
    auto again = NamedEvent::CreateOrOpen(name_);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->Created());
    mine->Set();
    EXPECT_TRUE(again->IsSignalled());  // manual reset: stays signalled
    EXPECT_TRUE(again->IsSignalled());
  }
  // Every handle is closed: the name is free, and a new event starts signalled.
  auto fresh = NamedEvent::CreateOrOpen(name_);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE(fresh->Created());
  EXPECT_TRUE(fresh->IsSignalled());
}

TEST_F(NamedEventTest, ClosingOurHandleLeavesTheEventThatAnotherProcessHolds) {
  const std::string release = File("release");
  auto probe = StartProbe({"event", name_, "hold", release});
  ASSERT_TRUE(probe.child.has_value());
  EXPECT_EQ(probe.report, "created=1 signalled=1\n");
  {
    auto mine = NamedEvent::CreateOrOpen(name_);
    ASSERT_TRUE(mine.has_value());
    EXPECT_FALSE(mine->Created());
    mine->Reset();
  }
  {
    auto again = NamedEvent::CreateOrOpen(name_);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->Created());      // still the child's event ...
    EXPECT_FALSE(again->IsSignalled());  // ... as we left it
  }
  ASSERT_TRUE(platform::WriteWholeFile(release, "").ok());
  EXPECT_EQ(probe.child->Wait(), 0);
  auto fresh = NamedEvent::CreateOrOpen(name_);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE(fresh->Created());
}

#ifndef _WIN32
// A process that dies without closing leaves its named objects behind on POSIX; the next process
// to come must not inherit their state.
TEST_F(NamedEventTest, EventLeftByAKilledProcessIsReplacedBySignalledOne) {
  {
    auto probe = StartProbe({"event", name_, "reset", "hold", File("never")});
    ASSERT_TRUE(probe.child.has_value());
    EXPECT_EQ(probe.report, "created=1 signalled=1\n");
  }  // killed while it holds the event, reset
  auto next = NamedEvent::CreateOrOpen(name_);
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(next->Created());
  EXPECT_TRUE(next->IsSignalled());
}
#endif

TEST_F(NamedEventTest, ThreadObjectsShareTheirEventsWithAnotherProcess) {
  InitThreadObjects();
  ThreadObjectSet& o = ThreadObjects();
  ASSERT_TRUE(o.criticalSection && o.criticalThreadEvent && o.criticalThreadEvent2 &&
              o.plainCriticalSection && o.criticalThreadEventH);
  ASSERT_TRUE(o.criticalThreadEvent->HasEvent() && o.criticalThreadEvent2->HasEvent());
  // The second object is a second handle to the first one's event.
  EXPECT_FALSE(o.criticalThreadEvent2->Created());
  if (o.criticalThreadEvent->Created()) {
    EXPECT_TRUE(o.criticalThreadEvent2->IsSignalled());
  }
  o.criticalThreadEvent->ResetEvent();
  EXPECT_FALSE(o.criticalThreadEvent2->IsSignalled());
  o.criticalThreadEvent2->SetEvent();
  EXPECT_TRUE(o.criticalThreadEvent->IsSignalled());
  { std::lock_guard<CriticalSection> lock(*o.criticalSection); }

  auto probe = StartProbe({"threads"});
  ASSERT_TRUE(probe.child.has_value());
  EXPECT_EQ(probe.report, "event=0,0 eventH=0\n");
  EXPECT_EQ(probe.child->Wait(), 0);

  FinishThreadObjects();
  EXPECT_FALSE(o.criticalSection || o.criticalThreadEvent || o.criticalThreadEvent2 ||
               o.plainCriticalSection || o.criticalThreadEventH);
}

}  // namespace
}  // namespace ql
