// Reply bodies sent while they are produced: chunks in order with the bytes
// a whole reply would carry, a cut-off reply that no client can take for
// whole, and a producer held back by a client that reads nothing.
#include "platform_http_support.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

using namespace PlatformHttpTest;

namespace {

// Pieces of several sizes: empty ones, single bytes, and pieces larger than
// what the service lets wait unsent.
std::vector<std::string> Pieces()
{
   std::vector<std::string> pieces;
   const size_t sizes[] = {5, 0, 1, 7, 0, 100 * 1024, 3 * 1024 * 1024 + 5, 1, 64 * 1024, 0, 13};
   for (size_t i = 0; i < std::size(sizes); ++i) {
      std::string piece(sizes[i], '\0');
      for (size_t j = 0; j < piece.size(); ++j) {
         piece[j] = static_cast<char>((i * 31 + j * 7) % 251);
      }
      pieces.push_back(std::move(piece));
   }
   return pieces;
}

std::string Joined(const std::vector<std::string>& pieces)
{
   std::string all;
   for (const auto& piece : pieces) {
      all += piece;
   }
   return all;
}

std::string Request(const std::string& version, const std::string& extraHeaders = "")
{
   return "POST / HTTP/" + version + "\r\nHost: t\r\nContent-Length: 1\r\n" + extraHeaders + "\r\nx";
}

// Everything the service sends until it ends the connection; closed tells
// whether it did within the limit.
struct Received {
   std::string bytes;
   bool closed = false;
};

Received ReadUntilClosed(int port, const std::string& request)
{
   Received got;
   Client client(port);
   client.Send(request);
   const int fd = client.Socket().native_handle();
   char buffer[64 * 1024];
   const auto deadline = std::chrono::steady_clock::now() + Patience;
   while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 1000) < 0) {
         break;
      }
      if (ready.revents == 0) {
         continue;
      }
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
         got.closed = true;
         break;
      }
      got.bytes.append(buffer, static_cast<size_t>(n));
   }
   return got;
}

// Parses bytes as one reply; done tells whether the reply was complete.
struct Parsed {
   bool done = false;
   int code = 0;
   bool chunked = false;
   std::string contentLength;
   std::string body;
};

Parsed Parse(const std::string& bytes)
{
   Parsed parsed;
   bhttp::response_parser<bhttp::string_body> parser;
   parser.body_limit(64 * 1024 * 1024);
   boost::system::error_code ec;
   size_t used = 0;
   while (used < bytes.size() && !parser.is_done()) {
      size_t n = parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
      if (ec || n == 0) {
         break;
      }
      used += n;
   }
   parsed.done = parser.is_done();
   if (parser.is_header_done()) {
      parsed.code = parser.get().result_int();
      parsed.chunked = parser.get().chunked();
      parsed.contentLength = std::string(parser.get()[bhttp::field::content_length]);
      parsed.body = parser.get().body();
   }
   return parsed;
}

class HttpStreamTest : public HttpServiceTest {
protected:
   // Answers every POST with pieces, the first written before BeginBody (it
   // starts the body), the others after it; then ends the body, or fails the
   // way ending names.
   void AnswerInPieces(std::vector<std::string> pieces, const std::string& ending = "end")
   {
      _handler->SetPost([pieces, ending](const Seen&, Http::Response* response) {
         response->SetResponseCode(Http::ResponseCode::Ok);
         response->SetHeader("Content-Type", "text/xml");
         for (size_t i = 0; i < pieces.size(); ++i) {
            if (i == 1) {
               response->BeginBody();
            }
            response->WriteBody(pieces[i].data(), static_cast<int>(pieces[i].size()));
         }
         if (ending == "end") {
            response->EndBody();
         } else if (ending == "throw") {
            throw std::runtime_error("log shrank");
         } else if (ending == "error") {
            response->SendError(Http::ResponseCode::InternalServerError, "too late");
         }
      });
   }
};

TEST_F(HttpStreamTest, BodyArrivesWholeAndInOrderForEveryVersion)
{
   const auto pieces = Pieces();
   AnswerInPieces(pieces);
   StartService();
   // HTTP/1.0 has no chunks: its client gets the body whole.
   for (const std::string version : {"1.1", "1.0"}) {
      SCOPED_TRACE(version);
      const bool chunked = version == "1.1";
      const Received got = ReadUntilClosed(Port(), Request(version, "Connection: close\r\n"));
      const Parsed reply = Parse(got.bytes);
      ASSERT_TRUE(reply.done) << got.bytes.substr(0, 300);
      EXPECT_EQ(reply.code, 200);
      EXPECT_EQ(reply.chunked, chunked);
      // A whole reply declares its length; a chunked one must not.
      EXPECT_EQ(reply.contentLength, chunked ? "" : std::to_string(Joined(pieces).size()));
      EXPECT_TRUE(reply.body == Joined(pieces)) << reply.body.size() << " bytes";
      EXPECT_TRUE(got.closed);
   }
}

TEST_F(HttpStreamTest, ConnectionServesTheNextRequestAfterAStreamedReply)
{
   const auto pieces = Pieces();
   AnswerInPieces(pieces);
   StartService();
   Client client(Port());
   for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      client.Send(Request("1.1"));
      auto reply = client.Read();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->result_int(), 200);
      EXPECT_TRUE(reply->chunked());
      EXPECT_TRUE(reply->keep_alive());
      EXPECT_EQ((*reply)[bhttp::field::content_type], "text/xml");
      EXPECT_EQ((*reply)[bhttp::field::server], "zentak-orx");
      EXPECT_TRUE(reply->body() == Joined(pieces));
   }
}

