// A reply body sent while it is produced: the hand-over from the handler's
// thread and the connection's side that sends it in chunks.
#include "httpbody.h"

#include "httpsession.h"

#include "brindle/exception.h"

#include <boost/asio/completion_condition.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/write.hpp>

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace Brindle::Http {

namespace {

using Service::LogLevel;

// Bytes of a streamed body handed over and not yet sent before the handler
// waits for the client: a few pieces, whatever the body's size.
constexpr size_t StreamedBodyLimit = 1024 * 1024;

} // namespace


void BodyQueue::Push(std::string_view piece)
{
   std::unique_lock<std::mutex> lock(_mutex);
   // One piece always fits, however large, so progress never stalls.
   _room.wait(lock, [&] { return _failed || _unsent == 0 || _unsent + piece.size() <= _limit; });
   if (_failed) {
      throw Exception("the connection to the client failed; the rest of the reply cannot be sent");
   }
   if (_closed) {
      throw Exception("reply body written after its end");
   }
   if (piece.empty()) {
      // An empty chunk would end the body.
      return;
   }
   _pieces.emplace_back(piece);
   _unsent += piece.size();
}

void BodyQueue::Close(bool complete)
{
   std::lock_guard<std::mutex> lock(_mutex);
   if (!_closed) {
      _closed = true;
      _complete = complete;
   }
}

BodyQueue::Next BodyQueue::Take(std::string& piece)
{
   std::lock_guard<std::mutex> lock(_mutex);
   if (!_pieces.empty()) {
      piece = std::move(_pieces.front());
      _pieces.pop_front();
      return Next::Piece;
   }
   if (!_closed) {
      return Next::Nothing;
   }
   return _complete ? Next::Complete : Next::CutOff;
}

void BodyQueue::Sent(size_t bytes)
{
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _unsent -= std::min(bytes, _unsent);
   }
   _room.notify_all();
}

void BodyQueue::Fail()
{
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _failed = true;
      _pieces.clear();
   }
   _room.notify_all();
}

size_t BodyQueue::Unsent() const
{
   std::lock_guard<std::mutex> lock(_mutex);
   return _unsent;
}

// Hands a body produced on the handler's thread to the connection.
class Session::Outlet : public BodyOutlet {
public:
   Outlet(std::shared_ptr<Session> session, bhttp::verb verb, unsigned version)
      : _session(std::move(session)), _verb(verb), _version(version),
        _queue(std::make_shared<BodyQueue>(StreamedBodyLimit))
   {
   }

   void Begin(ResponseImpl& response) override
   {
      Session::Reply header = _session->MakeReply(response, _verb, _version);
      asio::post(_session->_strand,
                 [session = _session, header = std::move(header), queue = _queue]() mutable {
                    session->BeginStreamedReply(std::move(header), std::move(queue));
                 });
   }

   void Write(std::string_view piece) override
   {
      _queue->Push(piece);
      Wake();
   }

   void End(bool complete) override
   {
      _queue->Close(complete);
      Wake();
   }

private:
   void Wake()
   {
      asio::post(_session->_strand, [session = _session] { session->PumpBody(); });
   }

   std::shared_ptr<Session> _session;
   bhttp::verb _verb;
   unsigned _version;
   std::shared_ptr<BodyQueue> _queue;
};

std::shared_ptr<BodyOutlet> Session::NewOutlet(bhttp::verb verb, unsigned version)
{
   return std::make_shared<Outlet>(shared_from_this(), verb, version);
}

void Session::BeginStreamedReply(Session::Reply header, std::shared_ptr<BodyQueue> body)
{
   StartWriting(std::move(header));
   // Its length is unknown until the end: the body goes in chunks, and a
   // reply cut off lacks the last one.
   _reply.content_length(boost::none);
   _reply.chunked(true);
   _body = std::move(body);
   _bodySent = 0;
   _sending = true;
   _serializer.emplace(_reply);
   bhttp::async_write_header(_stream, *_serializer,
                             [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                                self->StreamedHeaderDone(ec);
                             });
}

void Session::StreamedHeaderDone(const boost::system::error_code& ec)
{
   _sending = false;
   if (ec) {
      StreamedReplyDone(ec);
      return;
   }
   WriteProgress();
   PumpBody();
}

void Session::PumpBody()
{
   if (!_body || _sending) {
      return;
   }
   auto self = shared_from_this();
   switch (_body->Take(_piece)) {
   case BodyQueue::Next::Nothing:
      return;
   case BodyQueue::Next::Piece:
      _sending = true;
      WriteProgress();
      asio::async_write(
         _stream, bhttp::make_chunk(asio::buffer(_piece)),
         [self, last = size_t(0)](const boost::system::error_code& ec, size_t count) mutable -> size_t {
            if (count > last) {
               last = count;
               self->WriteProgress();
            }
            return asio::transfer_all()(ec, count);
         },
         [self, size = _piece.size()](const boost::system::error_code& ec, size_t) { self->PieceDone(ec, size); });
      return;
   case BodyQueue::Next::Complete:
      _sending = true;
      asio::async_write(_stream, bhttp::make_chunk_last(),
                        [self](const boost::system::error_code& ec, size_t) { self->StreamedReplyDone(ec); });
      return;
   case BodyQueue::Next::CutOff:
      Log(LogLevel::error, "HTTP reply to " + _peer + " cut off after " + std::to_string(_bodySent) +
                              " body bytes; closing the connection");
      _body.reset();
      _writing = false;
      _writeTimer.cancel();
      _serializer.reset();
      _reply = {};
      // The client gets every byte sent, then the end of the connection
      // without the body's last chunk.
      Finish();
      return;
   }
}

void Session::PieceDone(const boost::system::error_code& ec, size_t size)
{
   _sending = false;
   _bodySent += size;
   _body->Sent(size);
   if (ec) {
      StreamedReplyDone(ec);
      return;
   }
   PumpBody();
}

void Session::StreamedReplyDone(const boost::system::error_code& ec)
{
   _sending = false;
   if (ec) {
      // Wakes a handler waiting to hand over more.
      _body->Fail();
   }
   _body.reset();
   std::string().swap(_piece);
   EndWriting(ec);
}

} // namespace Brindle::Http
