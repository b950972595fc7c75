// Commands that write local files: log and run-local.
#include "ctlCommands.h"


#include "ctlLogFile.h"
#include "ctlStream.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace OrxCtl {

namespace {

// Reads the whole file into memory in 64 KiB pieces, retrying reads interrupted by a signal; a
// failed open or read becomes a CtlError with StatusLocal naming the path and the system's reason.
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
         // errno is saved before close, which may overwrite it.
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

// "log: 12.0 MiB received, 80.0 MiB written, 25.1 MiB/s", rewritten in place
// and ended with a line break once, however the fetch ends.
class ProgressMeter {
public:
   ProgressMeter(std::ostream& err, bool on) : _err(err), _on(on) {}
   ~ProgressMeter() { End(); }
   void Update(uint64_t received, uint64_t written)
   {
      _received = received;
      _written = written;
      auto now = Clock::now();
      // Each call stores the figures, but the line is redrawn at most once every 250 ms, so a
      // stream of small pieces does not flood the terminal.
      if (_on && now - _shown >= std::chrono::milliseconds(250)) {
         _shown = now;
         Draw();
      }
   }
   // The final figures, then the line break; later calls do nothing.
   void End()
   {
      if (!_on) {
         return;
      }
      Draw();
      _err << "\n" << std::flush;
      // Clearing _on makes End a one-time step and stops later Updates from drawing. The
      // destructor calls End, so the line break is still written when an exception unwinds.
      _on = false;
   }

private:
   using Clock = std::chrono::steady_clock;
   void Draw()
   {
      // The rate is the average since construction: 80 MiB received in 4 s gives 20.0 MiB/s.
      double secs = std::chrono::duration<double>(Clock::now() - _start).count();
      std::string line = "log: " + Size(static_cast<double>(_received)) + " received, " +
                         Size(static_cast<double>(_written)) + " written, " +
                         Size(secs > 0 ? static_cast<double>(_received) / secs : 0.0) + "/s";
      // Blanks over what a longer earlier line left behind.
      const size_t width = line.size();
      // If the previous line was 48 characters and this one is 45, 3 blanks are added. _width
      // keeps the unpadded length for the next comparison.
      line.append(_width > width ? _width - width : 0, ' ');
      _width = width;
      _err << "\r" << line << std::flush;
   }
   static std::string Size(double bytes)
   {
      std::ostringstream text;
      text << std::fixed << std::setprecision(1);
      // Below 1 MiB the figure is shown in KiB (524288 bytes gives "512.0 KiB"); otherwise in MiB
      // (12582912 gives "12.0 MiB").
      if (bytes < 1024.0 * 1024) {
         text << bytes / 1024 << " KiB";
      } else {
         text << bytes / (1024 * 1024) << " MiB";
      }
      return text.str();
   }
   std::ostream& _err;
   bool _on;
   uint64_t _received = 0;
   uint64_t _written = 0;
   size_t _width = 0;
   Clock::time_point _start = Clock::now();
   Clock::time_point _shown;
};

// The workspace path the agent returned must be its own fresh directory;
// anything else is not written to.
void CheckWorkspace(const std::string& dir)
{
   struct stat st;
   // The path must start with the workspace prefix and hold no "/.." that could climb out. lstat
   // does not follow a symbolic link, so a link fails S_ISDIR. The directory must also be owned by
   // the effective user and grant no group or other permissions.
   if (dir.rfind("/tmp/orxScript-", 0) != 0 || dir.find("/..") != std::string::npos ||
       lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
       (st.st_mode & 077) != 0) {
      throw CtlError(StatusLocal, "the workspace '" + dir +
                                      "' the agent returned is not a private directory of this "
                                      "user on this host; is the agent on another host? then "
                                      "copy the script yourself and use 'orxctl run'");
   }
}

} // namespace

