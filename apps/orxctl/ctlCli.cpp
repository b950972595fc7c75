/*
 * Turns orxctl's argument list into a CommandLine. Options before the command are looked up in the
 * Globals table and become transport settings, the config file, --json, --verbose or raw fleet
 * options. The first non-option word picks the command. After it, only that command's options and
 * positional arguments are accepted, and global options there are refused with a hint. --help and
 * --version stop parsing by returning the text to print. The Globals table also drives the
 * overview help and the refusal of TLS-only options with --http. A mistyped command gets a
 * suggestion based on edit distance.
 */
#include "ctlCli.h"

#include "ctlConfig.h"
#include "ctlFleet.h"

#include <algorithm>
#include <optional>
#include <sstream>

namespace OrxCtl {

namespace {

// One global option. The table gives its name, value placeholder, help and setting key. TakeGlobal
// and CheckTransportOptions act on these fields.
struct GlobalOption {
   const char* name;
   const char* value;   // placeholder, nullptr for a flag
   bool tlsOnly;        // means nothing with --http
   const char* help;
   const char* key = "";        // the setting it gives, if any
   const char* flagValue = "";  // for a flag: the setting's value
   const char* alias = "";      // a short spelling, if any
};

// Entries are listed in help order. Those with a key become settings through SetSetting. --config,
// --json and --verbose are handled by name. The others (--hosts, --limit, --failed, --parallel,
// --connect-timeout) are kept as raw strings in cl.fleet.
const GlobalOption Globals[] = {
   {"--http", nullptr, false, "plain HTTP POST instead of TLS (agent started with -h)",
    "transport", "http"},
   {"--host", "HOST", false, "agent host (default 127.0.0.1)", "host"},
   {"--port", "PORT", false, "agent port (default 902)", "port"},
   {"--cert", "FILE", true, "client certificate for TLS (PEM), with --key", "cert"},
   {"--key", "FILE", true, "client key for TLS (PEM), with --cert", "key"},
   {"--agent-thumbprint", "T", true,
    "accept only the agent certificate with this SHA-1 thumbprint (XX:XX:... form, any case); "
    "repeatable: any one of them matches",
    "agent-thumbprint"},
   {"--ca", "FILE", true, "verify the agent's certificate against FILE", "ca"},
   {"--verify-name", "NAME", true, "with --ca, also require NAME in the certificate",
    "verify-name"},
   {"--insecure", nullptr, true,
    "accept any agent certificate (TLS without a way to verify the agent is refused)",
    "insecure", "yes"},
   {"--known-agents", "FILE", true,
    "known-agents file (default ~/.config/orxctl/known_agents): HOST THUMBPRINT... lines; an "
    "agent recorded there is pinned to its thumbprints (any one matches)",
    "known-agents"},
   {"--accept-new", nullptr, true,
    "record an agent that is not in the known-agents file yet (trust on first use); a "
    "changed thumbprint is still refused",
    "accept-new", "yes"},
   {"--config", "FILE", false,
    "read settings from FILE only (default /etc/orxctl.conf, then ~/.config/orxctl/config)"},
   {"--timeout", "SECONDS", false,
    "limit for connecting, the handshake and each read or write (default 60; 0 = none); the "
    "answer of run and run-local is awaited without limit unless a timeout is set, and then "
    "at least a minute longer than the run's own --timeout; result --wait tries to reach a "
    "lost agent for this long",
    "timeout"},
   {"--json", nullptr, false, "print one JSON object; it always holds exitCode and host"},
   {"--verbose", nullptr, false, "show requests and answers on standard error", "", "", "-v"},
   {"--hosts", "FILE", false,
    "ask every agent listed in FILE (- for standard input) at once: lines of HOST[:PORT] "
    "[THUMBPRINT...], or the JSON of 'ansible-inventory -i INVENTORY --list'; only ping, login, "
    "status and log -o DIR (see 'Many agents' below)"},
   {"--limit", "PATTERN", false,
    "with --hosts and an Ansible inventory: only these groups or hosts, separated by ',' or ':'; "
    "!NAME leaves a group or host out, &NAME keeps only the hosts also in it (web:&dc1:!web3)"},
   {"--failed", "FILE", false,
    "with --hosts: write the hosts that did not answer with exit code 0 to FILE, as HOST[:PORT] "
    "[THUMBPRINT...] lines, so that --hosts FILE asks exactly them again"},
   {"--parallel", "N", false, "with --hosts: at most N agents at once (default 256)"},
   {"--connect-timeout", "SECONDS", false,
    "with --hosts: limit for connecting and the TLS handshake of each agent (default 5); "
    "--timeout limits each read or write of its answer"},
};

const GlobalOption* FindGlobal(const std::string& name)
{
   for (const auto& g : Globals) {
      // Of the entries in Globals, only --verbose has an alias, "-v".
      if (name == g.name || (*g.alias && name == g.alias)) {
         return &g;
      }
   }
   return nullptr;
}

void TakeGlobal(CommandLine& cl, const GlobalOption& g, const std::string& v)
{
   const std::string name = g.name;
   // The key is recorded in cl.given, so CheckTransportOptions can tell it came from the command
   // line. A flag passes its flagValue instead: --insecure sets "insecure" to "yes".
   if (*g.key) {
      cl.given.insert(g.key);
      SetSetting(cl.transport, g.key, g.value ? v : g.flagValue, name);
   } else if (name == "--config") {
      cl.configFile = v;
   } else if (name == "--json") {
      cl.json = true;
   } else if (name == "--verbose") {
      cl.transport.verbose = true;
   } else {
      // Here the value is stored unchecked. Its meaning is up to whoever reads cl.fleet.
      cl.fleet[name] = v;
   }
}

const CommandOption* FindCommandOption(const Command& c, const std::string& name)
{
   for (const auto& o : c.options) {
      if (name == o.name || (!o.alias.empty() && name == o.alias)) {
         return &o;
      }
   }
   return nullptr;
}

// Wraps text to lines of at most width characters, each after indent.
std::string Wrap(const std::string& text, size_t indent, size_t width = 79)
{
   std::istringstream words(text);
   std::string word, out, line;
   while (words >> word) {
      // Greedy fill. With indent 6, a 70-character line plus a 5-letter word needs 6+70+1+5=82 >
      // 79, so the word starts a new line. A word longer than the width still gets a line to
      // itself.
      if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
         out += std::string(indent, ' ') + line + "\n";
         line.clear();
      }
      line += (line.empty() ? "" : " ") + word;
   }
   if (!line.empty()) {
      out += std::string(indent, ' ') + line + "\n";
   }
   return out;
}

std::string Usage(const Command& c)
{
   return "orxctl [GLOBAL OPTIONS] " + c.name + (c.synopsis.empty() ? "" : " " + c.synopsis);
}

// Printed at the end of the overview help. Its codes are those of the Status enum in ctlBase.h.
const char* const ExitStatusText = R"(Exit status:
  0..199  the agent's exit code, passed through (2 is also a usage error)
  200     another agent exit code (outside 0..199 and not listed below)
  201     agent exit code -1 (script not found in the workspace or not made
          executable; the workspace is kept)
  202     agent exit code 1002 (a command could not start or be waited for)
  203     agent exit code 1003 (no workspace made, or too many waiting)
  204     agent exit code 1004 (no log could be produced)
  205     agent exit code 1005 (not authorized, login refused)
  206     agent exit code 1006 (the command was stopped at its time limit)
  207     agent exit code 1007 (result: the script is still running)
  208     agent exit code 1008 (result: the run's end cannot be known, e.g.
          the host rebooted under it; take it as failed)
  209     agent exit code 1009 (result: no run recorded for the workspace)
  2       usage error
  210     connection failure (connect, send, receive, timeout, HTTP error)
  211     TLS failure (handshake, certificate verification, pin or
          known-agents mismatch, unusable client identity)
  212     login refused
  213     malformed or empty answer (the agent could not process the request)
  214     local failure (reading FILE, writing the workspace or output file)
  215     agent exit code 1010 (the run could not be recorded; not run)
)";

