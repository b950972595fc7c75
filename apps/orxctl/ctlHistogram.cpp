/*
 * Records latencies in microseconds into a fixed table of counters: one bucket per microsecond
 * below 2048, then 1024 buckets for each power of two, with the largest values folded into the
 * last bucket. BucketOf and BucketLow are inverses on a bucket's lower bound, and Percentile walks
 * the counts in order up to the requested rank.
 */
#include "ctlHistogram.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace OrxCtl {

namespace {
constexpr unsigned SubBits = 10;                 // 1024 sub-buckets per power of two
// Below this each microsecond has its own bucket; the first band starts here, at 2048, with
// buckets 2 us wide.
constexpr uint64_t ExactLimit = 2u << SubBits;   // 2048
// The number of bands of 1024 buckets; a shift above 32 (values from 2^43 us) lands in the last
// bucket.
constexpr unsigned MaxShift = 32;
} // namespace
// 2048 exact buckets plus 32 bands of 1024, so 34816 counters, all zero.
LatencyHistogram::LatencyHistogram() : _buckets(ExactLimit + MaxShift * (1u << SubBits), 0) {}

size_t LatencyHistogram::BucketOf(uint64_t v)
{
   if (v < ExactLimit) {
      return static_cast<size_t>(v);
   }
   // Worked case: 5000 has bit_width 13, so shift is 2, 5000 >> 2 is 1250, sub is 226 and the
   // bucket is 2048 + 1024 + 226 = 3298.
   unsigned shift = std::bit_width(v) - (SubBits + 1);
   if (shift > MaxShift) {
      return ExactLimit + MaxShift * (1u << SubBits) - 1;
   }
   uint64_t sub = (v >> shift) - (1u << SubBits);
   return static_cast<size_t>(ExactLimit + (shift - 1) * (1u << SubBits) + sub);
}

uint64_t LatencyHistogram::BucketLow(size_t bucket)
{
   if (bucket < ExactLimit) {
      return bucket;
   }
   size_t rel = bucket - ExactLimit;
   // Inverse of BucketOf on the lower bound: bucket 3298 gives rel 1250, shift 2, sub 1250 and
   // 1250 << 2 = 5000.
   unsigned shift = static_cast<unsigned>(rel >> SubBits) + 1;
   uint64_t sub = (rel & ((1u << SubBits) - 1)) + (1u << SubBits);
   return sub << shift;
}

uint64_t LatencyHistogram::BucketWidth(size_t bucket)
{
   if (bucket < ExactLimit) {
      return 1;
   }
   // The band's step, 2^shift: 4 for bucket 3298, so it holds 5000 to 5003.
   return uint64_t(1) << (((bucket - ExactLimit) >> SubBits) + 1);
}

void LatencyHistogram::Record(uint64_t micros)
{
   ++_buckets[BucketOf(micros)];
   ++_count;
   _max = std::max(_max, micros);
}

uint64_t LatencyHistogram::Percentile(double p) const
{
   if (_count == 0) {
      return 0;
   }
   // With 10 values and p = 50 the rank is 5; the clamp turns a p near 0 into rank 1 and guards p
   // above 100.
   auto rank = static_cast<uint64_t>(std::ceil(p / 100.0 * static_cast<double>(_count)));
   rank = std::clamp<uint64_t>(rank, 1, _count);
   uint64_t seen = 0;
   for (size_t b = 0; b < _buckets.size(); ++b) {
      seen += _buckets[b];
      if (seen >= rank) {
         // Exact buckets have width 1, so width / 2 is 0 and the value itself is returned; bucket
         // 3298 gives 5002 unless Max is smaller.
         return std::min(BucketLow(b) + BucketWidth(b) / 2, _max);
      }
   }
   // Record adds to a bucket and to _count together, so the walk normally reaches the rank before
   // this point.
   return _max;
}

} // namespace OrxCtl
