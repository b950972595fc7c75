#include "brindle/http.h"

#include "httpsvc.h"
#include "io.h"
#include "tcp.h"

#include "brindle/exception.h"
#include "brindle/system.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::asio::ip::tcp;

namespace Brindle::Http {

namespace {

using Service::LogLevel;

constexpr uint32_t HeaderLimit = 16 * 1024;
// The read buffer only ever holds one header or one chunk of body.
constexpr size_t ReadBufferLimit = 1024 * 1024;
// Handlers may run scripts for minutes, so each in-flight request may need a
// thread of its own.
constexpr size_t MaxWorkers = 256;
constexpr auto WorkerIdleTime = std::chrono::seconds(30);
constexpr int MaxSessions = 1024;
// After a reply that ends the connection, unread request bytes are drained
// for a short while so the client sees the reply rather than a reset.
constexpr auto LingerTime = std::chrono::seconds(1);
constexpr size_t LingerBytes = 4 * 1024 * 1024;
constexpr auto AcceptRetryDelay = std::chrono::milliseconds(100);
constexpr int64_t RepeatLogSeconds = 10;

bool IsTokenChar(char c)
{
   if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      return true;
   }
   return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsValidHeaderName(const std::string& name)
{
   if (name.empty()) {
      return false;
   }
   for (char c : name) {
      if (!IsTokenChar(c)) {
         return false;
      }
   }
   return true;
}

bool IsValidHeaderValue(const std::string& value)
{
   for (char c : value) {
      if (c == '\r' || c == '\n' || c == '\0') {
         return false;
      }
   }
   return true;
}

void CheckHeader(const std::string& name, const std::string& value)
{
   if (!IsValidHeaderName(name)) {
      throw Exception("invalid HTTP header name \"" + name + "\": use letters, digits and -");
   }
   if (!IsValidHeaderValue(value)) {
      throw Exception("invalid value for HTTP header " + name + ": it must not contain line breaks or NUL");
   }
}

// Headers the service computes itself from the reply.
bool IsFramingHeader(const std::string& name)
{
   return beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
          beast::iequals(name, "Connection");
}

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

int64_t NowSeconds()
{
   return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// True at most once per RepeatLogSeconds for one kind of repeated failure.
bool TakeLogTurn(std::atomic<int64_t>& last)
{
   int64_t now = NowSeconds();
   int64_t before = last.load();
   return now - before >= RepeatLogSeconds && last.compare_exchange_strong(before, now);
}

// A growable set of worker threads: a request never waits for another
// request's handler while fewer than MaxWorkers run; idle threads end.
class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
public:
   // Throws std::system_error when no thread can run the work.
   void Run(std::function<void()> work)
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _queue.push_back(std::move(work));
      if (_queue.size() > _idle && _threads < MaxWorkers) {
         try {
            std::thread([self = shared_from_this()] { self->WorkerMain(); }).detach();
            ++_threads;
            return;
         } catch (const std::system_error&) {
            if (_threads == 0) {
               _queue.pop_back();
               throw;
            }
            // A running worker takes the work when it is free.
         }
      }
      _cv.notify_one();
   }

private:
   void WorkerMain()
   {
      std::unique_lock<std::mutex> lock(_mutex);
      for (;;) {
         ++_idle;
         bool hasWork = _cv.wait_for(lock, WorkerIdleTime, [this] { return !_queue.empty(); });
         --_idle;
         if (!hasWork) {
            --_threads;
            return;
         }
         std::function<void()> work = std::move(_queue.front());
         _queue.pop_front();
         lock.unlock();
         work();
         // Drops what the work holds before taking the lock again.
         work = nullptr;
         lock.lock();
      }
   }

   std::mutex _mutex;
   std::condition_variable _cv;
   std::deque<std::function<void()>> _queue;
   size_t _idle = 0;
   size_t _threads = 0;
};

class RequestImpl : public Request, public ObjectImpl {
public:
   RequestImpl(std::string method, std::string uri, std::optional<int64_t> contentLength, std::string body)
      : _method(std::move(method)), _uri(std::move(uri)), _contentLength(contentLength), _body(std::move(body))
   {
   }

