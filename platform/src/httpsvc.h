// Internal knobs of the HTTP service.
#pragma once

#include "brindle/http.h"

#include <chrono>

namespace Brindle::Detail {

// How long a connection may take for each step before it is closed.
struct HttpTimeouts {
   std::chrono::milliseconds header{30000}; // from the first byte to the end of the header
   std::chrono::milliseconds body{30000};   // the whole body
   std::chrono::milliseconds idle{60000};   // waiting for the next request on a kept-alive connection
   std::chrono::milliseconds write{30000};  // writing one reply
};

// Changes the time limits of a service made by CreateHttpSvc; connections
// accepted afterwards use them. Does nothing for a service of another kind.
void SetHttpTimeouts(Http::HttpSvc* svc, const HttpTimeouts& timeouts);

} // namespace Brindle::Detail
