// One HTTP connection of the service.
#include "httpsession.h"

#include "io.h"

#include "brindle/exception.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <limits>
#include <sstream>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::asio::ip::tcp;

namespace Brindle::Http {

namespace {

using Service::LogLevel;

// A larger header makes the parser fail with an HTTP error, which ReadHeaderDone answers with 400.
constexpr uint32_t HeaderLimit = 16 * 1024;
// The read buffer only ever holds one header or one chunk of body.
constexpr size_t ReadBufferLimit = 1024 * 1024;
// After a reply that ends the connection, unread request bytes are drained
// for a short while so the client sees the reply rather than a reset.
constexpr auto LingerTime = std::chrono::seconds(1);
// LingerDone closes the socket once this many bytes have been drained, even if LingerTime has not
// run out.
constexpr size_t LingerBytes = 4 * 1024 * 1024;
// Pairs a method with the handler member that serves it; Handle scans the table for the request's
// verb.
struct VerbCall {
   bhttp::verb verb;
   void (RequestHandler::*call)(Request*, Response*);
};

// A verb not listed calls no handler, so the response stays untouched and MakeReply answers 405
// with Allow: POST.
const VerbCall VerbCalls[] = {
   {bhttp::verb::post, &RequestHandler::HandlePost}, {bhttp::verb::get, &RequestHandler::HandleGet},
   {bhttp::verb::head, &RequestHandler::HandleHead}, {bhttp::verb::put, &RequestHandler::HandlePut},
   {bhttp::verb::delete_, &RequestHandler::HandleDelete},
};

// An IPv4-mapped IPv6 address is turned back into plain IPv4 form. A real IPv6 address is
// bracketed, so the port after the colon stays unambiguous.
std::string PeerText(const tcp::socket& socket)
{
   boost::system::error_code ec;
   auto endpoint = socket.remote_endpoint(ec);
   if (ec) {
      return "unknown peer";
   }
   auto address = endpoint.address();
   if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
   }
   std::ostringstream s;
   if (address.is_v6()) {
      s << '[' << address.to_string() << ']';
   } else {
      s << address.to_string();
   }
   s << ':' << endpoint.port();
   return s.str();
}

} // namespace

using Reply = Session::Reply;

// The timeouts are copied once per connection. Both timers run on the strand, so their handlers
// never overlap the read and write handlers. _number comes from the service's running count of
// accepted connections.
Session::Session(Ref<HttpSvcImpl> svc, tcp::socket socket)
   : _svc(std::move(svc)),
     _timeouts(_svc->GetTimeouts()),
     _stream(std::move(socket)),
     _strand(_stream.get_executor()),
     _bodyTimer(_strand),
     _writeTimer(_strand),
     _buffer(ReadBufferLimit),
     _peer(PeerText(_stream.socket())),
     _number(++_svc->_sessionsStarted)
{
   ++_svc->_sessions;
}

Session::~Session()
{
   // This makes the handler's next Push throw rather than hand pieces to a connection that is
   // gone.
   if (_body) {
      _body->Fail();
   }
   --_svc->_sessions;
}

void Session::Log(LogLevel level, const std::string& message)
{
   _svc->Log(level, message);
}

void Session::Start()
{
   if (Ref<RequestHandler> handler = _svc->GetHandler()) {
      handler->ConnectionAccepted(_number, _peer);
   }
   // The first read runs on the strand; ConnectionAccepted has already run on the calling thread.
   asio::dispatch(_strand, [self = shared_from_this()] { self->ReadRequest(); });
}

void Session::ReadRequest()
{
   // The first request, or bytes of a pipelined request already buffered, skip the idle wait and
   // go straight to the header limit.
   if (!_firstRequest && _buffer.size() == 0) {
      // Kept alive: the idle limit applies until the next request begins.
      _stream.expires_after(_timeouts.idle);
      _stream.async_read_some(_buffer.prepare(4096),
                              [self = shared_from_this()](const boost::system::error_code& ec, size_t count) {
                                 self->IdleWaitDone(ec, count);
                              });
      return;
   }
   ReadHeader();
}