   const std::string& GetMethod() const override { return _method; }
   const std::string& GetURI() const override { return _uri; }

   bool GetContentLength(int64_t& length) const override
   {
      if (!_contentLength) {
         return false;
      }
      length = *_contentLength;
      return true;
   }

   // Successive calls continue where the previous one stopped.
   int ReadBody(char* buffer, int length) override
   {
      if (buffer == nullptr || length <= 0) {
         return 0;
      }
      size_t count = std::min(static_cast<size_t>(length), _body.size() - _offset);
      std::copy_n(_body.data() + _offset, count, buffer);
      _offset += count;
      return static_cast<int>(count);
   }

private:
   std::string _method;
   std::string _uri;
   std::optional<int64_t> _contentLength;
   std::string _body;
   size_t _offset = 0;
};

class ResponseImpl : public Response, public ObjectImpl {
public:
   void SetResponseCode(const ResponseCode& code) override
   {
      _code = static_cast<int>(code);
      _touched = true;
   }

   // The reply always declares the length of the body actually written.
   void SetContentLength(int64_t length) override { _declaredLength = length; }

   void SetHeader(const std::string& name, const std::string& value) override
   {
      CheckHeader(name, value);
      for (auto& header : _headers) {
         if (beast::iequals(header.first, name)) {
            header.second = value;
            return;
         }
      }
      _headers.emplace_back(name, value);
   }

   void WriteBody(const char* data, int length) override
   {
      if (length < 0 || (data == nullptr && length > 0)) {
         throw Exception("WriteBody called with an invalid buffer or length");
      }
      if (_body.empty()) {
         // The usual single write of a whole (possibly large) reply body.
         _body.reserve(static_cast<size_t>(length));
         System::AdviseLargeBuffer(_body.data(), _body.capacity());
      }
      _body.append(data, static_cast<size_t>(length));
      _touched = true;
   }

   void SendError(const ResponseCode& code, const std::string& message) override
   {
      _code = static_cast<int>(code);
      _headers.clear();
      _headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      _body = message;
      _touched = true;
   }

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

using Reply = bhttp::response<bhttp::string_body>;

class HttpSvcImpl;

class Session : public std::enable_shared_from_this<Session> {
public:
   Session(Ref<HttpSvcImpl> svc, tcp::socket socket);
   ~Session();
   void Start();

private:
   void ReadRequest();
   void IdleWaitDone(const boost::system::error_code& ec, size_t count);
   void ReadHeader();
   void ReadHeaderDone(const boost::system::error_code& ec);
   void ContinueDone(const boost::system::error_code& ec);
   void ReadBody();
   void ReadBodyDone(const boost::system::error_code& ec);
   void Dispatch(std::string body);
   void Handle(Ref<RequestImpl> request, bhttp::verb verb, unsigned version);
   Reply MakeReply(ResponseImpl& response, bhttp::verb verb, unsigned version);
   void WriteReply(Reply reply);
   void WriteDone(const boost::system::error_code& ec);
   void ReplyBadRequest(const std::string& reason);
   void Finish();
   void LingerDone(const boost::system::error_code& ec, size_t count);
   void Log(LogLevel level, const std::string& message);

   Ref<HttpSvcImpl> _svc;
   Detail::HttpTimeouts _timeouts;
   beast::tcp_stream _stream;
   asio::any_io_executor _strand;
   asio::steady_timer _bodyTimer;
   beast::flat_buffer _buffer{ReadBufferLimit};
   std::optional<bhttp::request_parser<bhttp::string_body>> _parser;
   Reply _reply;
   std::string _peer;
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

class HttpSvcImpl : public HttpSvc, public ObjectImpl {
public:
   HttpSvcImpl(Ref<Detail::TcpServerSocketImpl> socket, Ref<Service::Logger> logger,
               ResponseHeadersDefinitions headers)
      : _socket(std::move(socket)),
        _logger(std::move(logger)),
        _headers(std::move(headers)),
        _workers(std::make_shared<WorkerPool>())
   {
   }

