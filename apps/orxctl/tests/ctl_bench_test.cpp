/*
 * Tests the bench command in two layers. First, LatencyHistogram's bucket layout and percentiles
 * on their own. Then RunBench against the in-test HttpServer and TlsServer, checking how many
 * requests were answered, how many connections were opened, that TLS logs in once per connection,
 * and which fatal status ends a run. BenchServers builds the options for each transport and
 * supplies the TLS agent's answers. The last test goes through Main and reads its JSON output.
 */
#include "ctlBench.h"
#include "ctlMain.h"
#include "ctlProtocol.h"
#include "ctlTestServers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sstream>

using namespace OrxCtl;
using namespace CtlTest;

namespace {

TEST(Histogram, ExactBelowTwoMilliseconds)
{
   // Below 2048 each value has its own bucket whose index equals the value, so these round-trip
   // exactly.
   for (uint64_t v : {0u, 1u, 2u, 999u, 2047u}) {
      EXPECT_EQ(LatencyHistogram::BucketOf(v), v);
      EXPECT_EQ(LatencyHistogram::BucketLow(v), v);
      EXPECT_EQ(LatencyHistogram::BucketWidth(v), 1u);
   }
}

TEST(Histogram, BucketsAreContiguousAndHoldTheirValues)
{
   // Consecutive buckets tile the value range without gaps or overlap.
   for (size_t b = 0; b + 1 < 2048 + 20 * 1024; ++b) {
      ASSERT_EQ(LatencyHistogram::BucketLow(b) + LatencyHistogram::BucketWidth(b),
                LatencyHistogram::BucketLow(b + 1))
         << b;
   }
   std::mt19937_64 rng(3);
   for (int i = 0; i < 100000; ++i) {
      // Shifting right by 24 to 63 bits spreads values from 0 or 1 up to just under 2^40.
      uint64_t v = rng() >> (rng() % 40 + 24);   // spread over many magnitudes
      size_t b = LatencyHistogram::BucketOf(v);
      ASSERT_LE(LatencyHistogram::BucketLow(b), v);
      ASSERT_LT(v, LatencyHistogram::BucketLow(b) + LatencyHistogram::BucketWidth(b));
      // Relative resolution of about 0.1%.
      ASSERT_LE(LatencyHistogram::BucketWidth(b) * 1000, std::max<uint64_t>(v, 1000) * 2);
   }
}

TEST(Histogram, Percentiles)
{
   LatencyHistogram h;
   EXPECT_EQ(h.Percentile(50), 0u);
   for (uint64_t v = 1; v <= 1000; ++v) {
      h.Record(v);
   }
   EXPECT_EQ(h.Count(), 1000u);
   // 1 to 1000 all lie in exact buckets, so the p-th percentile of these values is exactly 10
   // times p.
   EXPECT_EQ(h.Percentile(50), 500u);
   EXPECT_EQ(h.Percentile(90), 900u);
   EXPECT_EQ(h.Percentile(99), 990u);
   EXPECT_EQ(h.Percentile(100), 1000u);
   EXPECT_EQ(h.Max(), 1000u);

   LatencyHistogram skew;
   for (int i = 0; i < 99; ++i) {
      skew.Record(100);
   }
   skew.Record(5000000);   // one slow request
   EXPECT_EQ(skew.Percentile(99), 100u);
   EXPECT_EQ(skew.Max(), 5000000u);
   // 5000000 lies far above the exact range, so the top percentile comes from its bucket. The test
   // allows up to 5000 below, about 0.1%.
   uint64_t top = skew.Percentile(100);
   EXPECT_LE(top, 5000000u);
   EXPECT_GE(top, 4995000u);
}

// Counts pings and logins a TLS agent receives.
class BenchServers : public IdentitySuite {
protected:
   // b with the function to call, on so many connections, so many times.
   static BenchOptions Calls(BenchOptions b, const std::string& function,
                             std::vector<std::string> args, int connections, uint64_t total)
   {
      b.function = function;
      b.args = std::move(args);
      b.connections = connections;
      b.totalRequests = total;
      return b;
   }

