/*
 * Exercises the platform core through Google Test: Ref counting, Functor ownership, mutexes and
 * Synchronized guards, DateTime formatting, the XML Config reader, and the process-wide
 * application from InitApp through Run and Shutdown. Helpers at the top give each test a scratch
 * directory and whole-file reads and writes. Tracked counts its destructions through an atomic
 * owned by the test, so lifetimes can be asserted exactly. staticUse is computed before main, and
 * its test only reads the results. AppTest asserts that no application exists yet, so nothing
 * earlier in the process may call InitApp.
 */
#include "brindle/functor.h"
#include "brindle/object.h"
#include "brindle/service.h"
#include "brindle/system.h"

#include "config.h"
#include "factory.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

using namespace Brindle;
namespace fs = std::filesystem;

namespace {

// Scratch directory made on construction and removed with everything in it on destruction, so a
// test's files go even when an ASSERT returns early.
class TempDir {
public:
   TempDir()
   {
      // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable array,
      // not a string literal.
      char pattern[] = "/tmp/brindle-core-XXXXXX";
      _path = mkdtemp(pattern);
   }
   ~TempDir() { fs::remove_all(_path); }
   std::string File(const std::string& name) const { return _path + "/" + name; }
   const std::string& Path() const { return _path; }

private:
   std::string _path;
};

void WriteFile(const std::string& path, const std::string& text)
{
   // The temporary stream is flushed and closed at the end of this statement, so the file is
   // complete before the caller loads it; an existing file is truncated.
   std::ofstream(path) << text;
}

std::string ReadFile(const std::string& path)
{
   // A file that cannot be opened gives an empty string rather than an error, which lets the log
   // polling in AppTest simply retry.
   std::ifstream in(path);
   std::stringstream s;
   s << in.rdbuf();
   return s.str();
}

// Counts its destructions, so a test sees a double or missing delete.
class Tracked : public ObjectImpl {
public:
   explicit Tracked(std::atomic<int>* destroyed) : _destroyed(destroyed) {}
   ~Tracked() override { ++*_destroyed; }
   // After one Bump, Add(2, 3) gives 2 + 3 + 1 = 6, the value FunctorTest expects.
   int Add(int a, int b) { return a + b + _bias; }
   void Bump() { ++_bias; }
   int _bias = 0;

private:
   std::atomic<int>* _destroyed;
};

class DerivedTracked : public Tracked {
public:
   using Tracked::Tracked;
};

} // namespace

TEST(RefTest, CopiesMovesAndConversionsCountExactly)
{
   std::atomic<int> destroyed{0};
   auto* raw = new DerivedTracked(&destroyed);
   {
      // Wrapping a fresh object takes the first reference, so the count starts at 1.
      Ref<DerivedTracked> a(raw);
      EXPECT_EQ(raw->GetRefCount(), 1);
      Ref<DerivedTracked> b = a;
      EXPECT_EQ(raw->GetRefCount(), 2);
      Ref<Tracked> base = b; // derived to base
      EXPECT_EQ(raw->GetRefCount(), 3);
      // A move hands over the reference instead of adding one: the count stays 3 and b is left
      // empty.
      Ref<DerivedTracked> moved(std::move(b));
      EXPECT_EQ(b.Get(), nullptr);
      EXPECT_EQ(raw->GetRefCount(), 3);
      a = a; // self-assignment keeps the count
      EXPECT_EQ(raw->GetRefCount(), 3);
      // a and moved point at the same object, so a releases its own hold while taking moved's: 3
      // drops to 2.
      a = std::move(moved);
      EXPECT_EQ(raw->GetRefCount(), 2);
      base.Clear();
      EXPECT_EQ(raw->GetRefCount(), 1);
      EXPECT_EQ(destroyed.load(), 0);
      // A Ref built from the raw pointer adds a reference, back to 2, so setting a to null next
      // still leaves the object alive until the block ends.
      Ref<Object> asObject(a.Get());
      EXPECT_NE(asObject->ToString().find("DerivedTracked"), std::string::npos) << asObject->ToString();
      a = nullptr;
      EXPECT_EQ(destroyed.load(), 0);
   }
   // asObject, the last holder, goes out of scope only here; exactly one destruction shows that no
   // holder released twice.
   EXPECT_EQ(destroyed.load(), 1);
}

