// The service manager's watchdog: pinged while both the I/O threads and the
// pool run tasks, not pinged (and the reason logged) while either is stuck.
#include "orxWatchdog.h"
#include "orx_request_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace {

::testing::Environment* const logEnvironment =
   ::testing::AddGlobalTestEnvironment(new OrxTest::AgentLogEnvironment());

using namespace std::chrono_literals;
using OrxTest::LogCapture;

// An agent whose I/O threads or pool can be made to hang: a hung part keeps
// its tasks until it is let go.
class FakeAgent {
public:
   Orx::Watchdog::Hooks Hooks()
   {
      Orx::Watchdog::Hooks hooks;
      hooks.onIo = [this](Orx::Watchdog::Task task) { Queue(_ioHung, _ioHeld, std::move(task)); };
      hooks.onPool = [this](Orx::Watchdog::Task task) { Queue(_poolHung, _poolHeld, std::move(task)); };
      hooks.notify = [this](const std::string& state) {
         if (state == "WATCHDOG=1") {
            ++_pings;
         }
         return true;
      };
      return hooks;
   }

   void Hang(bool io, bool pool)
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _ioHung = io;
      _poolHung = pool;
   }

   // Lets both parts go: what they held runs now.
   void Recover()
   {
      std::deque<Orx::Watchdog::Task> run;
      {
         std::lock_guard<std::mutex> lock(_mutex);
         _ioHung = _poolHung = false;
         run.swap(_ioHeld);
         run.insert(run.end(), _poolHeld.begin(), _poolHeld.end());
         _poolHeld.clear();
      }
      for (auto& task : run) {
         task();
      }
   }

   int Pings() const { return _pings.load(); }

   size_t Held()
   {
      std::lock_guard<std::mutex> lock(_mutex);
      return _ioHeld.size() + _poolHeld.size();
   }

private:
   void Queue(bool& hung, std::deque<Orx::Watchdog::Task>& held, Orx::Watchdog::Task task)
   {
      {
         std::lock_guard<std::mutex> lock(_mutex);
         if (hung) {
            held.push_back(std::move(task));
            return;
         }
      }
      task();
   }

   std::mutex _mutex;
   bool _ioHung = false;
   bool _poolHung = false;
   std::deque<Orx::Watchdog::Task> _ioHeld;
   std::deque<Orx::Watchdog::Task> _poolHeld;
   std::atomic<int> _pings{0};
};

template <class Predicate>
bool WaitFor(Predicate done, std::chrono::milliseconds limit = 5000ms)
{
   const auto until = std::chrono::steady_clock::now() + limit;
   while (!done()) {
      if (std::chrono::steady_clock::now() >= until) {
         return false;
      }
      std::this_thread::sleep_for(5ms);
   }
   return true;
}

const auto Interval = 400ms;

TEST(WatchdogTest, PingsWhileBothPartsMakeProgress)
{
   FakeAgent agent;
   LogCapture log;
   Orx::Watchdog watchdog(Interval, agent.Hooks());
   watchdog.Start();
   EXPECT_TRUE(WaitFor([&] { return agent.Pings() >= 4; })) << agent.Pings();
   watchdog.Stop();
   const int pings = agent.Pings();
   std::this_thread::sleep_for(Interval);
   EXPECT_EQ(agent.Pings(), pings) << "pinged after Stop";
   EXPECT_EQ(log.Text().find("Watchdog:"), std::string::npos) << log.Text();
}

TEST(WatchdogTest, AStuckPartStopsThePingsWithItsReasonUntilItRecovers)
{
   struct Case {
      const char* name;
      bool io;
      bool pool;
      const char* reason;
   };
   for (const Case& c : {Case{"I/O threads", true, false, "Watchdog: the I/O threads have not run a task for "},
                         Case{"pool", false, true, "Watchdog: the thread pool has not run a task for "}}) {
      SCOPED_TRACE(c.name);
      FakeAgent agent;
      LogCapture log;
      Orx::Watchdog watchdog(Interval, agent.Hooks());
      watchdog.Start();
      ASSERT_TRUE(WaitFor([&] { return agent.Pings() >= 1; }));
      agent.Hang(c.io, c.pool);
      ASSERT_TRUE(WaitFor([&] { return log.Text().find(c.reason) != std::string::npos; })) << log.Text();
      // Once the reason is out, no ping until the part runs tasks again:
      // the manager's interval passes in silence.
      const int stalled = agent.Pings();
      std::this_thread::sleep_for(Interval + Interval / 2);
      EXPECT_EQ(agent.Pings(), stalled);
      EXPECT_NE(log.Text().find("no longer telling systemd that the agent is alive, so it restarts the agent "
                                "once WatchdogSec has passed"),
                std::string::npos)
         << log.Text();
      // Said once, not once per round.
      const std::string text = log.Text();
      EXPECT_EQ(text.find(c.reason), text.rfind(c.reason)) << text;

      agent.Recover();
      EXPECT_TRUE(WaitFor([&] { return agent.Pings() > stalled; }));
      EXPECT_TRUE(log.Has("info", "Watchdog: the agent makes progress again; telling systemd it is alive"))
         << log.Text();
      watchdog.Stop();
   }
}

TEST(WatchdogTest, AProbeThatRunsAfterStopTouchesNothingFreed)
{
   FakeAgent agent;
   {
      Orx::Watchdog watchdog(Interval, agent.Hooks());
      agent.Hang(true, true);
      watchdog.Start();
      // One probe of each part is out and held; none more while they are.
      ASSERT_TRUE(WaitFor([&] { return agent.Held() == 2; }));
      std::this_thread::sleep_for(Interval / 2);
      EXPECT_EQ(agent.Held(), 2u);
   }
   // The watchdog is gone; its held probes run now (under ASan a freed
   // object would show).
   agent.Recover();
   EXPECT_EQ(agent.Held(), 0u);
}

} // namespace
