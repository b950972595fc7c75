#include "ctlMain.h"

#include "ctlBench.h"
#include "ctlCodec.h"
#include "ctlProtocol.h"
#include "ctlTransport.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

namespace OrxCtl {

const char* const HelpText = R"(Usage: orxctl [OPTIONS] COMMAND [ARGS...]

Talks to the zentak-orx agent: over TLS (requests ended by '#', answers by
"###"), or with --http over plain HTTP POST.

Commands:
  ping TEXT                      echo TEXT through the agent
  status                         run the agent's status script (getstatus)
  log agent|installer [-o FILE]  fetch the agent's or the installer's log,
                                 decode and decompress it, write it to
                                 standard output or FILE (created mode 0600)
  login                          log in with the client certificate, report
  prepare                        create a custom-script workspace, print it
  set-option DIR reboot true|false
                                 reboot the host after the workspace's script
  run DIR SCRIPT [ARGS...]       run SCRIPT, already placed in workspace DIR
  run-local [--reboot] FILE [ARGS...]
                                 agent on this host (run as root): prepare a
                                 workspace, copy FILE into it owner-only,
                                 optionally set reboot, run it, print output
  raw [--login] XML              send XML as is (logging in first only with
                                 --login; on TLS a '#' ends the request
                                 there), print the raw answer
  bench FUNCTION [ARGS...]       load test, see below
  keygen --out DIR [--name BASENAME] [--cn NAME] [--days N] [--force]
                                 create DIR/BASENAME.key (EC P-256, mode 0600)
                                 and a self-signed DIR/BASENAME.crt (default
                                 name orx, 3650 days); print its thumbprint
  thumbprint FILE                print the SHA-1 thumbprint of the first PEM
                                 certificate in FILE (XX:XX:... form)

Connection options:
  --http                 plain HTTP POST instead of TLS (agent started with -h)
  --host HOST            agent host (default 127.0.0.1)
  --port PORT            agent port (default 902)
  --cert FILE --key FILE client identity for TLS (PEM)
  --agent-thumbprint T   accept only the agent certificate with this SHA-1
                         thumbprint (XX:XX:... form, any case)
  --ca FILE              verify the agent's certificate against FILE
  --verify-name NAME     with --ca, also require NAME in the certificate
  --insecure             accept any agent certificate (TLS without either of
                         the two above is refused)
  --timeout SECONDS      limit for connecting, the handshake and each read or
                         write (default 60; 0 = none). The answer of run and
                         run-local is awaited without limit unless given.
  --json                 print {"exitCode":N,"result":"...","err":"..."}
  -v, --verbose          show requests and answers on standard error
  --help, --version

In TLS mode orxctl logs in first for every function except getstatus, getlog
and login. Arguments must be UTF-8 text without control characters other
than tab and line feed, and on TLS without '#' (it ends a request); script
arguments of run and run-local must not contain blanks, because the agent
joins them with blanks into the command line.

Output: the result text goes to standard output exactly as the agent sent it,
the error text to standard error.

Exit status:
  0..199  the agent's exit code, passed through (note that 2 is also a usage
          error of orxctl)
  200     another agent exit code (outside 0..199 and not listed below)
  201     agent exit code -1 (the script's mode could not be changed)
  202     agent exit code 1002 (a command failed to start or be waited for)
  203     agent exit code 1003 (no workspace directory was created)
  204     agent exit code 1004 (no log was produced)
  205     agent exit code 1005 (not authorized)
  2       usage error
  210     connection failure (connect, send, receive, timeout, HTTP error)
  211     TLS failure (handshake, certificate verification, pin mismatch,
          unusable client identity)
  212     login refused
  213     malformed or empty answer (the agent could not process the request)
  214     local failure (reading FILE, writing the workspace or output file)

Bench (bench FUNCTION [ARGS...]):
  -c N               connections (default 10), one request in flight on each
  -d SECONDS         duration (default 10)
  -n R               total requests instead of a duration
  --new-connection   open a new connection (and log in) for every request;
                     its latency then includes connecting
  -q, --quiet        no progress line on standard error
  Prints requests per second and latency p50, p90, p99 and max in
  microseconds (exact below 2 ms, within 0.1% above); --json for a JSON
  object. Status 0 if every request was answered, else 210 (211, 212 when the
  run was abandoned for TLS or a refused login).
)";

