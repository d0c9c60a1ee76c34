#include "platform/MainThreadTasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ql::platform {
namespace {

// Counts how many tasks run at the same moment; the largest number seen must stay 1.
struct Overlap {
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  void Task() {
    const int n = ++now;
    int m = most.load();
    while (n > m && !most.compare_exchange_weak(m, n)) {
    }
    std::this_thread::yield();
    --now;
  }
};

TEST(MainThreadTasks, PostedTasksRunOnTheLoopThreadOneAtATime) {
  const auto mainId = std::this_thread::get_id();
  constexpr int kThreads = 8, kTasksEach = 50;
  Overlap overlap;
  std::atomic<int> onMain{0}, ranOnLoop{0}, finished{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&] {
      while (!MainLoopRunning()) std::this_thread::yield();
      for (int i = 0; i < kTasksEach; ++i) {
        bool ran = false;
        const bool onLoop = RunOnMainThread([&] {
          overlap.Task();
          if (std::this_thread::get_id() == mainId) ++onMain;
          ran = true;
        });
        // The poster only returns once its task has run.
        EXPECT_TRUE(ran);
        if (onLoop) ++ranOnLoop;
      }
      ++finished;
    });
  }
  RunMainLoop([&] { return finished == kThreads; });
  for (auto& p : posters) p.join();
  EXPECT_EQ(onMain, kThreads * kTasksEach);
  EXPECT_EQ(ranOnLoop, kThreads * kTasksEach);
  EXPECT_EQ(overlap.most, 1);
  EXPECT_FALSE(MainLoopRunning());
}

TEST(MainThreadTasks, WithoutALoopPostersRunTheirTasksThemselvesOneAtATime) {
  ASSERT_FALSE(MainLoopRunning());
  Overlap overlap;
  std::atomic<int> inline_{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 8; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        const auto self = std::this_thread::get_id();
        bool onSelf = false;
        if (!RunOnMainThread([&] {
              overlap.Task();
              onSelf = std::this_thread::get_id() == self;
            }))
          ++inline_;
        EXPECT_TRUE(onSelf);
      }
    });
  }
  for (auto& p : posters) p.join();
  EXPECT_EQ(inline_, 400);
  EXPECT_EQ(overlap.most, 1);
}

TEST(MainThreadTasks, QuitEndsTheLoopAndLaterPostsRunInline) {
  std::atomic<bool> posted{false};
  std::thread poster([&] {
    while (!MainLoopRunning()) std::this_thread::yield();
    EXPECT_TRUE(RunOnMainThread([] {}));
    posted = true;
    Quit();
  });
  RunMainLoop();
  poster.join();
  EXPECT_TRUE(posted);
  int runs = 0;
  EXPECT_FALSE(RunOnMainThread([&] { ++runs; }));
  EXPECT_EQ(runs, 1);
}

TEST(MainThreadTasks, QuitBeforeTheLoopStartsIsNotLost) {
  Quit();
  int checks = 0;
  // The early quit ends this loop after its first check (a lost quit would run it to 1000)...
  RunMainLoop([&] { return ++checks >= 1000; }, std::chrono::milliseconds(1));
  EXPECT_EQ(checks, 1);
  EXPECT_FALSE(MainLoopRunning());
  // ...and only this loop: the next one runs until its own predicate says stop.
  RunMainLoop([&] { return ++checks == 4; }, std::chrono::milliseconds(1));
  EXPECT_EQ(checks, 4);
}

TEST(MainThreadTasks, NestedPostsRunAtOnceAndErrorsReachThePoster) {
  std::thread poster([&] {
    while (!MainLoopRunning()) std::this_thread::yield();
    int inner = 0;
    EXPECT_TRUE(RunOnMainThread([&] { RunOnMainThread([&] { ++inner; }); }));
    EXPECT_EQ(inner, 1);
    EXPECT_THROW(RunOnMainThread([] { throw std::runtime_error("task failed"); }),
                 std::runtime_error);
    Quit();
  });
  RunMainLoop();
  poster.join();
  // The same without a loop.
  int inner = 0;
  RunOnMainThread([&] { RunOnMainThread([&] { ++inner; }); });
  EXPECT_EQ(inner, 1);
  EXPECT_THROW(RunOnMainThread([] { throw std::logic_error("x"); }), std::logic_error);
}

TEST(MainThreadTasks, TasksQueuedWhenTheLoopEndsStillRun) {
  // The predicate ends the loop while posters are waiting; each of them must come back with
  // its task done.
  std::atomic<int> done{0}, started{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 16; ++t) {
    posters.emplace_back([&] {
      ++started;
      int ran = 0;
      RunOnMainThread([&] { ++ran; });
      EXPECT_EQ(ran, 1);
      ++done;
    });
  }
  RunMainLoop([&] { return started == 16; });
  for (auto& p : posters) p.join();
  EXPECT_EQ(done, 16);
}

}  // namespace
}  // namespace ql::platform
