// The request and response objects a request handler sees, and the header
// checks the service applies to what a handler sets.
#pragma once

#include "brindle/http.h"
#include "brindle/object.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
   RequestImpl(std::string method, std::string uri, std::optional<int64_t> contentLength, std::string body,
               std::string peer = {}, uint64_t connection = 0)
      : _method(std::move(method)),
        _uri(std::move(uri)),
        _contentLength(contentLength),
        _body(std::move(body)),
        _peer(std::move(peer)),
        _connection(connection)
   {
   }

   const std::string& GetMethod() const override { return _method; }
   const std::string& GetURI() const override { return _uri; }
   bool GetContentLength(int64_t& length) const override;
   // Successive calls continue where the previous one stopped.
   int ReadBody(char* buffer, int length) override;
   const std::string& GetPeerAddress() const override { return _peer; }
   uint64_t GetConnectionNumber() const override { return _connection; }

private:
   std::string _method;
   std::string _uri;
   std::optional<int64_t> _contentLength;
   std::string _body;
   std::string _peer;
   uint64_t _connection;
   size_t _offset = 0;
};

class ResponseImpl;

// Where a body begun with BeginBody goes while the handler produces it: the
// connection, which sends each piece as it comes.
class BodyOutlet {
public:
   virtual ~BodyOutlet() = default;
   // Sends the code and headers of response.
   virtual void Begin(ResponseImpl& response) = 0;
   // Waits while the connection holds enough unsent; throws Exception once
   // the connection has failed.
   virtual void Write(std::string_view piece) = 0;
   // complete: the body ended; otherwise it is cut off.
   virtual void End(bool complete) = 0;
};

class ResponseImpl : public Response, public ObjectImpl {
public:
   // Without an outlet a begun body is gathered and sent whole.
   explicit ResponseImpl(std::shared_ptr<BodyOutlet> outlet = nullptr) : _outlet(std::move(outlet)) {}

   void SetResponseCode(const ResponseCode& code) override;
   // The reply always declares the length of the body actually written.
   void SetContentLength(int64_t length) override { _declaredLength = length; }
   void SetHeader(const std::string& name, const std::string& value) override;
   void WriteBody(const char* data, int length) override;
   void SendError(const ResponseCode& code, const std::string& message) override;
   void BeginBody() override;
   void EndBody() override;

   // The body went to the outlet: the connection owns the reply now.
   bool IsStreamed() const { return _begun && _outlet != nullptr; }
   // BeginBody without EndBody.
   bool IsUnfinished() const { return _begun && !_ended; }
   // Ends a streamed body the handler left unfinished: cuts it off.
   void CutOff();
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
   std::shared_ptr<BodyOutlet> _outlet;
   bool _begun = false;
   bool _ended = false;
};

} // namespace Brindle::Http
