// The command handlers and what they share.
#pragma once

#include "ctlCli.h"

#include <chrono>
#include <csignal>

namespace OrxCtl {

// Prints an answer (with one line on the cause of a non-zero exit code) and
// returns the process status for its exit code. endLine: a result without a
// final line break gets one. jsonFields: more ",\"name\":value" for --json.
int Report(Invocation& inv, const Response& r, std::string_view function, bool endLine = false,
           const std::string& jsonFields = "");

// A JSON object (text ending in '}') with the agent's host added.
std::string WithHost(std::string json, const std::string& host);

// Refuses a word the agent would split when it joins the script's command line.
void CheckScriptWord(const std::string& what, const std::string& word);

// How long run waits for the script's answer (zero: without limit): only a
// --timeout given before the command limits it, and a run's own time limit
// (timeLimit, its --timeout) wins when longer, with time for the agent to
// stop the script.
std::chrono::milliseconds RunAnswerLimit(const TransportOptions& transport,
                                         const std::string& timeLimit);

// Runs a script in a workspace, naming the workspace on standard error first.
// When the answer does not come (time-out, dropped connection, Ctrl-C) it
// says that the script goes on and how to ask for its end.
Response RunScript(Invocation& inv, const std::vector<std::string>& args,
                   const std::string& timeLimit);

// The value of run's --timeout (whole seconds from 1 to 86400), or "" when
// it was not given. Throws UsageError for any other value, before anything is
// sent.
std::string ScriptTimeLimit(const Invocation& inv);

// Sets the workspace's timeout (when timeLimit is not empty) and reboot
// options before the run. Returns 0, or the status of the agent's refusal
// (already reported).
int SetRunOptions(Invocation& inv, const std::string& dir, bool reboot, const std::string& timeLimit);

// Reports a script's answer; with a reboot asked for, says on standard error
// whether the host reboots now.
int ReportRun(Invocation& inv, const Response& r, bool rebootAsked);

// The command that asks for the run in workspace dir once it ends, with
// the options of this command line that reach the same agent.
std::string ResultCommand(const CommandLine& cl, const std::string& dir);

// What to tell when orxctl stops waiting for a script: it goes on, and how
// to ask for its end (no line break).
std::string RunGoesOnText(const CommandLine& cl, const std::string& dir);

// While it lives, a Ctrl-C (SIGINT) writes text to standard error and then
// ends orxctl as the signal does.
class InterruptNotice {
public:
   explicit InterruptNotice(std::string text);
   ~InterruptNotice();
   InterruptNotice(const InterruptNotice&) = delete;
   InterruptNotice& operator=(const InterruptNotice&) = delete;

private:
   std::string _text;
   struct sigaction _previous = {};
   bool _installed = false;
};

int CmdLog(Invocation& inv);
int CmdRunLocal(Invocation& inv);
int CmdResult(Invocation& inv);

} // namespace OrxCtl
