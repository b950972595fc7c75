// One accepted TLS connection: framing, login state and authorization.
#include "clientConnection.h"

#include "orxAudit.h"
#include "orxLog.h"
#include "orxMetrics.h"
#include "orxProtocol.h"
#include "requestProcessor.h"
#include "streamedAnswer.h"

#include "brindle/functor.h"
#include "brindle/service.h"
#include "brindle/ssl.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <string_view>
#include <utility>
#include <typeinfo>

using Brindle::Ref;
using Brindle::Service::LogLevel;

namespace Orx {

ClientConnection::ClientConnection(ConnectionSetup setup, Brindle::System::ServerSocket* serverSocket,
                                   Brindle::System::Stream* stream)
   : _setup(std::move(setup)),
     _serverSocket(serverSocket),
     _stream(stream),
     _rdbuf(),
     _lastActivity(_setup.clock->Now())
{
   Brindle::System::CreateTimer(_idleDeadline);
   const Brindle::Service::LogContext tag(Tag());
   AuditRecord(AuditEvent::ConnectionAccepted).Field("peer", PeerAddress()).Write();
   LogLine(LogLevel::info, "Client connection created: time is %1", _lastActivity.load());
}

std::string ClientConnection::Tag() const
{
   return ConnectionTag(static_cast<uint32_t>(_setup.id));
}

AuditRecord ClientConnection::LoginRecord(AuditEvent event, const Brindle::System::SSLBindingInfo& peerInfo) const
{
   AuditRecord record(event);
   record.Field("cert_sha1", peerInfo.GetThumbprint())
      .Field("cert_sha256", peerInfo.GetSha256Fingerprint())
      .Field("cert_subject", peerInfo.GetSubject())
      .Field("peer", PeerAddress());
   return record;
}

std::string ClientConnection::PeerAddress() const
{
   std::string peer = _stream->GetPeerAddress();
   return peer.empty() ? "unknown" : peer;
}

// Members go in reverse order of declaration: the request text, the stream,
// the server socket, then the setup with its hold on the server.
ClientConnection::~ClientConnection()
{
   const Brindle::Service::LogContext tag(Tag());
   LogLine(LogLevel::info, "Closing client connection %1", _setup.id);
}

void ClientConnection::Unregister()
{
   _setup.unregister(Ref<ClientConnection>(this));
}

bool ClientConnection::SetStateUnlessClosed(State state)
{
   std::scoped_lock lock(_stateMutex);
   if (_state == State::Closed) {
      return false;
   }
   _state = state;
   return true;
}

bool ClientConnection::MarkClosed(bool onlyIfReading)
{
   {
      std::scoped_lock lock(_stateMutex);
      if (_state == State::Closed || (onlyIfReading && _state != State::Reading)) {
         return false;
      }
      _state = State::Closed;
   }
   // Outside _stateMutex: the deadline's work holds a reference to this
   // connection, which goes with it.
   _idleDeadline->Cancel();
   return true;
}

bool ClientConnection::IdleTooLong() const
{
   return int64_t{_setup.clock->Now()} - _lastActivity.load() > _setup.idleTimeLimit->load();
}

void ClientConnection::ArmIdleDeadline()
{
   // Due one second after the limit is passed: the rule is "longer than".
   const int64_t due = int64_t{_lastActivity.load()} + _setup.idleTimeLimit->load() + 1 - _setup.clock->Now();
   // Started under _stateMutex: a close that comes at the same time either
   // finds the timer started (and cancels it) or is seen here first, so a
   // closed connection is never kept alive by its deadline.
   std::scoped_lock lock(_stateMutex);
   if (_deadlineArmed || _state == State::Closed) {
      return;
   }
   _deadlineArmed = true;
   _idleDeadline->Start(std::max<int64_t>(due, 0) * 1000000,
                        Brindle::MakeFunctor(this, &ClientConnection::IdleDeadlineDone));
}

void ClientConnection::IdleDeadlineDone()
{
   const Brindle::Service::LogContext tag(Tag());
   {
      std::scoped_lock lock(_stateMutex);
      _deadlineArmed = false;
      // A request in flight is never cut off: the next read start applies
      // the limit and arms the deadline again.
      if (_state != State::Reading) {
         return;
      }
   }
   try {
      if (!IdleTooLong()) {
         ArmIdleDeadline(); // bytes came since it was armed
      } else if (CloseIfIdle(true)) {
         Unregister();
      }
   } catch (const std::exception& e) {
      LogLine(LogLevel::error, "Could not close idle connection %1: %2", _setup.id, e.what());
   }
}

bool ClientConnection::CloseIfIdle(bool timedOut)
{
   if (!MarkClosed(true)) {
      return false;
   }
   if (timedOut) {
      const Brindle::Service::LogContext tag(Tag());
      LogLine(LogLevel::info, "Connection %1 timed out; closing.", _setup.id);
   }
   // The pending read completes with an error; ReadDone then lets go.
   _stream->Close();
   return true;
}

bool ClientConnection::Login()
{
   Ref<Brindle::Ssl::SSLStream> sslStream(dynamic_cast<Brindle::Ssl::SSLStream*>(_stream.Get()));
   if (sslStream) {
      Ref<Brindle::System::BindingInfo> local;
      Ref<Brindle::System::BindingInfo> peer;
      sslStream->GetBindingInfo(typeid(Brindle::System::SSLBindingInfo), local, peer);
      auto* peerInfo = dynamic_cast<Brindle::System::SSLBindingInfo*>(peer.Get());
      if (peerInfo != nullptr) {
         const std::string& thumbprint = peerInfo->GetThumbprint();
         if (_setup.checkThumbprint(thumbprint)) {
            LogLine(LogLevel::info, "Client thumbprint verified");
            LoginRecord(AuditEvent::LoginAccepted, *peerInfo)
               .Field("cert_file", _setup.allowingFile ? _setup.allowingFile(thumbprint) : std::string())
               .Write();
            _identity = thumbprint;
            _loggedIn = true;
            AgentMetrics().CountLogin(true);
            return true;
         }
         LogLine(LogLevel::error, "Client thumbprint mismatch: got %1", thumbprint);
         LoginRecord(AuditEvent::LoginRefused, *peerInfo)
            .Field("reason", thumbprint.empty() ? "no client certificate" : "certificate not allowed")
            .Write();
         // A refused login does not undo an earlier successful one.
         LogLine(LogLevel::error, "Client authentication error");
         AgentMetrics().CountLogin(false);
         return false;
      }
   }
   AuditRecord(AuditEvent::LoginRefused).Field("reason", "not a TLS connection").Field("peer", PeerAddress()).Write();
   LogLine(LogLevel::error, "Client authentication error");
   AgentMetrics().CountLogin(false);
   return false;
}

void ClientConnection::StartRead()
{
   std::scoped_lock lock(_lock);
   StartReadNoLock();
}

void ClientConnection::StartReadNoLock()
{
   try {
      if (IdleTooLong()) {
         MarkClosed();
         LogLine(LogLevel::info, "Connection %1 timed out; closing.", _setup.id);
         Unregister();
         _stream->Close();
         return;
      }
      if (!SetStateUnlessClosed(State::Reading)) {
         // Closed by the agent while the last bytes were handled.
         Unregister();
         return;
      }
      ArmIdleDeadline();
      _stream->Read(_rdbuf, sizeof _rdbuf, Brindle::MakeFunctor(this, &ClientConnection::ReadDone));
   } catch (const Brindle::SystemException&) {
      LogLine(LogLevel::error, "Read failed");
      MarkClosed();
      // Left as it is, the connection would stay registered for good with no
      // read pending; give it up instead.
      try {
         Unregister();
         _stream->Close();
      } catch (const Brindle::Exception&) {
         // Already reported as "Read failed"; nothing more can be done.
      }
   }
}

void ClientConnection::ReadDone(Brindle::System::Stream*, Brindle::Exception* error, int bytesRead)
{
   const Brindle::Service::LogContext tag(Tag());
   std::scoped_lock lock(_lock);

   if (error != nullptr) {
      // A connection the agent closed (idle, or one too many) was logged
      // when it was closed; its read ends with an error of course.
      // A client that hangs up between requests is done, not failing; one
      // that leaves half a request behind is still an error.
      if (MarkClosed()) {
         if (error->IsEndOfStream() && _request.empty()) {
            LogLine(LogLevel::info, "Connection %1 closed by the client", _setup.id);
         } else {
            LogLine(LogLevel::error, "Error while reading: %1", error->what());
         }
      }
      // The stream goes with the last reference to this connection.
      Unregister();
      return;
   }

   _lastActivity = _setup.clock->Now();

   // The count comes from the platform; never trust it beyond the buffer.
   size_t count = static_cast<size_t>(std::clamp(bytesRead, 0, static_cast<int>(sizeof _rdbuf)));
   size_t searchFrom = _request.size();
   _request.append(_rdbuf, count);

   // Earlier bytes were already searched, so only the new ones can hold the
   // terminator: a large request costs linear time over all its reads.
   if (_request.find(RequestTerminator, searchFrom) == std::string::npos) {
      // Before login only small requests are allowed, so a client without
      // the certificate cannot make the agent hold megabytes.
      const size_t limit = _loggedIn.load() ? MaxRequestSize : MaxRequestSizeBeforeLogin;
      if (_request.size() > limit) {
         LogLine(LogLevel::error,
                        "Request from connection %1 exceeds %2 bytes without a terminator; closing.",
                        _setup.id, limit);
         std::string().swap(_request);
         MarkClosed();
         Unregister();
         _stream->Close();
         return;
      }
      StartReadNoLock();
      return;
   }

   if (!SetStateUnlessClosed(State::Busy)) {
      // Closed by the agent just as the request arrived.
      Unregister();
      return;
   }
   // Functions may run for minutes: never on the I/O completion thread.
   Brindle::System::GetThreadPool()->QueueWork(Brindle::MakeFunctor(this, &ClientConnection::ProcessRequest));
}

namespace {

// The trailer leaves with the answer's last bytes, so a small answer and its
// terminator make one write (one TLS record, one segment) and the client
// never waits for a second one. Only a last piece of up to JoinLimit bytes
// is copied to join them: a larger answer spans many records anyway, and
// copying it would double its memory.
constexpr size_t JoinLimit = 64 * 1024;

void WriteAll(Brindle::System::Stream* stream, std::string_view text, std::string_view trailer = {})
{
   if (trailer.empty() || text.empty() || text.size() > JoinLimit) {
      if (!text.empty()) {
         stream->Write(text);
      }
      if (!trailer.empty()) {
         stream->Write(trailer);
      }
      return;
   }
   std::string joined;
   joined.reserve(text.size() + trailer.size());
   joined.append(text).append(trailer);
   stream->Write(joined);
}

} // namespace

void ClientConnection::ProcessRequest()
{
   const Brindle::Service::LogContext tag(Tag());
   bool keepOpen = true;
   {
      std::scoped_lock lock(_lock);
      LogLine(LogLevel::info, "Finished reading client request, now processing it");

      std::string request = _request.substr(0, _request.find(RequestTerminator));
      std::string response;
      StreamedResponse streamed;
      bool processed = false;
      try {
         keepOpen = RequestProcessor::ProcessRequest(*_setup.functions, this, request, response, streamed);
         processed = true;
      } catch (...) {
         LogCurrentException("Exception while processing request: %1", "Unknown exception while processing request");
      }

      // The terminator always leaves with the answer's last bytes; after a
      // failure part-way it must not go out at all, or the peer would take
      // the part it got for a whole answer.
      try {
         if (!processed) {
            WriteAll(_stream.Get(), {}, AnswerTerminator);
         } else {
            LogLine(LogLevel::info, "Finished processing client request, sending back output...");
            if (streamed.IsSet()) {
               streamed.Send([this](std::string_view piece) { WriteAll(_stream.Get(), piece); }, AnswerTerminator);
            } else {
               WriteAll(_stream.Get(), response, AnswerTerminator);
            }
         }
      } catch (const IncompleteAnswer&) {
         keepOpen = false; // already logged
      } catch (const Brindle::Exception& e) {
         LogLine(LogLevel::error, "Exception while writing to stream: %1", e.what());
         keepOpen = false;
      } catch (...) {
         LogCurrentException("Exception while processing request: %1", "Unknown exception while processing request");
         keepOpen = false;
      }

      LogLine(LogLevel::info, "Finished processing request");
      // Bytes behind the first '#' are dropped with the request; release the
      // memory of a large one too.
      std::string().swap(_request);
   }

   // The lock is not recursive: StartRead and the close path run without it.
   if (keepOpen) {
      StartRead();
   } else {
      LogLine(LogLevel::info, "Closing client connection");
      MarkClosed();
      Unregister();
      _stream->Close();
   }
}

} // namespace Orx
