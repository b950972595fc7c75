// Fuzzes the request dispatcher as the HTTP mode calls it (no connection, so
// every function is allowed), inside the sandbox of fuzz_support.h.
#include "fuzz_support.h"

#include "requestProcessor.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Nothing beyond the sandbox.
void OrxFuzz::SetUpTarget() {}

void OrxFuzz::FuzzOne(const std::string& input)
{
   const std::string request = OrxFuzz::SubstituteWorkspace(input);

   std::string response;
   const bool keepOpen = OrxTest::ProcessToText(nullptr, request, response);
   if (!keepOpen) {
      OrxFuzz::Fail("a request without a connection was refused", input);
   }
   OrxFuzz::CheckDispatchedAnswer(request, response, input);
}
