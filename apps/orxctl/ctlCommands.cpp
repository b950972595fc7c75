// The command table and the commands that only talk to the agent.
#include "ctlCommands.h"

#include "ctlBench.h"
#include "ctlBenchReport.h"
#include "ctlIdentity.h"
#include "ctlConfig.h"

#include <algorithm>
#include <optional>
#include <ostream>
#include <unistd.h>

namespace OrxCtl {

// Expects json to end in '}', as ResponseToJson's object does: the brace is dropped and the host
// field is added before a new one, so {"exitCode":0} with host h becomes
// {"exitCode":0,"host":"h"}.
std::string WithHost(std::string json, const std::string& host)
{
   json.pop_back();
   return json + ",\"host\":" + JsonString(host) + "}";
}

// Prints the whole answer: with --json one object on standard output, otherwise the result on
// standard output and the agent's error text on standard error. Warnings about cut output and the
// one-line cause of a non-zero exit code always go to standard error. The process status comes
// from MapExitCode.
int Report(Invocation& inv, const Response& r, std::string_view function, bool endLine,
           const std::string& jsonFields)
{
   // The agent's own line on a time limit is said once, in orxctl's.
   std::optional<std::string> trimmed;
   std::optional<long long> limit;
   // Only exit code 1006, a script stopped at its time limit, carries the agent's notice. A copy
   // of the error text is given to TakeTimeLimitNotice, and that copy is what gets printed, so
   // r.err itself is left as it came.
   if (r.exitCode == 1006) {
      trimmed = r.err;
      limit = TakeTimeLimitNotice(*trimmed);
   }
   // Refers to the copy when there is one, so the text and the limit handed to ExplainExitCode
   // come from the same place.
   const std::string& err = trimmed ? *trimmed : r.err;
   if (inv.cl.json) {
      std::string json = WithHost(ResponseToJson(r), inv.cl.transport.host);
      // The closing brace is dropped a second time so that jsonFields can go inside the object.
      // For example, with ,"reboot":true the output ends ..."host":"h","reboot":true}.
      json.pop_back();
      inv.out << json << jsonFields << "}\n";
   } else {
      inv.out << r.result;
      if (endLine && !r.result.empty() && r.result.back() != '\n') {
         inv.out << "\n";
      }
      inv.err << err;
      // A failure's error text is given a line end so the orxctl line that follows starts on its
      // own line. Text that comes with a zero exit code is passed through exactly.
      if (r.exitCode != 0 && !err.empty() && err.back() != '\n') {
         inv.err << "\n";
      }
   }
   for (const std::string& warning : OutputCutWarnings(r)) {
      inv.err << "orxctl: warning: " << warning << "\n";
   }
   if (r.exitCode != 0) {
      inv.err << "orxctl: " << ExplainExitCode(r.exitCode, function, limit) << "\n";
   }
   return MapExitCode(r.exitCode);
}

void CheckScriptWord(const std::string& what, const std::string& word)
{
   // An empty word is refused first. Otherwise the loop below would accept it, and the agent would
   // lose it when it joins the command line.
   if (word.empty()) {
      throw UsageError(what + " is empty: the agent joins the script's command line with "
                              "blanks, so an empty word would vanish");
   }
   for (char c : word) {
      // Space, tab, line feed and carriage return are refused. Any other character passes.
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
         throw UsageError(what + " '" + word +
                          "' contains a blank: the agent joins the script's command line with "
                          "blanks, so the script would see it split; pass the parts as separate "
                          "arguments or give the value to the script in a file");
      }
   }
}

std::chrono::milliseconds RunAnswerLimit(const TransportOptions& t, const std::string& timeLimit)
{
   // Zero means no limit. Without a --timeout before the command, the answer is awaited without
   // limit, even when the run has its own time limit.
   if (!t.timeoutGiven || t.timeout.count() <= 0) {
      return std::chrono::milliseconds(0);
   }
   // No time limit for the run, so the transport's timeout applies as given.
   if (timeLimit.empty()) {
      return t.timeout;
   }
   // The agent stops a script at its limit with SIGTERM, and SIGKILL after
   // commands/killGrace (10 s unless set otherwise): a minute covers that.
   const auto run = std::chrono::seconds(std::stoll(timeLimit) + 60);
   return std::max<std::chrono::milliseconds>(t.timeout, run);
}

