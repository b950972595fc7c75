// The agent connection on its own: a deadline per step that names the step
// that ran out, and the HTTP request that carries a request document.
#include "ctlAgentConnection.h"
#include "ctlProtocol.h"
#include "ctlTls.h"
#include "ctlTestServers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

using namespace CtlTest;
using namespace std::chrono_literals;
using OrxCtl::AgentConnection;
using OrxCtl::AgentConnectionSettings;
using OrxCtl::AgentFailure;

namespace {

// Shares IdentitySuite's setup, which supplies the key and certificate paths through Path and the
// thumbprints through _tp.
class Connection : public IdentitySuite {};

TEST_F(Connection, EachStepHasItsOwnDeadlineAndSaysWhichRanOut)
{
   // Accepts (the kernel does) but never speaks: the handshake waits.
   asio::io_context quiet;
   // quiet is never run, so accept is never called, yet the kernel still completes TCP connections
   // into the listen backlog; the client connects and then waits for a TLS reply that never comes.
   tcp::acceptor swallow(quiet, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
   // The expected text is before, then HOST:PORT only when before is non-empty, then after; the
   // fleet wording gives the limit in seconds, the other wording in milliseconds with a hint.
   const struct {
      const char* name;
      bool slowPeer;   // else the peer that never speaks
      bool fleetWording;
      std::string before, after;   // the text around the agent's HOST:PORT
   } table[] = {
      {"handshake", false, false, "TLS handshake with ",
       " timed out after 300 ms (raise --timeout if the agent is just slow)"},
      {"handshake in a fleet", false, true, "TLS handshake with ",
       ": connecting took longer than 0.3 s"},
      {"answer", true, false, "",
       "waiting for the agent's answer timed out after 300 ms (raise --timeout if the agent is "
       "just slow)"},
      {"answer in a fleet", true, true, "no complete answer from ",
       ": waiting for the answer took longer than 0.3 s"},
   };
   for (const auto& row : table) {
      // Answers only after its client has given up.
      std::optional<TlsServer> slow;
      if (row.slowPeer) {
         // Sleeps 1500 ms before answering, five times the 300 ms limit.
         slow.emplace(Path("agent.key"), Path("agent.crt"), [](const std::string&, const std::string&) {
            std::this_thread::sleep_for(1500ms);
            return TlsAnswer{Xml(0)};
         });
      }
      OrxCtl::TransportOptions agent;
      // Uses the slow server's port for the answer rows and the silent acceptor's port for the
      // handshake rows.
      agent.port = slow ? slow->Port() : swallow.local_endpoint().port();
      const std::string where = "127.0.0.1:" + std::to_string(agent.port);
      const std::string text = row.before + (row.before.empty() ? "" : where) + row.after;
      // Pinning the agent's certificate lets the handshake with the slow server succeed, so only
      // the answer step can run out of time.
      agent.agentThumbprints = {_tp["agent"]};
      agent.timeout = 300ms;
      OrxCtl::TlsPolicy policy(agent);
      AgentConnectionSettings settings;
      settings.connect = 300ms;
      settings.send = 300ms;
      settings.fleetWording = row.fleetWording;
      asio::io_context io;
      auto conn = std::make_shared<AgentConnection>(io, agent, &policy, settings);
      AgentFailure failure;
      bool ended = false;
      // Call is issued only after Open succeeds; a failed Open ends the row with the open failure.
      conn->Open([&](const AgentFailure& opened) {
         if (opened) {
            failure = opened;
            ended = true;
            return;
         }
         conn->Call(OrxCtl::BuildRequest("getstatus", {}), 300ms,
                    [&](const AgentFailure& f, std::string) {
                       failure = f;
                       ended = true;
                    });
      });
      const auto start = std::chrono::steady_clock::now();
      // run returns when no handler is pending, which is after one of the callbacks has set ended.
      io.run();
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_TRUE(ended) << row.name;
      EXPECT_TRUE(failure.timedOut) << row.name;
      EXPECT_EQ(failure.status, OrxCtl::StatusTransport) << row.name;
      EXPECT_EQ(failure.text, text) << row.name;
      EXPECT_FALSE(conn->IsOpen()) << row.name;
      // Finishing under 1200 ms shows that the 300 ms step limit ended the wait, not the peer's
      // 1500 ms delay.
      EXPECT_LT(took, 1200ms) << row.name;   // the step's limit, not the peer's pace
   }
}

TEST_F(Connection, HttpRequestCarriesTheDocumentToTheAgent)
{
   // The Host field is host:port, with an IPv6 address put in brackets.
   const struct {
      const char* name;
      const char* host;
      bool keepAlive;
      const char* hostField;
   } table[] = {
      {"an address, kept open", "127.0.0.1", true, "127.0.0.1:9902"},
      {"a name, closed after the answer", "agent.example", false, "agent.example:9902"},
      {"an IPv6 address, in brackets", "::1", false, "[::1]:9902"},
   };
   for (const auto& row : table) {
      OrxCtl::TransportOptions agent;
      agent.http = true;
      agent.host = row.host;
      agent.port = 9902;
      auto req = OrxCtl::AgentHttpRequest(agent, "<call function=\"ping\"/>", row.keepAlive);
      EXPECT_EQ(req.method(), http::verb::post) << row.name;
      EXPECT_EQ(req.target(), "/") << row.name;
      EXPECT_EQ(req[http::field::host], row.hostField) << row.name;
      EXPECT_EQ(req[http::field::content_type], "text/xml") << row.name;
      // 23 is the byte length of the body.
      EXPECT_EQ(req[http::field::content_length], "23") << row.name;
      EXPECT_EQ(req.body(), "<call function=\"ping\"/>") << row.name;
      // The keep-alive flag of the request follows the argument.
      EXPECT_EQ(req.keep_alive(), row.keepAlive) << row.name;
   }
}

} // namespace
