// The agent's wall clock in whole seconds, which tests may replace.
#pragma once

#include <atomic>
#include <cstdint>

namespace Orx {

// Wall-clock seconds since the epoch, from the system.
int32_t GetTime();

// Threads: any thread may read it while another replaces its source.
class Clock {
public:
   using Source = int32_t (*)();

   int32_t Now() const
   {
      Source source = _source.load();
      return source != nullptr ? source() : GetTime();
   }

   // Replaces the system clock (tests of time limits); null restores it.
   void SetSource(Source source) { _source.store(source); }

private:
   std::atomic<Source> _source{nullptr};
};

} // namespace Orx
