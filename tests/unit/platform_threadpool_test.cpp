/*
 * Tests the thread pool that Detail::NewThreadPool builds with a file logger. It covers growth
 * past blocked items, a thread bound, the ending of idle workers, logging of exceptions, release
 * of an item's references, and shutdown with items that end or never do. PoolTest gives each test
 * a temporary directory, a log it can read back, and a Gate that holds queued items until it
 * opens. TearDown and Gate's destructor open it, so no worker stays blocked after a failure.
 * Arrives and WaitFor poll until a limit and return false instead of hanging.
 */
#include "brindle/functor.h"
#include "brindle/service.h"
#include "brindle/system.h"

#include "factory.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <sstream>
#include <thread>

using namespace Brindle;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Released in the destructor so that a failing test never leaves workers
// blocked forever.
class Gate {
public:
   ~Gate() { Open(); }
   void Open()
   {
      // exchange lets only the first Open set the promise; a second set_value would throw.
      if (!_opened.exchange(true)) {
         _promise.set_value();
      }
   }
   void Wait() { _future.wait(); }

private:
   std::promise<void> _promise;
   // _promise is declared before _future and so is built first. The shared future lets many
   // workers wait on one gate at once.
   std::shared_future<void> _future = _promise.get_future().share();
   std::atomic<bool> _opened{false};
};

class PoolTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      char pattern[] = "/tmp/brindle-pool-XXXXXX";
      _dir = mkdtemp(pattern);
      Detail::NewFileLogger(_dir + "/pool.log", "pool", _logger);
   }
   void TearDown() override
   {
      _gate.Open();
      fs::remove_all(_dir);
   }

   Ref<System::ThreadPool> MakePool(Detail::ThreadPoolOptions options = {})
   {
      // Every pool logs through the test's logger, so Log() shows its messages.
      options.logger = _logger;
      Ref<System::ThreadPool> pool;
      Detail::NewThreadPool(pool, options);
      return pool;
   }

   std::string Log() const
   {
      std::ifstream in(_dir + "/pool.log");
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
   }

   // Queues n items that each count down started and then wait for the gate.
   void QueueBlocked(System::ThreadPool* pool, int n, std::latch& started)
   {
      for (int i = 0; i < n; ++i) {
         pool->QueueWork(Functor<void>([this, &started] {
            // Each item counts down before it blocks, so the latch reaches zero only once all n
            // items are running.
            started.count_down();
            _gate.Wait();
         }));
      }
   }

   static bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s)
   {
      auto end = std::chrono::steady_clock::now() + limit;
      while (!condition()) {
         if (std::chrono::steady_clock::now() > end) {
            return false;
         }
         std::this_thread::sleep_for(5ms);
      }
      return true;
   }

   std::string _dir;
   Ref<Service::Logger> _logger;
   Gate _gate;
};

bool Arrives(std::latch& latch, std::chrono::milliseconds limit = 10s)
{
   auto end = std::chrono::steady_clock::now() + limit;
   // try_wait does not block, which lets the loop give up at the limit.
   while (!latch.try_wait()) {
      if (std::chrono::steady_clock::now() > end) {
         return false;
      }
      std::this_thread::sleep_for(2ms);
   }
   return true;
}

} // namespace

TEST_F(PoolTest, GrowsSoBlockedItemsNeverHoldBackNewOnes)
{
   Ref<System::ThreadPool> pool = MakePool();
   // All 60 items block at once, so every one of them must be on its own worker before the latch
   // opens.
   std::latch started(60);
   QueueBlocked(pool.Get(), 60, started);
   EXPECT_TRUE(Arrives(started)) << "all blocking items must run at once";

   std::latch later(1);
   pool->QueueWork(Functor<void>([&] { later.count_down(); }));
   EXPECT_TRUE(Arrives(later)) << "a new item starts while 60 items block";
   EXPECT_GE(Detail::GetThreadCount(pool.Get()), 61u);
   _gate.Open();
   pool->Shutdown(10'000'000);
}

TEST_F(PoolTest, BeyondTheBoundItemsWaitForAFreeWorker)
{
   Detail::ThreadPoolOptions options;
   // With a bound of 3, three blocked items occupy every worker. The five extra items must stay
   // queued, running none and starting no fourth thread, until the gate opens.
   options.maxThreads = 3;
   Ref<System::ThreadPool> pool = MakePool(options);
   std::latch firstThree(3);
   QueueBlocked(pool.Get(), 3, firstThree);
   ASSERT_TRUE(Arrives(firstThree));
   std::atomic<int> extraRan{0};
   for (int i = 0; i < 5; ++i) {
      pool->QueueWork(Functor<void>([&] { ++extraRan; }));
   }
   std::this_thread::sleep_for(100ms);
   EXPECT_EQ(extraRan.load(), 0);
   EXPECT_EQ(Detail::GetThreadCount(pool.Get()), 3u);
   _gate.Open();
   EXPECT_TRUE(WaitFor([&] { return extraRan.load() == 5; }));
   pool->Shutdown(10'000'000);
}

