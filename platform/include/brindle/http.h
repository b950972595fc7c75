// HTTP/1.1 service.
#pragma once

#include "brindle/functor.h"
#include "brindle/net.h"
#include "brindle/object.h"
#include "brindle/service.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Brindle::Http {

enum class ResponseCode : int {
   Ok = 200,
   BadRequest = 400,
   NotFound = 404,
   MethodNotAllowed = 405,
   RequestTimeout = 408,
   PayloadTooLarge = 413,
   InternalServerError = 500,
};

class Request : public virtual Object {
public:
   virtual const std::string& GetMethod() const = 0;
   virtual const std::string& GetURI() const = 0;
   // False when the header is absent.
   virtual bool GetContentLength(int64_t& length) const = 0;
   // Copies up to length bytes of the body received into buffer; returns the
   // count (less than declared when the client sent less).
   virtual int ReadBody(char* buffer, int length) = 0;
   // The client's address and port, and the number of its connection
   // (counted from 1 by the service), for the records of what it asked.
   virtual const std::string& GetPeerAddress() const = 0;
   virtual uint64_t GetConnectionNumber() const = 0;
};

class Response : public virtual Object {
public:
   virtual void SetResponseCode(const ResponseCode& code) = 0;
   virtual void SetContentLength(int64_t length) = 0;
   virtual void SetHeader(const std::string& name, const std::string& value) = 0;
   virtual void WriteBody(const char* data, int length) = 0;
   // A body piece of any length, in as many writes as it takes (one for an
   // empty piece).
   void WriteBody(std::string_view data);
   // Replaces the reply with an error reply carrying message.
   virtual void SendError(const ResponseCode& code, const std::string& message) = 0;

   // For a body too large to hold, sent while it is produced: BeginBody
   // sends the code and headers set so far, each WriteBody after it sends
   // its bytes (waiting while the connection still holds enough unsent
   // ones), EndBody completes the reply. An HTTP/1.1 client receives the
   // body in chunks; an older one receives it whole with its length once
   // EndBody is called. A reply begun and not ended when the handler returns
   // is cut off: the connection closes before the body's end, so the client
   // cannot take it for a whole reply. Once the body is on its way, WriteBody
   // throws Exception when the connection has failed, and the code, headers
   // and SendError change nothing.
   virtual void BeginBody() = 0;
   virtual void EndBody() = 0;
};

using URIHandler = Functor<void, Request*, Response*>;

class RequestHandler : public virtual Object {
public:
   virtual void HandleDelete(Request* request, Response* response) = 0;
   virtual void HandlePost(Request* request, Response* response) = 0;
   virtual void HandleHead(Request* request, Response* response) = 0;
   virtual void HandleGet(Request* request, Response* response) = 0;
   virtual void HandlePut(Request* request, Response* response) = 0;
   virtual void RegisterURIHandler(const std::string& uri, URIHandler handler) = 0;
   virtual void UnregisterURIHandler(const std::string& uri) = 0;
   virtual bool GetURIHandler(const std::string& uri, URIHandler& handler) = 0;
   // A client connected: its connection's number (the one its requests
   // carry) and address. Runs on a platform I/O thread, so it must not block.
   virtual void ConnectionAccepted(uint64_t /*number*/, const std::string& /*peer*/) {}
};

using ResponseHeadersDefinitions = std::vector<std::pair<std::string, std::string>>;

const ResponseHeadersDefinitions& GetDefaultResponseHeadersDefinitions();

// Serves HTTP/1.1 with keep-alive over an accepting socket. Handlers run on
// a thread pool of the service's own (up to 256 threads, which block
// asynchronous signals), so a slow handler never delays other clients. A request the handler leaves untouched (GET, HEAD, PUT, DELETE)
// is answered 405 with "Allow: POST".
class HttpSvc : public virtual Object {
public:
   virtual void SetRequestHandler(RequestHandler* handler) = 0;
   virtual void Start() = 0;
   virtual void Stop() = 0;
};

// Largest request body the service reads (16 MiB); larger declared bodies
// reach the handler unread, for it to refuse.
constexpr int64_t MaxBodySize = 16 * 1024 * 1024;

void CreateHttpSvc(System::ServerSocket* socket, Service::Logger* logger,
                   const ResponseHeadersDefinitions& headers, Ref<HttpSvc>& out);
void CreateHttpSvc(System::ServerSocket* socket, Service::Logger* logger, Ref<HttpSvc>& out);

} // namespace Brindle::Http
