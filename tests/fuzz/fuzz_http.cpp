// Fuzzes the HTTP mode's POST handler with fake request and response objects,
// inside the sandbox of fuzz_support.h.
//
// Input layout: byte 0 holds flags, bytes 1 to 8 the content-length
// parameter, the rest is the body the client sent.
//   bit 0      a Content-Length header is present
//   bits 1-3   how its value is chosen (see DeclaredLength)
//   bit 4      reading the body fails with a platform exception
//   bit 5      writing the reply body fails with a platform exception
//   bit 6      the body read returns only half of what arrived
#include "fuzz_support.h"
#include "orxProtocol.h"
#include "orx_fakes.h"

#include "orxHttpSvc.h"

#include "brindle/exception.h"
#include "brindle/http.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using Brindle::Http::ResponseCode;

// The flags byte and the eight-byte content-length parameter; an input shorter than this is
// zero-padded, so a missing parameter reads as zeros.
constexpr size_t HeaderSize = 9;

using OrxTest::FakeRequest;
using OrxTest::FakeResponse;

// The loop starts at p[7] and shifts each earlier byte in below it, so p[0] ends lowest: bytes 01
// 00 00 00 00 00 00 00 give 1.
int64_t LoadLittleEndian(const uint8_t* p)
{
   uint64_t v = 0;
   for (int i = 7; i >= 0; --i) {
      v = (v << 8) | p[i];
   }
   return static_cast<int64_t>(v);
}

// mode comes from flag bits 1-3, so it ranges over 0-7; only 1-4 differ from the honest body size.
int64_t DeclaredLength(unsigned mode, const uint8_t* param, size_t bodySize)
{
   static const int64_t extremes[] = {
      INT64_MAX, INT64_MIN, INT32_MAX, int64_t{INT32_MAX} + 1, UINT32_MAX, int64_t{UINT32_MAX} + 1,
      Orx::MaxContentLength, Orx::MaxContentLength + 1, -1, 0,
   };
   const auto body = static_cast<int64_t>(bodySize);
   switch (mode) {
   // param[0] is read as signed, so 0xFF gives body minus 1 and 0x05 gives body plus 5.
   case 1: return body + static_cast<int8_t>(param[0]);                   // shorter or longer
   // param[0] 0 gives -1 and 255 gives -256, so the result is never zero or above.
   case 2: return -1 - param[0];                                          // negative
   // The index wraps over the ten entries: param[0] 12 picks entry 2, INT32_MAX.
   case 3: return extremes[param[0] % (sizeof extremes / sizeof extremes[0])];
   case 4: return LoadLittleEndian(param);                                // anything at all
   default: return body;                                                  // honest
   }
}

// The fake response records each call by name, and a streamed reply is the one whose record holds
// "begin".
bool IsStreamed(const FakeResponse& response)
{
   return std::find(response.calls.begin(), response.calls.end(), "begin") != response.calls.end();
}

} // namespace

// Nothing beyond the sandbox.
void OrxFuzz::SetUpTarget() {}

