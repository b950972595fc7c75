// Request and response documents, and the dispatch of one request.
#pragma once

#include <string>
#include <vector>

namespace Orx {

class AgentFunctions;
class StreamedResponse;

// What the dispatcher asks of a connection that can log in; HTTP requests
// have none.
class LoginState {
public:
   virtual bool IsLoggedIn() = 0;
   // Checks the peer's certificate; a refused login leaves an earlier
   // successful one in place.
   virtual bool Login() = 0;
   // The thumbprint that logged in, for the records of what it asks; empty
   // before login.
   virtual std::string Identity() { return {}; }

protected:
   ~LoginState() = default;
};

// Thrown by ParseXmlRequest for a document of the wrong shape.
class RequestParsingException {};

std::string XmlEscape(const std::string& text);

class RequestProcessor {
public:
   RequestProcessor() = delete;

   static void ParseXmlRequest(const std::string& request, std::string& function,
                               std::vector<std::string>& args);
   static std::string SerializeResponse(const std::string& result, const std::string& err, int exitCode);
   // login is null in HTTP mode. The answer is either set in response
   // (which may stay empty: nothing to answer) or, for a function whose
   // answer is streamed, set in streamed for the caller to send while it is
   // produced (Send then logs the response). False only when the call was
   // refused as not authorized (the caller then closes the connection).
   static bool ProcessRequest(AgentFunctions& functions, LoginState* login, const std::string& request,
                              std::string& response, StreamedResponse& streamed);
   // The same with the functions of the agent that serves.
   static bool ProcessRequest(LoginState* login, const std::string& request, std::string& response,
                              StreamedResponse& streamed);
   // Whether a connection that has not logged in may call the function.
   static bool IsAllowedBeforeLogin(const std::string& functionName);
   // Whether the connection may call the function now (any function when
   // there is no login, as over HTTP).
   static bool IsAuthorized(LoginState* login, const std::string& functionName);
   // The response document of exit code 0 with a result that needs no
   // escaping is head + result + tail.
   static void SerializeResultFrame(std::string& head, std::string& tail);
};

} // namespace Orx