TEST(RefTest, AssigningAnotherObjectReleasesTheFirst)
{
   std::atomic<int> destroyed{0};
   Ref<Tracked> r(new Tracked(&destroyed));
   auto* second = new Tracked(&destroyed);
   // Assigning a raw pointer releases the old object at once, counted here, and takes a reference
   // on the new one.
   r = second;
   EXPECT_EQ(destroyed.load(), 1);
   EXPECT_EQ(second->GetRefCount(), 1);
   r.Clear();
   EXPECT_EQ(destroyed.load(), 2);
}

TEST(RefTest, ConcurrentCopiesDestroyOnce)
{
   std::atomic<int> destroyed{0};
   Ref<Tracked> shared(new Tracked(&destroyed));
   std::vector<std::thread> threads;
   for (int t = 0; t < 8; ++t) {
      // Each thread captures its own copy, so the count is 9 while they run; 8 threads of 20000
      // copy-and-move rounds stress the atomic count.
      threads.emplace_back([copy = shared] {
         for (int i = 0; i < 20000; ++i) {
            Ref<Tracked> a = copy;
            Ref<Tracked> b = std::move(a);
         }
      });
   }
   for (auto& t : threads) {
      t.join();
   }
   // Each captured copy goes when its thread's function returns, so only shared remains; a lost
   // update would show as a count other than 1.
   EXPECT_EQ(shared->GetRefCount(), 1);
   shared.Clear();
   EXPECT_EQ(destroyed.load(), 1);
}

TEST(FunctorTest, KeepsObjectAliveUntilLastCopyGoes)
{
   std::atomic<int> destroyed{0};
   Functor<int, int, int> f1;
   EXPECT_FALSE(f1);
   {
      Ref<Tracked> owner(new Tracked(&destroyed));
      owner->Bump();
      // The functor takes its own reference, so the object outlives owner leaving the block.
      f1 = MakeFunctor(owner.Get(), &Tracked::Add);
   }
   EXPECT_EQ(destroyed.load(), 0) << "the functor must hold the object";
   ASSERT_TRUE(f1);
   EXPECT_EQ(f1(2, 3), 6);
   Functor<int, int, int> f2 = f1;
   f1 = Functor<int, int, int>();
   EXPECT_EQ(destroyed.load(), 0) << "a copy still exists";
   EXPECT_EQ(f2(1, 1), 3);
   f2 = Functor<int, int, int>();
   EXPECT_EQ(destroyed.load(), 1);
}

namespace {
int plainCalls = 0;
void PlainFunction()
{
   ++plainCalls;
}
} // namespace

TEST(FunctorTest, PlainFunction)
{
   plainCalls = 0;
   Functor<void> f = MakeFunctor(&PlainFunction);
   f();
   f();
   EXPECT_EQ(plainCalls, 2);
}

TEST(LockTest, MutexReportsWhetherItIsHeld)
{
   Ref<System::Mutex> mutex;
   System::GetSystemFactory()->CreateMutex(mutex);
   ASSERT_TRUE(mutex);
   EXPECT_FALSE(mutex->IsLocked());
   std::promise<void> locked, release;
   // The promises order the threads: the main thread checks IsLocked only after the holder has the
   // lock, and the holder keeps it until release is set.
   std::thread holder([&] {
      System::Synchronized guard(mutex.Get());
      locked.set_value();
      release.get_future().wait();
   });
   locked.get_future().wait();
   // IsLocked reports a lock held by any thread, not only by the caller.
   EXPECT_TRUE(mutex->IsLocked()) << "held by another thread";
   release.set_value();
   holder.join();
   EXPECT_FALSE(mutex->IsLocked());
}

namespace {
class Counter : public System::LockableObjectImpl {
public:
   long _value = 0;
};
} // namespace

