// The agent's wall clock.
#include "orxClock.h"

#include <sys/time.h>

namespace Orx {

int32_t GetTime()
{
   struct timeval now;
   gettimeofday(&now, nullptr);
   return static_cast<int32_t>(now.tv_sec);
}

} // namespace Orx