namespace {

constexpr int StatusLocal = 214;

class UsageError : public std::runtime_error {
public:
   using std::runtime_error::runtime_error;
};

struct CommandLine {
   TransportOptions transport;
   bool timeoutGiven = false;
   bool json = false;
   std::string command;
   std::vector<std::string> positional;
   std::map<std::string, std::string> options;   // command options, value "" for flags
};

// Command options: name -> takes a value.
const std::map<std::string, std::map<std::string, bool>>& CommandOptions()
{
   static const std::map<std::string, std::map<std::string, bool>> table = {
      {"ping", {}},
      {"status", {}},
      {"log", {{"-o", true}, {"--output", true}}},
      {"login", {}},
      {"prepare", {}},
      {"set-option", {}},
      {"run", {}},
      {"run-local", {{"--reboot", false}}},
      {"raw", {{"--login", false}}},
      {"bench",
       {{"-c", true}, {"-d", true}, {"-n", true}, {"--new-connection", false}, {"-q", false},
        {"--quiet", false}}},
      {"keygen",
       {{"--out", true}, {"--name", true}, {"--cn", true}, {"--days", true}, {"--force", false}}},
      {"thumbprint", {}},
      {"help", {}},
   };
   return table;
}

// Positional arguments after which everything is passed on verbatim.
size_t VerbatimAfter(const std::string& command)
{
   if (command == "run") {
      return 2;
   }
   if (command == "run-local" || command == "bench") {
      return 1;
   }
   return 0;
}

double ParseNumber(const std::string& option, const std::string& text, double min, double max)
{
   double v = 0;
   auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
   if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(v) ||
       v < min || v > max) {
      char range[96];
      std::snprintf(range, sizeof range, "%g to %g", min, max);
      throw UsageError("invalid value '" + text + "' for " + option + ": expected a number from " +
                       range);
   }
   return v;
}

long long ParseInteger(const std::string& option, const std::string& text, long long min,
                       long long max)
{
   long long v = 0;
   auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
   if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || v < min ||
       v > max) {
      throw UsageError("invalid value '" + text + "' for " + option +
                       ": expected a whole number from " + std::to_string(min) + " to " +
                       std::to_string(max));
   }
   return v;
}

bool TakeGlobal(CommandLine& cl, const std::string& name, const std::function<std::string()>& value,
                bool& helped)
{
   TransportOptions& t = cl.transport;
   if (name == "--http") {
      t.http = true;
   } else if (name == "--host") {
      t.host = value();
      if (t.host.empty()) {
         throw UsageError("--host needs a host name or address");
      }
   } else if (name == "--port") {
      t.port = static_cast<unsigned short>(ParseInteger(name, value(), 1, 65535));
   } else if (name == "--cert") {
      t.certFile = value();
   } else if (name == "--key") {
      t.keyFile = value();
   } else if (name == "--agent-thumbprint") {
      std::string given = value();
      t.agentThumbprint = NormalizeThumbprint(given);
      if (t.agentThumbprint.empty()) {
         throw UsageError("invalid --agent-thumbprint '" + given +
                          "': expected 20 hexadecimal bytes as XX:XX:... (59 characters), as "
                          "printed by 'orxctl thumbprint'");
      }
   } else if (name == "--ca") {
      t.caFile = value();
   } else if (name == "--verify-name") {
      t.verifyName = value();
   } else if (name == "--insecure") {
      t.insecure = true;
   } else if (name == "--timeout") {
      double s = ParseNumber(name, value(), 0, 86400 * 365);
      t.timeout = std::chrono::milliseconds(static_cast<long long>(s * 1000));
      cl.timeoutGiven = true;
   } else if (name == "--json") {
      cl.json = true;
   } else if (name == "-v" || name == "--verbose") {
      t.verbose = true;
   } else if (name == "--help") {
      helped = true;
   } else {
      return false;
   }
   return true;
}

