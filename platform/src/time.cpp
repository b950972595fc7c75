#include "brindle/system.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace Brindle::System {

std::string DateTime::ToIso8601() const
{
   // Floor division, so times before 1970 keep a millisecond part in 0..999.
   int64_t seconds = _utcMillis / 1000;
   int64_t millis = _utcMillis % 1000;
   if (millis < 0) {
      millis += 1000;
      --seconds;
   }
   time_t t = static_cast<time_t>(seconds);
   struct tm parts {};
   if (gmtime_r(&t, &parts) == nullptr) {
      return "invalid-time";
   }
   char text[64];
   std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                 parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                 static_cast<int>(millis));
   return text;
}

DateTime GetUtcDateTime()
{
   struct timespec now {};
   clock_gettime(CLOCK_REALTIME, &now);
   return DateTime(static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
}

void QuickExit(int status)
{
   // The log is written unbuffered, so there is nothing left to flush.
   _exit(status);
}

} // namespace Brindle::System