   static BenchResult RunQuietly(const BenchOptions& b)
   {
      std::ostringstream progress;
      return RunBench(b, progress);
   }

   static BenchOptions Http(unsigned short port)
   {
      BenchOptions b;
      b.transport.http = true;
      b.transport.port = port;
      b.progress = false;
      return b;
   }

   static BenchOptions Tls(unsigned short port, bool withClient)
   {
      BenchOptions b;
      b.transport.port = port;
      b.transport.agentThumbprints = {_tp["agent"]};
      if (withClient) {
         b.transport.certFile = _dir + "/client.crt";
         b.transport.keyFile = _dir + "/client.key";
      }
      b.progress = false;
      return b;
   }

   // login gets exit code 0 only when the TLS peer's thumbprint is the "client" identity's,
   // otherwise 1005. Every other request gets a pong.
   static TlsAnswer Agent(const std::string& request, const std::string& peer)
   {
      if (request == "<call function=\"login\"/>") {
         return {"<output><exitCode>" + std::string(peer == _tp["client"] ? "0" : "1005") +
                 "</exitCode></output>"};
      }
      return {"<output><exitCode>0</exitCode><result>pong</result></output>"};
   }
};

TEST_F(BenchServers, HttpRunsExactlyTheRequestedNumber)
{
   std::atomic<int> calls{0};
   HttpServer server([&](const std::string&) {
      ++calls;
      return HttpReply{200, "<output><exitCode>0</exitCode><result>x</result></output>"};
   });
   BenchOptions b = Calls(Http(server.Port()), "ping", {"x"}, 4, 40);
   BenchResult r = RunQuietly(b);
   EXPECT_EQ(r.ok, 40u) << r.firstError;
   EXPECT_EQ(r.errors, 0u);
   EXPECT_EQ(r.fatalStatus, 0);
   EXPECT_EQ(r.latency.Count(), 40u);
   EXPECT_EQ(calls.load(), 40);
   EXPECT_EQ(server.Connections(), 4);   // keep-alive: one connection each
   EXPECT_EQ(server.Bodies().at(0), "<call function=\"ping\"><arg>x</arg></call>");
}

TEST_F(BenchServers, HttpNewConnectionPerRequestAndNonZeroExitCodes)
{
   HttpServer server([](const std::string&) {
      return HttpReply{200, "<output><exitCode>3</exitCode></output>"};
   });
   BenchOptions b = Calls(Http(server.Port()), "getstatus", {}, 2, 10);
   // One connection per request, so 10 requests open 10 connections even with 2 workers.
   b.newConnection = true;
   BenchResult r = RunQuietly(b);
   EXPECT_EQ(r.ok, 10u) << r.firstError;
   // A non-zero exit code still counts as an answered request; it is tallied separately.
   EXPECT_EQ(r.nonZeroExit, 10u);
   EXPECT_EQ(server.Connections(), 10);
}

TEST_F(BenchServers, HttpServerThatClosesEveryConnectionIsFollowed)
{
   HttpServer server([](const std::string&) {
      // close is true: the server ends each connection after its answer and the run reconnects, so
      // 8 requests use 8 connections without errors.
      return HttpReply{200, "<output><exitCode>0</exitCode></output>", true};
   });
   BenchOptions b = Http(server.Port());
   b.connections = 2;
   b.totalRequests = 8;
   BenchResult r = RunQuietly(b);
   EXPECT_EQ(r.ok, 8u) << r.firstError;
   EXPECT_EQ(r.errors, 0u);
   EXPECT_EQ(server.Connections(), 8);
}

TEST_F(BenchServers, TlsLogsInOncePerConnection)
{
   TlsServer server(_dir + "/agent.key", _dir + "/agent.crt", Agent);
   BenchOptions b = Calls(Tls(server.Port(), true), "ping", {"x"}, 3, 30);
   BenchResult r = RunQuietly(b);
   EXPECT_EQ(r.ok, 30u) << r.firstError;
   EXPECT_EQ(r.errors, 0u);
   int logins = 0, pings = 0;
   for (const auto& req : server.Requests()) {
      logins += req == "<call function=\"login\"/>";
      pings += req == "<call function=\"ping\"><arg>x</arg></call>";
   }
   // Three connections, three logins: one login on each connection, not one per ping.
   EXPECT_EQ(logins, 3);
   EXPECT_EQ(pings, 30);
}

TEST_F(BenchServers, TlsGetstatusNeedsNoLoginAndNewConnections)
{
   TlsServer server(_dir + "/agent.key", _dir + "/agent.crt", Agent);
   BenchOptions b = Calls(Tls(server.Port(), false), "getstatus", {}, 2, 6);
   b.newConnection = true;
   BenchResult r = RunQuietly(b);
   EXPECT_EQ(r.ok, 6u) << r.firstError;
   EXPECT_EQ(server.Connections(), 6);
   for (const auto& req : server.Requests()) {
      EXPECT_EQ(req, "<call function=\"getstatus\"/>");
   }
}

TEST_F(BenchServers, AbandonedRuns)
{
   TlsServer server(_dir + "/agent.key", _dir + "/agent.crt", Agent);
   {
      BenchOptions b = Tls(server.Port(), false);   // no client identity: login refused
      b.totalRequests = 5;
      BenchResult r = RunQuietly(b);
      EXPECT_EQ(r.fatalStatus, StatusLoginRefused);
      EXPECT_EQ(r.ok, 0u);
      EXPECT_NE(r.firstError.find("login refused"), std::string::npos);
   }
   {
      BenchOptions b = Tls(server.Port(), true);
      b.transport.agentThumbprints = {_tp["client"]};   // wrong pin
      b.totalRequests = 5;
      BenchResult r = RunQuietly(b);
      EXPECT_EQ(r.fatalStatus, StatusTls);
      EXPECT_EQ(r.ok, 0u);
   }
   {
      asio::io_context io;
      unsigned short port;
      {
         // The acceptor closes at the end of this scope, leaving the port with no listener, so
         // connecting fails. The transport status is expected even though the run was given 30 s.
         tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
         port = a.local_endpoint().port();
      }
      BenchOptions b;
      b.transport.http = true;
      b.transport.port = port;
      b.durationSeconds = 30;
      b.progress = false;
      BenchResult r = RunQuietly(b);
      EXPECT_EQ(r.fatalStatus, StatusTransport);
      EXPECT_NE(r.firstError.find("is zentak-orx running"), std::string::npos) << r.firstError;
   }
}

TEST_F(BenchServers, DurationRunStopsAndReportsJson)
{
   HttpServer server([](const std::string&) {
      return HttpReply{200, "<output><exitCode>0</exitCode></output>"};
   });
   std::ostringstream out, err;
   // Two connections for 0.3 s; -q keeps progress lines off standard error.
   int status = Main({"--http", "--port", std::to_string(server.Port()), "--json", "bench", "-c",
                      "2", "-d", "0.3", "-q", "getstatus"},
                     out, err);
   EXPECT_EQ(status, 0) << err.str();
   std::string json = out.str();
   // rfind at position 0 checks that the JSON starts with this prefix.
   EXPECT_EQ(json.rfind("{\"function\":\"getstatus\",\"transport\":\"http\",\"connections\":2,", 0),
             0u)
      << json;
   EXPECT_NE(json.find("\"errors\":0,"), std::string::npos) << json;
   EXPECT_NE(json.find("\"latencyMicroseconds\":{\"p50\":"), std::string::npos) << json;
   // Some requests must have been made within the 0.3 s.
   EXPECT_EQ(json.find("\"requests\":0,"), std::string::npos) << json;
   EXPECT_EQ(err.str(), "");   // -q: no progress lines
}

} // namespace
