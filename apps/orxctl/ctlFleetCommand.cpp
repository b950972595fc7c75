// The --hosts command line: which commands may go to many agents, their
// arguments, the inventory, and the summary and exit status of a run.
#include "ctlFleet.h"

#include "ctlCommands.h"
#include "ctlConfig.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace OrxCtl {

const char* const FleetStatusText = R"(Exit status with --hosts:
  0       every host answered with exit code 0
  220     some host answered with another exit code, or was reached but
          refused (TLS verification or pin, login, malformed answer, its
          log file not written); none unreachable
  221     some host could not be reached or did not answer in time; none
          failed otherwise
  222     some failed and some were unreachable
  2       usage error (also a bad inventory); 211 an unusable client identity
)";

namespace {

std::string ReadInventory(const std::string& file)
{
   if (file == "-") {
      std::ostringstream text;
      text << std::cin.rdbuf();
      return text.str();
   }
   std::ifstream in(file, std::ios::binary);
   if (!in) {
      throw CtlError(StatusLocal, "cannot read the host list " + file + ": " + std::strerror(errno));
   }
   std::ostringstream text;
   text << in.rdbuf();
   return text.str();
}

} // namespace

int FleetExitStatus(const FleetSummary& s)
{
   if (s.failed != 0 && s.unreachable != 0) {
      return StatusFleetBoth;
   }
   if (s.failed != 0) {
      return StatusFleetFailed;
   }
   return s.unreachable != 0 ? StatusFleetUnreachable : 0;
}

int RunFleetCommand(CommandLine cl, std::ostream& out, std::ostream& err)
{
   static const std::map<std::string, std::string> functions = {
      {"ping", "ping"}, {"status", "getstatus"}, {"login", "login"}, {"log", "getlog"}};
   auto f = functions.find(cl.command);
   if (f == functions.end()) {
      throw UsageError(cl.command + " cannot be given with --hosts: orxctl asks many agents only "
                       "read-only questions (ping, login, status, log -o DIR). To change hosts "
                       "(prepare, set-option, run, run-local) use the Ansible collection "
                       "zentak.orx, which runs each change with its checks and reports; raw and "
                       "bench talk to one agent at a time: drop --hosts and give --host");
   }
   if (cl.given.count("host")) {
      throw UsageError("--host and --hosts exclude each other: the hosts come from the list");
   }
   // A known-agents record is looked up for each host (RunFleet), not here.
   ApplySettings(cl.transport, cl.given, ProcessEnv, cl.configFile);
   FleetOptions o;
   o.transport = cl.transport;
   o.function = f->second;
   o.json = cl.json;
   const auto& p = cl.positional;
   if (cl.command == "ping") {
      if (p.size() != 1) {
         throw UsageError("usage: orxctl --hosts FILE ping TEXT");
      }
      CheckArguments(p);
      o.args = p;
   } else if (cl.command == "log") {
      if (p.size() != 1 || (p[0] != "agent" && p[0] != "installer")) {
         throw UsageError("usage: orxctl --hosts FILE log agent|installer -o DIR");
      }
      auto dir = cl.options.find("-o");
      if (dir == cl.options.end()) {
         throw UsageError("with --hosts, log writes each host's log to DIR/HOST.log: give -o DIR");
      }
      struct stat st;
      if (stat(dir->second.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
         throw UsageError("-o " + dir->second +
                          " is not a directory; with --hosts, log writes DIR/HOST.log into an "
                          "existing directory: create it first");
      }
      o.logDir = dir->second;
      o.args = {p[0] == "agent" ? "0" : "1"};
   } else if (!p.empty()) {
      throw UsageError("usage: orxctl --hosts FILE " + cl.command);
   }
   auto option = [&](const char* name) -> const std::string* {
      auto it = cl.fleet.find(name);
      return it == cl.fleet.end() ? nullptr : &it->second;
   };
   if (auto v = option("--parallel")) {
      o.parallel = static_cast<int>(ParseInteger("--parallel", *v, 1, 100000));
   }
   if (auto v = option("--connect-timeout")) {
      o.connectTimeout = std::chrono::milliseconds(
         static_cast<long long>(ParseNumber("--connect-timeout", *v, 0, 86400) * 1000));
   }
   // The agents' own verification is checked per host; the rest of the
   // options must make sense on their own.
   TransportOptions shape = o.transport;
   shape.acceptNew = true;
   if (std::string why = CheckVerification(shape); !why.empty() && !o.transport.http) {
      throw UsageError(why);
   }
   const std::string file = *option("--hosts");
   auto limit = option("--limit");
   std::vector<FleetHost> hosts = ParseInventory(ReadInventory(file), limit ? *limit : "",
                                                 file == "-" ? "standard input" : file);
   o.progress = isatty(2) == 1;
   FleetSummary s = RunFleet(o, hosts, out, err);
   err << "orxctl: " << hosts.size() << " hosts: " << s.answered << " answered, " << s.failed
       << " failed, " << s.unreachable << " unreachable, " << std::fixed << std::setprecision(2)
       << s.seconds << " s\n";
   return FleetExitStatus(s);
}

} // namespace OrxCtl