int CmdLog(Invocation& inv)
{
   // Exactly one positional argument is allowed: the name of the log.
   ExpectPositional(inv, 1, 1);
   const std::string& which = inv.cl.positional[0];
   if (which != "agent" && which != "installer") {
      throw UsageError("unknown log '" + which + "': use agent or installer");
   }
   const std::string* file = inv.Option("-o");
   if (inv.Flag("--progress") && inv.Flag("--no-progress")) {
      throw UsageError("give --progress or --no-progress, not both");
   }
   // As curl: no meter by default when the log itself goes to the terminal.
   const bool progress =
      inv.Flag("--progress") ||
      (!inv.Flag("--no-progress") && isatty(2) == 1 && (file || inv.cl.json || isatty(1) != 1));
   // Each stage hands on a piece at a time: nothing holds the whole log,
   // except JSON without -o, which holds the text to put it in the object.
   std::ostringstream jsonText;
   // JSON without -o gathers the decoded text in jsonText; otherwise the writer sends it to the -o
   // file or to standard output.
   const bool collect = inv.cl.json && !file;
   LogWriter writer(file, collect ? jsonText : inv.out);
   // The data flows from received text to the base64 decoder, then to gunzip, then to the writer.
   // Each stage is declared after the one it feeds, so the stage it refers to already exists.
   GunzipStream gunzip([&](std::string_view text) { writer.Write(text); });
   Base64Stream base64([&](std::string_view data) { gunzip.Feed(data); });
   ProgressMeter meter(inv.err, progress);
   uint64_t received = 0;
   Response r;
   try {
      r = inv.Agent().CallStreaming(
         "getlog", {which == "agent" ? "0" : "1"}, inv.cl.transport.timeout,
         [&](std::string_view text) { base64.Feed(text); },
         [&](uint64_t n) {
            received = n;
            meter.Update(n, gunzip.Produced());
         });
      // The decoders are finished only when the agent reports success. A truncated stream can then
      // throw DecodeError, which is handled below like a decoding failure during the stream.
      if (r.exitCode == 0) {
         base64.Finish();
         gunzip.Finish();
         writer.Close();
      }
   } catch (const DecodeError& e) {
      // A partly written -o file is removed, and the meter line is ended before the error message
      // is printed.
      writer.Abandon();
      meter.End();
      throw CtlError(StatusMalformed,
                     std::string("the log in the agent's answer cannot be decoded: ") + e.what());
   } catch (...) {
      writer.Abandon();
      meter.End();   // the error text then starts on a line of its own
      throw;
   }
   // Because Update throttles, the last progress call may not have drawn; this draws the final
   // figures.
   meter.Update(received, gunzip.Produced());
   meter.End();
   if (r.exitCode != 0) {
      // A failed fetch removes any file it started; the failure is then reported through Report.
      writer.Abandon();
   } else if (collect) {
      // The decoded log becomes the result, so Report puts it in the JSON object.
      r.result = jsonText.str();
   } else if (inv.cl.json) {
      std::string json = WithHost(ResponseToJson(r), inv.cl.transport.host);
      // pop_back drops the object's closing '}', so the file and byte count can be added before
      // the object is closed again.
      json.pop_back();
      inv.out << json << ",\"file\":" << JsonString(*file) << ",\"bytes\":" << gunzip.Produced()
              << "}\n";
      return 0;
   }
   return Report(inv, r, "getlog");
}

int CmdRunLocal(Invocation& inv)
{
   const CommandLine& cl = inv.cl;
   // With no positional argument, ExpectPositional raises the usage error; this guards
   // positional[0] below.
   if (cl.positional.empty()) {
      ExpectPositional(inv, 1, 1);
   }
   const std::string& file = cl.positional[0];
   std::vector<std::string> scriptArgs(cl.positional.begin() + 1, cl.positional.end());
   // The name is the part after the last '/'. With no '/', npos + 1 wraps to 0 and the whole
   // argument is the name.
   std::string name = file.substr(file.find_last_of('/') + 1);
   CheckScriptWord("script file name", name);
   for (const auto& a : scriptArgs) {
      CheckScriptWord("script argument", a);
   }
   CheckArguments(scriptArgs);
   // The name is checked as an argument too, because it is sent to the agent as one.
   CheckArguments({name});
   // The time limit is read before anything is created, so a bad option leaves no workspace
   // behind.
   const std::string timeLimit = ScriptTimeLimit(inv);
   if (geteuid() != 0) {
      throw CtlError(StatusLocal, "run-local copies the script into the agent's workspace, which "
                                  "only root may write: run orxctl as root, or copy the script "
                                  "yourself after 'orxctl prepare' and use 'orxctl run'");
   }
   // The script is read before the agent is asked for a workspace, so an unreadable file leaves no
   // workspace.
   std::string content = ReadFile(file);

   Response prep = inv.Agent().Call("preparetoruncustomscript", {}, cl.transport.timeout);
   if (prep.exitCode != 0 || prep.result.empty()) {
      inv.err << "orxctl: the agent created no workspace\n";
      return Report(inv, prep, "preparetoruncustomscript");
   }
   const std::string dir = prep.result;
   const std::string target = dir + "/" + name;
   CheckWorkspace(dir);
   // O_EXCL and O_NOFOLLOW make the open fail if the name already exists or is a symbolic link.
   // Mode 0700 lets only the owner read, write and run the script.
   int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
   if (fd < 0) {
      int e = errno;
      // The workspace is removed on failure; rmdir removes it only if it is empty.
      rmdir(dir.c_str());
      throw CtlError(StatusLocal, "cannot create " + target + ": " + std::strerror(e));
   }
   try {
      WriteAll(fd, content, target);
      // fsync makes sure the content is on disk before the agent runs the file.
      if (fsync(fd) != 0) {
         throw CtlError(StatusLocal, "cannot write " + target + ": " + std::strerror(errno));
      }
   } catch (...) {
      close(fd);
      // On a write failure, the partial script and then the workspace are removed, in that order,
      // since rmdir needs an empty directory.
      unlink(target.c_str());
      rmdir(dir.c_str());
      throw;
   }
   close(fd);

   const bool reboot = inv.Flag("--reboot");
   if (int status = SetRunOptions(inv, dir, reboot, timeLimit); status != 0) {
      return status;
   }
   // The agent receives the workspace, the script name, then the script's own arguments.
   std::vector<std::string> args = {dir, name};
   args.insert(args.end(), scriptArgs.begin(), scriptArgs.end());
   return ReportRun(inv, RunScript(inv, args, timeLimit), reboot);
}

} // namespace OrxCtl
