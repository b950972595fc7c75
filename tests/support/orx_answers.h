// The whole answer of a request as a client receives it, for tests and fuzz
// targets that look at answers as text.
#pragma once

#include "orxFunc.h"
#include "requestProcessor.h"
#include "streamedAnswer.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace OrxTest {

// Dispatches one request and gives its whole answer text, as a client
// receives it: the response, or the streamed answer sent into it.
inline bool ProcessToText(Orx::LoginState* connection, const std::string& request, std::string& response)
{
   Orx::StreamedResponse streamed;
   const bool keepOpen = Orx::RequestProcessor::ProcessRequest(connection, request, response, streamed);
   if (streamed.IsSet()) {
      streamed.Send([&response](std::string_view piece) { response.append(piece); });
   }
   return keepOpen;
}

// getlog with its result text produced into result, as the answer carries it.
inline int GetLogText(const std::vector<std::string>& args, std::string& result, std::string& err)
{
   std::unique_ptr<Orx::ResultProducer> producer;
   const int exitCode = Orx::OrxFunc::GetLog(args, err, producer);
   if (producer) {
      producer->Produce([&result](std::string_view piece) { result.append(piece); });
   }
   return exitCode;
}

} // namespace OrxTest
