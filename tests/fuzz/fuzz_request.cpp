// Fuzzes the request dispatcher as the HTTP mode calls it (no connection, so
// every function is allowed), inside the sandbox of fuzz_support.h.
#include "fuzz_support.h"

#include "requestProcessor.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
   OrxFuzz::InitSandboxedAgent();
   return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   OrxFuzz::BoundScratch();
   const std::string input(reinterpret_cast<const char*>(data), size);
   const std::string request = OrxFuzz::SubstituteWorkspace(input);

   std::string response;
   const bool keepOpen = Orx::RequestProcessor::ProcessRequest(nullptr, request, response);
   if (!keepOpen) {
      OrxFuzz::Fail("a request without a connection was refused", input);
   }
   OrxFuzz::CheckDispatchedAnswer(request, response, input);
   return 0;
}