void Session::IdleWaitDone(const boost::system::error_code& ec, size_t count)
{
   if (ec) {
      // The client closed or stayed silent between requests: a normal end.
      return;
   }
   // The bytes read while idle must be committed first, so the header parser sees the request's
   // start.
   _buffer.commit(count);
   ReadHeader();
}

void Session::ReadHeader()
{
   // A parser serves one message only, so each request gets a fresh one, and the per-request state
   // is reset with it.
   _parser.emplace();
   _parser->header_limit(HeaderLimit);
   // The declared length is judged after the header, not by the parser.
   _parser->body_limit(boost::none);
   _contentLength.reset();
   _closeAfterReply = false;
   _stream.expires_after(_timeouts.header);
   bhttp::async_read_header(_stream, _buffer, *_parser,
                            [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                               self->ReadHeaderDone(ec);
                            });
}

void Session::ReadHeaderDone(const boost::system::error_code& ec)
{
   if (ec) {
      if (ec == beast::error::timeout) {
         Log(LogLevel::info, "HTTP connection from " + _peer + " closed: no complete request header within " +
                                std::to_string(_timeouts.header.count()) + " ms");
         return;
      }
      // Errors outside the HTTP parser's category are socket errors. Only real parse errors, such
      // as an oversized header, get a 400.
      if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
          ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) {
         // Closed or reset by the client: nobody to answer.
         return;
      }
      ReplyBadRequest(ec.message());
      return;
   }
   auto& request = _parser->get();
   _method = std::string(request.method_string());
   _target = std::string(request.target());
   _keepAlive = request.keep_alive();
   // The handler gets an empty body and no length. The unread chunks stay on the socket, so the
   // connection is closed after the reply.
   if (_parser->chunked()) {
      // Chunked bodies are not read; the connection cannot be reused.
      _closeAfterReply = true;
      Dispatch(std::string());
      return;
   }
   auto declared = _parser->content_length();
   if (declared) {
      // Example: a declared length of 2^63 does not fit int64_t and is refused with 400.
      if (*declared > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
         ReplyBadRequest("Content-Length out of range");
         return;
      }
      _contentLength = static_cast<int64_t>(*declared);
      if (*_contentLength > MaxBodySize) {
         // Not read: the handler sees the declared length and refuses it.
         _closeAfterReply = true;
         Dispatch(std::string());
         return;
      }
   }
   // A request declaring length 0, or none, has no body to read.
   if (_parser->is_done()) {
      Dispatch(std::string());
      return;
   }
   auto expect = request[bhttp::field::expect];
   if (beast::iequals(expect, "100-continue") && request.version() >= 11) {
      // sizeof counts the terminating NUL, hence the - 1. The stream's write limit covers this
      // short interim reply.
      static const char continueLine[] = "HTTP/1.1 100 Continue\r\n\r\n";
      _stream.expires_after(_timeouts.write);
      asio::async_write(_stream, asio::buffer(continueLine, sizeof continueLine - 1),
                        [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                           self->ContinueDone(ec);
                        });
      return;
   }
   ReadBody();
}

void Session::ContinueDone(const boost::system::error_code& ec)
{
   // If the interim reply fails, the connection is dropped without an answer.
   if (!ec) {
      ReadBody();
   }
}

void Session::ReadBody()
{
   // Now that the header is read, the parser gets MaxBodySize as its body limit.
   _parser->body_limit(static_cast<uint64_t>(MaxBodySize));
   // The body has its own timer that cancels the read instead of closing the
   // socket, so a client that stalls mid-body still gets its answer.
   _stream.expires_never();
   _bodyReading = true;
   _bodyTimedOut = false;
   _bodyTimer.expires_after(_timeouts.body);
   _bodyTimer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      // If ReadBodyDone has already run, the flag stops a late timer from cancelling the next
      // request's reads. The cancelled read then ends with an error that ReadBodyDone treats as a
      // short body.
      if (!ec && self->_bodyReading) {
         self->_bodyTimedOut = true;
         self->_stream.cancel();
      }
   });
   bhttp::async_read(_stream, _buffer, *_parser,
                     [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                        self->ReadBodyDone(ec);
                     });
}

