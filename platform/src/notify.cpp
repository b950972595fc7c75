// The service manager's side of the process: its watchdog and its
// notifications, through libsystemd.
#include "brindle/service.h"

#include "io.h"

#include <systemd/sd-daemon.h>

#include <boost/asio/post.hpp>

#include <charconv>
#include <cstdlib>
#include <cstring>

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

} // namespace Brindle::Service
