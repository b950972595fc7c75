// orxctl's command line: one table of commands (name, options, synopsis,
// handler) that the parser, the help and the dispatcher all read.
#pragma once

#include "ctlTransport.h"

#include <iosfwd>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace OrxCtl {

struct CommandLine {
   TransportOptions transport;
   std::set<std::string> given;   // global settings given as options (names without dashes)
   std::string configFile;        // --config
   bool json = false;
   std::string command;
   std::vector<std::string> positional;
   std::map<std::string, std::string> options;   // command options, value "" for flags
   std::map<std::string, std::string> fleet;     // --hosts, --limit, --parallel, --connect-timeout
};

// What a command handler works with. The session is made on first use.
class Invocation {
public:
   Invocation(const CommandLine& cl, std::ostream& out, std::ostream& err)
      : cl(cl), out(out), err(err)
   {
   }
   Session& Agent();
   // The value of a command option (any of its spellings), or nullptr.
   const std::string* Option(const std::string& name) const;
   bool Flag(const std::string& name) const { return Option(name) != nullptr; }

   const CommandLine& cl;
   std::ostream& out;
   std::ostream& err;

private:
   std::unique_ptr<Session> _session;
};

struct CommandOption {
   std::string name;          // e.g. "-o"
   std::string alias;         // e.g. "--output", or empty
   std::string value;         // placeholder of its value, empty for a flag
   std::string help;
};

struct Command {
   std::string name;
   std::string synopsis;      // what follows the name
   std::string summary;       // one or more lines, for both helps
   std::vector<CommandOption> options;
   size_t verbatimAfter = 0;  // positional arguments after which the rest is passed untouched
   bool talksToAgent = true;
   int (*handler)(Invocation&) = nullptr;
};

// The commands, in help order.
const std::vector<Command>& Commands();
const Command* FindCommand(const std::string& name);

// Parses the arguments; global options go before the command. Returns false
// when help or the version was asked for (its text in `early`). Throws
// UsageError.
bool ParseCommandLine(const std::vector<std::string>& args, CommandLine& cl, std::string& early);

// Refuses TLS options given with --http, and checks how the agent is verified.
void CheckTransportOptions(const CommandLine& cl);

std::string OverviewHelp();
std::string CommandHelp(const Command& command);

// Checks shared by the handlers; they throw UsageError.
void ExpectPositional(const Invocation& inv, size_t min, size_t max);
void CheckArguments(const std::vector<std::string>& args);

} // namespace OrxCtl
