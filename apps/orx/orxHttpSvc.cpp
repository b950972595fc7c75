// Request handler of the HTTP serving mode.
#include "orxHttpSvc.h"

#include "orxAudit.h"
#include "orxLog.h"
#include "orxProtocol.h"
#include "requestProcessor.h"
#include "streamedAnswer.h"

#include "brindle/service.h"

#include <exception>
#include <string_view>

namespace Orx {

using Brindle::Http::Request;
using Brindle::Http::Response;
using Brindle::Http::ResponseCode;
using Brindle::Service::LogLevel;

namespace {

const char* const ClientErrorText = "Exception while handling request";

// Logs why a request failed (what is null when nothing is known) and answers
// it with code. Nothing may escape: the service has no one to tell.
void ReplyError(Response* response, ResponseCode code, const char* what)
{
   try {
      if (what != nullptr) {
         LogLine(LogLevel::error, "Exception while handling post request: %1", what);
      } else {
         LogLine(LogLevel::error, "Exception while handling post request");
      }
      response->SendError(code, ClientErrorText);
   } catch (...) {
   }
}

// Sends a response produced while it goes out: chunked to an HTTP/1.1
// client, so the agent never holds the whole of it. A failure part-way
// leaves the body unended, which cuts the reply off.
void SendStreamed(StreamedResponse& streamed, Response* response)
{
   response->SetResponseCode(ResponseCode::Ok);
   response->BeginBody();
   bool first = true;
   streamed.Send([&](std::string_view piece) {
      if (first) {
         LogLine(LogLevel::info, "Sending response: %1 ...", piece.substr(0, ResponseExcerptLength));
         first = false;
      }
      response->WriteBody(piece);
   });
   response->EndBody();
}

} // namespace

void OrxHttpSvc::ConnectionAccepted(uint64_t number, const std::string& peer)
{
   AuditRecord(AuditEvent::ConnectionAccepted).Connection(number).Field("peer", peer).Write();
}

void OrxHttpSvc::HandlePost(Request* request, Response* response)
{
   const Brindle::Service::LogContext tag(ConnectionTag(request->GetConnectionNumber()));
   try {
      int64_t contentLength = 0;
      if (!request->GetContentLength(contentLength)) {
         LogLine(LogLevel::error, "Content length missing from request");
         throw HttpBadRequestException("content length missing");
      }
      // The buffer is sized by the client's word: refuse what cannot be
      // honest before allocating anything.
      if (contentLength < 0 || contentLength > MaxContentLength) {
         LogLine(LogLevel::error, "Bad content-length in request: %1, %2", 0, contentLength);
         throw HttpBadRequestException("bad content length");
      }

      std::string body(static_cast<size_t>(contentLength), '\0');
      const int bytesRead = request->ReadBody(body.data(), static_cast<int>(contentLength));
      if (static_cast<int64_t>(bytesRead) != contentLength) {
         LogLine(LogLevel::error, "Bad content-length in request: %1, %2", bytesRead, contentLength);
         throw HttpBadRequestException("bad content length");
      }

      // The request processor logs the request as it receives it.
      std::string reply;
      StreamedResponse streamed;
      RequestProcessor::ProcessRequest(_functions, nullptr, body, reply, streamed);
      if (streamed.IsSet()) {
         SendStreamed(streamed, response);
         return;
      }

      LogLine(LogLevel::info, "Sending response: %1 ...", reply.substr(0, ResponseExcerptLength));

      response->SetResponseCode(ResponseCode::Ok);
      response->SetContentLength(static_cast<int64_t>(reply.size()));
      response->WriteBody(reply);
   } catch (const HttpBadRequestException& e) {
      ReplyError(response, ResponseCode::BadRequest, e.what());
   } catch (const IncompleteAnswer&) {
      // Logged already. Once part of the body is out the reply is cut off;
      // before that (a client that takes the body whole) it becomes a 500.
      try {
         response->SendError(ResponseCode::InternalServerError, ClientErrorText);
      } catch (...) {
      }
   } catch (const std::exception& e) {
      ReplyError(response, ResponseCode::InternalServerError, e.what());
   } catch (...) {
      ReplyError(response, ResponseCode::InternalServerError, nullptr);
   }
}

// Only POST carries requests; the service answers the other methods itself.
void OrxHttpSvc::HandleDelete(Request*, Response*) {}

void OrxHttpSvc::HandleHead(Request*, Response*) {}

void OrxHttpSvc::HandleGet(Request*, Response*) {}

void OrxHttpSvc::HandlePut(Request*, Response*) {}

// Every path is served by HandlePost: no URI has a handler of its own.
void OrxHttpSvc::RegisterURIHandler(const std::string&, Brindle::Http::URIHandler) {}

void OrxHttpSvc::UnregisterURIHandler(const std::string&) {}

bool OrxHttpSvc::GetURIHandler(const std::string&, Brindle::Http::URIHandler&)
{
   return false;
}

} // namespace Orx
