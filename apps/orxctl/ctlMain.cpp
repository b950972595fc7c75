/*
 * Runs one orxctl command. It parses the command line, hands runs over a --hosts file to
 * RunFleetCommand, and for commands that talk to the agent first applies settings, pinning and
 * transport checks before calling the command's handler. Any exception becomes a message on err,
 * plus a JSON error object on out when --json is set, and its status is returned; usage errors
 * also point to --help.
 */
#include "ctlMain.h"

#include "ctlCli.h"
#include "ctlConfig.h"
#include "ctlFleet.h"
#include "ctlProtocol.h"

#include <ostream>

namespace OrxCtl {

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
   CommandLine cl;
   auto fail = [&](int status, const std::string& message) {
      err << "orxctl: " << message << "\n";
      if (cl.json) {
         // A usage error, or an error of a run over many hosts, is no one
         // host's: naming the default host would name one never asked.
         const bool noHost = status == StatusUsage || cl.fleet.count("--hosts") != 0;
         out << "{\"error\":" << JsonString(message) << ",\"status\":" << status
             << ",\"exitCode\":null,\"host\":"
             << (noHost ? std::string("null") : JsonString(cl.transport.host)) << "}\n";
      }
      if (status == StatusUsage) {
         err << "Run 'orxctl --help' for usage"
             << (cl.command.empty() ? "" : ", 'orxctl " + cl.command + " --help' for the command")
             << ".\n";
      }
      return status;
   };
   try {
      std::string early;
      // False means parsing already produced all the output (such as help text), which is printed
      // with status 0.
      if (!ParseCommandLine(args, cl, early)) {
         out << early;
         return 0;
      }
      const Command& command = *FindCommand(cl.command);
      cl.transport.notices = &err;
      if (cl.fleet.count("--hosts")) {
         return RunFleetCommand(cl, out, err);
      }
      if (!cl.fleet.empty()) {
         // Fleet options without --hosts are a usage error; the first one given is named.
         throw UsageError(cl.fleet.begin()->first + " goes with --hosts FILE");
      }
      if (command.talksToAgent) {
         ApplySettings(cl.transport, cl.given, ProcessEnv, cl.configFile);
         PinKnownAgent(cl.transport);
         CheckTransportOptions(cl);
      }
      Invocation inv(cl, out, err);
      return command.handler(inv);
   } catch (const CtlError& e) {
      return fail(e.Status(), e.what());
   } catch (const std::exception& e) {
      // Exceptions other than CtlError are reported with StatusTransport.
      return fail(StatusTransport, e.what());
   }
}

} // namespace OrxCtl