Response RunScript(Invocation& inv, const std::vector<std::string>& args, const std::string& timeLimit)
{
   // args.at throws when there are fewer than two arguments: args[0] is the workspace and args[1]
   // is the script name.
   const std::string& dir = args.at(0);
   // Named first, so the run can be asked for whatever becomes of this wait.
   inv.err << "orxctl: running " << args.at(1) << " in workspace " << dir << std::endl;
   // Lives for the whole call, so a Ctrl-C during the wait prints how to fetch the run's end. The
   // notice is removed once RunScript returns or throws.
   InterruptNotice interrupted("\norxctl: interrupted; " + RunGoesOnText(inv.cl, dir) + "\n");
   // A script may run long: its answer is awaited without limit unless asked.
   try {
      return inv.Agent().Call("runcustomscript", args, RunAnswerLimit(inv.cl.transport, timeLimit));
   } catch (const AnswerLostError& e) {
      // The lost-answer message gets the same advice as Ctrl-C. Its first letter becomes 'T'
      // because the advice now follows ". " as a new sentence.
      std::string goesOn = RunGoesOnText(inv.cl, dir);
      goesOn[0] = 'T';   // a sentence of its own
      throw AnswerLostError(std::string(e.what()) + ". " + goesOn);
   }
}

namespace {

// Also the reason IsScriptTimeLimit refuses more than five digits: 86400 has five, so stoi never
// sees a number out of range.
constexpr int MaxScriptTimeLimit = 86400;

// Whole seconds from 1 to MaxScriptTimeLimit, digits only, as the agent takes them.
bool IsScriptTimeLimit(const std::string& text)
{
   // Digits only, so signs, blanks and fractions are refused here rather than by stoi. Leading
   // zeros pass: "00060" is 60 s.
   if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
      return false;
   }
   // At most five digits, so this cannot overflow. "90000" passes the digit test but fails the
   // range, and so does "0".
   const int seconds = std::stoi(text);
   return seconds >= 1 && seconds <= MaxScriptTimeLimit;
}

std::string TimeLimitError(const std::string& text)
{
   return "the script's time limit takes whole seconds from 1 to " + std::to_string(MaxScriptTimeLimit) +
          ", not '" + text + "'";
}

// One setcustomscriptoption call with the transport's own timeout. On refusal it says the script
// was not run, then reports the answer and returns its status.
int SetWorkspaceOption(Invocation& inv, const std::string& dir, const std::string& name, const std::string& value)
{
   Response opt = inv.Agent().Call("setcustomscriptoption", {dir, name, value}, inv.cl.transport.timeout);
   if (opt.exitCode == 0) {
      return 0;
   }
   inv.err << "orxctl: the agent did not set the " << name << " option; the script was not run\n";
   return Report(inv, opt, "setcustomscriptoption");
}

} // namespace

std::string ScriptTimeLimit(const Invocation& inv)
{
   // nullptr means the option was absent, so the empty result means no limit.
   const std::string* value = inv.Option("--timeout");
   if (value == nullptr) {
      return {};
   }
   // Checked before any connection is made, so a bad value sends nothing to the agent.
   if (!IsScriptTimeLimit(*value)) {
      throw UsageError(TimeLimitError(*value));
   }
   return *value;
}

int SetRunOptions(Invocation& inv, const std::string& dir, bool reboot, const std::string& timeLimit)
{
   // The timeout is set before reboot. If the agent refuses the timeout, reboot is never set and
   // the run never happens.
   if (!timeLimit.empty()) {
      if (int status = SetWorkspaceOption(inv, dir, "timeout", timeLimit); status != 0) {
         return status;
      }
   }
   // Without --reboot, the workspace's reboot option is left as set-option may have left it.
   return reboot ? SetWorkspaceOption(inv, dir, "reboot", "true") : 0;
}

