#include "ctlDecode.h"

#include "ctlStream.h"

#include <cstdint>
#include <string>
#include <sys/mman.h>

namespace OrxCtl {

void ReserveLarge(std::string& text, size_t size)
{
   if (size <= text.capacity()) {
      return;
   }
   text.reserve(size);
   constexpr uintptr_t HugePage = uintptr_t{2} << 20;
   if (text.capacity() < 4 * HugePage) {
      return;
   }
   // Only the part not yet filled, in whole aligned huge pages.
   const auto start = reinterpret_cast<uintptr_t>(text.data()) + text.size();
   const uintptr_t begin = (start + HugePage - 1) & ~(HugePage - 1);
   const uintptr_t end = (reinterpret_cast<uintptr_t>(text.data()) + text.capacity()) & ~(HugePage - 1);
   if (end > begin) {
      (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE); // only a hint
   }
}

namespace {

// Runs a whole-buffer decode; false with the reason when the data is bad.
template <typename Decode>
bool Decoded(std::string& why, Decode&& decode)
{
   try {
      decode();
      return true;
   } catch (const DecodeError& e) {
      why = e.what();
      return false;
   }
}

} // namespace

bool Base64Decode(std::string_view text, std::string& out, std::string& why)
{
   out.clear();
   ReserveLarge(out, text.size() / 4 * 3 + 3);
   return Decoded(why, [&] {
      Base64Stream decoder([&](std::string_view piece) { out.append(piece); });
      decoder.Feed(text);
      decoder.Finish();
   });
}

bool Gunzip(std::string_view data, std::string& out, std::string& why, size_t maxOutput)
{
   out.clear();
   // Log text shrinks several times; room for eight times the input (never
   // more than the limit) is reserved, not touched, and doubles when short.
   ReserveLarge(out, std::min(maxOutput, data.size() <= maxOutput / 8 ? data.size() * 8 : maxOutput));
   return Decoded(why, [&] {
      GunzipStream inflater(
         [&](std::string_view piece) {
            if (out.size() + piece.size() > out.capacity()) {
               ReserveLarge(out, std::min(maxOutput, std::max(out.capacity() * 2,
                                                              out.size() + piece.size())));
            }
            out.append(piece);
         },
         maxOutput);
      inflater.Feed(data);
      inflater.Finish();
   });
}

} // namespace OrxCtl
