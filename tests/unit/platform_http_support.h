// What the HTTP service tests share: a recording handler and logger, a
// bounded test client and the fixture that starts a service on loopback.
#pragma once

#include "factory.h"
#include "httpsvc.h"
#include "tcp.h"

#include "brindle/exception.h"
#include "brindle/http.h"
#include "brindle/net.h"
#include "brindle/service.h"
#include "brindle/system.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace PlatformHttpTest {

using namespace Brindle;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::asio::ip::tcp;

// Upper bound for anything the tests wait for; only reached when a test fails.
constexpr auto Patience = 10s;

// Records every message with its level under a mutex so a test thread can wait for a line that a
// service thread logs. CreateLogger hands back this same object, so any logger made from it
// records into the same list, and IsEnabled lets every level through.
class TestLogger : public Service::Logger, public ObjectImpl {
public:
   void CreateLogger(const char*, Ref<Logger>& out) override { out = this; }
   bool IsEnabled(Service::LogLevel) const override { return true; }
   void LogMessage(Service::LogLevel level, const std::string& message) override
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _lines.push_back({level, message});
      // Wakes any WaitFor so it re-scans the list with the new line included.
      _cv.notify_all();
   }
   const std::string& GetName() const override { return _name; }

   // Waits until a line at level contains text.
   bool WaitFor(Service::LogLevel level, const std::string& text, std::chrono::milliseconds limit = Patience)
   {
      // The predicate scans the whole history on each wakeup, so a line logged before the wait
      // began still matches. The result is false only when the limit passes with no match.
      std::unique_lock<std::mutex> lock(_mutex);
      return _cv.wait_for(lock, limit, [&] {
         for (const auto& line : _lines) {
            if (line.first == level && line.second.find(text) != std::string::npos) {
               return true;
            }
         }
         return false;
      });
   }

private:
   std::mutex _mutex;
   std::condition_variable _cv;
   std::vector<std::pair<Service::LogLevel, std::string>> _lines;
   std::string _name = "TEST";
};

// What a handler call saw of its request.
struct Seen {
   // Name of the handler method that ran, as the POST and other tests compare against
   // "HandlePost", "HandleGet" and so on.
   std::string call;
   std::string method;
   std::string uri;
   // Result of GetContentLength; length is only meaningful when this is true.
   bool hasLength = false;
   int64_t length = 0;
   // Exactly the bytes one ReadBody call returned, which may be fewer than length.
   std::string body;
};

// Records every call; POST behaves like the agent by default: 400 for a
// missing or short body, otherwise the body echoed back with 200.
class TestHandler : public Http::RequestHandler, public ObjectImpl {
public:
   using Action = std::function<void(const Seen&, Http::Response*)>;

   // Default POST action. For example, a declared length of 100 with 60 bytes read gives 400
   // "short body". A declared length of 0 with nothing read passes both checks and gives 200 with
   // an empty body.
   static void Echo(const Seen& seen, Http::Response* response)
   {
      if (!seen.hasLength) {
         response->SendError(Http::ResponseCode::BadRequest, "missing length");
         return;
      }
      if (static_cast<int64_t>(seen.body.size()) != seen.length) {
         response->SendError(Http::ResponseCode::BadRequest, "short body");
         return;
      }
      response->SetResponseCode(Http::ResponseCode::Ok);
      response->SetContentLength(static_cast<int64_t>(seen.body.size()));
      // WriteBody takes an int, so the size is narrowed; echoed bodies are bounded by what Record
      // reads.
      response->WriteBody(seen.body.data(), static_cast<int>(seen.body.size()));
   }

   // Replaces the action under the lock, so a service thread running Act copies either the old
   // action or the new one, never a half-assigned one.
   void SetPost(Action action)
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _onPost = std::move(action);
   }
   // GET, HEAD, PUT, DELETE: untouched unless set.
   void SetOther(Action action)
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _onOther = std::move(action);
   }

   void HandlePost(Http::Request* request, Http::Response* response) override
   {
      // Record runs before the action, so the call is logged even when the action throws or
      // blocks.
      Act(_onPost, Record("HandlePost", request), response);
   }
   void HandleGet(Http::Request* request, Http::Response* response) override
   {
      Act(_onOther, Record("HandleGet", request), response);
   }
   void HandleHead(Http::Request* request, Http::Response* response) override
   {
      Act(_onOther, Record("HandleHead", request), response);
   }
   void HandlePut(Http::Request* request, Http::Response* response) override
   {
      Act(_onOther, Record("HandlePut", request), response);
   }
   void HandleDelete(Http::Request* request, Http::Response* response) override
   {
      Act(_onOther, Record("HandleDelete", request), response);
   }
   // URI handler registration is inert: nothing is stored, and GetURIHandler always reports that
   // no handler exists.
   void RegisterURIHandler(const std::string&, Http::URIHandler) override {}
   void UnregisterURIHandler(const std::string&) override {}
   bool GetURIHandler(const std::string&, Http::URIHandler&) override { return false; }

   // Returns a copy, so callers can inspect the calls while service threads keep appending.
   std::vector<Seen> Calls()
   {
      std::lock_guard<std::mutex> lock(_mutex);
      return _calls;
   }

   // True once at least count calls have been recorded in total, including those from earlier
   // steps of the same test. Callers therefore compare against a count taken beforehand.
   bool WaitForCalls(size_t count, std::chrono::milliseconds limit = Patience)
   {
      std::unique_lock<std::mutex> lock(_mutex);
      return _cv.wait_for(lock, limit, [&] { return _calls.size() >= count; });
   }

