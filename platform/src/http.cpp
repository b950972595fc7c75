// The HTTP service: the accept loop, the limit on open connections and the
// pool that runs handlers. Sessions live in httpsession.cpp, the objects a
// handler sees in httpmessage.cpp.
#include "brindle/http.h"

#include "factory.h"
#include "httpmessage.h"
#include "httpsession.h"
#include "httpsvc.h"
#include "io.h"
#include "tcp.h"

#include "brindle/exception.h"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>

namespace asio = boost::asio;
using boost::asio::ip::tcp;

namespace Brindle::Http {

namespace {

using Service::LogLevel;

// Handlers may run scripts for minutes, so each in-flight request may need a
// thread of its own.
constexpr size_t MaxWorkers = 256;
// With keepIdle 0, every worker idle this long ends.
constexpr auto WorkerIdleTime = std::chrono::seconds(30);
// Compared with _sessions in AcceptDone; a connection accepted at or above it is closed at once.
constexpr int MaxSessions = 1024;
constexpr auto AcceptRetryDelay = std::chrono::milliseconds(100);
constexpr int64_t RepeatLogSeconds = 10;

// Uses the steady clock, so wall-clock changes do not affect log rate limiting.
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
   // compare_exchange_strong lets only one of several concurrent callers win a turn. With last
   // 100, now 105 gives false; now 110 gives true and stores 110.
   return now - before >= RepeatLogSeconds && last.compare_exchange_strong(before, now);
}

Ref<System::ThreadPool> NewWorkerPool()
{
   Detail::ThreadPoolOptions options;
   options.maxThreads = MaxWorkers;
   // A request never waits for another request's handler while fewer than
   // MaxWorkers run; idle threads all end.
   options.keepIdle = 0;
   options.idleTimeout = WorkerIdleTime;
   // A request nobody can run is answered at once instead of waiting.
   options.refuseWithoutWorker = true;
   Ref<System::ThreadPool> pool;
   Detail::NewThreadPool(pool, options);
   return pool;
}

} // namespace

// Each service gets a worker pool of its own.
HttpSvcImpl::HttpSvcImpl(Ref<Detail::TcpServerSocketImpl> socket, Ref<Service::Logger> logger,
                         ResponseHeadersDefinitions headers)
   : _socket(std::move(socket)), _logger(std::move(logger)), _headers(std::move(headers)), _workers(NewWorkerPool())
{
}

HttpSvcImpl::~HttpSvcImpl() = default;

void HttpSvcImpl::SetRequestHandler(RequestHandler* handler)
{
   std::lock_guard<std::mutex> lock(_mutex);
   _handler = handler;
}

// The handler and stopped checks come before the started check, so Start after Stop throws even if
// the service had started. Only the first successful call starts the accept loop, and it does so
// after the lock is released.
void HttpSvcImpl::Start()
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

void HttpSvcImpl::Stop()
{
   {
      std::lock_guard<std::mutex> lock(_mutex);
      // Set before closing the socket, so AcceptDone sees IsStopped on the aborted accept and
      // returns without logging.
      _stopped = true;
   }
   _socket->Close();
}

bool HttpSvcImpl::IsStopped() const
{
   std::lock_guard<std::mutex> lock(_mutex);
   return _stopped;
}

Ref<RequestHandler> HttpSvcImpl::GetHandler() const
{
   std::lock_guard<std::mutex> lock(_mutex);
   return _handler;
}

Detail::HttpTimeouts HttpSvcImpl::GetTimeouts() const
{
   std::lock_guard<std::mutex> lock(_mutex);
   return _timeouts;
}

void HttpSvcImpl::SetTimeouts(const Detail::HttpTimeouts& timeouts)
{
   std::lock_guard<std::mutex> lock(_mutex);
   _timeouts = timeouts;
}

void HttpSvcImpl::Log(LogLevel level, const std::string& message)
{
   if (_logger && _logger->IsEnabled(level)) {
      _logger->LogMessage(level, message);
   }
}

void HttpSvcImpl::AcceptNext()
{
   // Keeps the service alive until the accept completes.
   Ref<HttpSvcImpl> self(this);
   _socket->AcceptSocket([self](const boost::system::error_code& ec, tcp::socket socket) {
      self->AcceptDone(ec, std::move(socket));
   });
}

void HttpSvcImpl::AcceptDone(const boost::system::error_code& ec, tcp::socket socket)
{
   if (ec) {
      if (IsStopped()) {
         return;
      }
      // Closed without Stop: the accept loop ends for good and is not retried.
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
         Log(LogLevel::error, "HTTP service: the listening socket was closed; no more connections are accepted");
         return;
      }
      // Any other error retries after AcceptRetryDelay; the message appears at most once per
      // RepeatLogSeconds.
      if (TakeLogTurn(_lastAcceptLog)) {
         Log(LogLevel::error, "HTTP service: accepting a connection failed: " + ec.message() + "; retrying");
      }
      // Out of descriptors or memory: give the system a moment.
      Ref<HttpSvcImpl> self(this);
      // The handler captures the timer's shared_ptr, so the timer lives until it fires; its error
      // code is ignored.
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
      // The refused connection is closed at once with no reply, and its close error is ignored.
      socket.close(ignored);
   } else {
      // A failure to start one session is logged and does not stop the accept loop.
      try {
         std::make_shared<Session>(Ref<HttpSvcImpl>(this), std::move(socket))->Start();
      } catch (const std::exception& e) {
         Log(LogLevel::error, std::string("HTTP service: cannot serve a new connection: ") + e.what());
      }
   }
   // Only one accept is outstanding at a time; the next is posted after each connection is
   // handled.
   AcceptNext();
}

const ResponseHeadersDefinitions& GetDefaultResponseHeadersDefinitions()
{
   // A function-local static, built once and thread-safely on first use.
   static const ResponseHeadersDefinitions definitions{
      {"Server", "zentak-orx"},
      {"Cache-Control", "no-store"},
   };
   return definitions;
}

void CreateHttpSvc(System::ServerSocket* socket, Service::Logger* logger, const ResponseHeadersDefinitions& headers,
                   Ref<HttpSvc>& out)
{
   // Null for a socket of any other kind, which is refused.
   auto* tcpSocket = Detail::AsTcpServerSocket(socket);
   if (tcpSocket == nullptr) {
      throw Exception("CreateHttpSvc needs a TCP server socket made by the system factory");
   }
   // A negative local port means the socket is not bound.
   if (tcpSocket->GetLocalPort() < 0) {
      throw Exception("CreateHttpSvc needs a bound socket; call Bind first");
   }
   for (const auto& header : headers) {
      // Every header is checked once here, before the service exists.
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
   // Services of any other type are left unchanged without an error.
   if (auto* impl = dynamic_cast<Http::HttpSvcImpl*>(svc)) {
      impl->SetTimeouts(timeouts);
   }
}

} // namespace Brindle::Detail
