// The plain TCP server socket and the HTTP service, driven over loopback.

#include "platform_http_support.h"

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

using namespace Brindle;
using namespace std::chrono_literals;
using namespace PlatformHttpTest;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::asio::ip::tcp;

namespace {

// Each case uses a new connection and checks the echoed body, its Content-Length and the default
// Server header. The handler's record is checked for the method, the URI with its query string,
// and the length flag.
TEST_F(HttpServiceTest, PostBodiesAreEchoedExactly)
{
   StartService();
   // The explicit length 8 keeps the embedded NUL. The CRLF CRLF inside the body checks that body
   // bytes are never taken for the end of a header.
   std::string binary("a\0b\r\n\r\nc", 8);
   std::string large(1024 * 1024 + 7, 'x');
   // A letter every 97 bytes in an otherwise uniform 1 MiB + 7 body makes a lost, repeated or
   // reordered piece show up in the comparison.
   for (size_t i = 0; i < large.size(); i += 97) {
      large[i] = static_cast<char>('a' + i % 26);
   }
   struct Case {
      const char* name;
      std::string body;
   } cases[] = {
      {"small", "<call function=\"ping\"><arg>hi</arg></call>"},
      {"empty", ""},
      {"binary", binary},
      {"larger than one read", large},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Client client(Port());
      client.Send(Post(c.body, "", "/some/path?q=1"));
      auto reply = client.Read();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->result_int(), 200);
      EXPECT_EQ(reply->body(), c.body);
      EXPECT_EQ((*reply)[bhttp::field::content_length], std::to_string(c.body.size()));
      EXPECT_EQ((*reply)[bhttp::field::server], "zentak-orx");
   }
   auto calls = _handler->Calls();
   // One recorded call per case proves no request reached the handler twice.
   ASSERT_EQ(calls.size(), std::size(cases));
   EXPECT_EQ(calls[0].call, "HandlePost");
   EXPECT_EQ(calls[0].method, "POST");
   EXPECT_EQ(calls[0].uri, "/some/path?q=1");
   EXPECT_TRUE(calls[0].hasLength);
}

TEST_F(HttpServiceTest, ExpectContinueGetsTheBodyRead)
{
   StartService();
   Client client(Port());
   // The body is held back until the service answers 100. The interim reply parses as a complete
   // message of its own, so it is read separately before the body is sent.
   client.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
   auto interim = client.Read();
   ASSERT_TRUE(interim);
   EXPECT_EQ(interim->result_int(), 100);
   client.Send("hello");
   auto reply = client.Read();
   ASSERT_TRUE(reply);
   EXPECT_EQ(reply->result_int(), 200);
   EXPECT_EQ(reply->body(), "hello");
}

TEST_F(HttpServiceTest, KeepAliveServesSeveralRequestsOnOneConnection)
{
   StartService();
   Client client(Port());
   // Three requests in turn on one connection, each expected to keep the connection alive.
   for (int i = 0; i < 3; ++i) {
      std::string body = "request " + std::to_string(i);
      client.Send(Post(body));
      auto reply = client.Read();
      ASSERT_TRUE(reply) << "request " << i;
      EXPECT_EQ(reply->body(), body);
      EXPECT_TRUE(reply->keep_alive());
   }
   // Two requests in one write are answered in order.
   client.Send(Post("first") + Post("second"));
   // Both replies may arrive in one read; the second stays in the Client's buffer for the next
   // Read.
   auto first = client.Read();
   auto second = client.Read();
   ASSERT_TRUE(first && second);
   EXPECT_EQ(first->body(), "first");
   EXPECT_EQ(second->body(), "second");
   // A request that asks to close gets its reply, then the connection ends.
   client.Send(Post("last", "Connection: close\r\n"));
   auto last = client.Read();
   ASSERT_TRUE(last);
   EXPECT_EQ(last->body(), "last");
   EXPECT_FALSE(last->keep_alive());
   // After the close reply the service must end the connection itself.
   EXPECT_TRUE(client.WaitClosed());
}

