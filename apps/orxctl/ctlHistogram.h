// Latency histogram of the load generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace OrxCtl {

// Latency histogram in microseconds with bounded memory: exact below
// 2048 us, 1/1024 relative resolution above.
class LatencyHistogram {
public:
   LatencyHistogram();
   void Record(uint64_t micros);
   uint64_t Count() const { return _count; }
   uint64_t Max() const { return _max; }
   // The value at percentile p (0 < p <= 100); 0 when empty. Values in a
   // bucket wider than 1 us are reported as the bucket's middle, at most Max.
   uint64_t Percentile(double p) const;

   static size_t BucketOf(uint64_t micros);
   static uint64_t BucketLow(size_t bucket);
   static uint64_t BucketWidth(size_t bucket);

private:
   std::vector<uint64_t> _buckets;
   uint64_t _count = 0;
   uint64_t _max = 0;
};

} // namespace OrxCtl
