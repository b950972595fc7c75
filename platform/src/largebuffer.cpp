// Huge-page backing for large buffers about to be filled.

#include "brindle/system.h"

#include <sys/mman.h>

#include <cstdint>

namespace Brindle::System {

void AdviseLargeBuffer(void* data, std::size_t size)
{
   // Only whole, aligned huge pages inside the buffer can be backed by them;
   // below a few of those the gain is not worth a system call.
   constexpr std::uintptr_t HugePage = std::uintptr_t{2} << 20;
   if (data == nullptr || size < 4 * HugePage) {
      return;
   }
   const auto start = reinterpret_cast<std::uintptr_t>(data);
   const std::uintptr_t begin = (start + HugePage - 1) & ~(HugePage - 1);
   const std::uintptr_t end = (start + size) & ~(HugePage - 1);
   if (end > begin) {
      // A refusal (no transparent huge pages) changes nothing but speed.
      (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
   }
}

} // namespace Brindle::System