   void SetRequestHandler(RequestHandler* handler) override
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _handler = handler;
   }

   void Start() override
   {
      {
         std::lock_guard<std::mutex> lock(_mutex);
         if (!_handler) {
            throw Exception("HTTP service has no request handler; call SetRequestHandler before Start");
         }
         if (_stopped) {
            throw Exception("HTTP service was stopped; create a new service to serve again");
         }
         if (_started) {
            return;
         }
         _started = true;
      }
      AcceptNext();
   }

   void Stop() override
   {
      {
         std::lock_guard<std::mutex> lock(_mutex);
         _stopped = true;
      }
      _socket->Close();
   }

   bool IsStopped() const
   {
      std::lock_guard<std::mutex> lock(_mutex);
      return _stopped;
   }

   Ref<RequestHandler> GetHandler() const
   {
      std::lock_guard<std::mutex> lock(_mutex);
      return _handler;
   }

   Detail::HttpTimeouts GetTimeouts() const
   {
      std::lock_guard<std::mutex> lock(_mutex);
      return _timeouts;
   }

   void SetTimeouts(const Detail::HttpTimeouts& timeouts)
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _timeouts = timeouts;
   }

   const ResponseHeadersDefinitions& GetHeaders() const { return _headers; }
   WorkerPool& Workers() { return *_workers; }

   void Log(LogLevel level, const std::string& message)
   {
      if (_logger && _logger->IsEnabled(level)) {
         _logger->LogMessage(level, message);
      }
   }

   std::atomic<int> _sessions{0};

private:
   void AcceptNext()
   {
      Ref<HttpSvcImpl> self(this);
      _socket->AcceptSocket([self](const boost::system::error_code& ec, tcp::socket socket) {
         self->AcceptDone(ec, std::move(socket));
      });
   }

   void AcceptDone(const boost::system::error_code& ec, tcp::socket socket)
   {
      if (ec) {
         if (IsStopped()) {
            return;
         }
         if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
            Log(LogLevel::error, "HTTP service: the listening socket was closed; no more connections are accepted");
            return;
         }
         if (TakeLogTurn(_lastAcceptLog)) {
            Log(LogLevel::error, "HTTP service: accepting a connection failed: " + ec.message() + "; retrying");
         }
         // Out of descriptors or memory: give the system a moment.
         Ref<HttpSvcImpl> self(this);
         auto timer = std::make_shared<asio::steady_timer>(Detail::IoContext(), AcceptRetryDelay);
         timer->async_wait([self, timer](const boost::system::error_code&) { self->AcceptNext(); });
         return;
      }
      if (_sessions.load() >= MaxSessions) {
         if (TakeLogTurn(_lastLimitLog)) {
            Log(LogLevel::error, "HTTP service: " + std::to_string(MaxSessions) +
                                    " connections are open already; refusing new ones until some close");
         }
         boost::system::error_code ignored;
         socket.close(ignored);
      } else {
         try {
            std::make_shared<Session>(Ref<HttpSvcImpl>(this), std::move(socket))->Start();
         } catch (const std::exception& e) {
            Log(LogLevel::error, std::string("HTTP service: cannot serve a new connection: ") + e.what());
         }
      }
      AcceptNext();
   }

   mutable std::mutex _mutex;
   Ref<Detail::TcpServerSocketImpl> _socket;
   Ref<Service::Logger> _logger;
   const ResponseHeadersDefinitions _headers;
   std::shared_ptr<WorkerPool> _workers;
   Ref<RequestHandler> _handler;
   Detail::HttpTimeouts _timeouts;
   bool _started = false;
   bool _stopped = false;
   std::atomic<int64_t> _lastAcceptLog{std::numeric_limits<int64_t>::min() / 2};
   std::atomic<int64_t> _lastLimitLog{std::numeric_limits<int64_t>::min() / 2};
};

