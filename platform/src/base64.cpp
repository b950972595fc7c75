// Base64 text of a byte buffer, one line, with '=' padding.

#include "brindle/base64.h"
#include "brindle/system.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// EVP_EncodeBlock takes an int length; larger inputs go through in pieces
// whose size is a multiple of 3, so no padding appears between them.
constexpr size_t EncodeChunk = size_t{3} << 24; // 48 MiB in, 64 MiB out

} // namespace

bool Base64_EasyEncode(const uint8_t* data, size_t length, char** out)
{
   if (!out) {
      return false;
   }
   *out = nullptr;
   if (length > 0 && !data) {
      return false;
   }
   // 4 output bytes per started group of 3, plus the terminating NUL.
   const size_t groups = length / 3 + (length % 3 != 0 ? 1 : 0);
   if (groups > (SIZE_MAX - 1) / 4) {
      return false;
   }
   const size_t outSize = groups * 4 + 1;
   auto* text = static_cast<char*>(std::malloc(outSize));
   if (!text) {
      return false;
   }
   Brindle::System::AdviseLargeBuffer(text, outSize);
   text[0] = '\0';

   size_t written = 0;
   for (size_t offset = 0; offset < length;) {
      const size_t piece = length - offset < EncodeChunk ? length - offset : EncodeChunk;
      const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text + written),
                                    data + offset, static_cast<int>(piece));
      if (n < 0) {
         std::free(text);
         return false;
      }
      written += static_cast<size_t>(n);
      offset += piece;
   }
   text[written] = '\0';
   *out = text;
   return true;
}

namespace Brindle {

namespace {

void EncodeGroups(const uint8_t* data, std::size_t length, std::string& out)
{
   // Whole groups only (length is a multiple of 3 except at the end), in
   // pieces EVP_EncodeBlock's int length can take.
   const std::size_t start = out.size();
   out.resize(start + (length + 2) / 3 * 4);
   std::size_t written = start;
   for (std::size_t offset = 0; offset < length;) {
      const std::size_t piece = length - offset < EncodeChunk ? length - offset : EncodeChunk;
      const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written), data + offset,
                                    static_cast<int>(piece));
      written += static_cast<std::size_t>(n < 0 ? 0 : n);
      offset += piece;
   }
   out.resize(written);
}

} // namespace

void Base64StreamEncoder::Append(const uint8_t* data, std::size_t length, std::string& out)
{
   if (length == 0) {
      return;
   }
   if (_carried > 0) {
      while (_carried < 3 && length > 0) {
         _carry[_carried++] = *data++;
         --length;
      }
      if (_carried < 3) {
         return;
      }
      EncodeGroups(_carry, 3, out);
      _carried = 0;
   }
   const std::size_t whole = length - length % 3;
   EncodeGroups(data, whole, out);
   for (std::size_t i = whole; i < length; ++i) {
      _carry[_carried++] = data[i];
   }
}

void Base64StreamEncoder::Finish(std::string& out)
{
   EncodeGroups(_carry, _carried, out);
   _carried = 0;
}

} // namespace Brindle