int ReportRun(Invocation& inv, const Response& r, bool rebootAsked)
{
   // The agent reboots after every script it ran, whatever its status, but
   // one stopped at its time limit (1006): its work is unfinished. A script
   // it could not run (-1) leaves the workspace and its option, and a
   // refused call (1005) ran nothing.
   const bool timedOut = r.exitCode == 1006;
   // Exit code -1 (the agent could not run the script), 1005 (call refused) and 1006 (time limit)
   // mean no reboot. Any other code, success or failure, means the host reboots.
   const bool reboots = rebootAsked && r.exitCode != -1 && r.exitCode != 1005 && !timedOut;
   // endLine is false, so the script's output is passed through byte for byte. The reboot field
   // appears in --json only when a reboot was asked for.
   int status = Report(inv, r, "runcustomscript", false,
                       rebootAsked ? std::string(",\"reboot\":") + (reboots ? "true" : "false")
                                   : std::string());
   if (reboots) {
      inv.err << "orxctl: the agent host reboots now, as asked with --reboot"
              << (r.exitCode != 0 ? " (even though the script failed: a reboot asked for "
                                    "follows every script that ran)"
                                  : "")
              << "\n";
   } else if (rebootAsked && timedOut) {
      inv.err << "orxctl: the agent host does not reboot: the script's work is unfinished\n";
   } else if (rebootAsked) {
      inv.err << "orxctl: the agent host does not reboot: the script did not run; the workspace "
                 "keeps its reboot option for a retry\n";
   }
   return status;
}

