// Request handler of the HTTP serving mode.
#pragma once

#include "brindle/http.h"
#include "brindle/object.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace Orx {

// A request whose body length cannot be trusted.
class HttpBadRequestException : public std::runtime_error {
public:
   explicit HttpBadRequestException(const char* message) : std::runtime_error(message) {}
};

class AgentFunctions;

// Threads: the HTTP service's own; its requests run with functions, which
// outlive the handler.
class OrxHttpSvc : public Brindle::Http::RequestHandler, public Brindle::ObjectImpl {
public:
   explicit OrxHttpSvc(AgentFunctions& functions) : _functions(functions) {}

   void HandleDelete(Brindle::Http::Request* request, Brindle::Http::Response* response) override;
   void HandlePost(Brindle::Http::Request* request, Brindle::Http::Response* response) override;
   void HandleHead(Brindle::Http::Request* request, Brindle::Http::Response* response) override;
   void HandleGet(Brindle::Http::Request* request, Brindle::Http::Response* response) override;
   void HandlePut(Brindle::Http::Request* request, Brindle::Http::Response* response) override;
   void RegisterURIHandler(const std::string& uri, Brindle::Http::URIHandler handler) override;
   void UnregisterURIHandler(const std::string& uri) override;
   bool GetURIHandler(const std::string& uri, Brindle::Http::URIHandler& handler) override;
   void ConnectionAccepted(uint64_t number, const std::string& peer) override;

private:
   AgentFunctions& _functions;
};

} // namespace Orx
