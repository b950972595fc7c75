// The libFuzzer entry points of the targets that fuzz the agent: the process
// moves into the sandbox of fuzz_support.h before the target sets itself up,
// and the scratch space is bounded again before every input.
#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
   OrxFuzz::InitSandboxedAgent();
   OrxFuzz::SetUpTarget();
   return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   OrxFuzz::BoundScratch();
   OrxFuzz::FuzzOne(std::string(reinterpret_cast<const char*>(data), size));
   return 0;
}