namespace {

int CmdPing(Invocation& inv)
{
   // Exactly one TEXT. A message with blanks must be quoted as one word.
   ExpectPositional(inv, 1, 1);
   CheckArguments(inv.cl.positional);
   // On a terminal the echo gets its line end, so the prompt starts on a
   // line of its own; a pipe gets the text exactly.
   return Report(inv, inv.Agent().Call("ping", inv.cl.positional, inv.cl.transport.timeout),
                 "ping", isatty(1) == 1);
}

int CmdStatus(Invocation& inv)
{
   ExpectPositional(inv, 0, 0);
   return Report(inv, inv.Agent().Call("getstatus", {}, inv.cl.transport.timeout), "getstatus");
}

int CmdLogin(Invocation& inv)
{
   ExpectPositional(inv, 0, 0);
   // HTTP has no login. The call is still sent, so the user sees how the agent answers, and the
   // explanation is skipped with --json to keep that output one object.
   if (inv.cl.transport.http) {
      Response r = inv.Agent().Call("login", {}, inv.cl.transport.timeout);
      if (!inv.cl.json) {
         inv.err << "HTTP mode has no login; the agent answered exit code " << r.exitCode << "\n";
      }
      return Report(inv, r, "login");
   }
   // With TLS, the session's login is done here. The JSON output is an empty Response, which is
   // exit code zero, with the host added.
   inv.Agent().EnsureLogin();
   if (inv.cl.json) {
      inv.out << WithHost(ResponseToJson(Response{}), inv.cl.transport.host) << "\n";
   } else {
      inv.out << "login accepted: the agent accepts this client certificate\n";
   }
   return 0;
}

int CmdPrepare(Invocation& inv)
{
   ExpectPositional(inv, 0, 0);
   // endLine true, so the workspace path ends its line even if the agent sends none.
   return Report(inv,
                 inv.Agent().Call("preparetoruncustomscript", {}, inv.cl.transport.timeout),
                 "preparetoruncustomscript", true);
}

int CmdSetOption(Invocation& inv)
{
   ExpectPositional(inv, 3, 3);
   const auto& p = inv.cl.positional;
   // Name and value are checked locally, before connecting, with the same rules as run's --timeout
   // for the time limit.
   if (p[1] != "reboot" && p[1] != "timeout") {
      throw UsageError("unknown option name '" + p[1] + "': the agent knows reboot and timeout");
   }
   if (p[1] == "reboot" && p[2] != "true" && p[2] != "false") {
      throw UsageError("the reboot option takes true or false, not '" + p[2] + "'");
   }
   if (p[1] == "timeout" && !IsScriptTimeLimit(p[2])) {
      throw UsageError(TimeLimitError(p[2]));
   }
   // CheckArguments runs after the option checks, so a bad name or value is reported before
   // anything it checks.
   CheckArguments(p);
   return Report(inv, inv.Agent().Call("setcustomscriptoption", p, inv.cl.transport.timeout),
                 "setcustomscriptoption");
}

int CmdRun(Invocation& inv)
{
   const auto& p = inv.cl.positional;
   // Runs only when there are too few arguments, so its upper bound never applies; any number of
   // script arguments follows. It is there for the usual usage error.
   if (p.size() < 2) {
      ExpectPositional(inv, 2, 2);
   }
   CheckScriptWord("workspace", p[0]);
   CheckScriptWord("script name", p[1]);
   // A '/' would point outside the workspace's own file name, so it is refused along with blanks.
   if (p[1].find('/') != std::string::npos) {
      throw UsageError("script name '" + p[1] +
                       "' must be a file name inside the workspace, without '/'");
   }
   for (size_t i = 2; i < p.size(); ++i) {
      CheckScriptWord("script argument", p[i]);
   }
   // All checks are done before the first call to the agent, so a bad argument leaves the
   // workspace untouched.
   CheckArguments(p);
   const bool reboot = inv.Flag("--reboot");
   const std::string timeLimit = ScriptTimeLimit(inv);
   // The options are set before the run. A refusal ends the command with that status, and the
   // script is not run.
   if (int status = SetRunOptions(inv, p[0], reboot, timeLimit); status != 0) {
      return status;
   }
   return ReportRun(inv, RunScript(inv, p, timeLimit), reboot);
}

int CmdRaw(Invocation& inv)
{
   ExpectPositional(inv, 1, 1);
   if (inv.Flag("--login")) {
      inv.Agent().EnsureLogin();
   }
   const TransportOptions& t = inv.cl.transport;
   // The XML goes out as given, through Exchange rather than Call. Unlike other commands it waits
   // without limit unless a timeout was given before the command.
   std::string answer = inv.Agent().Exchange(
      inv.cl.positional[0], t.timeoutGiven ? t.timeout : std::chrono::milliseconds(0));
   std::string why;
   auto r = ParseResponse(answer, why);
   if (inv.cl.json) {
      // The answer is printed even when it cannot be parsed. exitCode is JSON null in that case.
      inv.out << "{\"answer\":" << JsonString(answer) << ",\"exitCode\":"
              << (r ? std::to_string(r->exitCode) : "null") << ",\"host\":" << JsonString(t.host)
              << "}\n";
   } else {
      inv.out << answer;
      if (!answer.empty()) {
         inv.out << "\n";
      }
   }
   // An unparsable or empty answer gives StatusMalformed, after the answer itself has been
   // printed.
   if (!r) {
      inv.err << "orxctl: " << (answer.empty() ? "the agent sent an empty answer" : why) << "\n";
      return StatusMalformed;
   }
   if (r->exitCode != 0) {
      inv.err << "orxctl: " << ExplainExitCode(r->exitCode, "") << "\n";
   }
   return MapExitCode(r->exitCode);
}

int CmdBench(Invocation& inv)
{
   const CommandLine& cl = inv.cl;
   // FUNCTION plus any number of arguments. They are not checked against the function here but by
   // CheckBenchFunction and CheckFraming.
   ExpectPositional(inv, 1, SIZE_MAX);
   BenchOptions b;
   b.transport = cl.transport;
   b.function = cl.positional[0];
   b.args.assign(cl.positional.begin() + 1, cl.positional.end());
   // Functions that change the host are refused unless --allow-changes is given.
   if (std::string why = CheckBenchFunction(b.function, inv.Flag("--allow-changes"));
       !why.empty()) {
      throw UsageError(why);
   }
   CheckArguments(b.args);
   if (std::string why = CheckFraming(b.transport, b.function, b.args); !why.empty()) {
      throw UsageError(why);
   }
   if (auto v = inv.Option("-c")) {
      // The bounds are checked by ParseInteger: 1 to 10000 connections, 0.001 to 86400 seconds,
      // and 1 to 10^12 requests.
      b.connections = static_cast<int>(ParseInteger("-c", *v, 1, 10000));
   }
   if (auto v = inv.Option("-d")) {
      b.durationSeconds = ParseNumber("-d", *v, 0.001, 86400);
   }
   if (auto v = inv.Option("-n")) {
      // -d and -n are exclusive. The check is only made when -n is given, which covers both orders
      // on the command line.
      if (inv.Flag("-d")) {
         throw UsageError("give either -d SECONDS or -n REQUESTS, not both");
      }
      b.totalRequests = static_cast<uint64_t>(ParseInteger("-n", *v, 1, 1000000000000LL));
   }
   b.newConnection = inv.Flag("--new-connection");
   b.progress = !inv.Flag("-q");
   BenchResult r = RunBench(b, inv.err);
   // Only on a terminal is the progress line rewritten in place, so only there does it need
   // ending.
   if (b.progress && isatty(2)) {
      inv.err << "\n";   // end the progress line that was rewritten in place
   }
   // The report is printed even after a fatal error, so the partial numbers are kept.
   inv.out << (cl.json ? BenchReportJson(b, r) : BenchReportText(b, r));
   if (r.fatalStatus != 0) {
      inv.err << "orxctl: " << r.firstError << "\n";
      return r.fatalStatus;
   }
   // Success needs at least one answered request and no errors, so a run that sent nothing is a
   // failure as well.
   return r.errors == 0 && r.ok > 0 ? 0 : StatusTransport;
}

int CmdKeygen(Invocation& inv)
{
   ExpectPositional(inv, 0, 0);
   KeygenOptions k;
   const std::string* out = inv.Option("--out");
   // --out has no default: the files are written only into a directory that was named.
   if (!out) {
      throw UsageError("keygen needs --out DIR");
   }
   k.outDir = *out;
   if (auto v = inv.Option("--name")) {
      k.name = *v;
   }
   if (auto v = inv.Option("--cn")) {
      k.commonName = *v;
   }
   if (auto v = inv.Option("--days")) {
      k.days = static_cast<int>(ParseInteger("--days", *v, 1, 36500));
   }
   k.force = inv.Flag("--force");
   KeygenResult r;
   try {
      r = Keygen(k);
   } catch (const std::runtime_error& e) {
      // Keygen's errors become a local-failure status, with its message kept, so they stay apart
      // from agent or transport failures.
      throw CtlError(StatusLocal, e.what());
   }
   if (inv.cl.json) {
      inv.out << "{\"key\":" << JsonString(r.keyPath) << ",\"cert\":" << JsonString(r.certPath)
              << ",\"thumbprint\":" << JsonString(r.thumbprint) << "}\n";
   } else {
      // The paths go to standard error and only the thumbprint line to standard output, so piping
      // the output captures the thumbprint.
      inv.err << "wrote " << r.keyPath << " (mode 0600) and " << r.certPath << "\n";
      inv.out << "client certificate thumbprint (SHA-1): " << r.thumbprint << "\n";
   }
   return 0;
}

int CmdThumbprint(Invocation& inv)
{
   ExpectPositional(inv, 1, 1);
   std::string tp;
   try {
      tp = FileThumbprint(inv.cl.positional[0]);
   } catch (const std::runtime_error& e) {
      // A file that cannot be read or parsed ends with StatusLocal, as keygen does.
      throw CtlError(StatusLocal, e.what());
   }
   // The thumbprint alone, or one JSON object. Either way a line end follows.
   inv.out << (inv.cl.json ? "{\"thumbprint\":" + JsonString(tp) + "}" : tp) << "\n";
   return 0;
}

// The longer command texts, kept out of the table so it reads as one.
const char* const LogHelp =
   "Fetch the agent's or the installer's log and write it to standard output or FILE.\n"
   "The answer is decoded (Base64) and decompressed (gzip) as it arrives and written "
   "straight out, so memory stays small whatever the log's size; a log cut short or "
   "undecodable leaves no FILE behind.";

// The exit codes and statuses named in these help texts are decided elsewhere, by MapExitCode and
// the result and bench code. The text must be changed with them.
const char* const RunHelp =
   "Run SCRIPT, already placed in workspace DIR, with ARGS (passed untouched; no blanks).\n"
   "orxctl names the workspace on standard error as the run starts. The answer is awaited "
   "without limit unless a timeout is set; when it runs out, the connection drops or orxctl "
   "is interrupted (Ctrl-C), the script, and any reboot it asked for, go on on the host, and "
   "orxctl prints the 'orxctl result --wait DIR' command that fetches its end.\n"
   "A reboot asked for follows the script even when it fails. With --reboot orxctl asks for "
   "it and says so on standard error (--json: \"reboot\": true); a reboot set earlier with "
   "set-option is not known to orxctl.\n"
   "With --timeout the agent stops the script and every process it started (SIGTERM, then "
   "SIGKILL) after SECONDS; the answer is then exit code 1006 (status 206) with the output "
   "so far, and no reboot follows.";

const char* const RunLocalHelp =
   "For an agent on this host (run as root): prepare a workspace, copy FILE into it "
   "owner-only, optionally set reboot, run it and print its output.\n"
   "With --reboot the host reboots after the script, even when it fails; orxctl says so on "
   "standard error (--json: \"reboot\": true).\n"
   "Like run, it names the workspace on standard error first, and says how to fetch the "
   "script's end when the wait for its answer is cut short.";

const char* const ResultHelp =
   "Ask the agent how the run in workspace DIR stands; a finished run is printed as run "
   "prints it.\n"
   "Its output goes to standard output, its error text to standard error, and its exit code "
   "becomes the status as for run. A run still going on prints its output so far and ends "
   "with status 207; one whose end cannot be known (the host rebooted under it) 208; a "
   "workspace with no run recorded 209.\n"
   "With --wait orxctl asks again every 2 s (--interval) until the run is over, connecting "
   "and logging in again when the connection drops or the agent restarts; an agent out of "
   "reach for longer than --timeout (default 60 s) ends the wait with status 210. At "
   "--max-wait it prints the output so far and ends with status 207: the run goes on.\n"
   "--json adds \"state\": finished, running, undetermined or unknown.";

const char* const BenchHelp =
   "Load test: call the agent FUNCTION (ping, getstatus, getlog, login; those that change "
   "the host only with --allow-changes) on many connections, one request in flight on "
   "each, and print requests per second and latency p50, p90, p99 and max in "
   "microseconds. Status 0 if every request was answered, else 210 (211, 212 when the run "
   "was abandoned for TLS or a refused login).\n"
   "Disk: every request adds about 600 bytes to the agent's log (/var/log/orx.log on its "
   "host), so a 2-s run of ping adds 10 to 22 MB. Bench a test agent, and rotate its log "
   "afterwards (logrotate -f /etc/logrotate.d/zentak-orx).";

const char* const KeygenHelp =
   "Create DIR/BASENAME.key (EC P-256, mode 0600) and a self-signed DIR/BASENAME.crt; print "
   "its thumbprint (\"client certificate thumbprint (SHA-1): XX:XX:...\"; --json: "
   "\"thumbprint\"), the one zentak-orx-keys --list shows on a host that allows it.\n"
   "Made once on the management server, this is the management identity: copy only "
   "mgmt.crt to each host and allow it there with 'zentak-orx-keys --client-cert "
   "mgmt.crt'; the key stays here.";

} // namespace

