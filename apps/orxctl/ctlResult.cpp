// Runs that outlive their connection: the result command, and what run says
// when it stops waiting for a script that goes on.
#include "ctlCommands.h"

#include "ctlConfig.h"

#include <chrono>
#include <csignal>
#include <optional>
#include <ostream>
#include <thread>
#include <unistd.h>

namespace OrxCtl {

namespace {

constexpr long long RunningCode = 1007;

// A word as the shell reads it back: quoted when it holds anything but
// the characters of paths, options and thumbprints.
std::string ShellWord(const std::string& word)
{
   if (!word.empty() &&
       word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                              "/._-:=+,@%") == std::string::npos) {
      return word;
   }
   std::string quoted = "'";
   for (char c : word) {
      quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
   }
   return quoted + "'";
}

std::string Seconds(std::chrono::milliseconds ms)
{
   const long long whole = ms.count() / 1000;
   const long long tenths = ms.count() % 1000 / 100;
   return std::to_string(whole) + (tenths != 0 ? "." + std::to_string(tenths) : "") + " s";
}

// What the signal handler writes; set before it is installed.
const char* interruptText = nullptr;
size_t interruptLength = 0;

extern "C" void SayRunGoesOn(int sig)
{
   // The handler was reset to the default on entry: the signal raised again
   // ends the process once this returns, as an interrupted program should.
   ssize_t ignored = write(STDERR_FILENO, interruptText, interruptLength);
   (void)ignored;
   raise(sig);
}

std::string StateName(long long code)
{
   switch (code) {
   case RunningCode: return "running";
   case 1008: return "undetermined";
   case 1009: return "unknown";
   default: return "finished";
   }
}

} // namespace

std::string ResultCommand(const CommandLine& cl, const std::string& dir)
{
   // Only what was given as options: settings from files and variables
   // apply to the next command all the same.
   const TransportOptions& t = cl.transport;
   std::string line = "orxctl";
   auto flag = [&](const std::string& option) { line += " " + option; };
   auto add = [&](const std::string& option, const std::string& value) {
      line += " " + option + " " + ShellWord(value);
   };
   if (!cl.configFile.empty()) {
      add("--config", cl.configFile);
   }
   const std::pair<const char*, const std::string*> valued[] = {
      {"host", &t.host},       {"cert", &t.certFile},         {"key", &t.keyFile},
      {"ca", &t.caFile},       {"verify-name", &t.verifyName}, {"known-agents", &t.knownAgentsFile},
   };
   if (cl.given.count("transport") && t.http) {
      flag("--http");
   }
   for (const auto& [key, value] : valued) {
      if (cl.given.count(key)) {
         add(std::string("--") + key, *value);
      }
   }
   if (cl.given.count("port")) {
      add("--port", std::to_string(t.port));
   }
   if (cl.given.count("agent-thumbprint")) {
      for (const auto& tp : t.agentThumbprints) {
         add("--agent-thumbprint", tp);
      }
   }
   if (cl.given.count("insecure") && t.insecure) {
      flag("--insecure");
   }
   return line + " result --wait " + ShellWord(dir);
}

std::string RunGoesOnText(const CommandLine& cl, const std::string& dir)
{
   return "the script goes on running on the agent host, and a reboot it asked for still "
          "follows; ask for its output and exit status with: " +
          ResultCommand(cl, dir);
}

InterruptNotice::InterruptNotice(std::string text) : _text(std::move(text))
{
   interruptText = _text.data();
   interruptLength = _text.size();
   struct sigaction sa = {};
   sa.sa_handler = SayRunGoesOn;
   sigemptyset(&sa.sa_mask);
   sa.sa_flags = SA_RESETHAND;
   _installed = sigaction(SIGINT, &sa, &_previous) == 0;
}

InterruptNotice::~InterruptNotice()
{
   if (_installed) {
      sigaction(SIGINT, &_previous, nullptr);
   }
   interruptText = nullptr;
   interruptLength = 0;
}