// With no Content-Length the handler sees hasLength false and Echo answers 400 "missing length". A
// request without a body leaves the connection usable. A chunked body stays unread, so that
// connection is expected to close.
TEST_F(HttpServiceTest, PostWithoutContentLengthReachesTheHandlerWithoutOne)
{
   StartService();
   struct Case {
      const char* name;
      std::string request;
      bool closes;
   } cases[] = {
      {"no length", "POST / HTTP/1.1\r\nHost: t\r\n\r\n", false},
      {"chunked", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", true},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      size_t before = _handler->Calls().size();
      Client client(Port());
      client.Send(c.request);
      auto reply = client.Read();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->result_int(), 400);
      auto calls = _handler->Calls();
      ASSERT_EQ(calls.size(), before + 1);
      EXPECT_FALSE(calls.back().hasLength);
      if (c.closes) {
         EXPECT_FALSE(reply->keep_alive());
         EXPECT_TRUE(client.WaitClosed());
      } else {
         client.Send(Post("again"));
         auto again = client.Read();
         ASSERT_TRUE(again);
         EXPECT_EQ(again->body(), "again");
      }
   }
}

// A declared length of exactly MaxBodySize is read, but only 10 bytes come before the half-close,
// so Echo answers 400 "short body". Larger declarations are never read: the handler sees the
// length with an empty body. Every case ends the connection.
TEST_F(HttpServiceTest, BodyIsReadUpToTheLimitAndNotBeyond)
{
   StartService();
   struct Case {
      int64_t declared;
      size_t expectRead;
   } cases[] = {
      {Http::MaxBodySize, 10},      // read: the handler sees what arrived
      {Http::MaxBodySize + 1, 0},   // never read
      {int64_t{1} << 40, 0},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.declared);
      size_t before = _handler->Calls().size();
      Client client(Port());
      client.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(c.declared) + "\r\n\r\n0123456789");
      // Half-closing lets the body read end at once instead of waiting for the body timer; cases
      // that never read the body need no half-close.
      if (c.expectRead > 0) {
         client.ShutdownSend();
      }
      auto reply = client.Read();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->result_int(), 400);
      EXPECT_FALSE(reply->keep_alive());
      EXPECT_TRUE(client.WaitClosed());
      auto calls = _handler->Calls();
      ASSERT_EQ(calls.size(), before + 1);
      EXPECT_TRUE(calls.back().hasLength);
      EXPECT_EQ(calls.back().length, c.declared);
      EXPECT_EQ(calls.back().body.size(), c.expectRead);
   }
}

// Sixty of 100 declared bytes arrive. The body read ends either at the client's half-close or
// after the 500 ms body timer. In both ways the handler gets exactly those 60 bytes and Echo
// replies "short body".
TEST_F(HttpServiceTest, ShortBodyReachesTheHandlerWithWhatArrived)
{
   _timeouts.body = 500ms;
   StartService();
   struct Case {
      const char* name;
      bool halfClose;
   } cases[] = {{"client half-closes", true}, {"body timer fires", false}};
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      size_t before = _handler->Calls().size();
      Client client(Port());
      client.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n" + std::string(60, 'b'));
      if (c.halfClose) {
         client.ShutdownSend();
      }
      auto reply = client.Read();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->result_int(), 400);
      EXPECT_EQ(reply->body(), "short body");
      EXPECT_TRUE(client.WaitClosed());
      auto calls = _handler->Calls();
      ASSERT_EQ(calls.size(), before + 1);
      EXPECT_EQ(calls.back().length, 100);
      EXPECT_EQ(calls.back().body, std::string(60, 'b'));
   }
}

