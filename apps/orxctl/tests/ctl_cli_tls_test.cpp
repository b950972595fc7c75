// orxctl end to end against small in-test agents on 127.0.0.1: TLS mode.
#include "ctlCliFixture.h"

namespace {

// ---- TLS ----


TEST_F(TlsCli, StatusNeedsNoLogin)
{
   // The empty last argument means no client certificate; status must still succeed.
   TlsServer server(Path("agent.key"), Path("agent.crt"), MiniAgent);
   Outcome o = Ctl(Tls(server.Port(), {"status"}, ""));
   EXPECT_EQ(o.status, 0) << o.err;
   EXPECT_EQ(o.out, "installing\n");
   // getstatus is the only request, with no login before it.
   EXPECT_EQ(server.Requests(), std::vector<std::string>{"<call function=\"getstatus\"/>"});
}

TEST_F(TlsCli, PingLogsInFirstAndReassemblesChunkedAnswers)
{
   // Tiny chunks, and a result full of '#': only "</output>###" ends an answer.
   TlsServer server(Path("agent.key"), Path("agent.crt"),
                    [](const std::string& request, const std::string& peer) {
                       // The texts are full of '#' and are sent in chunks of 3, so orxctl must not
                       // end the answer at an early '#'.
                       return request.find("ping") != std::string::npos
                                 ? TlsAnswer{Xml(0, "a###b#", "##")}
                                 : MiniAgent(request, peer);
                    },
                    3);
   Outcome o = Ctl(Tls(server.Port(), {"ping", "a&b"}));
   EXPECT_EQ(o.status, 0) << o.err;
   EXPECT_EQ(o.out, "a###b#");
   EXPECT_EQ(o.err, "##");
   // The '&' in the argument must reach the agent escaped as &amp;.
   EXPECT_EQ(server.Requests(),
             (std::vector<std::string>{"<call function=\"login\"/>",
                                       "<call function=\"ping\"><arg>a&amp;b</arg></call>"}));
   // Login and ping share one connection.
   EXPECT_EQ(server.Connections(), 1);
}

// Over TLS, a '#' in an argument exits 2 before anything is sent, with a hint naming --http. Over
// HTTP, the same argument is sent as it is.
TEST_F(TlsCli, HashInAnArgumentIsRefusedOnTlsOnly)
{
   TlsServer server(Path("agent.key"), Path("agent.crt"), MiniAgent);
   Outcome o = Ctl(Tls(server.Port(), {"ping", "a#b"}));
   EXPECT_EQ(o.status, 2);
   EXPECT_NE(o.err.find("--http"), std::string::npos) << o.err;
   EXPECT_TRUE(server.Requests().empty());
   // The bench form is checked too: nothing is sent.
   o = Ctl(Tls(server.Port(), {"bench", "-n", "1", "ping", "#"}));
   EXPECT_EQ(o.status, 2);
   EXPECT_TRUE(server.Requests().empty());

   HttpServer http([](const std::string&) { return HttpReply{200, Xml(0, "a#b")}; });
   o = Ctl(Http(http.Port(), {"ping", "a#b"}));
   EXPECT_EQ(o.status, 0) << o.err;
   EXPECT_EQ(http.Bodies().at(0), "<call function=\"ping\"><arg>a#b</arg></call>");
}

TEST_F(TlsCli, LoginCommand)
{
   TlsServer server(Path("agent.key"), Path("agent.crt"), MiniAgent);
   Outcome o = Ctl(Tls(server.Port(), {"login"}));
   EXPECT_EQ(o.status, 0) << o.err;
   EXPECT_NE(o.out.find("login accepted"), std::string::npos);
}

TEST_F(TlsCli, RefusedLoginIsExplained)
{
   TlsServer server(Path("agent.key"), Path("agent.crt"), MiniAgent);
   // A certificate given is named; without one, nothing asks to fix a --cert.
   const struct {
      const char* client;
      std::string says;
      bool blamesCert;
   } table[] = {
      {"other",
       "login refused (exit code 1005): the agent does not accept the client certificate " +
          Path("other.crt") + "; if the management identity was rotated, this is the retired "
                              "one: use the right --cert/--key, the current pair",
       true},
      {"",
       "login refused (exit code 1005): no client certificate was given, and the agent lets in "
       "only the one it allows; pass the management identity with --cert FILE --key FILE",
       false},
   };
   for (const auto& row : table) {
      // The ping fails at its login with status 212. The row decides whether the message tells the
      // user to change --cert.
      Outcome o = Ctl(Tls(server.Port(), {"ping", "x"}, row.client));
      EXPECT_EQ(o.status, 212) << row.client;
      EXPECT_NE(o.err.find(row.says), std::string::npos) << o.err;
      EXPECT_EQ(o.err.find("right --cert") != std::string::npos, row.blamesCert) << o.err;
   }
   // Across both rows, only login requests reach the server.
   for (const auto& r : server.Requests()) {
      EXPECT_EQ(r, "<call function=\"login\"/>");   // the ping was never sent
   }
}

TEST_F(TlsCli, AgentIdentityIsVerified)
{
   TlsServer server(Path("agent.key"), Path("agent.crt"), MiniAgent);
   std::string port = std::to_string(server.Port());
   // Mismatched identities exit 211. Rows expecting 2 have no choice at all, --insecure with --ca,
   // or --verify-name without --ca.
   const struct {
      std::vector<std::string> options;
      int status;
   } table[] = {
      {{"--agent-thumbprint", _tp["agent"]}, 0},
      {{"--agent-thumbprint", _tp["other"]}, 211},
      {{"--ca", Path("agent.crt")}, 0},
      {{"--ca", Path("other.crt")}, 211},
      {{"--ca", Path("agent.crt"), "--verify-name", "agent.test"}, 0},
      {{"--ca", Path("agent.crt"), "--verify-name", "elsewhere.test"}, 211},
      {{"--ca", Path("agent.crt"), "--agent-thumbprint", _tp["agent"]}, 0},
      {{"--insecure"}, 0},
      {{}, 2},
      {{"--insecure", "--ca", Path("agent.crt")}, 2},
      {{"--verify-name", "agent.test", "--agent-thumbprint", _tp["agent"]}, 2},
   };
   for (const auto& row : table) {
      std::vector<std::string> args = {"--port", port, "--timeout", "20"};
      args.insert(args.end(), row.options.begin(), row.options.end());
      args.push_back("status");
      Outcome o = Ctl(args);
      EXPECT_EQ(o.status, row.status) << testing::PrintToString(row.options) << o.err;
      // A thumbprint mismatch names the thumbprint the agent actually has.
      if (row.status == 211 && row.options[0] == "--agent-thumbprint") {
         EXPECT_NE(o.err.find(_tp["agent"]), std::string::npos) << o.err;
      }
      // Only the mismatching --verify-name row has status 211 and --verify-name at index 2.
      if (row.status == 211 && row.options.size() > 2 && row.options[2] == "--verify-name") {
         // The names the certificate holds, so the right one can be given.
         EXPECT_NE(o.err.find("--verify-name elsewhere.test is not among the names of the "
                              "agent's certificate: agent.test"),
                   std::string::npos)
            << o.err;
      }
   }
}

// The fixture's thumbprint in lower case must still match.
TEST_F(TlsCli, LowerCaseThumbprintIsAccepted)
{
   TlsServer server(Path("agent.key"), Path("agent.crt"), MiniAgent);
   std::string lower = _tp["agent"];
   for (auto& c : lower) {
      // The cast to unsigned char keeps tolower defined for every byte.
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
   }
   Outcome o = Ctl({"--port", std::to_string(server.Port()), "--agent-thumbprint", lower, "status"});
   EXPECT_EQ(o.status, 0) << o.err;
}

// A connection closed without an answer gives 210.
TEST_F(TlsCli, ConnectionDroppedBeforeAnswer)
{
   TlsServer server(Path("agent.key"), Path("agent.crt"),
                    [](const std::string&, const std::string&) { return TlsAnswer{"", false, false, true}; });
   Outcome o = Ctl(Tls(server.Port(), {"status"}));
   EXPECT_EQ(o.status, 210);
   EXPECT_NE(o.err.find("closed the connection"), std::string::npos) << o.err;
}

// An empty answer to an ordinary call gives 213 with "empty answer".
TEST_F(TlsCli, EmptyAnswerMeansTheAgentCouldNotProcess)
{
   TlsServer server(Path("agent.key"), Path("agent.crt"),
                    [](const std::string&, const std::string&) { return TlsAnswer{""}; });
   Outcome o = Ctl(Tls(server.Port(), {"status"}));
   EXPECT_EQ(o.status, 213);
   EXPECT_NE(o.err.find("empty answer"), std::string::npos) << o.err;
}

// For run and set-option, an empty answer is reported as an unknown workspace, still with 213.
TEST_F(TlsCli, UnknownWorkspaceIsNamedNotAnEmptyAnswer)
{
   // The agent answers nothing for a workspace it did not make.
   TlsServer server(Path("agent.key"), Path("agent.crt"),
                    [](const std::string& request, const std::string& peer) {
                       // Every request whose text holds "customscript" gets the empty answer.
                       return request.find("customscript") != std::string::npos
                                 ? TlsAnswer{""}
                                 : MiniAgent(request, peer);
                    });
   for (std::vector<std::string> args : {std::vector<std::string>{"run", "/tmp/orxScript-zz", "s.sh"},
                                         {"set-option", "/tmp/orxScript-zz", "reboot", "true"}}) {
      Outcome o = Ctl(Tls(server.Port(), args));
      EXPECT_EQ(o.status, 213) << args[0];
      EXPECT_NE(o.err.find("the agent does not know the workspace /tmp/orxScript-zz: it was not "
                           "made by this agent"),
                std::string::npos)
         << o.err;
      EXPECT_EQ(o.err.find("empty answer"), std::string::npos) << o.err;
   }
}

// Plain HTTP against a TLS agent gives 210 and the hint to drop --http.
TEST_F(TlsCli, HttpAgainstTlsAgentSaysDropHttp)
{
   TlsServer server(Path("agent.key"), Path("agent.crt"), MiniAgent);
   Outcome o = Ctl(Http(server.Port(), {"ping", "x"}));
   EXPECT_EQ(o.status, 210);
   EXPECT_NE(o.err.find("speaks TLS (its default mode), not plain HTTP: drop --http"),
             std::string::npos)
      << o.err;
}

// The reverse case, TLS against an HTTP agent, gives 211 with a hint naming --http.
TEST_F(TlsCli, TlsAgainstHttpAgentSuggestsHttp)
{
   HttpServer server([](const std::string&) { return HttpReply{200, Xml(0)}; });
   Outcome o = Ctl(Tls(server.Port(), {"status"}));
   EXPECT_EQ(o.status, 211);
   EXPECT_NE(o.err.find("--http"), std::string::npos) << o.err;
}

} // namespace