TEST(LockTest, SynchronizedExcludesAndReleases)
{
   Ref<Counter> counter(new Counter());
   std::vector<std::thread> threads;
   for (int t = 0; t < 4; ++t) {
      // The read and the separate write of _value are not atomic, so any gap in exclusion loses
      // increments and the total falls below 4 × 20000 = 80000.
      threads.emplace_back([&] {
         for (int i = 0; i < 20000; ++i) {
            System::Synchronized guard(counter.Get());
            EXPECT_TRUE(counter->IsLocked());
            long v = counter->_value;
            counter->_value = v + 1;
         }
      });
   }
   for (auto& t : threads) {
      t.join();
   }
   EXPECT_EQ(counter->_value, 80000);
   EXPECT_FALSE(counter->IsLocked());
   {
      System::Synchronized byReference(*counter);
      EXPECT_TRUE(counter->IsLocked());
   }
   EXPECT_FALSE(counter->IsLocked());
}

namespace {
// Linux lists one entry per thread of the process under /proc/self/task, so 1 means only the main
// thread exists.
std::size_t CountThreads()
{
   std::size_t n = 0;
   for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) {
      ++n;
   }
   return n;
}

// Locks and the pool made while statics are initialised; none may start a
// thread (the daemon forks after this).
struct StaticUse {
   bool lockedInside = false;
   bool unlockedAfter = false;
   std::size_t threads = 0;
};
StaticUse staticUse = [] {
   StaticUse use;
   Ref<Counter> counter(new Counter());
   {
      System::Synchronized guard(counter.Get());
      use.lockedInside = counter->IsLocked();
   }
   use.unlockedAfter = !counter->IsLocked();
   // The pool and a SysCommand are made before the count below, so any thread either started would
   // be counted.
   Ref<System::ThreadPool> pool = System::GetThreadPool();
   Ref<System::SysCommand> command;
   System::GetSystemFactory()->CreateSysCommand(command);
   use.threads = CountThreads();
   return use;
}();
} // namespace

TEST(LockTest, UsableDuringStaticInitialisationWithoutThreads)
{
   EXPECT_TRUE(staticUse.lockedInside);
   EXPECT_TRUE(staticUse.unlockedAfter);
   EXPECT_EQ(staticUse.threads, 1u);
}

TEST(TimeTest, Iso8601Table)
{
   struct Case {
      int64_t millis;
      const char* text;
   } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1, "1970-01-01T00:00:00.001Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {951782400000 + 999, "2000-02-29T00:00:00.999Z"},
      {1797119681123, "2026-12-12T23:54:41.123Z"},
   };
   // Each case formats milliseconds since the epoch; -1 shows a negative value going back into the
   // previous day rather than toward zero.
   for (const auto& c : cases) {
      EXPECT_EQ(System::DateTime(c.millis).ToIso8601(), c.text) << c.millis;
   }
   System::DateTime d(1797119681123);
   // GetUtcTime drops the milliseconds: 1797119681123 / 1000 = 1797119681.
   EXPECT_EQ(d.GetUtcTime(), 1797119681);
}

TEST(TimeTest, NowIsTheWallClock)
{
   int64_t before = static_cast<int64_t>(time(nullptr));
   System::DateTime now = System::GetUtcDateTime();
   int64_t after = static_cast<int64_t>(time(nullptr));
   EXPECT_GE(now.GetUtcTime(), before);
   EXPECT_LE(now.GetUtcTime(), after);
}

TEST(ConfigTest, MissingFileGivesDefaults)
{
   TempDir dir;
   Detail::Config config;
   config.Load(dir.File("absent.xml"));
   EXPECT_EQ(config.Get("authd/port", "902"), "902");
}

