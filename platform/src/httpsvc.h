// The HTTP service behind CreateHttpSvc, and its internal knobs.
#pragma once

#include "brindle/http.h"
#include "brindle/object.h"
#include "brindle/service.h"
#include "brindle/system.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>

namespace Brindle::Detail {

class TcpServerSocketImpl;

// How long a connection may take for each step before it is closed.
struct HttpTimeouts {
   std::chrono::milliseconds header{30000}; // from the first byte to the end of the header
   std::chrono::milliseconds body{30000};   // the whole body
   std::chrono::milliseconds idle{60000};   // waiting for the next request on a kept-alive connection
   std::chrono::milliseconds write{30000};  // a reply making no progress (the client takes nothing)
};

// Changes the time limits of a service made by CreateHttpSvc; connections
// accepted afterwards use them. Does nothing for a service of another kind.
void SetHttpTimeouts(Http::HttpSvc* svc, const HttpTimeouts& timeouts);

} // namespace Brindle::Detail

namespace Brindle::Http {

// Accepts connections and starts a Session for each. Handlers run on a
// thread pool of the service's own (the platform's pool with a policy for
// handlers: they may run scripts for minutes, so each in-flight request may
// need a thread of its own).
class HttpSvcImpl : public HttpSvc, public ObjectImpl {
public:
   HttpSvcImpl(Ref<Detail::TcpServerSocketImpl> socket, Ref<Service::Logger> logger,
               ResponseHeadersDefinitions headers);
   ~HttpSvcImpl() override;

   void SetRequestHandler(RequestHandler* handler) override;
   void Start() override;
   void Stop() override;

   bool IsStopped() const;
   Ref<RequestHandler> GetHandler() const;
   Detail::HttpTimeouts GetTimeouts() const;
   void SetTimeouts(const Detail::HttpTimeouts& timeouts);
   const ResponseHeadersDefinitions& GetHeaders() const { return _headers; }
   // QueueWork throws Exception when no thread can run the work.
   System::ThreadPool* Workers() { return _workers.Get(); }
   void Log(Service::LogLevel level, const std::string& message);

   // Open sessions; each counts itself in its constructor and out in its
   // destructor.
   std::atomic<int> _sessions{0};
   std::atomic<uint64_t> _sessionsStarted{0};

private:
   void AcceptNext();
   void AcceptDone(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);

   mutable std::mutex _mutex;
   Ref<Detail::TcpServerSocketImpl> _socket;
   Ref<Service::Logger> _logger;
   const ResponseHeadersDefinitions _headers;
   Ref<System::ThreadPool> _workers;
   Ref<RequestHandler> _handler;
   Detail::HttpTimeouts _timeouts;
   bool _started = false;
   bool _stopped = false;
   std::atomic<int64_t> _lastAcceptLog{std::numeric_limits<int64_t>::min() / 2};
   std::atomic<int64_t> _lastLimitLog{std::numeric_limits<int64_t>::min() / 2};
};

} // namespace Brindle::Http