// Headers the service cannot parse never reach the handler. Each gets a 400 whose body is "Bad
// request: " followed by a non-empty detail, then the connection closes and an error naming the
// peer is logged.
TEST_F(HttpServiceTest, UnparsableHeadersAreRefusedByTheService)
{
   StartService();
   struct Case {
      const char* name;
      std::string request;
   } cases[] = {
      {"negative length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: -5\r\n\r\n"},
      {"text length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: ten\r\n\r\n"},
      {"conflicting lengths", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
      {"overflowing length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 99999999999999999999999\r\n\r\n"},
      {"not http", "HELLO THERE\r\n\r\n"},
      {"header too large", "POST / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(17 * 1024, 'h') + "\r\n\r\n"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Client client(Port());
      client.Send(c.request);
      auto reply = client.Read();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->result_int(), 400);
      // rfind with position 0 only matches at the start, so this is a prefix check.
      EXPECT_EQ(reply->body().rfind("Bad request: ", 0), 0u) << reply->body();
      EXPECT_GT(reply->body().size(), std::string("Bad request: ").size());
      EXPECT_EQ((*reply)[bhttp::field::server], "zentak-orx");
      EXPECT_TRUE(client.WaitClosed());
   }
   EXPECT_TRUE(_handler->Calls().empty());
   EXPECT_TRUE(_logger->WaitFor(Service::LogLevel::error, "Bad HTTP request from 127.0.0.1:"));
}

// All cases share one connection, so every 405 must leave it in step for the next request. GET,
// HEAD, PUT and DELETE reach the handler, whose default action writes nothing; OPTIONS and PATCH
// never reach it.
TEST_F(HttpServiceTest, OtherMethodsGet405UnlessTheHandlerAnswers)
{
   StartService();
   struct Case {
      const char* method;
      const char* call; // handler method reached, or empty
   } cases[] = {
      {"GET", "HandleGet"},   {"HEAD", "HandleHead"}, {"PUT", "HandlePut"},
      {"DELETE", "HandleDelete"}, {"OPTIONS", ""},        {"PATCH", ""},
   };
   // Untouched replies.
   Client client(Port());
   for (const auto& c : cases) {
      SCOPED_TRACE(c.method);
      size_t before = _handler->Calls().size();
      client.Send(std::string(c.method) + " /x HTTP/1.1\r\nHost: t\r\n\r\n");
      // The HEAD reply is parsed without a body, matching what the service must send.
      bool head = std::string(c.method) == "HEAD";
      auto reply = client.Read(head);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->result_int(), 405);
      EXPECT_EQ((*reply)[bhttp::field::allow], "POST");
      EXPECT_TRUE(reply->body().empty());
      EXPECT_EQ((*reply)[bhttp::field::content_length], "0");
      auto calls = _handler->Calls();
      // An empty call string means the service must answer without calling the handler.
      if (*c.call) {
         ASSERT_EQ(calls.size(), before + 1);
         EXPECT_EQ(calls.back().call, c.call);
         EXPECT_EQ(calls.back().method, c.method);
      } else {
         EXPECT_EQ(calls.size(), before);
      }
   }
   // A handler that answers is heard, and HEAD never carries a body.
   _handler->SetOther([](const Seen& seen, Http::Response* response) {
      response->SetResponseCode(Http::ResponseCode::Ok);
      std::string text = "from " + seen.call;
      response->WriteBody(text.data(), static_cast<int>(text.size()));
   });
   for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(method);
      bool head = std::string(method) == "HEAD";
      client.Send(std::string(method) + " /x HTTP/1.1\r\nHost: t\r\n\r\n");
      auto reply = client.Read(head);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->result_int(), 200);
      EXPECT_EQ(reply->body(), head ? "" : "from HandleGet");
      EXPECT_EQ((*reply)[bhttp::field::content_length], head ? "15" : "14");
   }
   // The connection is still in step after all of it.
   client.Send(Post("still"));
   auto reply = client.Read();
   ASSERT_TRUE(reply);
   EXPECT_EQ(reply->body(), "still");
}

// Each action writes part of a body and then throws. The reply must be 500 without that partial
// body, the exception must be logged at error level, and the same connection must serve every
// case.
TEST_F(HttpServiceTest, HandlerFailuresBecome500AndTheConnectionLivesOn)
{
   StartService();
   struct Case {
      const char* name;
      std::function<void()> raise;
      const char* logged;
   } cases[] = {
      {"std exception", [] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
      {"platform exception", [] { throw Exception("no such script"); }, "no such script"},
      {"anything else", [] { throw 42; }, "unknown exception"},
   };
   Client client(Port());
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Captures the case by reference; each iteration replaces the action and waits for its reply
      // and log line before moving on.
      _handler->SetPost([&c](const Seen&, Http::Response* response) {
         response->WriteBody("partial", 7);
         c.raise();
      });
      client.Send(Post("x"));
      auto reply = client.Read();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->result_int(), 500);
      EXPECT_EQ(reply->body().find("partial"), std::string::npos);
      EXPECT_TRUE(_logger->WaitFor(Service::LogLevel::error, c.logged));
   }
}

