// The service manager's side of the process: its watchdog and its
// notifications, through libsystemd.
#include "brindle/service.h"

#include "io.h"

#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>

#include <boost/asio/post.hpp>

#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <sys/uio.h>

namespace Brindle::Service {

void RunOnIoThread(const Functor<void>& work)
{
   boost::asio::post(Detail::IoContext(), [work] { work(); });
}

int64_t ServiceWatchdogUsec()
{
   // sd_watchdog_enabled() would compare WATCHDOG_PID with this process,
   // which a daemon that forked never matches; the manager still watches
   // the process its pid file names, this one.
   const char* text = std::getenv("WATCHDOG_USEC");
   if (text == nullptr || std::getenv("NOTIFY_SOCKET") == nullptr) {
      return 0;
   }
   int64_t usec = 0;
   const char* end = text + std::strlen(text);
   auto [rest, ec] = std::from_chars(text, end, usec);
   return ec == std::errc() && rest == end && usec > 0 ? usec : 0;
}

bool NotifyServiceManager(const std::string& state)
{
   return sd_notify(0, state.c_str()) > 0;
}

bool JournalAvailable()
{
   static const bool available = access("/run/systemd/journal/socket", W_OK) == 0;
   return available;
}

namespace {

// Hands records to the journal on a thread of its own: the journal's socket
// blocks while journald is behind, and no request or I/O thread may wait
// on it. Bounded: records beyond the bound are dropped and counted, and the
// count goes to the journal with the next record that fits.
class JournalWriter {
public:
   static constexpr size_t MaxQueued = 4096;

   bool Queue(std::vector<std::pair<std::string, std::string>> fields)
   {
      std::scoped_lock lock(_lock);
      if (_queue.size() >= MaxQueued) {
         ++_dropped;
         return false;
      }
      _queue.push_back(std::move(fields));
      if (!_started) {
         _started = true;
         std::thread([this] { Run(); }).detach();
      }
      _wake.notify_one();
      return true;
   }

   void Flush(std::chrono::milliseconds limit)
   {
      std::unique_lock lock(_lock);
      _drained.wait_for(lock, limit, [this] { return _queue.empty() && !_sending; });
   }

private:
   void Run()
   {
      std::unique_lock lock(_lock);
      for (;;) {
         _wake.wait(lock, [this] { return !_queue.empty(); });
         auto fields = std::move(_queue.front());
         _queue.pop_front();
         const uint64_t dropped = std::exchange(_dropped, 0);
         _sending = true;
         lock.unlock();
         if (dropped > 0) {
            Send({{"MESSAGE", std::to_string(dropped) + " records did not reach the journal: it fell behind"},
                  {"PRIORITY", "4"}});
         }
         Send(fields);
         lock.lock();
         _sending = false;
         if (_queue.empty()) {
            _drained.notify_all();
         }
      }
   }

   static void Send(const std::vector<std::pair<std::string, std::string>>& fields)
   {
      std::vector<std::string> items;
      items.reserve(fields.size());
      std::vector<iovec> vector;
      vector.reserve(fields.size());
      for (const auto& [name, value] : fields) {
         items.push_back(name + "=" + value);
         vector.push_back(iovec{items.back().data(), items.back().size()});
      }
      sd_journal_sendv(vector.data(), static_cast<int>(vector.size()));
   }

   std::mutex _lock;
   std::condition_variable _wake;
   std::condition_variable _drained;
   std::deque<std::vector<std::pair<std::string, std::string>>> _queue;
   uint64_t _dropped = 0;
   bool _started = false;
   bool _sending = false;
};

// Never destroyed: its thread may still send while the process ends.
JournalWriter& Journal()
{
   static JournalWriter* const writer = new JournalWriter();
   return *writer;
}

} // namespace

bool SendToJournal(std::vector<std::pair<std::string, std::string>> fields)
{
   return Journal().Queue(std::move(fields));
}

void FlushJournal(std::chrono::milliseconds limit)
{
   if (JournalAvailable()) {
      Journal().Flush(limit);
   }
}

} // namespace Brindle::Service