private:
   // Copies the action under the lock and runs the copy unlocked. An action that blocks, such as
   // one waiting at a gate, then does not hold _mutex and stall Record or Calls on other threads.
   void Act(const Action& which, const Seen& seen, Http::Response* response)
   {
      Action action;
      {
         std::lock_guard<std::mutex> lock(_mutex);
         action = which;
      }
      action(seen, response);
   }

   Seen Record(const char* call, Http::Request* request)
   {
      Seen seen;
      seen.call = call;
      seen.method = request->GetMethod();
      seen.uri = request->GetURI();
      // GetContentLength fills seen.length and reports whether the request had a usable length;
      // hasLength false drives Echo's "missing length" reply.
      seen.hasLength = request->GetContentLength(seen.length);
      // One call, as the agent makes it; without a usable length take what fits.
      int size = seen.hasLength && seen.length >= 0 && seen.length <= Http::MaxBodySize
                    ? static_cast<int>(seen.length)
                    : 64 * 1024;
      // With no usable length, for example a declared length of MaxBodySize + 1, the buffer is 64
      // KiB and whatever the service delivers up to that is kept.
      std::string buffer(static_cast<size_t>(size), '\0');
      int count = request->ReadBody(buffer.data(), size);
      // A negative count from ReadBody becomes an empty body instead of an out-of-range resize.
      buffer.resize(static_cast<size_t>(std::max(count, 0)));
      seen.body = std::move(buffer);
      // The lock is taken only after the body is read, so a slow body read does not block other
      // connections' handlers.
      std::lock_guard<std::mutex> lock(_mutex);
      _calls.push_back(seen);
      _cv.notify_all();
      return seen;
   }

   std::mutex _mutex;
   std::condition_variable _cv;
   std::vector<Seen> _calls;
   // POST echoes by default; the other methods do nothing, which leaves their replies untouched.
   Action _onPost = Echo;
   Action _onOther = [](const Seen&, Http::Response*) {};
};

using Reply = bhttp::response<bhttp::string_body>;

// A blocking-style test client whose every wait is bounded.
class Client {
public:
   // Connects synchronously in the constructor; asio throws on failure, so a test fails at once if
   // the port is not listening.
   explicit Client(int port, const std::string& address = "127.0.0.1") : _socket(_io)
   {
      _socket.connect(tcp::endpoint(asio::ip::make_address(address), static_cast<unsigned short>(port)));
   }

   // Blocks until every byte is written.
   void Send(const std::string& data) { asio::write(_socket, asio::buffer(data)); }
   // Half-closes the connection: the service sees end of stream while the client can still read
   // the reply.
   void ShutdownSend() { _socket.shutdown(tcp::socket::shutdown_send); }

   // One reply, or nothing when the connection ends or the time runs out.
   std::optional<Reply> Read(bool head = false, std::chrono::milliseconds limit = Patience)
   {
      // A fresh parser per reply, but _buffer persists across calls. Bytes of a second pipelined
      // reply that arrived with the first stay in the buffer for the next Read.
      bhttp::response_parser<bhttp::string_body> parser;
      // Raises beast's body limit so the largest replies the tests ask for still parse.
      parser.body_limit(64 * 1024 * 1024);
      // A reply to HEAD carries Content-Length but no body; skip tells the parser not to wait for
      // one.
      parser.skip(head);
      boost::system::error_code result;
      bool done = false;
      bhttp::async_read(_socket, _buffer, parser, [&](const boost::system::error_code& ec, size_t) {
         result = ec;
         done = true;
      });
      RunUntil(done, limit);
      // Any error yields nothing: end of stream, reset, a parse failure, or operation_aborted when
      // RunUntil cancelled at the deadline.
      if (result) {
         return std::nullopt;
      }
      return parser.release();
   }