// Configured headers (Server "unit", X-Extra) appear on every reply. Content-Length always follows
// the body actually sent. SendError discards the earlier body and the handler's own headers such
// as X-Mine, and sets text/plain.
TEST_F(HttpServiceTest, ReplyFollowsTheBodyAndSendErrorReplacesIt)
{
   Http::ResponseHeadersDefinitions headers{{"Server", "unit"}, {"X-Extra", "yes"}};
   StartService(&headers);
   struct Case {
      const char* name;
      TestHandler::Action action;
      int code;
      std::string body;
      std::string contentType;
   } cases[] = {
      {"declared length disagrees",
       [](const Seen&, Http::Response* r) {
          r->SetResponseCode(Http::ResponseCode::Ok);
          // Declares 5 but writes 3; the reply carries 3 and Content-Length 3.
          r->SetContentLength(5);
          r->WriteBody("abc", 3);
       },
       200, "abc", ""},
      {"body in pieces",
       [](const Seen&, Http::Response* r) {
          r->WriteBody("ab", 2);
          r->WriteBody("cd", 2);
       },
       200, "abcd", ""},
      {"send error after a body",
       [](const Seen&, Http::Response* r) {
          r->SetResponseCode(Http::ResponseCode::Ok);
          r->SetHeader("X-Mine", "1");
          r->WriteBody("partial", 7);
          r->SendError(Http::ResponseCode::BadRequest, "Exception while handling request");
       },
       400, "Exception while handling request", "text/plain; charset=utf-8"},
      {"handler headers kept",
       [](const Seen&, Http::Response* r) {
          r->SetResponseCode(Http::ResponseCode::NotFound);
          r->SetHeader("Content-Type", "text/xml");
          // The handler's Content-Length of 999 does not survive: the empty body gives 0, while
          // its Content-Type is kept.
          r->SetHeader("Content-Length", "999");
       },
       404, "", "text/xml"},
   };
   Client client(Port());
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      _handler->SetPost(c.action);
      client.Send(Post("q"));
      auto reply = client.Read();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->result_int(), c.code);
      EXPECT_EQ(reply->body(), c.body);
      EXPECT_EQ((*reply)[bhttp::field::content_length], std::to_string(c.body.size()));
      EXPECT_EQ((*reply)[bhttp::field::content_type], c.contentType);
      EXPECT_EQ((*reply)[bhttp::field::server], "unit");
      EXPECT_EQ((*reply)["X-Extra"], "yes");
      EXPECT_EQ((*reply)["X-Mine"], "");
   }
}

// Lets the test hold handlers inside HandlePost and release them.
class Gate {
public:
   // Counts the caller as inside and waits until Open or until Patience runs out, then moves it
   // from inside to left. Waiters wake on every notify and recheck _open.
   void Enter()
   {
      std::unique_lock<std::mutex> lock(_mutex);
      ++_inside;
      _cv.notify_all();
      _cv.wait_for(lock, Patience, [this] { return _open; });
      --_inside;
      ++_left;
   }
   // True once at least count callers are waiting at the same time.
   bool WaitInside(int count)
   {
      std::unique_lock<std::mutex> lock(_mutex);
      return _cv.wait_for(lock, Patience, [&] { return _inside >= count; });
   }
   void Open()
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _open = true;
      _cv.notify_all();
   }
   // How many callers have passed the gate, whether it opened or timed out.
   int Left()
   {
      std::lock_guard<std::mutex> lock(_mutex);
      return _left;
   }

private:
   std::mutex _mutex;
   std::condition_variable _cv;
   int _inside = 0;
   int _left = 0;
   bool _open = false;
};

