// Platform internals: constructors behind the system factory and the
// application frame, reachable by the platform's own code and its tests.
#pragma once

#include "brindle/object.h"
#include "brindle/service.h"
#include "brindle/system.h"

#include <chrono>
#include <cstddef>
#include <string>

namespace Brindle::Detail {

// Defined with the TCP socket code.
void NewTCPServerSocket(Ref<System::TCPServerSocket>& out);

// A new, unstarted command.
void NewSysCommand(Ref<System::SysCommand>& command);

struct ThreadPoolOptions {
   // Beyond this many workers, new items wait for a free worker.
   std::size_t maxThreads = 512;
   // Idle workers beyond this many end after idleTimeout.
   std::size_t keepIdle = 2;
   std::chrono::milliseconds idleTimeout{30000};
   // Where failures of work items go; null: the application's root logger
   // (or standard error before there is one).
   Ref<Service::Logger> logger;
   // False (the application's pool): an item no thread can start yet waits
   // for one, and the failure is logged. True (the HTTP service's pool):
   // QueueWork throws SystemException instead and keeps nothing, so the
   // caller can answer at once.
   bool refuseWithoutWorker = false;
};

// A pool of its own (the application's pool is made by InitApp).
void NewThreadPool(Ref<System::ThreadPool>& out, const ThreadPoolOptions& options = {});

// Worker threads currently alive in a pool made by NewThreadPool.
std::size_t GetThreadCount(System::ThreadPool* pool);

// A root logger writing to path (opened for appending, created 0640), or to
// standard error when path cannot be opened.
void NewFileLogger(const std::string& path, const std::string& name, Ref<Service::Logger>& out);

// Level word or number ("error", "info", "12") to a level; false when text
// is none of these.
bool ParseLogLevel(const std::string& text, int& level);
void SetLoggerLevel(Service::Logger* logger, int level);

// The application's root logger, or null before InitApp.
Ref<Service::Logger> RootLogger();

// Logs through the root logger, or to standard error before InitApp.
void LogPlatformMessage(Service::LogLevel level, const std::string& message);

} // namespace Brindle::Detail
