// One HTTP connection: reads requests with a limit and a timer per step,
// hands each to the service's workers and writes the replies in order.
#pragma once

#include "httpbody.h"
#include "httpmessage.h"
#include "httpsvc.h"

#include "brindle/object.h"
#include "brindle/service.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace Brindle::Http {

class HttpSvcImpl;

class Session : public std::enable_shared_from_this<Session> {
public:
   using Reply = boost::beast::http::response<boost::beast::http::string_body>;

   Session(Ref<HttpSvcImpl> svc, boost::asio::ip::tcp::socket socket);
   ~Session();
   void Start();

private:
   class Outlet;
   std::shared_ptr<BodyOutlet> NewOutlet(boost::beast::http::verb verb, unsigned version);

   void ReadRequest();
   void IdleWaitDone(const boost::system::error_code& ec, size_t count);
   void ReadHeader();
   void ReadHeaderDone(const boost::system::error_code& ec);
   void ContinueDone(const boost::system::error_code& ec);
   void ReadBody();
   void ReadBodyDone(const boost::system::error_code& ec);
   void Dispatch(std::string body);
   void Handle(Ref<RequestImpl> request, boost::beast::http::verb verb, unsigned version);
   Reply MakeReply(ResponseImpl& response, boost::beast::http::verb verb, unsigned version);
   // Sets up the write of reply and its progress limit.
   void StartWriting(Reply reply);
   void EndWriting(const boost::system::error_code& ec);
   void WriteReply(Reply reply);
   // A reply whose body follows piece by piece from the handler's thread.
   void BeginStreamedReply(Reply header, std::shared_ptr<BodyQueue> body);
   void StreamedHeaderDone(const boost::system::error_code& ec);
   // Sends the next piece of a streamed body, if one is there and none is
   // on its way.
   void PumpBody();
   void PieceDone(const boost::system::error_code& ec, size_t size);
   void StreamedReplyDone(const boost::system::error_code& ec);
   void WriteSome();
   void WriteSomeDone(const boost::system::error_code& ec, size_t count);
   // Notes that the reply moved on: bytes went out or the client took some.
   void WriteProgress();
   void ArmWriteTimer();
   void WriteTimerDone(const boost::system::error_code& ec);
   void WriteDone(const boost::system::error_code& ec);
   void ReplyBadRequest(const std::string& reason);
   void Finish();
   void LingerDone(const boost::system::error_code& ec, size_t count);
   void Log(Service::LogLevel level, const std::string& message);

   Ref<HttpSvcImpl> _svc;
   Detail::HttpTimeouts _timeouts;
   boost::beast::tcp_stream _stream;
   boost::asio::any_io_executor _strand;
   boost::asio::steady_timer _bodyTimer;
   boost::asio::steady_timer _writeTimer;
   boost::beast::flat_buffer _buffer;
   std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> _parser;
   Reply _reply;
   std::optional<boost::beast::http::response_serializer<boost::beast::http::string_body>> _serializer;
   // A streamed body: its pieces, the one on its way, and the body bytes
   // sent so far.
   std::shared_ptr<BodyQueue> _body;
   std::string _piece;
   bool _sending = false;
   uint64_t _bodySent = 0;
   // While a reply is written: when it last made progress, and how many of
   // its bytes the kernel still held for the client then (-1: unknown).
   bool _writing = false;
   bool _writeTimedOut = false;
   std::chrono::steady_clock::time_point _writeProgress;
   long _writeQueued = -1;
   std::string _peer;
   const uint64_t _number;
   std::string _method;
   std::string _target;
   std::optional<int64_t> _contentLength;
   bool _firstRequest = true;
   bool _keepAlive = false;
   bool _closeAfterReply = false;
   bool _bodyReading = false;
   bool _bodyTimedOut = false;
   size_t _lingered = 0;
};

} // namespace Brindle::Http