void OrxFuzz::FuzzOne(const std::string& input)
{
   uint8_t header[HeaderSize] = {};
   std::memcpy(header, input.data(), std::min(input.size(), HeaderSize));
   const uint8_t flags = header[0];

   Brindle::Ref<FakeRequest> request(new FakeRequest);
   // The workspace token is replaced before the body size feeds DeclaredLength, so an honest
   // length matches the substituted body.
   request->body =
      OrxFuzz::SubstituteWorkspace(input.size() > HeaderSize ? input.substr(HeaderSize) : std::string());
   const bool readThrows = (flags & 0x10) != 0;
   if (readThrows) {
      request->onRead = [] { throw Brindle::SystemException("connection reset while reading the body"); };
   }
   request->shortRead = (flags & 0x40) != 0;
   if (flags & 0x01) {
      // flags 0x03 sets the header and selects mode 1.
      request->contentLength = DeclaredLength((flags >> 1) & 7, header + 1, request->body.size());
   }
   Brindle::Ref<FakeResponse> response(new FakeResponse);
   response->writeThrows = (flags & 0x20) != 0;

   Brindle::Ref<Orx::OrxHttpSvc> handler(new Orx::OrxHttpSvc(OrxFuzz::FuzzAgent().Functions()));
   handler->HandlePost(request.Get(), response.Get());

   // What the reply must be, worked out from the request alone.
   int expected = 200;
   // An absent header shows as -1, which only the failure messages use.
   const int64_t declared = request->contentLength.value_or(-1);
   const bool lengthUsable = request->contentLength && declared >= 0 && declared <= Orx::MaxContentLength;
   // An absent or out-of-range length must give 400 before any read, so the read and write failure
   // flags count only once the length is usable.
   if (!request->contentLength || !lengthUsable) {
      expected = 400;
   } else if (readThrows) {
      expected = 500;
   } else {
      // With a short read only half arrives: a 7-byte body yields 3.
      const size_t arrived = request->shortRead ? request->body.size() / 2 : request->body.size();
      // Extra bytes beyond the declared length are fine, because min cuts them off; only fewer
      // than declared give 400. Declared 5 with 3 arrived fails, with 8 arrived passes.
      if (static_cast<int64_t>(std::min<size_t>(arrived, static_cast<size_t>(declared))) != declared) {
         expected = 400;
      } else if (response->writeThrows) {
         expected = 500;
      }
   }

   if (lengthUsable) {
      // A usable length must be read exactly once, even when that read throws.
      if (request->readCalls != 1 || request->lastReadLength != declared) {
         OrxFuzz::Fail("the body must be read once with the declared length " + std::to_string(declared) +
                          ", got " + std::to_string(request->readCalls) + " reads, last of " +
                          std::to_string(request->lastReadLength),
                       input);
      }
   } else if (request->readCalls != 0) {
      OrxFuzz::Fail("the body was read although its length " + std::to_string(declared) + " cannot be trusted",
                    input);
   }

   // An error code wins over a plain code; with neither set actual is 0, which never matches an
   // expected value.
   const int actual = response->errorCode ? *response->errorCode : response->code.value_or(0);
   if (actual != expected) {
      OrxFuzz::Fail("reply " + std::to_string(actual) + ", expected " + std::to_string(expected), input);
   }
   if (expected == 200) {
      // The handler dispatches only the first declared bytes, so that prefix is the request to
      // model.
      const std::string sent = request->body.substr(0, static_cast<size_t>(declared));
      if (response->errorCalls != 0) {
         OrxFuzz::Fail("a 200 reply also sent an error", input);
      }
      if (IsStreamed(*response)) {
         // A log goes out chunked as it is produced; nothing else does.
         std::string function;
         std::vector<std::string> args;
         if (!OrxFuzz::ParseForModel(sent, function, args) || function != "getlog") {
            OrxFuzz::Fail("only getlog may answer with a chunked body, got one for: " + sent, input);
         }
         const auto& calls = response->calls;
         // Size at least 3 allows a chunked reply with no body pieces between begin and end.
         if (response->contentLength || calls.size() < 3 || calls.front() != "code" || calls[1] != "begin" ||
             calls.back() != "end" ||
             std::any_of(calls.begin() + 2, calls.end() - 1, [](const std::string& c) { return c != "body"; })) {
            OrxFuzz::Fail("a chunked reply must be code, begin, body pieces, end and carry no content length",
                          input);
         }
      } else if (!response->contentLength || response->bodyWrites != 1 ||
                 *response->contentLength != static_cast<int64_t>(response->body.size())) {
         OrxFuzz::Fail("a 200 reply needs one body whose length is the content length", input);
      }
      OrxFuzz::CheckDispatchedAnswer(sent, response->body, input);
   } else {
      // Every non-200 outcome, whether 400 or 500, expects one error call with this fixed message
      // and an empty body.
      if (response->errorCalls != 1 || response->errorMessage != "Exception while handling request") {
         OrxFuzz::Fail("an error reply must be sent once with the fixed message, got '" + response->errorMessage +
                          "'",
                       input);
      }
      if (!response->body.empty()) {
         OrxFuzz::Fail("an error reply carries a body", input);
      }
   }
}
