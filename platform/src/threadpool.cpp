/*
 * Runs queued work items on detached pthread workers that are started on demand up to a maximum
 * and retire after an idle timeout while more than keepIdle remain. QueueWork appends to a
 * mutex-guarded deque and either wakes an idle worker or starts a new one. Workers pop items, run
 * them outside the lock and count them in _running. Shutdown sets the stopping flag, drops items
 * not yet started and waits, within a time limit, for running ones; WaitForShutdown blocks other
 * threads until that flag is set. Each worker holds a reference to the pool, so the object
 * outlives every thread.
 */
#include "brindle/exception.h"
#include "brindle/service.h"
#include "brindle/system.h"

#include "factory.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>

namespace Brindle::Detail {

namespace {

using Service::LogLevel;

// Enough for the agent's work (no item keeps large buffers on its stack) while
// hundreds of blocked workers stay cheap.
constexpr std::size_t WorkerStackSize = 2 * 1024 * 1024;

class ThreadPoolImpl : public ObjectImpl, public System::ThreadPool {
public:
   explicit ThreadPoolImpl(const ThreadPoolOptions& options) : _options(options)
   {
      // With zero, no worker could ever start and queued work would never run, so the bound is
      // raised to one.
      if (_options.maxThreads == 0) {
         _options.maxThreads = 1;
      }
   }

   void QueueWork(const Functor<void>& work) override
   {
      if (!work) {
         return;
      }
      bool dropped = false;
      bool startFailed = false;
      bool wake = false;
      {
         std::unique_lock<std::mutex> lock(_mutex);
         if (_stopping) {
            dropped = true;
         } else {
            _queue.push_back(work);
            // _idle counts workers waiting in Work; when they are at least as many as the queued
            // items, one will take the new item. For example, 2 idle and a queue of 2 wakes one,
            // while 1 idle and a queue of 2 starts a worker if the maximum allows.
            if (_idle >= _queue.size()) {
               wake = true;
            } else if (_threads < _options.maxThreads) {
               int error = StartWorkerNoLock();
               startFailed = error != 0;
               // After a failed start, the item stays queued when some worker exists. With no
               // worker and refuseWithoutWorker set, it is removed again and the caller gets the
               // exception; otherwise it stays queued and is only logged.
               if (startFailed && _threads > 0) {
                  wake = true;
               } else if (startFailed && _options.refuseWithoutWorker) {
                  _queue.pop_back();
                  throw SystemException(std::string("cannot start a worker thread: ") + std::strerror(error));
               }
            }
         }
      }
      // Outside the lock, so the woken worker does not wait for it again.
      if (wake) {
         _wake.notify_one();
      }
      if (dropped) {
         Log(LogLevel::error, "Thread pool is shut down; a work item queued after the shutdown is dropped");
      } else if (startFailed) {
         Log(LogLevel::error, "Cannot start a worker thread; the work item waits for a free worker");
      }
   }

   void Shutdown(int64_t timeLimitUsec) override
   {
      std::deque<Functor<void>> pending;
      std::size_t stillRunning = 0;
      {
         std::unique_lock<std::mutex> lock(_mutex);
         _stopping = true;
         // Taking the items out means no worker starts them; they are destroyed outside the lock
         // below.
         pending.swap(_queue);
         _wake.notify_all();
         _stopRequested.notify_all();
         // Only running items are waited for: idle workers see _stopping and leave on their own.
         auto done = [this] { return _running == 0; };
         if (timeLimitUsec < 0) {
            _finished.wait(lock, done);
         } else {
            _finished.wait_for(lock, std::chrono::microseconds(timeLimitUsec), done);
         }
         stillRunning = _running;
      }
      if (!pending.empty()) {
         Log(LogLevel::error, "Thread pool shut down with " + std::to_string(pending.size()) +
                                 " work item(s) not yet started; they are dropped");
      }
      if (stillRunning > 0) {
         Log(LogLevel::info, "Thread pool shut down while " + std::to_string(stillRunning) +
                                " work item(s) still run; they are left to end on their own");
      }
      // Destroyed here, outside the lock: their references may run destructors
      // that queue work or log.
      pending.clear();
   }