// Returns false when --help or --version asked for an early exit (text set).
bool ParseCommandLine(const std::vector<std::string>& args, CommandLine& cl, std::string& early)
{
   bool helped = false;
   bool endOfOptions = false;
   for (size_t i = 0; i < args.size(); ++i) {
      std::string token = args[i];
      bool verbatim = !cl.command.empty() && VerbatimAfter(cl.command) != 0 &&
                      cl.positional.size() >= VerbatimAfter(cl.command);
      if (endOfOptions || verbatim || token.size() < 2 || token[0] != '-') {
         if (cl.command.empty()) {
            if (!CommandOptions().count(token)) {
               throw UsageError("unknown command '" + token + "'");
            }
            cl.command = token;
         } else {
            cl.positional.push_back(token);
         }
         continue;
      }
      if (token == "--") {
         endOfOptions = true;
         continue;
      }
      std::string name = token;
      std::optional<std::string> inlineValue;
      if (size_t eq = token.find('='); token.rfind("--", 0) == 0 && eq != std::string::npos) {
         name = token.substr(0, eq);
         inlineValue = token.substr(eq + 1);
      }
      bool consumed = false;
      auto value = [&]() -> std::string {
         consumed = true;
         if (inlineValue) {
            return *inlineValue;
         }
         if (i + 1 >= args.size()) {
            throw UsageError("option " + name + " needs a value");
         }
         return args[++i];
      };
      if (name == "--version") {
         early = "orxctl 6.5.0\n";
         return false;
      }
      if (TakeGlobal(cl, name, value, helped)) {
         if (inlineValue && !consumed) {
            throw UsageError("option " + name + " takes no value");
         }
         continue;
      }
      if (!cl.command.empty()) {
         const auto& table = CommandOptions().at(cl.command);
         auto it = table.find(name);
         if (it != table.end()) {
            if (!it->second && inlineValue) {
               throw UsageError("option " + name + " takes no value");
            }
            cl.options[name] = it->second ? value() : std::string();
            continue;
         }
      }
      if (name == "-h") {
         throw UsageError("unknown option -h: use --help for help, --http for an agent in HTTP "
                          "mode");
      }
      throw UsageError("unknown option " + name +
                       (cl.command.empty() ? "" : " for command " + cl.command));
   }
   if (helped || cl.command == "help" || cl.command.empty()) {
      early = HelpText;
      if (cl.command.empty() && !helped) {
         throw UsageError("no command given");
      }
      return false;
   }
   return true;
}

void ExpectPositional(const CommandLine& cl, size_t min, size_t max, const char* synopsis)
{
   if (cl.positional.size() < min || cl.positional.size() > max) {
      throw UsageError(std::string("usage: orxctl ") + synopsis);
   }
}

void CheckArguments(const std::vector<std::string>& args)
{
   for (size_t i = 0; i < args.size(); ++i) {
      std::string why = CheckArgument(args[i]);
      if (!why.empty()) {
         throw UsageError("argument '" + args[i] + "' cannot be sent: " + why);
      }
   }
}

void CheckScriptWord(const std::string& what, const std::string& word)
{
   if (word.empty()) {
      throw UsageError(what + " is empty: the agent joins the script's command line with "
                              "blanks, so an empty word would vanish");
   }
   for (char c : word) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
         throw UsageError(what + " '" + word +
                          "' contains a blank: the agent joins the script's command line with "
                          "blanks, so the script would see it split; pass the parts as separate "
                          "arguments or give the value to the script in a file");
      }
   }
}

std::chrono::milliseconds ScriptAnswerTimeout(const CommandLine& cl)
{
   return cl.timeoutGiven ? cl.transport.timeout : std::chrono::milliseconds(0);
}

// Prints an answer and returns the process status for its exit code.
int Report(const CommandLine& cl, const Response& r, std::ostream& out, std::ostream& err,
           bool pathResult = false)
{
   if (cl.json) {
      out << ResponseToJson(r) << "\n";
   } else {
      out << r.result;
      if (pathResult && !r.result.empty() && r.result.back() != '\n') {
         out << "\n";
      }
      err << r.err;
   }
   return MapExitCode(r.exitCode);
}

void WriteAll(int fd, const std::string& data, const std::string& path)
{
   size_t done = 0;
   while (done < data.size()) {
      ssize_t n = write(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         throw CtlError(StatusLocal, "cannot write " + path + ": " + std::strerror(errno));
      }
      done += static_cast<size_t>(n);
   }
}

std::string ReadFile(const std::string& path)
{
   int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      throw CtlError(StatusLocal, "cannot read " + path + ": " + std::strerror(errno));
   }
   std::string data;
   char buf[64 * 1024];
   while (true) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0) {
         int e = errno;
         close(fd);
         throw CtlError(StatusLocal, "cannot read " + path + ": " + std::strerror(e));
      }
      if (n == 0) {
         break;
      }
      data.append(buf, static_cast<size_t>(n));
   }
   close(fd);
   return data;
}