TEST_F(PoolTest, IdleWorkersEnd)
{
   Detail::ThreadPoolOptions options;
   // After the gate opens, five of the six workers should end after 100 ms idle, and one should
   // stay.
   options.keepIdle = 1;
   options.idleTimeout = 100ms;
   Ref<System::ThreadPool> pool = MakePool(options);
   std::latch started(6);
   QueueBlocked(pool.Get(), 6, started);
   ASSERT_TRUE(Arrives(started));
   EXPECT_EQ(Detail::GetThreadCount(pool.Get()), 6u);
   _gate.Open();
   EXPECT_TRUE(WaitFor([&] { return Detail::GetThreadCount(pool.Get()) == 1; }))
      << Detail::GetThreadCount(pool.Get()) << " workers left";
   // The remaining worker still serves, and the pool grows again.
   std::latch again(2);
   // Each of the two items waits for the other, so both arrive only if the pool grows back to two
   // workers.
   pool->QueueWork(Functor<void>([&] { again.count_down(); again.wait(); }));
   pool->QueueWork(Functor<void>([&] { again.count_down(); again.wait(); }));
   EXPECT_TRUE(Arrives(again));
   pool->Shutdown(10'000'000);
}

TEST_F(PoolTest, ExceptionsAreLoggedAndThePoolGoesOn)
{
   Ref<System::ThreadPool> pool = MakePool();
   std::atomic<int> ran{0};
   pool->QueueWork(Functor<void>([] { throw std::runtime_error("first failure"); }));
   // An exception that is not a std::exception is logged as "unknown exception".
   pool->QueueWork(Functor<void>([] { throw 42; }));
   for (int i = 0; i < 10; ++i) {
      pool->QueueWork(Functor<void>([&] { ++ran; }));
   }
   EXPECT_TRUE(WaitFor([&] { return ran.load() == 10; }));
   EXPECT_TRUE(WaitFor([&] {
      std::string log = Log();
      return log.find("] pool: Unhandled exception in work item: first failure\n") != std::string::npos &&
             log.find("] pool: Unhandled exception in work item: unknown exception\n") != std::string::npos;
   })) << Log();
   pool->Shutdown(10'000'000);
}

namespace {
class Tracked : public ObjectImpl {
public:
   explicit Tracked(std::atomic<int>* destroyed) : _destroyed(destroyed) {}
   ~Tracked() override { ++*_destroyed; }
   void Work() { ++_calls; }
   std::atomic<int> _calls{0};

private:
   std::atomic<int>* _destroyed;
};
} // namespace

TEST_F(PoolTest, ItemReleasesItsReferencesAfterRunning)
{
   Ref<System::ThreadPool> pool = MakePool();
   std::atomic<int> destroyed{0};
   {
      Ref<Tracked> object(new Tracked(&destroyed));
      // The functor holds a reference to object. Once the block ends, the queued item's reference
      // is the last one, so the object's destruction shows the item released it after running.
      pool->QueueWork(MakeFunctor(object.Get(), &Tracked::Work));
   }
   // The worker stays alive (idle), but the object must go with the item.
   EXPECT_TRUE(WaitFor([&] { return destroyed.load() == 1; }));
   EXPECT_EQ(destroyed.load(), 1);
   pool->Shutdown(10'000'000);
}

TEST_F(PoolTest, ShutdownWaitsForRunningItemsThatEnd)
{
   Ref<System::ThreadPool> pool = MakePool();
   std::atomic<bool> finished{false};
   std::latch started(1);
   pool->QueueWork(Functor<void>([&] {
      started.count_down();
      std::this_thread::sleep_for(200ms);
      finished = true;
   }));
   ASSERT_TRUE(Arrives(started));
   pool->Shutdown(10'000'000);
   EXPECT_TRUE(finished.load()) << "Shutdown returned before the running item ended";
}

TEST_F(PoolTest, ShutdownReturnsNearItsLimitWhileAnItemNeverEnds)
{
   Ref<System::ThreadPool> pool = MakePool();
   std::latch started(1);
   QueueBlocked(pool.Get(), 1, started);
   ASSERT_TRUE(Arrives(started));
   auto begin = std::chrono::steady_clock::now();
   // 300'000 microseconds is 0.3 s; the blocked item never ends, so Shutdown returns after roughly
   // that limit.
   pool->Shutdown(300'000);
   auto took = std::chrono::steady_clock::now() - begin;
   EXPECT_GE(took, 250ms);
   EXPECT_LT(took, 5s);

   std::atomic<bool> ran{false};
   pool->QueueWork(Functor<void>([&] { ran = true; }));
   std::this_thread::sleep_for(50ms);
   EXPECT_FALSE(ran.load()) << "work queued after Shutdown must not run";
   // Work queued after the shutdown is dropped, and the log says so.
   EXPECT_NE(Log().find("dropped"), std::string::npos) << Log();
   _gate.Open();
   // Opening the gate lets the stuck worker finish, after which the pool holds no threads.
   EXPECT_TRUE(WaitFor([&] { return Detail::GetThreadCount(pool.Get()) == 0; }));
}

TEST_F(PoolTest, WaitForShutdownEndsAWaitingItemAtTheShutdown)
{
   Ref<System::ThreadPool> pool = MakePool();
   // With no shutdown begun, a 10 ms wait returns false.
   EXPECT_FALSE(pool->WaitForShutdown(10'000)) << "no shutdown has begun";

   std::latch started(1);
   std::atomic<int> rounds{0};
   std::atomic<bool> ended{false};
   // As the installation poll waits: a minute between rounds.
   pool->QueueWork(Functor<void>([&] {
      started.count_down();
      do {
         ++rounds;
      } while (!pool->WaitForShutdown(60'000'000));
      ended = true;
   }));
   ASSERT_TRUE(Arrives(started));
   pool->Shutdown(30'000'000);
   EXPECT_TRUE(ended.load()) << "the item still waited when Shutdown returned";
   EXPECT_EQ(rounds.load(), 1);
   EXPECT_EQ(Log().find("still run"), std::string::npos) << Log();
   EXPECT_TRUE(pool->WaitForShutdown(60'000'000)) << "a shut-down pool answers at once";
}
