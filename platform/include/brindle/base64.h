// Base64 encoding as the host's closed libraries offer it.
#pragma once

#include <cstddef>
#include <cstdint>

// Standard Base64 without line breaks. On success *out is a NUL-terminated
// text the caller releases with free().
bool Base64_EasyEncode(const uint8_t* data, size_t length, char** out);