TEST_F(HttpServiceTest, SlowHandlersDoNotDelayOtherClients)
{
   // Held by shared_ptr so the copy inside the handler's action keeps the gate alive.
   auto gate = std::make_shared<Gate>();
   _handler->SetPost([gate](const Seen& seen, Http::Response* response) {
      if (seen.body == "slow") {
         gate->Enter();
      }
      TestHandler::Echo(seen, response);
   });
   StartService();
   // More blocked handlers than the machine has cores.
   constexpr int Slow = 6;
   std::vector<std::unique_ptr<Client>> slow;
   for (int i = 0; i < Slow; ++i) {
      slow.push_back(std::make_unique<Client>(Port()));
      slow.back()->Send(Post("slow"));
   }
   // All six handlers must be blocked before the fast client connects; otherwise the test would
   // prove nothing.
   ASSERT_TRUE(gate->WaitInside(Slow));
   Client fast(Port());
   fast.Send(Post("fast"));
   auto reply = fast.Read();
   ASSERT_TRUE(reply);
   EXPECT_EQ(reply->body(), "fast");
   // Zero means no slow handler had passed the gate yet, so the fast reply did not wait for one.
   EXPECT_EQ(gate->Left(), 0) << "the fast reply had to wait for a slow handler";
   gate->Open();
   for (auto& client : slow) {
      auto slowReply = client->Read();
      ASSERT_TRUE(slowReply);
      EXPECT_EQ(slowReply->body(), "slow");
   }
}

TEST_F(HttpServiceTest, HandlersRunWithAsynchronousSignalsBlocked)
{
   // A handler blocked in a script run must not take the agent's SIGTERM:
   // the signal goes to a thread that can act on it.
   _handler->SetPost([](const Seen&, Http::Response* response) {
      sigset_t mask;
      sigemptyset(&mask);
      // With a null new set, pthread_sigmask only reports the calling thread's current mask, which
      // is the service thread running this handler.
      pthread_sigmask(SIG_BLOCK, nullptr, &mask);
      std::string open;
      for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) {
         if (!sigismember(&mask, signal)) {
            open += std::to_string(signal) + " ";
         }
      }
      // Names any of the four signals left unblocked, so a failure shows which one.
      std::string body = open.empty() ? "all blocked" : "open: " + open;
      response->SetResponseCode(Http::ResponseCode::Ok);
      response->WriteBody(body.data(), static_cast<int>(body.size()));
   });
   StartService();
   // Two clients at once, so a second worker thread is started too.
   Client first(Port());
   Client second(Port());
   first.Send(Post("a"));
   second.Send(Post("b"));
   for (Client* client : {&first, &second}) {
      auto reply = client->Read();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->body(), "all blocked");
   }
}

// With 300 ms header and idle limits, three kinds of silent client must each be closed within 5 s.
// Only the third sends a full request, so exactly one handler call is expected, and the unfinished
// header is logged at info level.
TEST_F(HttpServiceTest, SilentClientsAreClosed)
{
   _timeouts.header = 300ms;
   _timeouts.idle = 300ms;
   StartService();
   {
      SCOPED_TRACE("sends nothing");
      Client client(Port());
      EXPECT_TRUE(client.WaitClosed(5s));
   }
   {
      SCOPED_TRACE("stops inside the header");
      Client client(Port());
      client.Send("POST / HTTP/1.1\r\nHo");
      EXPECT_TRUE(client.WaitClosed(5s));
   }
   {
      SCOPED_TRACE("idle after a request");
      Client client(Port());
      client.Send(Post("one"));
      ASSERT_TRUE(client.Read());
      EXPECT_TRUE(client.WaitClosed(5s));
   }
   EXPECT_TRUE(_logger->WaitFor(Service::LogLevel::info, "no complete request header"));
   EXPECT_EQ(_handler->Calls().size(), 1u);
}