TEST(ConfigTest, ValuesByPathTrimmed)
{
   TempDir dir;
   WriteFile(dir.File("conf.xml"), "<?xml version=\"1.0\"?>\n"
                                   "<anything>\n"
                                   "  <authd>\n"
                                   "    <port>\n  1902 \n</port>\n"
                                   "    <address>127.0.0.1</address>\n"
                                   "  </authd>\n"
                                   "  <log><level>error</level></log>\n"
                                   "  <pidFile>/run/x.pid</pidFile>\n"
                                   "  <empty/>\n"
                                   "  <dup>first</dup><dup>second</dup>\n"
                                   "</anything>\n");
   Detail::Config config;
   config.Load(dir.File("conf.xml"));
   struct Case {
      const char* path;
      const char* expected;
   } cases[] = {
      {"authd/port", "1902"},   {"authd/address", "127.0.0.1"}, {"log/level", "error"},
      {"pidFile", "/run/x.pid"}, {"empty", ""},                   {"dup", "first"},
      {"port", "dflt"},          {"anything/pidFile", "dflt"},    {"authd/port/x", "dflt"},
   };
   for (const auto& c : cases) {
      // Paths start below the root element whatever its name, so "anything/pidFile" misses. Values
      // are trimmed, so "\n  1902 \n" gives "1902". An empty element gives "" rather than the
      // default, and a repeated one gives its first value. A path past a text element, or one not
      // starting from the root, gives the default.
      EXPECT_EQ(config.Get(c.path, "dflt"), c.expected) << c.path;
   }
}

TEST(ConfigTest, MalformedOrUnreadableFileThrowsWithFileLineAndReason)
{
   TempDir dir;
   struct Case {
      const char* name;
      const char* content;
      const char* expectInMessage;
   } cases[] = {
      {"mismatch.xml", "<c>\n<a>1</b>\n</c>\n", "line 2"},
      {"unclosed.xml", "<c>\n<a>1</a>\n\n", "line 4"},
      {"empty.xml", "", "no element found"},
      {"junk.xml", "<c></c>trailing", "junk after document element"},
   };
   for (const auto& c : cases) {
      WriteFile(dir.File(c.name), c.content);
      Detail::Config config;
      try {
         config.Load(dir.File(c.name));
         ADD_FAILURE() << c.name << " accepted";
      } catch (const Exception& e) {
         std::string message = e.what();
         EXPECT_NE(message.find(dir.File(c.name)), std::string::npos) << message;
         EXPECT_NE(message.find(c.expectInMessage), std::string::npos) << message;
      }
   }
   // A directory cannot be read as a file.
   Detail::Config config;
   // Reading a directory fails, and Load reports it with the same exception type as bad XML.
   EXPECT_THROW(config.Load(dir.Path()), Exception);
}

namespace {
std::atomic<int> deferredRuns{0};
std::atomic<pthread_t> deferredThread{};

void DeferredShutdown()
{
   deferredThread = pthread_self();
   ++deferredRuns;
   Service::GetApp()->Shutdown();
}

void SignalHandler(int)
{
   // Only the hand-over runs inside the handler; Shutdown itself runs later, outside signal
   // context.
   Service::RunOutsideSignal(&DeferredShutdown);
}
} // namespace