int CmdLog(const CommandLine& cl, Session& session, std::ostream& out, std::ostream& err)
{
   ExpectPositional(cl, 1, 1, "log agent|installer [-o FILE]");
   const std::string& which = cl.positional[0];
   if (which != "agent" && which != "installer") {
      throw UsageError("unknown log '" + which + "': use agent or installer");
   }
   Response r = session.Call("getlog", {which == "agent" ? "0" : "1"}, cl.transport.timeout);
   if (r.exitCode != 0) {
      return Report(cl, r, out, err);
   }
   std::string compressed, text, why;
   bool decoded = Base64Decode(r.result, compressed, why);
   // Each form is released as soon as the next exists: a log can be large.
   std::string().swap(r.result);
   decoded = decoded && Gunzip(compressed, text, why);
   std::string().swap(compressed);
   if (!decoded) {
      throw CtlError(StatusMalformed, "the log in the agent's answer cannot be decoded: " + why);
   }
   std::string file;
   if (auto it = cl.options.find("-o"); it != cl.options.end()) {
      file = it->second;
   } else if (auto it2 = cl.options.find("--output"); it2 != cl.options.end()) {
      file = it2->second;
   }
   if (!file.empty()) {
      int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) {
         throw CtlError(StatusLocal, "cannot create " + file + ": " + std::strerror(errno));
      }
      try {
         WriteAll(fd, text, file);
      } catch (...) {
         close(fd);
         throw;
      }
      if (close(fd) != 0) {
         throw CtlError(StatusLocal, "cannot write " + file + ": " + std::strerror(errno));
      }
      r.result.clear();
   } else {
      r.result = std::move(text);
   }
   return Report(cl, r, out, err);
}

// The workspace path the agent returned must be its own fresh directory;
// anything else is not written to.
void CheckWorkspace(const std::string& dir)
{
   struct stat st;
   if (dir.rfind("/tmp/orxScript-", 0) != 0 || dir.find("/..") != std::string::npos ||
       lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
       (st.st_mode & 077) != 0) {
      throw CtlError(StatusLocal, "the workspace '" + dir +
                                      "' the agent returned is not a private directory of this "
                                      "user on this host; is the agent on another host? then "
                                      "copy the script yourself and use 'orxctl run'");
   }
}

int CmdRunLocal(const CommandLine& cl, Session& session, std::ostream& out, std::ostream& err)
{
   if (cl.positional.empty()) {
      throw UsageError("usage: orxctl run-local [--reboot] FILE [ARGS...]");
   }
   const std::string& file = cl.positional[0];
   std::vector<std::string> scriptArgs(cl.positional.begin() + 1, cl.positional.end());
   std::string name = file.substr(file.find_last_of('/') + 1);
   CheckScriptWord("script file name", name);
   for (const auto& a : scriptArgs) {
      CheckScriptWord("script argument", a);
   }
   CheckArguments(scriptArgs);
   CheckArguments({name});
   if (geteuid() != 0) {
      throw CtlError(StatusLocal, "run-local copies the script into the agent's workspace, which "
                                  "only root may write: run orxctl as root, or copy the script "
                                  "yourself after 'orxctl prepare' and use 'orxctl run'");
   }
   std::string content = ReadFile(file);

   Response prep = session.Call("preparetoruncustomscript", {}, cl.transport.timeout);
   if (prep.exitCode != 0 || prep.result.empty()) {
      err << "orxctl: the agent created no workspace\n";
      return Report(cl, prep, out, err);
   }
   const std::string dir = prep.result;
   const std::string target = dir + "/" + name;
   CheckWorkspace(dir);
   int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
   if (fd < 0) {
      int e = errno;
      rmdir(dir.c_str());
      throw CtlError(StatusLocal, "cannot create " + target + ": " + std::strerror(e));
   }
   try {
      WriteAll(fd, content, target);
      if (fsync(fd) != 0) {
         throw CtlError(StatusLocal, "cannot write " + target + ": " + std::strerror(errno));
      }
   } catch (...) {
      close(fd);
      unlink(target.c_str());
      rmdir(dir.c_str());
      throw;
   }
   close(fd);

   if (cl.options.count("--reboot")) {
      Response opt =
         session.Call("setcustomscriptoption", {dir, "reboot", "true"}, cl.transport.timeout);
      if (opt.exitCode != 0) {
         err << "orxctl: the agent did not set the reboot option\n";
         return Report(cl, opt, out, err);
      }
   }
   std::vector<std::string> args = {dir, name};
   args.insert(args.end(), scriptArgs.begin(), scriptArgs.end());
   return Report(cl, session.Call("runcustomscript", args, ScriptAnswerTimeout(cl)), out, err);
}