// The write time limit is on progress: a client that reads slowly but
// steadily for much longer than the limit gets the whole reply.
TEST_F(HttpServiceTest, SlowSteadyReaderGetsALargeReply)
{
   _timeouts.write = 2s;
   // The letter changes every 1000 bytes, so a dropped or repeated stretch changes the tail
   // comparison.
   auto made = std::make_shared<std::string>(6 * 1024 * 1024, '\0');
   for (size_t i = 0; i < made->size(); ++i) {
      (*made)[i] = static_cast<char>('a' + (i / 1000) % 26);
   }
   const std::string& body = *made;
   AnswerWith(*_handler, made);
   StartService();
   int fd = PostFromSmallWindow(Port());
   ASSERT_GE(fd, 0);
   // At most 64 KiB every 50 ms, about 1.3 MiB/s: more than twice the limit.
   std::string received;
   size_t whole = std::string::npos;
   size_t sincePause = 0;
   char buffer[16 * 1024];
   // The iteration cap bounds the loop even if the size is never learned; the loop also stops once
   // the whole reply has arrived.
   for (int i = 0; i < 100000 && (whole == std::string::npos || received.size() < whole); ++i) {
      pollfd ready{fd, POLLIN, 0};
      // A five-second silence or a closed connection ends the loop, and the size assertion below
      // then reports the failure.
      if (::poll(&ready, 1, 5000) <= 0) {
         break;
      }
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
         break;
      }
      received.append(buffer, static_cast<size_t>(n));
      size_t headerEnd = received.find("\r\n\r\n");
      if (whole == std::string::npos && headerEnd != std::string::npos) {
         // The full size is the header, the blank line's 4 bytes and the body, since AnswerWith
         // sets Content-Length and sends the body as is.
         whole = headerEnd + 4 + body.size();
      }
      sincePause += static_cast<size_t>(n);
      // After every 64 KiB the reader pauses 50 ms. 6 MiB then takes roughly 4.6 s, well past the
      // 2 s write limit, yet progress never stops for long.
      if (sincePause >= 64 * 1024) {
         std::this_thread::sleep_for(50ms);
         sincePause = 0;
      }
   }
   ::close(fd);
   ASSERT_NE(whole, std::string::npos) << "no reply header";
   ASSERT_EQ(received.size(), whole) << "the service gave up on a reader that kept reading";
   // Compares the tail, so the header's contents do not matter.
   EXPECT_TRUE(received.compare(whole - body.size(), body.size(), body) == 0);
}

// The client never reads a 64 MiB reply, so the write makes no progress; the service must give up
// after the 500 ms limit and log it at info level.
TEST_F(HttpServiceTest, ReaderThatTakesNothingIsClosed)
{
   _timeouts.write = 500ms;
   // Far beyond the socket buffers.
   AnswerWith(*_handler, std::make_shared<const std::string>(64 * 1024 * 1024, 'z'));
   StartService();
   int fd = PostFromSmallWindow(Port());
   ASSERT_GE(fd, 0);
   EXPECT_TRUE(_logger->WaitFor(Service::LogLevel::info, "made no progress for 500 ms; connection closed"));
   ::close(fd);
}

TEST_F(HttpServiceTest, StopEndsAccepting)
{
   StartService();
   {
      Client client(Port());
      client.Send(Post("before"));
      // One request is answered first, so the service was really serving before Stop.
      ASSERT_TRUE(client.Read());
   }
   int port = Port();
   _svc->Stop();
   asio::io_context io;
   tcp::socket probe(io);
   boost::system::error_code ec;
   probe.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
   // After Stop nothing listens on the port, so a connect is refused outright.
   EXPECT_EQ(ec, asio::error::connection_refused);
   // A stopped service cannot be started again.
   EXPECT_THROW(_svc->Start(), Exception);
}

// Creation fails for an unbound socket, a null socket, and a configured header value containing
// CRLF. A service created without a request handler fails at Start.
TEST(HttpServiceSetup, RefusesWhatCannotServe)
{
   Ref<System::TCPServerSocket> unbound;
   Detail::NewTCPServerSocket(unbound);
   Ref<Http::HttpSvc> svc;
   EXPECT_THROW(Http::CreateHttpSvc(unbound.Get(), nullptr, svc), Exception);
   EXPECT_THROW(Http::CreateHttpSvc(nullptr, nullptr, svc), Exception);

   Ref<System::TCPServerSocket> bound;
   Detail::NewTCPServerSocket(bound);
   bound->Bind("127.0.0.1", 0);
   Http::ResponseHeadersDefinitions injected{{"X-Bad", "a\r\nSet-Cookie: x"}};
   EXPECT_THROW(Http::CreateHttpSvc(bound.Get(), nullptr, injected, svc), Exception);
   Http::CreateHttpSvc(bound.Get(), nullptr, svc);
   EXPECT_THROW(svc->Start(), Exception) << "started without a request handler";
   // The service was never started, so the bound socket is closed here.
   bound->Close();
}

// ---- The plain TCP server socket -------------------------------------------