Session::Session(Ref<HttpSvcImpl> svc, tcp::socket socket)
   : _svc(std::move(svc)),
     _timeouts(_svc->GetTimeouts()),
     _stream(std::move(socket)),
     _strand(_stream.get_executor()),
     _bodyTimer(_strand),
     _peer(PeerText(_stream.socket()))
{
   ++_svc->_sessions;
}

Session::~Session()
{
   --_svc->_sessions;
}

void Session::Log(LogLevel level, const std::string& message)
{
   _svc->Log(level, message);
}

void Session::Start()
{
   asio::dispatch(_strand, [self = shared_from_this()] { self->ReadRequest(); });
}

void Session::ReadRequest()
{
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
   _buffer.commit(count);
   ReadHeader();
}

void Session::ReadHeader()
{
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
   if (_parser->chunked()) {
      // Chunked bodies are not read; the connection cannot be reused.
      _closeAfterReply = true;
      Dispatch(std::string());
      return;
   }
   auto declared = _parser->content_length();
   if (declared) {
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
   if (_parser->is_done()) {
      Dispatch(std::string());
      return;
   }
   auto expect = request[bhttp::field::expect];
   if (beast::iequals(expect, "100-continue") && request.version() >= 11) {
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
   if (!ec) {
      ReadBody();
   }
}

void Session::ReadBody()
{
   _parser->body_limit(static_cast<uint64_t>(MaxBodySize));
   // The body has its own timer that cancels the read instead of closing the
   // socket, so a client that stalls mid-body still gets its answer.
   _stream.expires_never();
   _bodyReading = true;
   _bodyTimedOut = false;
   _bodyTimer.expires_after(_timeouts.body);
   _bodyTimer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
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
   bhttp::verb verb = request.method();
   unsigned version = request.version();
   Ref<RequestImpl> handed(new RequestImpl(_method, _target, _contentLength, std::move(body)));
   _parser.reset();
   try {
      _svc->Workers().Run([self = shared_from_this(), handed, verb, version] {
         self->Handle(handed, verb, version);
      });
   } catch (const std::exception& e) {
      Log(LogLevel::error, "HTTP request " + _method + " " + _target + " from " + _peer +
                              " not handled: no worker thread: " + e.what());
      Ref<ResponseImpl> failed(new ResponseImpl());
      failed->SendError(ResponseCode::InternalServerError, "Internal server error: the service is overloaded; retry later");
      _closeAfterReply = true;
      WriteReply(MakeReply(*failed, verb, version));
   }
}

// Runs on a worker thread; nothing of the connection is touched here.
void Session::Handle(Ref<RequestImpl> request, bhttp::verb verb, unsigned version)
{
   Ref<ResponseImpl> response(new ResponseImpl());
   Ref<RequestHandler> handler = _svc->GetHandler();
   auto fail = [&](const std::string& why) {
      Log(LogLevel::error, "HTTP handler for " + request->GetMethod() + " " + request->GetURI() + " from " +
                              _peer + " failed: " + why + "; replied 500");
      response = new ResponseImpl();
      response->SendError(ResponseCode::InternalServerError, "Internal server error");
   };
   try {
      if (!handler) {
         throw Exception("no request handler is set");
      }
      switch (verb) {
      case bhttp::verb::post:
         handler->HandlePost(request.Get(), response.Get());
         break;
      case bhttp::verb::get:
         handler->HandleGet(request.Get(), response.Get());
         break;
      case bhttp::verb::head:
         handler->HandleHead(request.Get(), response.Get());
         break;
      case bhttp::verb::put:
         handler->HandlePut(request.Get(), response.Get());
         break;
      case bhttp::verb::delete_:
         handler->HandleDelete(request.Get(), response.Get());
         break;
      default:
         break;
      }
   } catch (const std::exception& e) {
      fail(e.what());
   } catch (...) {
      fail("unknown exception");
   }
   Reply reply;
   try {
      reply = MakeReply(*response, verb, version);
   } catch (const std::exception& e) {
      fail(std::string("reply cannot be built: ") + e.what());
      reply = MakeReply(*response, verb, version);
   }
   asio::post(_strand, [self = shared_from_this(), reply = std::move(reply)]() mutable {
      self->WriteReply(std::move(reply));
   });
}

Reply Session::MakeReply(ResponseImpl& response, bhttp::verb verb, unsigned version)
{
   Reply reply;
   reply.version(version);
   for (const auto& header : _svc->GetHeaders()) {
      reply.set(header.first, header.second);
   }
   if (!response.IsTouched()) {
      reply.result(bhttp::status::method_not_allowed);
      reply.set(bhttp::field::allow, "POST");
   } else {
      int code = response.GetCode();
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
   reply.prepare_payload();
   if (verb == bhttp::verb::head) {
      // The length stays declared; the body is never sent for HEAD.
      reply.body().clear();
   }
   return reply;
}

void Session::WriteReply(Reply reply)
{
   _reply = std::move(reply);
   _reply.keep_alive(_keepAlive && !_closeAfterReply && !_svc->IsStopped());
   _stream.expires_after(_timeouts.write);
   bhttp::async_write(_stream, _reply, [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
      self->WriteDone(ec);
   });
}

void Session::WriteDone(const boost::system::error_code& ec)
{
   if (ec) {
      if (ec == beast::error::timeout) {
         Log(LogLevel::info, "HTTP reply to " + _peer + " not taken within " +
                                std::to_string(_timeouts.write.count()) + " ms; connection closed");
      }
      return;
   }
   bool again = _reply.keep_alive();
   _reply = {};
   if (again) {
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
   WriteReply(MakeReply(*response, bhttp::verb::unknown, 11));
}

void Session::Finish()
{
   boost::system::error_code ignored;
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
   if (ec || _lingered >= LingerBytes) {
      boost::system::error_code ignored;
      _stream.socket().close(ignored);
      return;
   }
   _stream.async_read_some(_buffer.prepare(16384),
                           [self = shared_from_this()](const boost::system::error_code& ec, size_t count) {
                              self->LingerDone(ec, count);
                           });
}

} // namespace

const ResponseHeadersDefinitions& GetDefaultResponseHeadersDefinitions()
{
   static const ResponseHeadersDefinitions definitions{
      {"Server", "zentak-orx"},
      {"Cache-Control", "no-store"},
   };
   return definitions;
}

void CreateHttpSvc(System::ServerSocket* socket, Service::Logger* logger, const ResponseHeadersDefinitions& headers,
                   Ref<HttpSvc>& out)
{
   auto* tcpSocket = Detail::AsTcpServerSocket(socket);
   if (tcpSocket == nullptr) {
      throw Exception("CreateHttpSvc needs a TCP server socket made by the system factory");
   }
   if (tcpSocket->GetLocalPort() < 0) {
      throw Exception("CreateHttpSvc needs a bound socket; call Bind first");
   }
   for (const auto& header : headers) {
      CheckHeader(header.first, header.second);
   }
   out = new HttpSvcImpl(Ref<Detail::TcpServerSocketImpl>(tcpSocket), Ref<Service::Logger>(logger), headers);
}

void CreateHttpSvc(System::ServerSocket* socket, Service::Logger* logger, Ref<HttpSvc>& out)
{
   CreateHttpSvc(socket, logger, GetDefaultResponseHeadersDefinitions(), out);
}

} // namespace Brindle::Http

namespace Brindle::Detail {

void SetHttpTimeouts(Http::HttpSvc* svc, const HttpTimeouts& timeouts)
{
   if (auto* impl = dynamic_cast<Http::HttpSvcImpl*>(svc)) {
      impl->SetTimeouts(timeouts);
   }
}

} // namespace Brindle::Detail