int CmdBench(const CommandLine& cl, std::ostream& out, std::ostream& err)
{
   if (cl.positional.empty()) {
      throw UsageError("usage: orxctl bench [-c N] [-d SECONDS | -n R] [--new-connection] "
                       "FUNCTION [ARGS...]");
   }
   BenchOptions b;
   b.transport = cl.transport;
   b.function = cl.positional[0];
   b.args.assign(cl.positional.begin() + 1, cl.positional.end());
   CheckArguments(b.args);
   CheckArguments({b.function});
   if (std::string why = CheckFraming(b.transport, b.function, b.args); !why.empty()) {
      throw UsageError(why);
   }
   if (auto it = cl.options.find("-c"); it != cl.options.end()) {
      b.connections = static_cast<int>(ParseInteger("-c", it->second, 1, 10000));
   }
   if (auto it = cl.options.find("-d"); it != cl.options.end()) {
      b.durationSeconds = ParseNumber("-d", it->second, 0.001, 86400);
   }
   if (auto it = cl.options.find("-n"); it != cl.options.end()) {
      if (cl.options.count("-d")) {
         throw UsageError("give either -d SECONDS or -n REQUESTS, not both");
      }
      b.totalRequests = static_cast<uint64_t>(ParseInteger("-n", it->second, 1, 1000000000000LL));
   }
   b.newConnection = cl.options.count("--new-connection") != 0;
   b.progress = !cl.options.count("-q") && !cl.options.count("--quiet");
   BenchResult r = RunBench(b, err);
   if (b.progress && isatty(2)) {
      err << "\n";   // end the progress line that was rewritten in place
   }
   out << (cl.json ? BenchReportJson(b, r) : BenchReportText(b, r));
   if (r.fatalStatus != 0) {
      err << "orxctl: " << r.firstError << "\n";
      return r.fatalStatus;
   }
   return r.errors == 0 && r.ok > 0 ? 0 : StatusTransport;
}

int CmdKeygen(const CommandLine& cl, std::ostream& out, std::ostream& err)
{
   ExpectPositional(cl, 0, 0, "keygen --out DIR [--name BASENAME] [--cn NAME] [--days N] [--force]");
   KeygenOptions k;
   auto get = [&](const char* n) {
      auto it = cl.options.find(n);
      return it == cl.options.end() ? std::optional<std::string>() : it->second;
   };
   if (!get("--out")) {
      throw UsageError("keygen needs --out DIR");
   }
   k.outDir = *get("--out");
   if (auto v = get("--name")) {
      k.name = *v;
   }
   if (auto v = get("--cn")) {
      k.commonName = *v;
   }
   if (auto v = get("--days")) {
      k.days = static_cast<int>(ParseInteger("--days", *v, 1, 36500));
   }
   k.force = get("--force").has_value();
   KeygenResult r;
   try {
      r = Keygen(k);
   } catch (const std::runtime_error& e) {
      throw CtlError(StatusLocal, e.what());
   }
   if (cl.json) {
      out << "{\"key\":" << JsonString(r.keyPath) << ",\"cert\":" << JsonString(r.certPath)
          << ",\"thumbprint\":" << JsonString(r.thumbprint) << "}\n";
   } else {
      err << "wrote " << r.keyPath << " (mode 0600) and " << r.certPath << "\n";
      out << r.thumbprint << "\n";
   }
   return 0;
}