   bool WaitForShutdown(int64_t timeLimitUsec) override
   {
      std::unique_lock<std::mutex> lock(_mutex);
      // A negative limit becomes zero, so the call then only reports whether shutdown has begun.
      return _stopRequested.wait_for(lock, std::chrono::microseconds(std::max<int64_t>(timeLimitUsec, 0)),
                                     [this] { return _stopping; });
   }

   std::size_t ThreadCount()
   {
      std::lock_guard<std::mutex> lock(_mutex);
      return _threads;
   }

private:
   // 0, or the error that kept the thread from starting.
   int StartWorkerNoLock()
   {
      pthread_attr_t attr;
      if (int error = pthread_attr_init(&attr); error != 0) {
         return error;
      }
      // Workers are never joined; their exits are visible only through _threads.
      pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
      pthread_attr_setstacksize(&attr, WorkerStackSize);
      // Asynchronous signals go to threads outside the pool: a worker blocked
      // in a script run is not interrupted by them.
      sigset_t all, old;
      sigfillset(&all);
      // A new thread inherits its creator's signal mask, so blocking everything around
      // pthread_create gives the worker a full mask; the caller's own mask is restored right
      // after.
      pthread_sigmask(SIG_SETMASK, &all, &old);
      IncRef(); // held by the worker until it ends
      pthread_t thread;
      int rc = pthread_create(&thread, &attr, &ThreadPoolImpl::WorkerMain, this);
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      pthread_attr_destroy(&attr);
      if (rc != 0) {
         DecRef(); // never the last: the caller holds a reference
         return rc;
      }
      ++_threads;
      return 0;
   }

   static void* WorkerMain(void* arg)
   {
      auto* self = static_cast<ThreadPoolImpl*>(arg);
      self->Work();
      // This may drop the last reference and delete the pool, so self is not touched afterwards;
      // Work has already released the lock.
      self->DecRef();
      return nullptr;
   }

   void Work()
   {
      std::unique_lock<std::mutex> lock(_mutex);
      for (;;) {
         if (_queue.empty()) {
            if (_stopping) {
               break;
            }
            ++_idle;
            bool woken = _wake.wait_for(lock, _options.idleTimeout, [this] { return !_queue.empty() || _stopping; });
            --_idle;
            // A timeout retires the worker only while more than keepIdle threads exist; with
            // keepIdle 2 and 3 threads, one leaves.
            if (!woken && _threads > _options.keepIdle) {
               break;
            }
            continue;
         }
         Functor<void> item = std::move(_queue.front());
         _queue.pop_front();
         ++_running;
         // The lock is released while the item runs, so other workers and QueueWork proceed, and
         // an item may queue more work.
         lock.unlock();
         Run(item);
         lock.lock();
         --_running;
         // Shutdown waits on _finished for _running to reach zero.
         if (_running == 0) {
            _finished.notify_all();
         }
      }
      // Still under the lock taken at the top of Work.
      --_threads;
   }

   void Run(Functor<void>& item)
   {
      try {
         item();
      } catch (const std::exception& e) {
         Log(LogLevel::error, std::string("Unhandled exception in work item: ") + e.what());
      } catch (...) {
         Log(LogLevel::error, "Unhandled exception in work item: unknown exception");
      }
      try {
         // Releases the item's references before the worker waits again.
         item = Functor<void>();
      } catch (...) {
         Log(LogLevel::error, "Unhandled exception in work item: raised while releasing it");
      }
   }

   void Log(LogLevel level, const std::string& message)
   {
      if (_options.logger) {
         _options.logger->LogMessage(level, message);
      } else {
         LogPlatformMessage(level, message);
      }
   }

   ThreadPoolOptions _options;
   // The NoLock members expect their caller to hold it.
   std::mutex _mutex;
   std::condition_variable _wake;
   std::condition_variable _finished;
   std::condition_variable _stopRequested;
   std::deque<Functor<void>> _queue;
   std::size_t _threads = 0;
   std::size_t _idle = 0;
   std::size_t _running = 0;
   bool _stopping = false;
};

} // namespace

void NewThreadPool(Ref<System::ThreadPool>& out, const ThreadPoolOptions& options)
{
   out = new ThreadPoolImpl(options);
}

std::size_t GetThreadCount(System::ThreadPool* pool)
{
   // A pool of any other kind reports 0 threads.
   auto* impl = dynamic_cast<ThreadPoolImpl*>(pool);
   return impl ? impl->ThreadCount() : 0;
}

} // namespace Brindle::Detail