// Letters inserted, removed, changed or two swapped: the typos people make.
size_t EditDistance(const std::string& a, const std::string& b)
{
   // d[i][j] is the distance between the first i letters of a and the first j of b. Row and column
   // 0 cost i+j insertions.
   std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
   for (size_t i = 0; i <= a.size(); ++i) {
      for (size_t j = 0; j <= b.size(); ++j) {
         if (i == 0 || j == 0) {
            d[i][j] = i + j;
            continue;
         }
         d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                             d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
         // An adjacent swap costs 1 rather than 2, so "pnig" is 1 from "ping".
         if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
            d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
         }
      }
   }
   return d[a.size()][b.size()];
}

// "; did you mean 'ping'?" for a word a typo away from a command, else ""
// (the usage line that follows every usage error lists where the commands are).
std::string NearestCommand(const std::string& word)
{
   const Command* best = nullptr;
   size_t bestDistance = 0;
   for (const auto& c : Commands()) {
      size_t d = EditDistance(word, c.name);
      // A typed start of two or more letters counts as distance 1. For example, "st" is near
      // "status" even though its plain distance is 4.
      if (c.name.rfind(word, 0) == 0 && word.size() >= 2) {
         d = 1;   // a start of the name counts as near
      }
      // The strict < keeps the first command in Commands() order when two are equally near.
      if (!best || d < bestDistance) {
         best = &c;
         bestDistance = d;
      }
   }
   // Up to a third of the letters wrong: beyond that it is another word.
   if (best && bestDistance > 0 && bestDistance <= std::max<size_t>(1, best->name.size() / 3)) {
      return "; did you mean '" + best->name + "'?";
   }
   return {};
}

} // namespace