   // True when the server ends the connection within the limit.
   bool WaitClosed(std::chrono::milliseconds limit = Patience)
   {
      // Reads and discards whatever arrives until the connection ends or the deadline passes. Data
      // from the server does not count as closing; the loop simply reads again with the time that
      // is left.
      auto deadline = std::chrono::steady_clock::now() + limit;
      char scratch[4096];
      for (;;) {
         auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
         if (left <= 0ms) {
            return false;
         }
         boost::system::error_code result;
         bool done = false;
         _socket.async_read_some(asio::buffer(scratch), [&](const boost::system::error_code& ec, size_t) {
            result = ec;
            done = true;
         });
         RunUntil(done, left);
         // operation_aborted only comes from RunUntil cancelling at the deadline, so the
         // connection was still open.
         if (result == asio::error::operation_aborted) {
            return false;
         }
         // Any other error, such as end of file or a reset, means the server ended the connection.
         if (result) {
            return true;
         }
      }
   }

   // Parts of the reply already received when the server ended the connection.
   tcp::socket& Socket() { return _socket; }

private:
   // The completion handlers capture the caller's locals by reference, so the operation must
   // finish before this returns. When the limit passes first, cancel forces an operation_aborted
   // completion and run() drains it.
   void RunUntil(bool& done, std::chrono::milliseconds limit)
   {
      // restart is required because run_for leaves the context stopped once it runs out of work or
      // time.
      _io.restart();
      _io.run_for(limit);
      if (!done) {
         _socket.cancel();
         _io.restart();
         _io.run();
      }
   }

   // Declared before _socket because the socket is constructed from it and members initialise in
   // declaration order.
   asio::io_context _io;
   tcp::socket _socket;
   boost::beast::flat_buffer _buffer;
};

// Builds a raw request with Content-Length taken from body. For example, Post("x") yields "POST /
// HTTP/1.1\r\nHost: test\r\nContent-Length: 1\r\n\r\nx". Each line of extraHeaders must end in
// CRLF.
inline std::string Post(const std::string& body, const std::string& extraHeaders = "", const std::string& path = "/")
{
   return "POST " + path + " HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
          extraHeaders + "\r\n" + body;
}

class HttpServiceTest : public ::testing::Test {
protected:
   // A new handler per test, so recorded calls and actions never carry over between tests.
   void SetUp() override { _handler = new TestHandler(); }

   // Binds port 0 so the system picks a free port, which Port reads back. Tests that change
   // _timeouts must do so before calling this, because SetHttpTimeouts is applied here before
   // Start.
   void StartService(const Http::ResponseHeadersDefinitions* headers = nullptr)
   {
      Detail::NewTCPServerSocket(_socket);
      _socket->Bind("127.0.0.1", 0);
      if (headers) {
         Http::CreateHttpSvc(_socket.Get(), _logger.Get(), *headers, _svc);
      } else {
         Http::CreateHttpSvc(_socket.Get(), _logger.Get(), _svc);
      }
      Detail::SetHttpTimeouts(_svc.Get(), _timeouts);
      _svc->SetRequestHandler(_handler.Get());
      _svc->Start();
   }

   void TearDown() override
   {
      // Tests that never start a service leave _svc empty.
      if (_svc) {
         _svc->Stop();
      }
   }

   int Port() const { return _socket->GetLocalPort(); }

   Ref<TestLogger> _logger{new TestLogger()};
   Ref<TestHandler> _handler;
   Ref<System::TCPServerSocket> _socket;
   Ref<Http::HttpSvc> _svc;
   Detail::HttpTimeouts _timeouts;
};

// A plain client with a small receive window, so that the service sees the
// pace at which it reads; -1 when it cannot connect.
inline int ConnectWithSmallWindow(int port)
{
   // Raw socket instead of asio so the receive buffer can be set before connect. The TCP window
   // scale is agreed during the handshake, so setting it afterwards would be too late.
   int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      return -1;
   }
   int size = 64 * 1024;
   ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_port = htons(static_cast<uint16_t>(port));
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   // On failure the descriptor is closed here, so callers only ever own a connected descriptor.
   if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
   }
   return fd;
}

// A small-window client that has sent a POST; -1 when that failed.
inline int PostFromSmallWindow(int port)
{
   int fd = ConnectWithSmallWindow(port);
   const std::string request = Post("x");
   // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. A partial send is
   // treated as failure; a descriptor of -1 skips the send.
   if (fd >= 0 && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      ::close(fd);
      fd = -1;
   }
   return fd;
}

// Answers every POST with body.
inline void AnswerWith(TestHandler& handler, std::shared_ptr<const std::string> body)
{
   // Captures the shared body by value, so it stays alive as long as the action and every POST
   // gets the same bytes.
   handler.SetPost([body](const Seen&, Http::Response* response) {
      response->SetResponseCode(Http::ResponseCode::Ok);
      response->SetContentLength(static_cast<int64_t>(body->size()));
      response->WriteBody(body->data(), static_cast<int>(body->size()));
   });
}

} // namespace PlatformHttpTest