TEST_F(HttpStreamTest, FailureAfterTheBodyBeganCutsTheReplyOff)
{
   const std::vector<std::string> pieces{"<output><result>", std::string(300 * 1024, 'Q')};
   struct Case {
      const char* ending;
      const char* version;
      bool streamed;
   } cases[] = {
      {"throw", "1.1", true}, {"error", "1.1", true}, {"none", "1.1", true},
      {"throw", "1.0", false}, {"error", "1.0", false}, {"none", "1.0", false},
   };
   StartService();
   for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.ending) + " over HTTP/" + c.version);
      AnswerInPieces(pieces, c.ending);
      const Received got = ReadUntilClosed(Port(), Request(c.version));
      const Parsed reply = Parse(got.bytes);
      if (c.streamed) {
         // Every byte sent arrives, then the end of the connection without
         // the last chunk: no parser takes it for a whole reply.
         EXPECT_TRUE(got.closed);
         EXPECT_FALSE(reply.done);
         EXPECT_EQ(reply.code, 200);
         EXPECT_TRUE(reply.chunked);
         EXPECT_NE(got.bytes.find(pieces[1]), std::string::npos);
         EXPECT_EQ(got.bytes.find("\r\n0\r\n\r\n"), std::string::npos);
         EXPECT_TRUE(_logger->WaitFor(Service::LogLevel::error, "cut off after " +
                                                                   std::to_string(Joined(pieces).size()) +
                                                                   " body bytes; closing the connection"));
      } else {
         // Nothing left before the end: the client gets an error instead.
         if (std::string(c.ending) == "error") {
            EXPECT_TRUE(reply.done);
            EXPECT_EQ(reply.code, 500);
            EXPECT_EQ(reply.body, "too late");
         } else {
            EXPECT_TRUE(reply.done);
            EXPECT_EQ(reply.code, 500);
            EXPECT_EQ(reply.body, "Internal server error");
         }
      }
   }
}

// A client that reads nothing holds the producer back instead of the reply
// piling up in memory, and the progress limit then ends the connection and
// tells the producer.
TEST_F(HttpStreamTest, ClientThatReadsNothingHoldsTheProducerBack)
{
   _timeouts.write = 500ms;
   constexpr size_t Piece = 64 * 1024;
   constexpr size_t Total = 256 * 1024 * 1024;
   auto handedOver = std::make_shared<std::atomic<size_t>>(0);
   auto failure = std::make_shared<std::string>();
   auto finished = std::make_shared<std::atomic<bool>>(false);
   _handler->SetPost([=](const Seen&, Http::Response* response) {
      const std::string piece(Piece, 'r');
      response->SetResponseCode(Http::ResponseCode::Ok);
      response->BeginBody();
      try {
         while (*handedOver < Total) {
            response->WriteBody(piece.data(), static_cast<int>(piece.size()));
            *handedOver += piece.size();
         }
         response->EndBody();
      } catch (const std::exception& e) {
         *failure = e.what();
      }
      *finished = true;
   });
   StartService();
   int fd = PostFromSmallWindow(Port());
   ASSERT_GE(fd, 0);
   EXPECT_TRUE(_logger->WaitFor(Service::LogLevel::info, "made no progress for 500 ms; connection closed"));
   for (int i = 0; i < 200 && !*finished; ++i) {
      std::this_thread::sleep_for(50ms);
   }
   ::close(fd);
   ASSERT_TRUE(*finished);
   // What the kernel buffers, the service's own few pieces, and no more.
   EXPECT_LT(handedOver->load(), size_t{32} << 20);
   EXPECT_NE(failure->find("connection to the client failed"), std::string::npos) << *failure;
}

// The progress limit is on the client: a producer that takes longer than it
// between two pieces still gets its reply through.
TEST_F(HttpStreamTest, SlowProducerIsNotTakenForASlowClient)
{
   _timeouts.write = 200ms;
   _handler->SetPost([](const Seen&, Http::Response* response) {
      response->SetResponseCode(Http::ResponseCode::Ok);
      response->BeginBody();
      response->WriteBody("first,", 6);
      std::this_thread::sleep_for(700ms);
      response->WriteBody("second", 6);
      response->EndBody();
   });
   StartService();
   Client client(Port());
   client.Send(Request("1.1"));
   auto reply = client.Read();
   ASSERT_TRUE(reply);
   EXPECT_EQ(reply->body(), "first,second");
}

TEST_F(HttpStreamTest, BodyCallsOutOfOrderAreRefused)
{
   struct Case {
      const char* name;
      std::function<void(Http::Response*)> calls;
   } cases[] = {
      {"end without begin", [](Http::Response* r) { r->EndBody(); }},
      {"begin twice",
       [](Http::Response* r) {
          r->BeginBody();
          r->BeginBody();
       }},
   };
   StartService();
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      _handler->SetPost([&c](const Seen&, Http::Response* response) {
         EXPECT_THROW(c.calls(response), Exception);
         response->SendError(Http::ResponseCode::BadRequest, "refused");
      });
      const Received got = ReadUntilClosed(Port(), Request("1.0"));
      const Parsed reply = Parse(got.bytes);
      EXPECT_TRUE(reply.done);
      EXPECT_EQ(reply.code, 400);
   }
}

} // namespace
