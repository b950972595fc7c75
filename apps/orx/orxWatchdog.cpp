// The service manager's watchdog.
#include "orxWatchdog.h"

#include "orxLog.h"

#include "brindle/functor.h"
#include "brindle/service.h"
#include "brindle/system.h"

#include <utility>

namespace Orx {

using Brindle::Service::LogLevel;

Watchdog::Watchdog(std::chrono::microseconds interval, Hooks hooks) : _interval(interval), _hooks(std::move(hooks)) {}

Watchdog::~Watchdog()
{
   Stop();
}

void Watchdog::Start()
{
   // A second Start while the thread runs does nothing.
   if (!_thread.joinable()) {
      _thread = std::thread([this] { Run(); });
   }
}

void Watchdog::Stop()
{
   {
      // stopping is set under the mutex, so Run's wait predicate cannot miss it between its check
      // and its sleep.
      std::lock_guard<std::mutex> lock(_probes->mutex);
      _probes->stopping = true;
   }
   _probes->changed.notify_all();
   if (_thread.joinable()) {
      _thread.join();
   }
}

Watchdog::Hooks Watchdog::PlatformHooks()
{
   Hooks hooks;
   hooks.onIo = [](Task task) { Brindle::Service::RunOnIoThread(Brindle::Functor<void>(std::move(task))); };
   hooks.onPool = [](Task task) {
      Brindle::System::GetThreadPool()->QueueWork(Brindle::Functor<void>(std::move(task)));
   };
   hooks.notify = [](const std::string& state) { return Brindle::Service::NotifyServiceManager(state); };
   return hooks;
}

std::string Watchdog::StuckNoLock(Clock::time_point now) const
{
   // A probe counts as stuck once it has been pending for half the interval or more: with a 20 s
   // interval, a probe queued 10 s ago and not yet run.
   const auto bound = _interval / 2;
   const Probes& p = *_probes;
   const bool io = p.io.pending && now - p.io.since >= bound;
   const bool pool = p.pool.pending && now - p.pool.since >= bound;
   if (!io && !pool) {
      return {};
   }
   // When both are stuck the older one is named; equal times name the I/O threads.
   const bool ioFirst = io && (!pool || p.io.since <= p.pool.since);
   const Probe& stuck = ioFirst ? p.io : p.pool;
   return std::string(ioFirst ? "the I/O threads have" : "the thread pool has") + " not run a task for " +
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now - stuck.since).count()) + " ms";
}

void Watchdog::SendNoLock(std::unique_lock<std::mutex>& lock, Probe Probes::*part,
                          const std::function<void(Task)>& queue)
{
   Probe& probe = (*_probes).*part;
   // A probe still out is not sent again, so its since keeps the time it was first queued.
   if (probe.pending) {
      return;
   }
   probe.pending = true;
   probe.since = Clock::now();
   // Unlocked while queueing, since the task takes the same mutex and a hook may run it at once.
   lock.unlock();
   // The task holds its own shared_ptr to the probes, so it can still run after the Watchdog is
   // gone.
   queue([probes = _probes, part] {
      std::lock_guard<std::mutex> done(probes->mutex);
      ((*probes).*part).pending = false;
   });
   lock.lock();
}

void Watchdog::Run()
{
   // Twice per interval, as the manager's documentation advises; each round
   // sends the probes that came back and pings only while none is stuck.
   const auto round = _interval / 4;
   // A local copy keeps the probes alive for the whole loop.
   std::shared_ptr<Probes> probes = _probes;
   bool reported = false;
   std::unique_lock<std::mutex> lock(probes->mutex);
   while (!probes->stopping) {
      SendNoLock(lock, &Probes::io, _hooks.onIo);
      SendNoLock(lock, &Probes::pool, _hooks.onPool);
      // The check runs right after sending, so a probe just queued is never stuck; only one from
      // an earlier round can be.
      const std::string stuck = StuckNoLock(Clock::now());
      lock.unlock();
      if (stuck.empty()) {
         _hooks.notify("WATCHDOG=1");
         if (reported) {
            LogLine(LogLevel::info, "Watchdog: the agent makes progress again; telling systemd it is alive");
            reported = false;
         }
      } else if (!reported) {
         // Said once: the manager restarts the agent when the interval has
         // passed without a ping, and its journal then names the watchdog.
         LogText(LogLevel::error, "Watchdog: " + stuck + "; no longer telling systemd that the agent is alive, "
                                  "so it restarts the agent once WatchdogSec has passed");
         reported = true;
      }
      lock.lock();
      // Sleeps a quarter interval, e.g. 5 s of a 20 s one, unless Stop wakes it sooner.
      probes->changed.wait_for(lock, round, [&] { return probes->stopping; });
   }
}

} // namespace Orx
