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

namespace {

using Brindle::Http::ResponseCode;

constexpr size_t HeaderSize = 9;

class FakeRequest : public Brindle::Http::Request, public Brindle::ObjectImpl {
public:
   std::optional<int64_t> contentLength;
   std::string body;
   bool readThrows = false;
   bool shortRead = false;
   int readCalls = 0;
   int lastReadLength = -1;

   const std::string& GetMethod() const override { return _method; }
   const std::string& GetURI() const override { return _uri; }

   bool GetContentLength(int64_t& length) const override
   {
      if (!contentLength) {
         return false;
      }
      length = *contentLength;
      return true;
   }

   int ReadBody(char* buffer, int length) override
   {
      ++readCalls;
      lastReadLength = length;
      if (readThrows) {
         throw Brindle::SystemException("connection reset while reading the body");
      }
      if (length <= 0) {
         return 0;
      }
      // The whole buffer the handler promised must be writable.
      volatile char* last = buffer + (length - 1);
      *last = 0;
      size_t available = shortRead ? body.size() / 2 : body.size();
      size_t count = std::min(available, static_cast<size_t>(length));
      std::memcpy(buffer, body.data(), count);
      return static_cast<int>(count);
   }

private:
   std::string _method = "POST";
   std::string _uri = "/";
};

class FakeResponse : public Brindle::Http::Response, public Brindle::ObjectImpl {
public:
   bool writeThrows = false;
   std::optional<int> code;
   std::optional<int64_t> contentLength;
   std::string body;
   int bodyWrites = 0;
   std::optional<int> errorCode;
   std::string errorMessage;
   int errorCalls = 0;

   void SetResponseCode(const ResponseCode& c) override { code = static_cast<int>(c); }
   void SetContentLength(int64_t length) override { contentLength = length; }
   void SetHeader(const std::string&, const std::string&) override {}
   void WriteBody(const char* data, int length) override
   {
      ++bodyWrites;
      if (writeThrows) {
         throw Brindle::SystemException("connection reset while writing the reply");
      }
      body.append(data, static_cast<size_t>(length));
   }
   void SendError(const ResponseCode& c, const std::string& message) override
   {
      ++errorCalls;
      errorCode = static_cast<int>(c);
      errorMessage = message;
   }
};

int64_t LoadLittleEndian(const uint8_t* p)
{
   uint64_t v = 0;
   for (int i = 7; i >= 0; --i) {
      v = (v << 8) | p[i];
   }
   return static_cast<int64_t>(v);
}

int64_t DeclaredLength(unsigned mode, const uint8_t* param, size_t bodySize)
{
   static const int64_t extremes[] = {
      INT64_MAX, INT64_MIN, INT32_MAX, int64_t{INT32_MAX} + 1, UINT32_MAX, int64_t{UINT32_MAX} + 1,
      Orx::OrxHttpSvc::MaxContentLength, Orx::OrxHttpSvc::MaxContentLength + 1, -1, 0,
   };
   const auto body = static_cast<int64_t>(bodySize);
   switch (mode) {
   case 1: return body + static_cast<int8_t>(param[0]);                   // shorter or longer
   case 2: return -1 - param[0];                                          // negative
   case 3: return extremes[param[0] % (sizeof extremes / sizeof extremes[0])];
   case 4: return LoadLittleEndian(param);                                // anything at all
   default: return body;                                                  // honest
   }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
   OrxFuzz::InitSandboxedAgent();
   return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   OrxFuzz::BoundScratch();
   const std::string input(reinterpret_cast<const char*>(data), size);
   uint8_t header[HeaderSize] = {};
   std::memcpy(header, data, std::min(size, HeaderSize));
   const uint8_t flags = header[0];

   Brindle::Ref<FakeRequest> request(new FakeRequest);
   request->body = OrxFuzz::SubstituteWorkspace(size > HeaderSize ? input.substr(HeaderSize) : std::string());
   request->readThrows = (flags & 0x10) != 0;
   request->shortRead = (flags & 0x40) != 0;
   if (flags & 0x01) {
      request->contentLength = DeclaredLength((flags >> 1) & 7, header + 1, request->body.size());
   }
   Brindle::Ref<FakeResponse> response(new FakeResponse);
   response->writeThrows = (flags & 0x20) != 0;

   Brindle::Ref<Orx::OrxHttpSvc> handler(new Orx::OrxHttpSvc);
   handler->HandlePost(request.Get(), response.Get());

   // What the reply must be, worked out from the request alone.
   int expected = 200;
   const int64_t declared = request->contentLength.value_or(-1);
   const bool lengthUsable = request->contentLength && declared >= 0 && declared <= Orx::OrxHttpSvc::MaxContentLength;
   if (!request->contentLength || !lengthUsable) {
      expected = 400;
   } else if (request->readThrows) {
      expected = 500;
   } else {
      const size_t arrived = request->shortRead ? request->body.size() / 2 : request->body.size();
      if (static_cast<int64_t>(std::min<size_t>(arrived, static_cast<size_t>(declared))) != declared) {
         expected = 400;
      } else if (response->writeThrows) {
         expected = 500;
      }
   }

   if (lengthUsable) {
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

   const int actual = response->errorCode ? *response->errorCode : response->code.value_or(0);
   if (actual != expected) {
      OrxFuzz::Fail("reply " + std::to_string(actual) + ", expected " + std::to_string(expected), input);
   }
   if (expected == 200) {
      if (response->errorCalls != 0 || !response->contentLength || response->bodyWrites != 1 ||
          *response->contentLength != static_cast<int64_t>(response->body.size())) {
         OrxFuzz::Fail("a 200 reply needs one body whose length is the content length", input);
      }
      OrxFuzz::CheckDispatchedAnswer(request->body.substr(0, static_cast<size_t>(declared)), response->body, input);
   } else {
      if (response->errorCalls != 1 || response->errorMessage != "Exception while handling request") {
         OrxFuzz::Fail("an error reply must be sent once with the fixed message, got '" + response->errorMessage +
                          "'",
                       input);
      }
      if (!response->body.empty()) {
         OrxFuzz::Fail("an error reply carries a body", input);
      }
   }
   return 0;
}