void Session::ReadBodyDone(const boost::system::error_code& ec)
{
   _bodyReading = false;
   _bodyTimer.cancel();
   if (ec) {
      bool ended = ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream;
      if (!ended && !_bodyTimedOut) {
         // A malformed body gets 400; any other socket error drops the connection silently.
         if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) {
            ReplyBadRequest(ec.message());
         }
         return;
      }
      if (_bodyTimedOut) {
         Log(LogLevel::info, "HTTP request body from " + _peer + " incomplete after " +
                                std::to_string(_timeouts.body.count()) + " ms");
      }
      // Short body: the handler sees what arrived and decides.
      _closeAfterReply = true;
   }
   Dispatch(std::move(_parser->get().body()));
}

void Session::Dispatch(std::string body)
{
   auto& request = _parser->get();
   // Verb and version are read before the parser is reset, since the request inside it is
   // destroyed with it.
   bhttp::verb verb = request.method();
   unsigned version = request.version();
   Ref<RequestImpl> handed(new RequestImpl(_method, _target, _contentLength, std::move(body), _peer, _number));
   _parser.reset();
   try {
      _svc->Workers()->QueueWork(Functor<void>([self = shared_from_this(), handed, verb, version] {
         self->Handle(handed, verb, version);
      }));
   } catch (const std::exception& e) {
      Log(LogLevel::error, "HTTP request " + _method + " " + _target + " from " + _peer +
                              " not handled: no worker thread: " + e.what());
      Ref<ResponseImpl> failed(new ResponseImpl());
      // This reply is built and written on the strand directly, because no worker thread ran.
      failed->SendError(ResponseCode::InternalServerError, "Internal server error: the service is overloaded; retry later");
      _closeAfterReply = true;
      WriteReply(MakeReply(*failed, verb, version));
   }
}

// Runs on a worker thread; nothing of the connection is touched here.
void Session::Handle(Ref<RequestImpl> request, bhttp::verb verb, unsigned version)
{
   // HTTP/1.0 has no chunks: a body produced in pieces reaches it whole.
   std::shared_ptr<BodyOutlet> outlet;
   // A HEAD reply, or one to an HTTP/1.0 client, is gathered whole. For HEAD, MakeReply can then
   // declare the length of the body that is never sent.
   if (version >= 11 && verb != bhttp::verb::head) {
      outlet = NewOutlet(verb, version);
   }
   Ref<ResponseImpl> response(new ResponseImpl(outlet));
   Ref<RequestHandler> handler = _svc->GetHandler();
   std::string failure;
   try {
      if (!handler) {
         throw Exception("no request handler is set");
      }
      for (const auto& entry : VerbCalls) {
         if (entry.verb == verb) {
            (handler.Get()->*entry.call)(request.Get(), response.Get());
            break;
         }
      }
      // With a gathered body, leaving it unfinished is treated as a failure and answered with 500.
      if (response->IsUnfinished()) {
         failure = "its reply body was begun and not ended";
      }
   } catch (const std::exception& e) {
      failure = e.what();
   } catch (...) {
      failure = "unknown exception";
   }
   const std::string what = "HTTP handler for " + request->GetMethod() + " " + request->GetURI() + " from " + _peer;
   // A streamed reply that finished, even if the handler threw afterwards, needs nothing more.
   if (response->IsStreamed()) {
      // Part of the body may be out already: no other reply can follow.
      if (response->IsUnfinished()) {
         Log(LogLevel::error, what + " failed: " + failure + "; the reply is cut off");
         response->CutOff();
      }
      return;
   }
   auto fail = [&](const std::string& why) {
      Log(LogLevel::error, what + " failed: " + why + "; replied 500");
      // The handler's response is discarded whole, including any headers and body it set.
      response = new ResponseImpl();
      response->SendError(ResponseCode::InternalServerError, "Internal server error");
   };
   if (!failure.empty()) {
      fail(failure);
   }
   Reply reply;
   try {
      reply = MakeReply(*response, verb, version);
   } catch (const std::exception& e) {
      fail(std::string("reply cannot be built: ") + e.what());
      // The fresh 500 response passes MakeReply's code check, so this second build does not hit
      // that throw.
      reply = MakeReply(*response, verb, version);
   }
   // The reply is written from the strand, the only place where connection state is touched.
   asio::post(_strand, [self = shared_from_this(), reply = std::move(reply)]() mutable {
      self->WriteReply(std::move(reply));
   });
}