int CmdResult(Invocation& inv)
{
   ExpectPositional(inv, 1, 1);
   const std::string& dir = inv.cl.positional[0];
   CheckScriptWord("workspace", dir);
   CheckArguments({dir});
   const bool wait = inv.Flag("--wait");
   const TransportOptions& t = inv.cl.transport;
   std::optional<std::chrono::milliseconds> maxWait;
   std::chrono::milliseconds interval(2000);
   if (const std::string* v = inv.Option("--max-wait")) {
      maxWait = std::chrono::milliseconds(
         static_cast<long long>(ParseNumber("--max-wait", *v, 0.1, 604800) * 1000));
   }
   if (const std::string* v = inv.Option("--interval")) {
      interval = std::chrono::milliseconds(
         static_cast<long long>(ParseNumber("--interval", *v, 0.1, 3600) * 1000));
   }
   if (!wait && (maxWait || inv.Flag("--interval"))) {
      throw UsageError("--max-wait and --interval go with --wait");
   }
   // An agent that restarts is back within seconds; one gone for longer
   // than the connection's own time limit is not coming back soon.
   const std::chrono::milliseconds reconnectLimit =
      t.timeout.count() > 0 ? t.timeout : std::chrono::milliseconds(60000);

   using Clock = std::chrono::steady_clock;
   const Clock::time_point limit =
      maxWait ? Clock::now() + *maxWait : Clock::time_point::max();
   std::optional<Clock::time_point> lostSince;
   bool atLimit = false;
   Response r;
   while (true) {
      try {
         r = inv.Agent().Call("getcustomscriptresult", {dir}, t.timeout);
         if (lostSince) {
            inv.err << "orxctl: reached the agent again\n";
         }
         lostSince.reset();
      } catch (const CtlError& e) {
         // Only a connection that failed is worth another try: a refused
         // identity or login stays refused.
         if (!wait || e.Status() != StatusTransport) {
            throw;
         }
         const Clock::time_point now = Clock::now();
         if (!lostSince) {
            lostSince = now;
            inv.err << "orxctl: " << e.what() << "; trying again every " << Seconds(interval)
                    << " for up to " << Seconds(reconnectLimit) << "\n";
         } else if (now - *lostSince >= reconnectLimit) {
            throw CtlError(StatusTransport,
                           std::string(e.what()) + "; gave up after " + Seconds(reconnectLimit) +
                              " without the agent (raise --timeout to try longer). The run may "
                              "go on: ask again later with: " + ResultCommand(inv.cl, dir));
         }
         if (now >= limit) {
            throw CtlError(StatusTransport,
                           std::string(e.what()) + "; the --max-wait of " + Seconds(*maxWait) +
                              " is over. The run may go on: ask again later with: " +
                              ResultCommand(inv.cl, dir));
         }
         std::this_thread::sleep_until(std::min(now + interval, limit));
         continue;
      }
      if (!wait || r.exitCode != RunningCode) {
         break;
      }
      const Clock::time_point now = Clock::now();
      if (now >= limit) {
         atLimit = true;
         break;
      }
      // The last look comes at the limit itself.
      std::this_thread::sleep_until(std::min(now + interval, limit));
   }

   // An agent that does not know the function answers any call to it with
   // exit code 0 and nothing else; a path that cannot be a workspace tells
   // it apart from a run that ended well and silently.
   if (r.exitCode == 0 && r.result.empty() && r.err.empty()) {
      Response probe = inv.Agent().Call("getcustomscriptresult", {"/"}, t.timeout);
      if (probe.exitCode == 0) {
         throw CtlError(StatusMalformed,
                        "the agent at " + t.host +
                           " does not know getcustomscriptresult (it answers every path with "
                           "exit code 0): it is older than this orxctl; update the agent, and "
                           "see /var/log/orx.log on its host for how the run ended");
      }
   }

   const int status = Report(inv, r, "runcustomscript", false,
                             ",\"state\":\"" + StateName(r.exitCode) + "\"");
   if (r.exitCode == RunningCode) {
      inv.err << "orxctl: " << (atLimit ? "still running after --max-wait " + Seconds(*maxWait) + "; " : "")
              << "ask for its output and exit status later with: " << ResultCommand(inv.cl, dir)
              << "\n";
   }
   return status;
}

} // namespace OrxCtl