// The application is set up once per process, so one test covers its life.
TEST(AppTest, InitRunAndShutdown)
{
   TempDir dir;
   ASSERT_EQ(Service::GetApp(), nullptr);

   WriteFile(dir.File("bad.xml"), "<config><log>\n</config>");
   try {
      // A failed InitApp must leave no application, as checked below, so the later InitApp can
      // succeed.
      Service::InitApp(dir.File("bad.xml"), dir.Path(), "orx");
      FAIL() << "malformed configuration accepted";
   } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find("bad.xml, line 2"), std::string::npos) << e.what();
   }
   EXPECT_EQ(Service::GetApp(), nullptr);

   WriteFile(dir.File("conf.xml"), "<config><log><level>error</level></log><pidFile>" + dir.File("orx.pid") +
                                      "</pidFile><authd><port>1902</port></authd></config>");
   Ref<Service::AppInfo> info(new Service::AppInfo("Test App", "1.2.3", 7));
   Service::SetAppInfo(info.Get());
   Service::InitApp(dir.File("conf.xml"), dir.Path(), "orx");
   Service::App* app = Service::GetApp();
   ASSERT_NE(app, nullptr);
   EXPECT_THROW(Service::InitApp(dir.File("conf.xml"), dir.Path(), "orx"), Exception);

   EXPECT_EQ(app->GetConfigValue("authd/port", "902"), "1902");
   EXPECT_EQ(app->GetConfigValue("authd/address", ""), "");
   // Only a process that goes on to serve writes its id: a failing start must
   // leave the file of the agent that runs.
   struct stat pidStat {};
   // stat fails when the file does not exist, so a nonzero result shows InitApp left it unwritten.
   EXPECT_NE(stat(dir.File("orx.pid").c_str(), &pidStat), 0) << "process id file written by InitApp";
   app->WritePidFile();
   EXPECT_EQ(ReadFile(dir.File("orx.pid")), std::to_string(getpid()) + "\n");
   EXPECT_EQ(app->GetThreadPool().Get(), System::GetThreadPool().Get());

   Ref<Service::Logger> root = app->GetLogger();
   EXPECT_EQ(root->GetName(), "orx");
   Ref<Service::Logger> child;
   // The child has its own name but the level from the configuration, so info is filtered and
   // error is written.
   root->CreateLogger("ORX", child);
   EXPECT_EQ(child->GetName(), "ORX");
   EXPECT_FALSE(child->IsEnabled(Service::LogLevel::info)) << "log/level error from the configuration";
   child->Log(Service::LogLevel::info, "hidden %1", 1);
   child->Log(Service::LogLevel::error, "shown %1", 2);
   std::string log = ReadFile(dir.File("orx.log"));
   EXPECT_EQ(log.find("hidden"), std::string::npos) << log;
   EXPECT_NE(log.find(" error ["), std::string::npos) << log;
   EXPECT_NE(log.find("] ORX: shown 2\n"), std::string::npos) << log;
   struct stat st {};
   ASSERT_EQ(stat(dir.File("orx.log").c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0640u);

   // A signal handler hands its work over; it runs on a platform thread.
   struct sigaction action {};
   action.sa_handler = SignalHandler;
   sigemptyset(&action.sa_mask);
   struct sigaction old {};
   // The previous handler is saved here and restored after Run returns.
   ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
   auto running = std::async(std::launch::async, [app] { app->Run(); });
   EXPECT_EQ(running.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "Run returned before Shutdown";
   // raise sends the signal to this thread; the handler defers the work, the work calls Shutdown,
   // and Run on the async thread must then return within ten seconds.
   raise(SIGUSR1);
   ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
   EXPECT_EQ(deferredRuns.load(), 1);
   // Fails if the deferred work ran inline on the thread that took the signal.
   EXPECT_FALSE(pthread_equal(deferredThread.load(), pthread_self()));
   sigaction(SIGUSR1, &old, nullptr);

   // After a Shutdown, Run returns at once, from any thread.
   auto again = std::async(std::launch::async, [app] { app->Run(); });
   EXPECT_EQ(again.wait_for(std::chrono::seconds(10)), std::future_status::ready);
   app->Shutdown();
   app->Run();

   // The application pool runs work and logs failures through the root logger.
   std::promise<void> ran;
   System::GetThreadPool()->QueueWork(Functor<void>([&] { ran.set_value(); }));
   EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
   std::promise<void> threw;
   System::GetThreadPool()->QueueWork(Functor<void>([&] {
      // The promise is set before the throw, so the test wakes before the failure is logged and
      // must poll the file.
      threw.set_value();
      throw std::runtime_error("pool failure text");
   }));
   threw.get_future().wait();
   bool logged = false;
   // Polls up to 100 times at 50 ms, about five seconds, for the line logged under the root logger
   // name orx.
   for (int i = 0; i < 100 && !logged; ++i) {
      logged = ReadFile(dir.File("orx.log")).find("] orx: Unhandled exception in work item: pool failure text\n") !=
               std::string::npos;
      if (!logged) {
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
   }
   EXPECT_TRUE(logged) << ReadFile(dir.File("orx.log"));
}