const Command* FindCommand(const std::string& name)
{
   for (const auto& c : Commands()) {
      if (c.name == name) {
         return &c;
      }
   }
   return nullptr;
}

// Returns false with early set when --help, the help command or --version means nothing should
// run. Returns true when cl holds a command to run. Throws UsageError for anything it cannot
// parse.
bool ParseCommandLine(const std::vector<std::string>& args, CommandLine& cl, std::string& early)
{
   bool helped = false;
   bool endOfOptions = false;
   const Command* command = nullptr;
   for (size_t i = 0; i < args.size(); ++i) {
      const std::string& token = args[i];
      // Once the command has its verbatimAfter positional arguments, every later token is
      // positional, even one starting with '-'.
      bool verbatim = command && command->verbatimAfter != 0 &&
                      cl.positional.size() >= command->verbatimAfter;
      // A lone "-" is shorter than 2 characters, so it is positional rather than an option.
      if (endOfOptions || verbatim || token.size() < 2 || token[0] != '-') {
         if (!command) {
            command = FindCommand(token);
            if (!command) {
               throw UsageError("unknown command '" + token + "'" + NearestCommand(token));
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
      // Only long options accept "--name=value". "-v=x" keeps its whole text as the name and is
      // reported as unknown.
      if (size_t eq = token.find('='); token.rfind("--", 0) == 0 && eq != std::string::npos) {
         name = token.substr(0, eq);
         inlineValue = token.substr(eq + 1);
      }
      // Takes the inline value if there is one. Otherwise it consumes the next argument by
      // advancing i, so that argument is not parsed again.
      auto value = [&]() -> std::string {
         if (inlineValue) {
            return *inlineValue;
         }
         if (i + 1 >= args.size()) {
            throw UsageError("option " + name + " needs a value");
         }
         return args[++i];
      };
      // --help may appear anywhere, even after the command. It is acted on only after all tokens
      // have been parsed.
      if (name == "--help") {
         helped = true;
         continue;
      }
      if (name == "--version") {
         // Returns at once, even if later tokens would be usage errors.
         early = "orxctl " ORX_VERSION "\n";
         return false;
      }
      // Before the command, only global options are known. After it, only the command's own
      // options are known, and a global there is refused with the order to write.
      if (!command) {
         if (const GlobalOption* g = FindGlobal(name)) {
            if (!g->value && inlineValue) {
               throw UsageError("option " + name + " takes no value");
            }
            TakeGlobal(cl, *g, g->value ? value() : std::string());
            continue;
         }
      } else if (const CommandOption* o = FindCommandOption(*command, name)) {
         if (o->value.empty() && inlineValue) {
            throw UsageError("option " + name + " takes no value");
         }
         // A flag is stored with an empty string, so Option reports it as present.
         cl.options[o->name] = o->value.empty() ? std::string() : value();
         continue;
      } else if (FindGlobal(name)) {
         throw UsageError("option " + name + " goes before the command: orxctl " + name +
                          (FindGlobal(name)->value ? " ..." : "") + " " + cl.command + " ...");
      }
      if (name == "-h") {
         throw UsageError("unknown option -h: use --help for help, --http for an agent in HTTP "
                          "mode");
      }
      throw UsageError("unknown option " + name +
                       (command ? " for command " + cl.command : std::string()));
   }
   // "orxctl status --help" gives the command's help. The help command itself gives the overview.
   if (command && (helped || command->name == "help")) {
      early = helped ? CommandHelp(*command) : OverviewHelp();
      return false;
   }
   if (helped) {
      early = OverviewHelp();
      return false;
   }
   if (!command) {
      throw UsageError("no command given");
   }
   return true;
}

// With --http, any TLS-only option recorded in cl.given is refused. Over TLS, CheckVerification
// must find a usable way to verify the agent.
void CheckTransportOptions(const CommandLine& cl)
{
   const TransportOptions& t = cl.transport;
   if (t.http) {
      for (const auto& g : Globals) {
         if (g.tlsOnly && cl.given.count(g.key)) {
            throw UsageError(std::string(g.name) +
                             " does not apply with --http: plain HTTP has no TLS, so the agent is "
                             "neither verified nor shown a client certificate; drop it, or drop "
                             "--http to use TLS");
         }
      }
      return;
   }
   if (std::string why = CheckVerification(t); !why.empty()) {
      throw UsageError(why);
   }
}

std::string OverviewHelp()
{
   std::ostringstream h;
   h << "Usage: orxctl [GLOBAL OPTIONS] COMMAND [ARGS...]\n"
        "       orxctl COMMAND --help\n\n"
        "Talks to the zentak-orx agent: over TLS (requests ended by '#', answers by\n"
        "\"###\"), or with --http over plain HTTP POST.\n\nCommands:\n";
   // Only the first line of each command summary appears here. CommandHelp shows the full summary.
   for (const auto& c : Commands()) {
      h << "  " << c.name << (c.synopsis.empty() ? "" : " " + c.synopsis) << "\n"
        << Wrap(c.summary.substr(0, c.summary.find('\n')), 6);
   }
   h << "\nGlobal options (before the command):\n";
   for (const auto& g : Globals) {
      h << "  " << g.name << (*g.alias ? std::string(", ") + g.alias : "")
        << (g.value ? std::string(" ") + g.value : "") << "\n" << Wrap(g.help, 6);
   }
   h << "  --help\n      this help; after a command, that command's help\n"
        "  --version\n      print the version\n";
   h << "\nSettings given once: the configuration files /etc/orxctl.conf and\n"
        "~/.config/orxctl/config (or the one file named by ORXCTL_CONFIG or --config)\n"
        "hold 'key = value' lines, and ORXCTL_<KEY> variables override them; keys:\n"
        "host, port, transport (tls|http), cert, key, ca, agent-thumbprint,\n"
        "verify-name, insecure, timeout, known-agents, accept-new (yes|no). Options on\n"
        "the command line win; the client identity (cert, key) and the way the agent\n"
        "is verified (ca, agent-thumbprint, verify-name, insecure) each come whole from\n"
        "one place. Without any of those, the known-agents file pins the agent.\n\n"
        "In TLS mode orxctl logs in first for every function except getstatus, getlog\n"
        "and login. Every non-zero agent exit code gets one line on standard error with\n"
        "its likely cause.\n\n"
        "Many agents: with --hosts FILE, ping, login, status and log -o DIR go to every\n"
        "agent listed, in one process, at most --parallel at once, each with its own\n"
        "time limits. A host's port, transport and thumbprints come from FILE\n"
        "(ansible_host or orx_host, orx_port, orx_transport, orx_agent_thumbprint), else\n"
        "from the settings above; without a thumbprint the known-agents file, --ca,\n"
        "--accept-new or --insecure verifies it. Output: one line per host (status:\n"
        "each line prefixed 'HOST: '; log: DIR/HOST.log), in the order the answers\n"
        "arrive; --json: one object per host and line (host, exitCode, result or\n"
        "error, elapsed). A summary follows on standard error. --failed FILE keeps\n"
        "the hosts that did not answer with exit code 0 (address, port and pins) for\n"
        "the next try: orxctl --hosts FILE log installer -o logs/. Commands that\n"
        "change hosts are refused: use the Ansible collection zentak.orx for those.\n\n"
     << ExitStatusText << "\n" << FleetStatusText;
   return h.str();
}

std::string CommandHelp(const Command& c)
{
   std::ostringstream h;
   h << "Usage: " << Usage(c) << "\n\n";
   std::istringstream paragraphs(c.summary);
   // Each summary line is wrapped as a paragraph of its own.
   for (std::string p; std::getline(paragraphs, p);) {
      h << Wrap(p, 0);
   }
   if (!c.options.empty()) {
      h << "\nOptions:\n";
      for (const auto& o : c.options) {
         h << "  " << o.name << (o.alias.empty() ? "" : ", " + o.alias)
           << (o.value.empty() ? "" : " " + o.value) << "\n"
           << Wrap(o.help, 6);
      }
   }
   if (c.talksToAgent) {
      h << "\nGlobal options (connection, identity, --json) go before the command; see\n"
           "'orxctl --help'.\n";
   }
   return h.str();
}

void ExpectPositional(const Invocation& inv, size_t min, size_t max)
{
   // Both bounds are inclusive: min 1 and max 2 accept one or two positional arguments. A count
   // outside them throws the command's usage line.
   if (inv.cl.positional.size() < min || inv.cl.positional.size() > max) {
      throw UsageError("usage: " + Usage(*FindCommand(inv.cl.command)));
   }
}

void CheckArguments(const std::vector<std::string>& args)
{
   for (const auto& a : args) {
      // The first argument that cannot be sent stops the check with its reason.
      if (std::string why = CheckArgument(a); !why.empty()) {
         throw UsageError("argument '" + a + "' cannot be sent: " + why);
      }
   }
}

Session& Invocation::Agent()
{
   // The session is created on first use from the transport options. Later calls reuse it.
   if (!_session) {
      _session = std::make_unique<Session>(cl.transport);
   }
   return *_session;
}

const std::string* Invocation::Option(const std::string& name) const
{
   auto it = cl.options.find(name);
   // Null when the option was not given. A given flag yields an empty string.
   return it == cl.options.end() ? nullptr : &it->second;
}

} // namespace OrxCtl
