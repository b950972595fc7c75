// The service manager's watchdog: told the agent is alive only while its I/O
// threads and its thread pool both make progress.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Orx {

class Watchdog {
public:
   using Clock = std::chrono::steady_clock;
   using Task = std::function<void()>;
   // How the watchdog reaches the agent and the manager: queue a task on the
   // I/O threads, queue one on the pool, send a notification.
   struct Hooks {
      std::function<void(Task)> onIo;
      std::function<void(Task)> onPool;
      std::function<bool(const std::string&)> notify;
   };

   // interval: the manager's watchdog time; the agent pings about twice as
   // often and stops once a probe has been stuck for half of it.
   Watchdog(std::chrono::microseconds interval, Hooks hooks);
   // Stops the pings (Stop).
   ~Watchdog();
   Watchdog(const Watchdog&) = delete;
   Watchdog& operator=(const Watchdog&) = delete;

   void Start();
   // Ends the pinging thread; probes still queued then do nothing.
   void Stop();

   // The hooks of the running agent: the platform's I/O threads and pool,
   // and the service manager.
   static Hooks PlatformHooks();

private:
   // One part's probe: whether one is out, and since when.
   struct Probe {
      bool pending = false;
      Clock::time_point since;
   };
   // What the probes share with the thread; held by the probes too, so a
   // probe that runs after Stop touches nothing freed.
   struct Probes {
      std::mutex mutex;
      std::condition_variable changed;
      bool stopping = false;
      Probe io;
      Probe pool;
   };

   void Run();
   // Sends the part's probe through queue unless one is out already; lock
   // is held on entry and on return.
   void SendNoLock(std::unique_lock<std::mutex>& lock, Probe Probes::*part, const std::function<void(Task)>& queue);
   // The part that is stuck longest past the bound, or empty.
   std::string StuckNoLock(Clock::time_point now) const;

   const std::chrono::microseconds _interval;
   Hooks _hooks;
   std::shared_ptr<Probes> _probes = std::make_shared<Probes>();
   std::thread _thread;
};

} // namespace Orx
