// The --hosts command line: which commands may go to many agents, their
// arguments, the inventory, and the summary and exit status of a run.
#include "ctlFleet.h"

#include "ctlAgentConnection.h"
#include "ctlCommands.h"
#include "ctlConfig.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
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

namespace fs = std::filesystem;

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

// -o DIR, made with its parents when missing (as mkdir -p).
void MakeLogDirectory(const std::string& dir)
{
   std::error_code ec;
   fs::create_directories(dir, ec);
   if (!ec && fs::is_directory(dir, ec)) {
      return;
   }
   if (fs::exists(dir) && !fs::is_directory(dir)) {
      throw UsageError("-o " + dir +
                       " is not a directory; with --hosts, log writes DIR/HOST.log: give a "
                       "directory");
   }
   throw CtlError(StatusLocal, "cannot create the directory " + dir + " for the logs (-o): " +
                                  (ec ? ec.message() : std::string("not a directory")));
}

// The list of the hosts that did not answer with exit code 0, written
// whole or not at all; its temporary file is made before any host is
// asked, so an unwritable place is known at once.
class FailedFile {
public:
   explicit FailedFile(std::string path) : _path(std::move(path))
   {
      std::error_code ec;
      if (fs::is_directory(_path, ec)) {
         throw UsageError("--failed " + _path + " is a directory; give the file to write the "
                          "failed hosts to");
      }
      const size_t slash = _path.rfind('/');
      const std::string dir = slash == std::string::npos ? "." : _path.substr(0, slash + 1);
      std::string tmp = (slash == std::string::npos ? "" : dir) + ".orxctl-failed-XXXXXX";
      int fd = mkstemp(tmp.data());
      if (fd < 0) {
         throw CtlError(StatusLocal, "cannot write the list of failed hosts (--failed) in " + dir +
                                        ": " + std::strerror(errno));
      }
      close(fd);
      _tmp = tmp;
   }
   FailedFile(const FailedFile&) = delete;
   FailedFile& operator=(const FailedFile&) = delete;
   ~FailedFile()
   {
      if (!_tmp.empty()) {
         unlink(_tmp.c_str());
      }
   }
   void Write(const std::string& text)
   {
      std::ofstream out(_tmp, std::ios::binary | std::ios::trunc);
      out << text;
      out.close();
      if (!out || rename(_tmp.c_str(), _path.c_str()) != 0) {
         throw CtlError(StatusLocal, "cannot write the list of failed hosts " + _path + ": " +
                                        std::strerror(errno));
      }
      _tmp.clear();
   }

private:
   std::string _path;
   std::string _tmp;
};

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
      if (dir->second.empty()) {
         throw UsageError("-o needs a directory: with --hosts, log writes DIR/HOST.log");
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
   auto failedPath = option("--failed");
   if (failedPath && (failedPath->empty() || *failedPath == "-")) {
      throw UsageError("--failed takes a file to write the failed hosts to, not '" + *failedPath +
                       "'");
   }
   std::vector<FleetHost> hosts = ParseInventory(ReadInventory(file), limit ? *limit : "",
                                                 file == "-" ? "standard input" : file);
   if (!o.logDir.empty()) {
      MakeLogDirectory(o.logDir);
   }
   std::optional<FailedFile> failed;
   if (failedPath) {
      failed.emplace(*failedPath);
   }
   o.progress = isatty(2) == 1;
   FleetSummary s = RunFleet(o, hosts, out, err);
   err << "orxctl: " << Count(hosts.size(), "host") << ": " << s.answered << " answered, "
       << s.failed << " failed, " << s.unreachable << " unreachable, " << std::fixed
       << std::setprecision(2) << s.seconds << " s\n";
   for (const auto& [count, http] :
        {std::pair{s.notConnectedTls, false}, std::pair{s.notConnectedHttp, true}}) {
      if (count != 0) {
         err << "orxctl: " << Count(count, "host") << " could not be connected to: "
             << ConnectHint(http) << "\n";
      }
   }
   if (failed) {
      std::string command = "orxctl --hosts " + file + (limit ? " --limit " + *limit : "") + " " +
                            cl.command;
      failed->Write(FailedHostsText(
         hosts, s.missed,
         Count(s.missed.size(), "host") + " of " + std::to_string(hosts.size()) +
            " did not answer with exit code 0 to: " + command));
      err << "orxctl: wrote " << Count(s.missed.size(), "host") << " to " << *failedPath
          << (s.missed.empty() ? "" : "; ask them again with --hosts " + *failedPath) << "\n";
   }
   return FleetExitStatus(s);
}

} // namespace OrxCtl
