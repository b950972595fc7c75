// What users of ssh and curl expect of orxctl: settings given once, known
// agents, help per command, JSON that always names the host, and options
// that do not apply refused.
#include "ctlCli.h"
#include "ctlConfig.h"
#include "ctlMain.h"
#include "ctlTestServers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

using namespace CtlTest;
namespace fs = std::filesystem;

namespace {

// Returns whether part occurs anywhere in text.
bool Has(const std::string& text, const std::string& part)
{
   return text.find(part) != std::string::npos;
}

// Reads the whole file in binary mode. A file that cannot be opened yields an empty string.
std::string ReadAll(const std::string& path)
{
   std::ifstream in(path, std::ios::binary);
   return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test starts with neither a config directory nor an orxctl.conf in the suite's directory, so
// no known-agent record or config-file setting carries over from an earlier test.
class Settings : public IdentitySuite {
protected:
   void SetUp() override
   {
      IdentitySuite::SetUp();
      fs::remove_all(_dir + "/config");
      fs::remove(_dir + "/orxctl.conf");
   }
   // The known-agents file sits under the config directory that SetUp removes.
   static std::string KnownAgents() { return _dir + "/config/orxctl/known_agents"; }

   // TLS server handler: login succeeds (0) only when peer equals the "client" entry of _tp, and
   // is answered with 1005 otherwise. Every other request gets exit code 0 with "pong".
   static TlsAnswer Agent(const std::string& request, const std::string& peer)
   {
      if (request == "<call function=\"login\"/>") {
         return {Xml(peer == _tp["client"] ? 0 : 1005)};
      }
      return {Xml(0, "pong")};
   }

   // The client certificate and key as global options, to be put before the command.
   static std::vector<std::string> Identity()
   {
      return {"--cert", Path("client.crt"), "--key", Path("client.key")};
   }
};

TEST_F(Settings, CommandLineThenEnvironmentThenConfigFile)
{
   // The file sets every value, including a timeout and accept-new = yes, which each row then
   // checks.
   std::ofstream(Path("orxctl.conf")) << "# fleet defaults\n"
                                         "host = agent.example\n"
                                         "port = 9902\n"
                                         "timeout = 5\n"
                                         "cert = /conf/c.crt\nkey = /conf/c.key\n"
                                         "ca = /conf/ca.pem\n"
                                         "accept-new = yes\n";
   // Each row pairs extra environment variables and global options with the transport values
   // expected after ApplySettings.
   const struct {
      std::map<std::string, std::string> env;
      std::vector<std::string> args;   // global options
      std::string host, cert, key, ca, pin;
      unsigned short port;
   } table[] = {
      {{}, {}, "agent.example", "/conf/c.crt", "/conf/c.key", "/conf/ca.pem", "", 9902},
      {{{"ORXCTL_HOST", "env.example"}, {"ORXCTL_CERT", "/env/c.crt"}},
       {},
       "env.example", "/env/c.crt", "/conf/c.key", "/conf/ca.pem", "", 9902},
      // An identity or a verification given on the command line comes whole from there.
      {{{"ORXCTL_HOST", "env.example"}},
       {"--host", "cli.example", "--cert", "/cli/c.crt", "--key", "/cli/c.key",
        "--agent-thumbprint", _tp["agent"]},
       "cli.example", "/cli/c.crt", "/cli/c.key", "", _tp["agent"], 9902},
      {{{"ORXCTL_AGENT_THUMBPRINT", _tp["other"]}, {"ORXCTL_PORT", "1234"}},
       {},
       "agent.example", "/conf/c.crt", "/conf/c.key", "/conf/ca.pem", _tp["other"], 1234},
   };
   // "status" is added so that the command line has a command and ParseCommandLine accepts it.
   for (const auto& row : table) {
      std::vector<std::string> args = row.args;
      args.push_back("status");
      OrxCtl::CommandLine cl;
      std::string early;
      ASSERT_TRUE(OrxCtl::ParseCommandLine(args, cl, early));
      // Names set in the row take precedence, and other lookups fall back to the real process
      // environment, so the test sees the process's ORXCTL_* values too.
      auto env = [&](const std::string& name) -> std::optional<std::string> {
         if (auto it = row.env.find(name); it != row.env.end()) {
            return it->second;
         }
         return OrxCtl::ProcessEnv(name);
      };
      OrxCtl::ApplySettings(cl.transport, cl.given, env, "");
      const auto& t = cl.transport;
      EXPECT_EQ(t.host, row.host);
      EXPECT_EQ(t.port, row.port);
      EXPECT_EQ(t.certFile, row.cert);
      EXPECT_EQ(t.keyFile, row.key);
      EXPECT_EQ(t.caFile, row.ca);
      EXPECT_EQ(t.agentThumbprints, row.pin.empty() ? std::vector<std::string>{}
                                                    : std::vector<std::string>{row.pin});
      // The timeout of 5 comes from the file in every row, so timeoutGiven is true even where no
      // option was given.
      EXPECT_TRUE(t.timeoutGiven);
      EXPECT_EQ(t.timeout, std::chrono::seconds(5));
      EXPECT_FALSE(t.acceptNew);   // the agent is verified otherwise
   }
}

TEST_F(Settings, BadSettingsSayWhereTheyAre)
{
   const struct {
      std::string file;
      const char* says;
   } table[] = {
      {"colour = blue\n", "orxctl.conf line 1"},
      {"\nport = 99999\n", "orxctl.conf line 2: port"},
      {"transport = udp\n", "tls or http"},
      {"accept-new = maybe\n", "yes or no"},
      {"agent-thumbprint = 12:34\n", "20 hexadecimal bytes"},
   };
   // Each row rewrites orxctl.conf. Its error must end with status 2, and the message must include
   // the file's name and line or the allowed values.
   for (const auto& row : table) {
      std::ofstream(Path("orxctl.conf")) << row.file;
      Outcome o = Ctl({"status"});
      EXPECT_EQ(o.status, 2) << row.file;
      EXPECT_TRUE(Has(o.err, row.says)) << o.err;
   }
}

TEST_F(Settings, IdentityAndPinFromTheConfigFileAlone)
{
   TlsServer server(Path("agent.key"), Path("agent.crt"), Agent);
   std::ofstream(Path("orxctl.conf")) << "cert = " << Path("client.crt") << "\nkey = "
                                      << Path("client.key") << "\nagent-thumbprint = "
                                      << _tp["agent"] << "\nport = " << server.Port() << "\n";
   // Every setting comes from the file, and the run succeeds only if login is the first request on
   // the connection.
   Outcome o = Ctl({"ping", "x"});
   EXPECT_EQ(o.status, 0) << o.err;
   EXPECT_EQ(o.out, "pong");
   EXPECT_EQ(server.Requests().at(0), "<call function=\"login\"/>");
   // The same from the environment, the file naming another agent's pin.
   std::ofstream(Path("orxctl.conf")) << "agent-thumbprint = " << _tp["other"] << "\n";
   setenv("ORXCTL_AGENT_THUMBPRINT", _tp["agent"].c_str(), 1);
   setenv("ORXCTL_CERT", Path("client.crt").c_str(), 1);
   setenv("ORXCTL_KEY", Path("client.key").c_str(), 1);
   setenv("ORXCTL_PORT", std::to_string(server.Port()).c_str(), 1);
   o = Ctl({"ping", "x"});
   EXPECT_EQ(o.status, 0) << o.err;
}

// An agent whose identity is being rotated is pinned to both thumbprints: any
// one of them matches, from every place a pin can come from.
TEST_F(Settings, SeveralPinsAnyOneMatches)
{
   TlsServer server(Path("agent.key"), Path("agent.crt"), Agent);
   const std::string port = std::to_string(server.Port());
   const std::vector<std::string> identity = Identity();
   // Records in the known-agents file are keyed by "[address]:port".
   const std::string key = "[127.0.0.1]:" + port;
   const struct {
      const char* what;
      std::vector<std::string> options;
      std::string knownAgents;
      int status;
   } table[] = {
      {"repeated option, match second", {"--agent-thumbprint", _tp["other"], "--agent-thumbprint", _tp["agent"]},
       "", 0},
      {"repeated option, match first", {"--agent-thumbprint", _tp["agent"], "--agent-thumbprint", _tp["other"]},
       "", 0},
      {"repeated option, no match", {"--agent-thumbprint", _tp["other"], "--agent-thumbprint", _tp["client"]},
       "", 211},
      {"list in one option", {"--agent-thumbprint", _tp["other"] + "," + _tp["agent"]}, "", 0},
      {"one line, two pins", {}, key + " " + _tp["other"] + " " + _tp["agent"] + "\n", 0},
      {"two lines", {}, key + " " + _tp["other"] + "\n# next\n" + key + " " + _tp["agent"] + "\n", 0},
      {"two lines, no match", {}, key + " " + _tp["other"] + "\n" + key + " " + _tp["client"] + "\n", 211},
   };
   // The known-agents file is rebuilt for each row, so one row's record cannot affect another.
   for (const auto& row : table) {
      fs::remove(KnownAgents());
      if (!row.knownAgents.empty()) {
         fs::create_directories(fs::path(KnownAgents()).parent_path());
         std::ofstream(KnownAgents()) << row.knownAgents;
      }
      std::vector<std::string> a = {"--port", port};
      a.insert(a.end(), identity.begin(), identity.end());
      a.insert(a.end(), row.options.begin(), row.options.end());
      a.insert(a.end(), {"ping", "x"});
      Outcome o = Ctl(a);
      EXPECT_EQ(o.status, row.status) << row.what << ": " << o.err;
      // A mismatch ends with status 211 and names the certificate actually presented. It also
      // lists the expected pins joined by " or ", in the order given.
      if (row.status != 0) {
         EXPECT_TRUE(Has(o.err, _tp["agent"])) << o.err;   // the agent's actual thumbprint
         EXPECT_TRUE(Has(o.err, _tp["other"] + " or " + _tp["client"])) << o.err;
      }
   }
}

TEST_F(Settings, KnownAgentsTrustOnFirstUseOnlyWhenAskedAndRefuseAChange)
{
   TlsServer server(Path("agent.key"), Path("agent.crt"), Agent);
   const std::string port = std::to_string(server.Port());
   const std::vector<std::string> identity = Identity();
   std::vector<std::string> base = {"--port", port};
   base.insert(base.end(), identity.begin(), identity.end());
   auto with = [&](std::vector<std::string> more) {
      std::vector<std::string> a = base;
      a.insert(a.end(), more.begin(), more.end());
      return a;
   };
   // Unknown agent, no --accept-new: refused before connecting.
   Outcome o = Ctl(with({"ping", "x"}));
   EXPECT_EQ(o.status, 2);
   EXPECT_TRUE(Has(o.err, "--accept-new")) << o.err;
   EXPECT_EQ(server.Connections(), 0);
   EXPECT_FALSE(fs::exists(KnownAgents()));
   // First use, asked for: recorded.
   o = Ctl(with({"--accept-new", "ping", "x"}));
   EXPECT_EQ(o.status, 0) << o.err;
   EXPECT_TRUE(Has(o.err, "recorded the agent")) << o.err;
   EXPECT_EQ(ReadAll(KnownAgents()), "[127.0.0.1]:" + port + " " + _tp["agent"] + "\n");
   struct stat st;
   ASSERT_EQ(stat(KnownAgents().c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0600u);
   // Later runs are pinned by the record, without asking.
   o = Ctl(with({"ping", "x"}));
   EXPECT_EQ(o.status, 0) << o.err;
   EXPECT_EQ(o.err, "");
   // Another certificate on that host and port: refused, saying what to do,
   // also with --accept-new (it records only agents not known yet).
   TlsServer impostor(Path("other.key"), Path("other.crt"), Agent);
   std::ofstream(KnownAgents(), std::ios::app)
      << "# moved\n[127.0.0.1]:" << impostor.Port() << " " << _tp["agent"] << "\n";
   for (bool acceptNew : {false, true}) {
      std::vector<std::string> a = {"--port", std::to_string(impostor.Port())};
      a.insert(a.end(), identity.begin(), identity.end());
      if (acceptNew) {
         a.push_back("--accept-new");
      }
      a.insert(a.end(), {"ping", "x"});
      o = Ctl(a);
      // Status 211 in both loop passes shows that --accept-new cannot replace an existing record.
      EXPECT_EQ(o.status, 211);
      EXPECT_TRUE(Has(o.err, _tp["other"])) << o.err;
      EXPECT_TRUE(Has(o.err, KnownAgents() + " (line 3) records " + _tp["agent"])) << o.err;
      EXPECT_TRUE(Has(o.err, "remove that line")) << o.err;
      EXPECT_TRUE(impostor.Requests().empty());   // nothing was sent to it
   }
   const std::string records = ReadAll(KnownAgents());
   // Three newlines means the failed runs appended nothing.
   EXPECT_EQ(std::count(records.begin(), records.end(), '\n'), 3);   // nothing added
}

TEST_F(Settings, TlsOptionsWithHttpAreRefused)
{
   HttpServer server([](const std::string&) { return HttpReply{200, Xml(0)}; });
   // Each option group is TLS-only and, given on the command line, is an error with --http.
   const std::vector<std::vector<std::string>> table = {
      {"--cert", Path("client.crt"), "--key", Path("client.key")},
      {"--agent-thumbprint", _tp["agent"]},
      {"--ca", Path("agent.crt")},
      {"--insecure"},
      {"--accept-new"},
      {"--known-agents", Path("ka")},
      {"--verify-name", "agent.test"},
   };
   // Status must be 2, and the error names the first option of the group.
   for (const auto& options : table) {
      std::vector<std::string> a = {"--http", "--port", std::to_string(server.Port())};
      a.insert(a.end(), options.begin(), options.end());
      a.push_back("status");
      Outcome o = Ctl(a);
      EXPECT_EQ(o.status, 2) << options[0];
      EXPECT_TRUE(Has(o.err, options[0] + " does not apply with --http")) << o.err;
   }
   // No request reached the HTTP server in any of the refused runs.
   EXPECT_TRUE(server.Bodies().empty());
   // The same settings in the configuration file are for TLS and stay quiet.
   std::ofstream(Path("orxctl.conf")) << "cert = " << Path("client.crt") << "\nkey = "
                                      << Path("client.key") << "\n";
   Outcome o = Ctl({"--http", "--port", std::to_string(server.Port()), "status"});
   EXPECT_EQ(o.status, 0) << o.err;
}

TEST_F(Settings, JsonOnlyBeforeTheCommandAndAlwaysWithExitCodeAndHost)
{
   // The handler answers runcustomscript with exit code 3 and anything else with 0, so the JSON
   // rows can tell the two apart.
   HttpServer server([](const std::string& body) {
      return HttpReply{200, Has(body, "runcustomscript") ? Xml(3, "ran") : Xml(0, "ok")};
   });
   const std::string port = std::to_string(server.Port());
   // After the command, --json is a script argument, passed untouched.
   Outcome o = Ctl({"--http", "--port", port, "run", "/tmp/orxScript-a", "s.sh", "--json"});
   EXPECT_EQ(o.status, 3);
   EXPECT_EQ(o.out, "ran");
   EXPECT_EQ(server.Bodies().back(), "<call function=\"runcustomscript\"><arg>/tmp/orxScript-a"
                                     "</arg><arg>s.sh</arg><arg>--json</arg></call>");
   // After a command that takes no script arguments, --json is refused with status 2.
   o = Ctl({"--http", "--port", port, "status", "--json"});
   EXPECT_EQ(o.status, 2);
   EXPECT_TRUE(Has(o.err, "goes before the command")) << o.err;
   // Each row gives the exitCode expected in the JSON output. For log and bench it is null, since
   // neither has one answer's exit code to report here.
   const struct {
      std::vector<std::string> args;
      std::string exitCode;
   } table[] = {
      {{"status"}, "0"},
      {{"run", "/tmp/orxScript-a", "s.sh"}, "3"},
      {{"raw", "<call function=\"ping\"/>"}, "0"},
      {{"login"}, "0"},
      {{"log", "agent"}, "null"},   // the fake answer is no log: an error object
      {{"bench", "-n", "2", "-q", "getstatus"}, "null"},
   };
   for (const auto& row : table) {
      std::vector<std::string> a = {"--http", "--port", port, "--json"};
      a.insert(a.end(), row.args.begin(), row.args.end());
      o = Ctl(a);
      EXPECT_TRUE(Has(o.out, "\"exitCode\":" + row.exitCode)) << row.args[0] << ": " << o.out;
      EXPECT_TRUE(Has(o.out, "\"host\":\"127.0.0.1\"")) << row.args[0] << ": " << o.out;
      // The JSON output ends with a newline.
      EXPECT_EQ(o.out.back(), '\n');
   }
}

TEST_F(Settings, EveryCommandHasItsOwnHelp)
{
   // Each command's help must start with its usage line and list each of its options indented by
   // two spaces, with nothing on standard error.
   for (const auto& c : OrxCtl::Commands()) {
      Outcome o = Ctl({c.name, "--help"});
      EXPECT_EQ(o.status, 0) << c.name;
      // rfind(..., 0) == 0 tests that the output begins with the usage line.
      EXPECT_EQ(o.out.rfind("Usage: orxctl [GLOBAL OPTIONS] " + c.name, 0), 0u) << o.out;
      for (const auto& opt : c.options) {
         EXPECT_TRUE(Has(o.out, "  " + opt.name)) << c.name << " " << opt.name;
      }
      EXPECT_EQ(o.err, "");
   }
   // The global help lists every command name on its own indented line and describes the exit
   // statuses.
   Outcome o = Ctl({"--help"});
   for (const auto& c : OrxCtl::Commands()) {
      EXPECT_TRUE(Has(o.out, "\n  " + c.name)) << c.name;
   }
   EXPECT_TRUE(Has(o.out, "Exit status:"));
}

TEST_F(Settings, RunTimeoutSaysTheScriptGoesOn)
{
   asio::io_context io;
   // The acceptor is bound to a free port and never accepts or answers, so every request waits out
   // the 0.2 s timeout.
   tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
   const std::string port = std::to_string(silent.local_endpoint().port());
   Outcome o = Ctl({"--http", "--port", port, "--timeout", "0.2", "run", "/tmp/orxScript-a",
                    "s.sh"});
   // 210 is the status for a timed-out request.
   EXPECT_EQ(o.status, 210);
   EXPECT_TRUE(Has(o.err, "timed out")) << o.err;
   EXPECT_TRUE(Has(o.err, "The script goes on running on the agent host, and a reboot it asked "
                          "for still follows"))
      << o.err;
   // Only a timed-out run warns that the script keeps going. A timed-out status does not.
   o = Ctl({"--http", "--port", port, "--timeout", "0.2", "status"});
   EXPECT_EQ(o.status, 210);
   EXPECT_FALSE(Has(o.err, "goes on running")) << o.err;
}

TEST_F(Settings, BenchTakesKnownFunctionsAndChangesOnlyWhenAllowed)
{
   HttpServer server([](const std::string&) { return HttpReply{200, Xml(0)}; });
   const std::string port = std::to_string(server.Port());
   // Function names are matched exactly. Functions that change the agent need --allow-changes, and
   // getlog with "0" goes through without it.
   const struct {
      std::vector<std::string> args;
      int status;
      const char* says;
   } table[] = {
      {{"frobnicate"}, 2, "unknown function 'frobnicate'"},
      {{"Ping"}, 2, "unknown function"},
      {{"preparetoruncustomscript"}, 2, "--allow-changes"},
      {{"setcustomscriptoption", "/tmp/orxScript-a", "reboot", "true"}, 2, "--allow-changes"},
      {{"runcustomscript", "/tmp/orxScript-a", "s.sh"}, 2, "--allow-changes"},
      {{"--allow-changes", "preparetoruncustomscript"}, 0, "requests: 3 answered"},
      {{"getlog", "0"}, 0, "requests: 3 answered"},
   };
   for (const auto& row : table) {
      // -q and -n 3 make each accepted bench send three requests.
      std::vector<std::string> a = {"--http", "--port", port, "bench", "-q", "-n", "3"};
      a.insert(a.end(), row.args.begin(), row.args.end());
      size_t before = server.Bodies().size();
      Outcome o = Ctl(a);
      EXPECT_EQ(o.status, row.status) << row.args[0] << o.err;
      EXPECT_TRUE(Has(o.out + o.err, row.says)) << o.out << o.err;
      // A refused bench sends nothing, and an accepted one sends exactly three requests.
      EXPECT_EQ(server.Bodies().size() - before, row.status == 0 ? 3u : 0u);
   }
}

TEST_F(Settings, LogStreamsToTheFileWithAProgressMeter)
{
   std::string text;
   // 50,000 numbered lines give a log of a little over a megabyte.
   for (int i = 0; i < 50000; ++i) {
      text += "installer line " + std::to_string(i) + "\n";
   }
   // The log is compressed as two separate gzip streams, joined, and base64-encoded into lines, so
   // decoding has to handle more than one stream.
   const std::string answer = Xml(0, Base64Lines(Gzip(text.substr(0, 1000)) + Gzip(text.substr(1000))));
   for (bool cut : {false, true}) {
      // Tiny TLS writes: the answer arrives in many pieces.
      TlsServer server(Path("agent.key"), Path("agent.crt"),
                       [&](const std::string&, const std::string&) {
                          // In the cut case, the answer keeps only half of the encoded log but
                          // still closes its elements, so it parses and then fails to decode.
                          return TlsAnswer{cut ? answer.substr(0, answer.size() / 2) + "</result></output>"
                                               : answer};
                       },
                       997);
      const std::string file = Path(cut ? "cut.log" : "whole.log");
      Outcome o = Ctl({"--port", std::to_string(server.Port()), "--agent-thumbprint", _tp["agent"],
                       "log", "installer", "-o", file, "--progress"});
      if (cut) {
         // An answer that cannot be decoded ends with status 213, and the output file is not
         // created.
         EXPECT_EQ(o.status, 213);
         EXPECT_TRUE(Has(o.err, "cannot be decoded")) << o.err;
         EXPECT_FALSE(fs::exists(file));   // no log cut short left behind
         continue;
      }
      EXPECT_EQ(o.status, 0) << o.err;
      // With -o, nothing goes to standard output. The file must hold the log exactly, and the
      // progress meter writes to standard error and ends with a newline.
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(ReadAll(file), text);
      EXPECT_TRUE(Has(o.err, "log: ")) << o.err;
      // 1,038,890 bytes: just under a MiB, so shown in KiB.
      EXPECT_TRUE(Has(o.err, "1014.5 KiB written")) << o.err;
      EXPECT_EQ(o.err.back(), '\n');
   }
}

} // namespace
