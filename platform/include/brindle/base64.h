// Base64 encoding as the host's closed libraries offer it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Standard Base64 without line breaks. On success *out is a NUL-terminated
// text the caller releases with free().
bool Base64_EasyEncode(const uint8_t* data, size_t length, char** out);

namespace Brindle {

// Base64 of data handed over in pieces: together the same text as
// Base64_EasyEncode of the whole data, so a large input can be encoded and
// sent piece by piece.
class Base64StreamEncoder {
public:
   // Appends to out the text of every complete 3-byte group so far; up to two
   // bytes wait for the next piece.
   void Append(const uint8_t* data, std::size_t length, std::string& out);
   // Appends the last group, padded; the encoder then starts afresh.
   void Finish(std::string& out);

private:
   uint8_t _carry[3] = {};
   std::size_t _carried = 0;
};

} // namespace Brindle