// Collects the completions of one Accept or Read.
template <class T>
class Completion {
public:
   // Counts every completion, so tests can check that one happened exactly once; the value and
   // error are those of the last one.
   void Set(T value, std::string error)
   {
      std::lock_guard<std::mutex> lock(_mutex);
      ++_count;
      _value = std::move(value);
      _error = std::move(error);
      _cv.notify_all();
   }
   // True once any completion has arrived within Patience.
   bool Wait()
   {
      std::unique_lock<std::mutex> lock(_mutex);
      return _cv.wait_for(lock, Patience, [this] { return _count > 0; });
   }
   int Count()
   {
      std::lock_guard<std::mutex> lock(_mutex);
      return _count;
   }
   T Value()
   {
      std::lock_guard<std::mutex> lock(_mutex);
      return _value;
   }
   std::string Error()
   {
      std::lock_guard<std::mutex> lock(_mutex);
      return _error;
   }

private:
   std::mutex _mutex;
   std::condition_variable _cv;
   int _count = 0;
   T _value{};
   std::string _error;
};

Ref<System::Stream> AcceptOne(System::TCPServerSocket* socket, std::string* error = nullptr)
{
   // Shared so a completion that fires after a timeout still has a live object to write to.
   auto done = std::make_shared<Completion<Ref<System::Stream>>>();
   socket->Accept(System::ServerSocket::AcceptFunctor(
      [done](System::ServerSocket*, Exception* e, System::Stream* stream) {
         // An empty error string means success; a failed accept gives a null stream and the
         // exception's message.
         done->Set(Ref<System::Stream>(stream), e ? e->GetMessage() : std::string());
      }));
   if (!done->Wait()) {
      ADD_FAILURE() << "accept never completed";
      return nullptr;
   }
   if (error) {
      *error = done->Error();
   }
   return done->Value();
}

// The buffer must stay valid until the returned completion fires.
std::shared_ptr<Completion<int>> StartRead(System::Stream* stream, char* buffer, int size)
{
   auto done = std::make_shared<Completion<int>>();
   stream->Read(buffer, size, System::Stream::ReadFunctor([done](System::Stream*, Exception* e, int count) {
      done->Set(count, e ? e->GetMessage() : std::string());
   }));
   return done;
}

// Binding ::1 with port 0 fails where IPv6 or its loopback is unavailable; the probe acceptor
// closes when it leaves scope.
bool HasIPv6Loopback()
{
   asio::io_context io;
   tcp::acceptor probe(io);
   boost::system::error_code ec;
   probe.open(tcp::v6(), ec);
   if (!ec) {
      probe.bind(tcp::endpoint(asio::ip::make_address("::1"), 0), ec);
   }
   return !ec;
}

TEST(TcpServerSocket, PortInUseRaisesResourceInUse)
{
   Ref<System::TCPServerSocket> first;
   Detail::NewTCPServerSocket(first);
   // -1 before any Bind.
   EXPECT_EQ(first->GetLocalPort(), -1);
   first->Bind("127.0.0.1", 0);
   int port = first->GetLocalPort();
   ASSERT_GT(port, 0);

   Ref<System::TCPServerSocket> second;
   Detail::NewTCPServerSocket(second);
   EXPECT_THROW(second->Bind("127.0.0.1", port), ResourceInUseException);
   Ref<System::TCPServerSocket> third;
   Detail::NewTCPServerSocket(third);
   // An empty address means every local address, which also collides with the port bound on
   // 127.0.0.1.
   EXPECT_THROW(third->Bind("", port), ResourceInUseException);
   Ref<System::TCPServerSocket> fourth;
   Detail::NewTCPServerSocket(fourth);
   try {
      // A bad address must raise a SystemException that names the address, never
      // ResourceInUseException.
      fourth->Bind("not an address", 0);
      ADD_FAILURE() << "bad address accepted";
   } catch (const ResourceInUseException&) {
      ADD_FAILURE() << "bad address reported as in use";
   } catch (const SystemException& e) {
      EXPECT_NE(std::string(e.what()).find("not an address"), std::string::npos) << e.what();
   }
   EXPECT_THROW(first->Bind("127.0.0.1", 0), SystemException) << "bound twice";
   first->Close();
}

