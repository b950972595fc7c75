/*
 * Tests that System::Timer runs its work once and releases it afterwards, that Cancel releases
 * pending work before returning and keeps it from running, and that a second Start replaces
 * pending work. Target counts its calls and reports its destruction through a counter the test
 * owns. WaitFor polls a condition every 2 ms until a limit.
 */
#include "brindle/functor.h"
#include "brindle/object.h"
#include "brindle/system.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

using namespace Brindle;
using namespace std::chrono_literals;

namespace {

class Target : public ObjectImpl {
public:
   explicit Target(std::atomic<int>* destroyed) : _destroyed(destroyed) {}
   ~Target() override { ++*_destroyed; }
   void Fire() { ++fired; }
   std::atomic<int> fired{0};

private:
   std::atomic<int>* _destroyed;
};

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s)
{
   const auto end = std::chrono::steady_clock::now() + limit;
   while (!condition()) {
      if (std::chrono::steady_clock::now() > end) {
         return false;
      }
      std::this_thread::sleep_for(2ms);
   }
   return true;
}

TEST(TimerTest, RunsItsWorkOnceAndThenLetsItGo)
{
   std::atomic<int> destroyed{0};
   Ref<Target> target(new Target(&destroyed));
   Ref<System::Timer> timer;
   System::CreateTimer(timer);
   timer->Start(20'000, MakeFunctor(target.Get(), &Target::Fire));
   ASSERT_TRUE(WaitFor([&] { return target->fired.load() == 1; }));
   // Clear drops the test's reference, leaving only the timer's, so the destruction count shows
   // whether the timer let go after firing.
   target.Clear();
   EXPECT_TRUE(WaitFor([&] { return destroyed.load() == 1; })) << "the timer kept its work after it ran";
}

TEST(TimerTest, CancelLetsGoOfTheWorkBeforeItReturns)
{
   std::atomic<int> destroyed{0};
   std::atomic<int> fired{0};
   Ref<System::Timer> timer;
   System::CreateTimer(timer);
   {
      Ref<Target> target(new Target(&destroyed));
      // The lambda copies the Ref, so when the block ends the pending work holds the target's only
      // reference.
      timer->Start(200'000, Functor<void>([target, &fired] {
         target->Fire();
         ++fired;
      }));
   }
   EXPECT_EQ(destroyed.load(), 0) << "the pending work holds its target";
   timer->Cancel();
   // The target must be destroyed inside Cancel, not later on the timer's thread.
   EXPECT_EQ(destroyed.load(), 1) << "Cancel returned while the work still held its target";
   // The sleep lasts well past the 200'000-microsecond delay, when the cancelled work would have
   // fired.
   std::this_thread::sleep_for(400ms);
   EXPECT_EQ(fired.load(), 0) << "cancelled work ran";
}

TEST(TimerTest, StartReplacesPendingWork)
{
   std::atomic<int> first{0};
   std::atomic<int> second{0};
   Ref<System::Timer> timer;
   System::CreateTimer(timer);
   timer->Start(100'000, Functor<void>([&] { ++first; }));
   // This Start replaces the first work. The 300 ms sleep passes the first work's 100 ms delay,
   // and the first work must still not have run.
   timer->Start(10'000, Functor<void>([&] { ++second; }));
   ASSERT_TRUE(WaitFor([&] { return second.load() == 1; }));
   std::this_thread::sleep_for(300ms);
   EXPECT_EQ(first.load(), 0);
   EXPECT_EQ(second.load(), 1);
}

} // namespace