int Dispatch(const CommandLine& cl, std::ostream& out, std::ostream& err)
{
   const std::string& c = cl.command;
   if (c == "keygen") {
      return CmdKeygen(cl, out, err);
   }
   if (c == "thumbprint") {
      ExpectPositional(cl, 1, 1, "thumbprint FILE");
      std::string tp;
      try {
         tp = FileThumbprint(cl.positional[0]);
      } catch (const std::runtime_error& e) {
         throw CtlError(StatusLocal, e.what());
      }
      out << (cl.json ? "{\"thumbprint\":" + JsonString(tp) + "}" : tp) << "\n";
      return 0;
   }
   if (std::string why = CheckVerification(cl.transport); !why.empty()) {
      throw UsageError(why);
   }
   if (c == "bench") {
      return CmdBench(cl, out, err);
   }
   Session session(cl.transport);
   const auto io = cl.transport.timeout;
   if (c == "ping") {
      ExpectPositional(cl, 1, 1, "ping TEXT");
      CheckArguments(cl.positional);
      return Report(cl, session.Call("ping", cl.positional, io), out, err);
   }
   if (c == "status") {
      ExpectPositional(cl, 0, 0, "status");
      return Report(cl, session.Call("getstatus", {}, io), out, err);
   }
   if (c == "log") {
      return CmdLog(cl, session, out, err);
   }
   if (c == "login") {
      ExpectPositional(cl, 0, 0, "login");
      if (cl.transport.http) {
         Response r = session.Call("login", {}, io);
         if (!cl.json) {
            err << "HTTP mode has no login; the agent answered exit code " << r.exitCode << "\n";
         }
         return Report(cl, r, out, err);
      }
      session.EnsureLogin();
      if (cl.json) {
         out << ResponseToJson(Response{}) << "\n";
      } else {
         out << "login accepted: the agent accepts this client certificate\n";
      }
      return 0;
   }
   if (c == "prepare") {
      ExpectPositional(cl, 0, 0, "prepare");
      return Report(cl, session.Call("preparetoruncustomscript", {}, io), out, err, true);
   }
   if (c == "set-option") {
      ExpectPositional(cl, 3, 3, "set-option DIR reboot true|false");
      const auto& p = cl.positional;
      if (p[1] != "reboot") {
         throw UsageError("unknown option name '" + p[1] + "': the agent knows only reboot");
      }
      if (p[2] != "true" && p[2] != "false") {
         throw UsageError("the reboot option takes true or false, not '" + p[2] + "'");
      }
      CheckArguments(p);
      return Report(cl, session.Call("setcustomscriptoption", p, io), out, err);
   }
   if (c == "run") {
      if (cl.positional.size() < 2) {
         throw UsageError("usage: orxctl run DIR SCRIPT [ARGS...]");
      }
      CheckScriptWord("workspace", cl.positional[0]);
      CheckScriptWord("script name", cl.positional[1]);
      if (cl.positional[1].find('/') != std::string::npos) {
         throw UsageError("script name '" + cl.positional[1] +
                          "' must be a file name inside the workspace, without '/'");
      }
      for (size_t i = 2; i < cl.positional.size(); ++i) {
         CheckScriptWord("script argument", cl.positional[i]);
      }
      CheckArguments(cl.positional);
      return Report(cl, session.Call("runcustomscript", cl.positional, ScriptAnswerTimeout(cl)),
                    out, err);
   }
   if (c == "run-local") {
      return CmdRunLocal(cl, session, out, err);
   }
   if (c == "raw") {
      ExpectPositional(cl, 1, 1, "raw [--login] XML");
      if (cl.options.count("--login")) {
         session.EnsureLogin();
      }
      std::string answer = session.Exchange(cl.positional[0], ScriptAnswerTimeout(cl));
      std::string why;
      auto r = ParseResponse(answer, why);
      if (cl.json) {
         out << "{\"answer\":" << JsonString(answer) << "}\n";
      } else {
         out << answer;
         if (!answer.empty()) {
            out << "\n";
         }
      }
      if (!r) {
         err << "orxctl: " << (answer.empty() ? "the agent sent an empty answer" : why) << "\n";
         return StatusMalformed;
      }
      return MapExitCode(r->exitCode);
   }
   throw UsageError("unknown command '" + c + "'");
}

} // namespace

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
   CommandLine cl;
   bool json = false;
   for (const auto& a : args) {
      json = json || a == "--json";
   }
   auto fail = [&](int status, const std::string& message) {
      err << "orxctl: " << message << "\n";
      if (json) {
         out << "{\"error\":" << JsonString(message) << ",\"status\":" << status << "}\n";
      }
      return status;
   };
   try {
      std::string early;
      if (!ParseCommandLine(args, cl, early)) {
         out << early;
         return 0;
      }
      return Dispatch(cl, out, err);
   } catch (const UsageError& e) {
      int status = fail(StatusUsage, e.what());
      err << "Run 'orxctl --help' for usage.\n";
      return status;
   } catch (const CtlError& e) {
      return fail(e.Status(), e.what());
   } catch (const std::exception& e) {
      return fail(StatusTransport, e.what());
   }
}

} // namespace OrxCtl