Reply Session::MakeReply(ResponseImpl& response, bhttp::verb verb, unsigned version)
{
   Reply reply;
   reply.version(version);
   // Service-wide headers go first, so a header the handler sets with the same name replaces them.
   for (const auto& header : _svc->GetHeaders()) {
      reply.set(header.first, header.second);
   }
   if (!response.IsTouched()) {
      reply.result(bhttp::status::method_not_allowed);
      reply.set(bhttp::field::allow, "POST");
   } else {
      int code = response.GetCode();
      // Example: a code of 100 or 600 throws, and Handle then answers 500 instead.
      if (code < 200 || code > 599) {
         throw Exception("invalid response code " + std::to_string(code));
      }
      reply.result(static_cast<unsigned>(code));
      for (const auto& header : response.GetHeaders()) {
         if (!IsFramingHeader(header.first)) {
            reply.set(header.first, header.second);
         }
      }
      reply.body() = std::move(response.Body());
   }
   // This computes the framing from the body and version, replacing the framing headers the
   // handler was not allowed to set.
   reply.prepare_payload();
   if (verb == bhttp::verb::head) {
      // The length stays declared; the body is never sent for HEAD.
      reply.body().clear();
   }
   return reply;
}

void Session::StartWriting(Reply reply)
{
   _reply = std::move(reply);
   // The connection closes after this reply if the client asked for it, if the request left bytes
   // unread, or if the service is stopping.
   _reply.keep_alive(_keepAlive && !_closeAfterReply && !_svc->IsStopped());
   // The time limit is on progress, not on the whole reply: a client that
   // reads a large answer slowly but steadily gets all of it.
   _stream.expires_never();
   _writing = true;
   _writeTimedOut = false;
   WriteProgress();
   // WriteProgress runs first, so the first deadline is now plus the write limit.
   ArmWriteTimer();
}

void Session::EndWriting(const boost::system::error_code& ec)
{
   _writing = false;
   _writeTimer.cancel();
   _serializer.reset();
   // The socket close in WriteTimerDone surfaces as some other error, so the timed-out flag
   // restores the real cause for WriteDone.
   WriteDone(_writeTimedOut ? make_error_code(beast::error::timeout) : ec);
}

void Session::WriteReply(Reply reply)
{
   StartWriting(std::move(reply));
   // The serializer refers to _reply, which StartWriting must have stored before this point.
   _serializer.emplace(_reply);
   WriteSome();
}

void Session::WriteSome()
{
   bhttp::async_write_some(_stream, *_serializer,
                           [self = shared_from_this()](const boost::system::error_code& ec, size_t count) {
                              self->WriteSomeDone(ec, count);
                           });
}

void Session::WriteSomeDone(const boost::system::error_code& ec, size_t count)
{
   if (!ec && !_serializer->is_done()) {
      // Only bytes actually accepted count as progress toward the write limit.
      if (count > 0) {
         WriteProgress();
      }
      WriteSome();
      return;
   }
   EndWriting(ec);
}

void Session::WriteProgress()
{
   _writeProgress = std::chrono::steady_clock::now();
   // This records the bytes the kernel still holds unsent. A negative value means the count is
   // unknown, and WriteTimerDone then ignores it.
   _writeQueued = Detail::QueuedSendBytes(_stream.socket());
}

