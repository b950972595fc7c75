// The request and response objects a request handler sees, and the header
// checks the service applies to what a handler sets.
#pragma once

#include "brindle/http.h"
#include "brindle/object.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Brindle::Http {

// Throws Exception for a header name that is not a token or a value with a
// line break or NUL.
void CheckHeader(const std::string& name, const std::string& value);

// Headers the service computes itself from the reply.
bool IsFramingHeader(const std::string& name);

class RequestImpl : public Request, public ObjectImpl {
public:
   RequestImpl(std::string method, std::string uri, std::optional<int64_t> contentLength, std::string body)
      : _method(std::move(method)), _uri(std::move(uri)), _contentLength(contentLength), _body(std::move(body))
   {
   }

   const std::string& GetMethod() const override { return _method; }
   const std::string& GetURI() const override { return _uri; }
   bool GetContentLength(int64_t& length) const override;
   // Successive calls continue where the previous one stopped.
   int ReadBody(char* buffer, int length) override;

private:
   std::string _method;
   std::string _uri;
   std::optional<int64_t> _contentLength;
   std::string _body;
   size_t _offset = 0;
};

class ResponseImpl : public Response, public ObjectImpl {
public:
   void SetResponseCode(const ResponseCode& code) override;
   // The reply always declares the length of the body actually written.
   void SetContentLength(int64_t length) override { _declaredLength = length; }
   void SetHeader(const std::string& name, const std::string& value) override;
   void WriteBody(const char* data, int length) override;
   void SendError(const ResponseCode& code, const std::string& message) override;

   bool IsTouched() const { return _touched; }
   int GetCode() const { return _code; }
   const std::vector<std::pair<std::string, std::string>>& GetHeaders() const { return _headers; }
   std::string& Body() { return _body; }

private:
   bool _touched = false;
   int _code = static_cast<int>(ResponseCode::Ok);
   int64_t _declaredLength = -1;
   std::vector<std::pair<std::string, std::string>> _headers;
   std::string _body;
};

} // namespace Brindle::Http