const std::vector<Command>& Commands()
{
   // Built once on first call and never changed, so FindCommand and the help can keep pointers
   // into it. The fields are, in order: name, synopsis, summary, options, verbatimAfter,
   // talksToAgent, handler. run passes everything after DIR SCRIPT untouched, and run-local and
   // bench everything after their first word. keygen, thumbprint and help have talksToAgent false,
   // and help's handler is nullptr.
   static const std::vector<Command> table = {
      {"ping", "TEXT", "Echo TEXT through the agent.", {}, 0, true, CmdPing},
      {"status", "", "Run the agent's status script (getstatus) and print its output.", {}, 0,
       true, CmdStatus},
      {"log", "agent|installer [-o FILE]",
       LogHelp,
       {{"-o", "--output", "FILE", "write the log to FILE (created mode 0600) instead"},
        {"--progress", "", "", "show a progress meter on standard error (default when that is a "
                               "terminal)"},
        {"--no-progress", "", "", "no progress meter"}},
       0, true, CmdLog},
      {"login", "", "Log in with the client certificate and report whether the agent accepts it.",
       {}, 0, true, CmdLogin},
      {"prepare", "", "Create a custom-script workspace on the agent host and print its path.",
       {}, 0, true, CmdPrepare},
      {"set-option", "DIR reboot true|false | DIR timeout SECONDS",
       "Have the host rebooted (or not) after the script of workspace DIR has run, or limit its "
       "run time (whole seconds from 1 to 86400; without it the script runs without limit).",
       {}, 0, true, CmdSetOption},
      {"run", "[--reboot] [--timeout SECONDS] DIR SCRIPT [ARGS...]",
       RunHelp,
       {{"--reboot", "", "", "set the workspace's reboot option first: the host reboots after "
                             "the script"},
        {"--timeout", "", "SECONDS", "set the workspace's timeout option first: the script's run "
                                     "time limit, whole seconds from 1 to 86400"}},
       2, true, CmdRun},
      {"run-local", "[--reboot] [--timeout SECONDS] FILE [ARGS...]",
       RunLocalHelp,
       {{"--reboot", "", "", "reboot the host after the script"},
        {"--timeout", "", "SECONDS", "stop the script (and what it started) after SECONDS, "
                                     "whole seconds from 1 to 86400; no reboot follows then"}},
       1, true, CmdRunLocal},
      {"result", "[--wait [--max-wait SECONDS] [--interval SECONDS]] DIR",
       ResultHelp,
       {{"--wait", "", "", "ask again until the run is over, reconnecting when needed"},
        {"--max-wait", "", "SECONDS", "with --wait: stop waiting after SECONDS (default: no "
                                      "limit); the run goes on"},
        {"--interval", "", "SECONDS", "with --wait: time between questions (default 2)"}},
       0, true, CmdResult},
      {"raw", "[--login] XML",
       "Send XML as is and print the raw answer (on TLS a '#' ends the request there).",
       {{"--login", "", "", "log in first"}}, 0, true, CmdRaw},
      {"bench", "[OPTIONS] FUNCTION [ARGS...]",
       BenchHelp,
       {{"-c", "", "N", "connections (default 10)"},
        {"-d", "", "SECONDS", "duration (default 10)"},
        {"-n", "", "R", "total requests instead of a duration"},
        {"--new-connection", "", "",
         "open a new connection (and log in) for every request; its latency then includes "
         "connecting"},
        {"--allow-changes", "", "",
         "allow functions that change the host: preparetoruncustomscript, "
         "setcustomscriptoption, runcustomscript"},
        {"-q", "--quiet", "", "no progress line on standard error"}},
       1, true, CmdBench},
      {"keygen", "--out DIR [--name BASENAME] [--cn NAME] [--days N] [--force]",
       KeygenHelp,
       {{"--out", "", "DIR", "where to write (must exist)"},
        {"--name", "", "BASENAME", "file names (default mgmt: mgmt.key, mgmt.crt)"},
        {"--cn", "", "NAME", "common name, also the subjectAltName (default BASENAME)"},
        {"--days", "", "N", "validity (default 3650)"},
        {"--force", "", "", "replace existing files"}},
       0, false, CmdKeygen},
      {"thumbprint", "FILE",
       "Print the SHA-1 thumbprint of the first PEM certificate in FILE (XX:XX:... form).", {},
       0, false, CmdThumbprint},
      {"help", "", "Print this help; 'orxctl COMMAND --help' for one command.", {}, 0, false,
       nullptr},
   };
   return table;
}

} // namespace OrxCtl