void Session::ArmWriteTimer()
{
   _writeTimer.expires_at(_writeProgress + _timeouts.write);
   _writeTimer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      self->WriteTimerDone(ec);
   });
}

void Session::WriteTimerDone(const boost::system::error_code& ec)
{
   // A cancelled timer, or one that fired after the write ended, does nothing.
   if (ec || !_writing) {
      return;
   }
   if (_body && !_sending) {
      // The handler has not handed over the next piece yet: the client is
      // not the one keeping the reply waiting.
      WriteProgress();
      ArmWriteTimer();
      return;
   }
   // Example: with a 10 s limit, a timer set at t=0 fires at t=10. If bytes went out at t=4, it is
   // re-armed for t=14.
   if (std::chrono::steady_clock::now() < _writeProgress + _timeouts.write) {
      // Bytes went out since the timer was set.
      ArmWriteTimer();
      return;
   }
   // A client that took bytes the kernel held is still reading.
   const long queued = Detail::QueuedSendBytes(_stream.socket());
   // Example: 64 KiB was queued at the last progress and 20 KiB is queued now, so the client read
   // some and the deadline moves on.
   if (queued >= 0 && _writeQueued >= 0 && queued < _writeQueued) {
      WriteProgress();
      ArmWriteTimer();
      return;
   }
   _writeTimedOut = true;
   boost::system::error_code ignored;
   // Closing the socket makes the pending write fail, which ends writing through WriteSomeDone and
   // EndWriting.
   _stream.socket().close(ignored);
}

void Session::WriteDone(const boost::system::error_code& ec)
{
   if (ec == beast::error::timeout) {
      Log(LogLevel::info, "HTTP reply to " + _peer + " made no progress for " +
                             std::to_string(_timeouts.write.count()) + " ms; connection closed");
   }
   if (ec) {
      return; // a client that went away has nothing more to hear
   }
   bool again = _reply.keep_alive();
   // The old reply and its body are released before the next request is read.
   _reply = {};
   if (again) {
      // Clearing _firstRequest puts the next wait for a request under the idle limit.
      _firstRequest = false;
      ReadRequest();
      return;
   }
   Finish();
}

void Session::ReplyBadRequest(const std::string& reason)
{
   Log(LogLevel::error, "Bad HTTP request from " + _peer + ": " + reason + "; replied 400 and closed the connection");
   Ref<ResponseImpl> response(new ResponseImpl());
   response->SendError(ResponseCode::BadRequest, "Bad request: " + reason);
   _closeAfterReply = true;
   _keepAlive = false;
   // The verb is unknown, so MakeReply keeps the error body; HTTP/1.1 is assumed because the
   // request's own version may not have been parsed.
   WriteReply(MakeReply(*response, bhttp::verb::unknown, 11));
}

void Session::Finish()
{
   boost::system::error_code ignored;
   // A half-close lets the client read the reply up to end of stream while its remaining bytes are
   // still drained.
   _stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
   _buffer.consume(_buffer.size());
   _lingered = 0;
   _stream.expires_after(LingerTime);
   _stream.async_read_some(_buffer.prepare(16384),
                           [self = shared_from_this()](const boost::system::error_code& ec, size_t count) {
                              self->LingerDone(ec, count);
                           });
}

void Session::LingerDone(const boost::system::error_code& ec, size_t count)
{
   _lingered += count;
   // The drain ends on any error, which includes the client's end of stream and the LingerTime
   // expiry, or once LingerBytes is reached.
   if (ec || _lingered >= LingerBytes) {
      boost::system::error_code ignored;
      _stream.socket().close(ignored);
      return;
   }
   // The buffer's prepared space is never committed, so each drain read reuses it and memory does
   // not grow.
   _stream.async_read_some(_buffer.prepare(16384),
                           [self = shared_from_this()](const boost::system::error_code& ec, size_t count) {
                              self->LingerDone(ec, count);
                           });
}

} // namespace Brindle::Http
