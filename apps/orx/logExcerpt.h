// Bounded texts for the log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Orx {

// Texts from clients and commands (requests, responses, command output) are
// logged whole up to this size; beyond it only their start, so that a large
// request, a fetched log or a chatty script cannot grow the agent's log by
// its own size.
constexpr size_t LogExcerptLimit = 4096;

// text itself up to LogExcerptLimit bytes; beyond it the first
// LogExcerptLimit bytes (less a UTF-8 sequence cut in half) followed by
// " ... (N bytes in all)".
inline std::string LogExcerpt(std::string_view text)
{
   if (text.size() <= LogExcerptLimit) {
      return std::string(text);
   }
   size_t cut = LogExcerptLimit;
   // Back up over continuation bytes to the start of the cut sequence.
   for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) {
      --cut;
   }
   if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
      cut = LogExcerptLimit; // not UTF-8 anyway
   }
   return std::string(text.substr(0, cut)) + " ... (" + std::to_string(text.size()) + " bytes in all)";
}

} // namespace Orx