// A socket bound to "" must accept IPv4 and, where available, IPv6 loopback clients. Each pair
// swaps "ping" and "pong", and a local Close must be seen by the client.
TEST(TcpServerSocket, EveryLocalAddressAcceptsIPv4AndIPv6)
{
   Ref<System::TCPServerSocket> server;
   Detail::NewTCPServerSocket(server);
   server->Bind("", 0);
   int port = server->GetLocalPort();
   std::vector<std::string> addresses{"127.0.0.1"};
   if (HasIPv6Loopback()) {
      addresses.push_back("::1");
   }
   for (const auto& address : addresses) {
      SCOPED_TRACE(address);
      Client client(port, address);
      Ref<System::Stream> stream = AcceptOne(server.Get());
      ASSERT_TRUE(stream);
      client.Send("ping");
      char buffer[16];
      auto read = StartRead(stream.Get(), buffer, sizeof buffer);
      ASSERT_TRUE(read->Wait());
      ASSERT_EQ(read->Error(), "");
      EXPECT_EQ(std::string(buffer, static_cast<size_t>(read->Value())), "ping");
      stream->Write("pong", 4);
      char answer[4];
      asio::read(client.Socket(), asio::buffer(answer));
      EXPECT_EQ(std::string(answer, 4), "pong");
      stream->Close();
      EXPECT_TRUE(client.WaitClosed());
   }
   server->Close();
}

// A pending read ends with count 0 and an error whether the peer or this side closes. A read or
// write on a closed stream fails the same way, and each read completes exactly once.
TEST(TcpServerSocket, ErrorsCompleteExactlyOnce)
{
   Ref<System::TCPServerSocket> server;
   Detail::NewTCPServerSocket(server);
   server->Bind("127.0.0.1", 0);
   char buffer[8];
   struct Case {
      const char* name;
      std::function<void(Client&, System::Stream&)> end;
   } cases[] = {
      {"peer closes", [](Client& c, System::Stream&) { c.Socket().close(); }},
      {"closed locally", [](Client&, System::Stream& s) { s.Close(); }},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Client client(server->GetLocalPort());
      Ref<System::Stream> stream = AcceptOne(server.Get());
      ASSERT_TRUE(stream);
      auto read = StartRead(stream.Get(), buffer, sizeof buffer);
      c.end(client, *stream);
      ASSERT_TRUE(read->Wait());
      EXPECT_EQ(read->Value(), 0);
      EXPECT_NE(read->Error(), "");
      // A read on a closed stream fails the same way, through its completion.
      stream->Close();
      auto again = StartRead(stream.Get(), buffer, sizeof buffer);
      ASSERT_TRUE(again->Wait());
      EXPECT_NE(again->Error(), "");
      EXPECT_THROW(stream->Write("x", 1), Exception);
      // Gives a stray second completion time to arrive before the counts are checked.
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(read->Count(), 1);
      EXPECT_EQ(again->Count(), 1);
   }
   // Closing the socket ends a pending accept with an error; so does any later one.
   auto pending = std::make_shared<Completion<Ref<System::Stream>>>();
   // Closing the server must end this pending accept with a null stream and an error.
   server->Accept(System::ServerSocket::AcceptFunctor([pending](System::ServerSocket*, Exception* e, System::Stream* s) {
      pending->Set(Ref<System::Stream>(s), e ? e->GetMessage() : std::string());
   }));
   server->Close();
   ASSERT_TRUE(pending->Wait());
   EXPECT_FALSE(pending->Value());
   EXPECT_NE(pending->Error(), "");
   std::string error;
   // An accept after Close fails through its completion with an error instead of hanging.
   EXPECT_FALSE(AcceptOne(server.Get(), &error));
   EXPECT_NE(error, "");
}

TEST(TcpServerSocket, SystemFactoryMakesThisSocket)
{
   Ref<System::TCPServerSocket> socket;
   System::GetSystemFactory()->CreateTCPServerSocket(socket);
   ASSERT_TRUE(socket);
   // The factory must return a socket that AsTcpServerSocket accepts.
   EXPECT_NE(Detail::AsTcpServerSocket(socket.Get()), nullptr);
}

} // namespace
