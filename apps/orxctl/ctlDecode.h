// Decoding of the agent's log transfer held whole: Base64 of gzip data.
#pragma once

#include <string>
#include <string_view>

namespace OrxCtl {

// Reserves room for size bytes in text. A large reservation is backed by
// huge pages where the system offers them, so filling it costs far fewer
// page faults (a log is hundreds of megabytes).
void ReserveLarge(std::string& text, size_t size);

// Decodes standard Base64; line breaks and blanks are skipped. False on any
// other character, bad padding or a truncated quantum.
bool Base64Decode(std::string_view text, std::string& out, std::string& why);

// Inflates gzip data of one or more concatenated members (a gzip file may be
// several members back to back). Stops with an error if the output would
// exceed maxOutput bytes.
bool Gunzip(std::string_view data, std::string& out, std::string& why,
            size_t maxOutput = size_t(1) << 32);

} // namespace OrxCtl
