// The fleet runner: one agent connection per host in flight (its pins from
// the inventory or the known-agents file, login where needed, one request,
// its answer), all on one thread. Only the hosts in flight hold a connection and buffers,
// so memory follows --parallel, not the size of the inventory.
#include "ctlFleet.h"

#include "ctlAgentConnection.h"
#include "ctlConfig.h"
#include "ctlLogFile.h"
#include "ctlNet.h"
#include "ctlStream.h"
#include "ctlTls.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <sys/resource.h>

namespace OrxCtl {

using namespace Net;
using Clock = std::chrono::steady_clock;


namespace {

// The outcome of one host, passed from FleetConn to Fleet::Done, which counts and prints it.
struct HostResult {
   int status = 0;                   // the host's own status: MapExitCode, or orxctl's
   std::optional<Response> response; // set when the agent answered
   std::string error;                // else why not
   bool notConnected = false;        // nothing listened, or nothing answered the connect
   uint64_t bytes = 0;               // getlog: bytes written
};

class Fleet;

// Handles one host from pinning to answer. Fleet makes it with make_shared and keeps no pointer;
// each pending callback captures shared_from_this, so the object lives until the last handler for
// it has run. Start, OpenDone and then Ask or AskLog run in that order, and Fail or Finish can end
// it at any step.
class FleetConn : public std::enable_shared_from_this<FleetConn> {
public:
   FleetConn(Fleet& fleet, size_t index);
   void Start();

private:
   void OpenDone(const AgentFailure& f);
   void Ask();
   void AskLog();
   void Fail(int status, const std::string& text, bool notConnected = false);
   void Finish(HostResult result);

   Fleet& _fleet;
   size_t _index;
   const FleetHost& _host;
   TransportOptions _opt;            // this host's: address, port, transport, pin
   // Set only for a TLS host; AgentConnection gets null for HTTP.
   std::optional<TlsPolicy> _policy;
   std::shared_ptr<AgentConnection> _conn;
   std::unique_ptr<LogWriter> _writer;
   // The getlog pipeline made in AskLog: AnswerStream feeds Base64Stream, which feeds
   // GunzipStream, which feeds the LogWriter.
   std::unique_ptr<GunzipStream> _gunzip;
   std::unique_ptr<Base64Stream> _base64;
   std::unique_ptr<AnswerStream> _log;
   // Set by the first Finish so a host is reported once.
   bool _done = false;
   Clock::time_point _start;
};

// Owns the event loop and the run's bookkeeping: Launch keeps up to parallel FleetConns in flight,
// each calls Done once, and Done records and prints the result and posts the next Launch.
// Everything runs on the thread that calls Run, so the counters are plain fields.
class Fleet {
public:
   Fleet(const FleetOptions& options, const std::vector<FleetHost>& hosts, std::ostream& out,
         std::ostream& err)
      : _opt(options), _hosts(hosts), _out(out), _err(err), _tick(_io)
   {
      // Worked out once for the run, since every host gets the same function and arguments.
      _needLogin = !AllowedBeforeLogin(_opt.function, _opt.args);
      _call = BuildRequest(_opt.function, _opt.args);
      _settings.connect = _opt.connectTimeout;
      _settings.send = _opt.transport.timeout;
      _settings.fleetWording = true;
      _settings.keepAlive = false;   // one request each
   }

   FleetSummary Run()
   {
      for (const auto& h : _hosts) {
         if (!h.http.value_or(_opt.transport.http)) {
            Tls();   // an unusable identity ends the run here, before any host
            break;
         }
      }
      _start = Clock::now();
      Launch();
      if (_opt.progress) {
         Tick();
      }
      // run returns once no handler or timer is pending; Launch cancels the progress timer after
      // the last host so that it can.
      _io.run();
      EraseProgress();
      _summary.seconds = std::chrono::duration<double>(Clock::now() - _start).count();
      // missed.host is an index into the inventory, so the list follows inventory order, not the
      // order hosts finished in.
      std::sort(_summary.missed.begin(), _summary.missed.end(),
                [](const FleetMiss& a, const FleetMiss& b) { return a.host < b.host; });
      return _summary;
   }

   asio::io_context& Io() { return _io; }
   const FleetHost& Host(size_t index) const { return _hosts[index]; }
   const FleetOptions& Options() const { return _opt; }
   const std::string& Call() const { return _call; }
   const AgentConnectionSettings& Settings() const { return _settings; }

   // The policy for TLS hosts, made once: the identity is the same for all.
   TlsPolicy& Tls()
   {
      if (!_tls) {
         _tls.emplace(_opt.transport);
      }
      return *_tls;
   }

   // Whether the call is preceded by a login on a TLS connection.
   bool NeedsLogin() const { return _needLogin; }

   // An agent recorded in the known-agents file on first use.
   void Recorded(const FleetHost& host, const std::string& notice)
   {
      EraseProgress();
      _err << "orxctl: " << host.name << ": " << notice << "\n" << std::flush;
   }

   // Called once per host through FleetConn::Finish. A host that answered counts as answered only
   // with status 0. One that did not answer is unreachable when its status is StatusTransport, and
   // failed otherwise. Every host not answered cleanly goes into missed with a short reason.
   void Done(size_t index, unsigned short port, const HostResult& r, double elapsed)
   {
      const FleetHost& host = _hosts[index];
      --_active;
      std::string why;
      if (r.response) {
         (r.status == 0 ? _summary.answered : _summary.failed)++;
         why = r.status == 0 ? "" : "exit code " + std::to_string(r.response->exitCode);
      } else if (r.status == StatusTransport) {
         _summary.unreachable++;
         why = "unreachable";
      } else {
         _summary.failed++;
         why = "failed";
      }
      if (!why.empty()) {
         _summary.missed.push_back({index, port, why});
      }
      // Hosts where nothing answered the connect are tallied separately for HTTP and TLS.
      if (r.notConnected) {
         (host.http.value_or(_opt.transport.http) ? _summary.notConnectedHttp
                                                  : _summary.notConnectedTls)++;
      }
      EraseProgress();
      Print(host, r, elapsed);
      // Launch is posted rather than called because FleetConn::Start can fail at once and call
      // Done from inside Launch's loop; posting keeps that from recursing through Launch and Done
      // host after host, and the next hosts start once the current handler returns.
      asio::post(_io, [this] { Launch(); });
   }

private:
   void Launch()
   {
      // Start may call Done synchronously, lowering _active inside this loop, so the condition is
      // checked again after each start.
      while (_active < _opt.parallel && _next < _hosts.size()) {
         ++_active;
         std::make_shared<FleetConn>(*this, _next++)->Start();
      }
      // With nothing active and every host started the run is over, and cancelling the timer lets
      // io.run return.
      if (_active == 0 && _next == _hosts.size()) {
         _tick.cancel();
      }
   }

   void Print(const FleetHost& host, const HostResult& r, double elapsed)
   {
      std::ostringstream line;
      // One JSON object per line: exitCode is null and error replaces result and err when the
      // agent did not answer; file and bytes appear only for a clean answer with a log directory.
      if (_opt.json) {
         line << "{\"host\":" << JsonString(host.name) << ",\"address\":" << JsonString(host.address)
              << ",\"exitCode\":" << (r.response ? std::to_string(r.response->exitCode) : "null")
              << ",\"status\":" << r.status;
         if (r.response) {
            line << ",\"result\":" << JsonString(r.response->result)
                 << ",\"err\":" << JsonString(r.response->err);
         } else {
            line << ",\"error\":" << JsonString(r.error);
         }
         if (!_opt.logDir.empty() && r.response && r.status == 0) {
            line << ",\"file\":" << JsonString(LogPath(_opt.logDir, host.name))
                 << ",\"bytes\":" << r.bytes;
         }
         // std::fixed affects only this line's stream; elapsed shows three decimals, e.g. 1.250.
         line << ",\"elapsed\":" << std::fixed << std::setprecision(3) << elapsed << "}\n";
      } else {
         PrintText(line, host, r);
      }
      _out << line.str() << std::flush;
   }

   void PrintText(std::ostream& line, const FleetHost& host, const HostResult& r)
   {
      const std::string prefix = host.name + ": ";
      if (!r.response) {
         line << prefix << (r.status == StatusTransport ? "unreachable: " : "failed: ") << r.error
              << "\n";
         return;
      }
      const Response& a = *r.response;
      std::string err = a.err;   // the agent's line on a time limit is said in orxctl's
      // Only for exit code 1006 is the copy of err given to TakeTimeLimitNotice, and its result
      // goes on to ExplainExitCode; other codes pass nullopt.
      const std::optional<long long> limit =
         a.exitCode == 1006 ? TakeTimeLimitNotice(err) : std::nullopt;
      // Prefixes every line of a multi-line text with the host name.
      auto lines = [&](const std::string& text) {
         std::istringstream in(text);
         for (std::string l; std::getline(in, l);) {
            line << prefix << l << "\n";
         }
      };
      if (_opt.function == "getstatus") {
         lines(a.result);
         if (a.exitCode != 0) {
            lines(err);
         }
      } else if (a.exitCode == 0 && _opt.function == "ping") {
         std::string text = a.result;
         // Trailing line ends are removed and inner ones become spaces, so "up\r\nok\n" prints as
         // "up  ok".
         while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
         }
         for (char& c : text) {
            c = c == '\n' || c == '\r' ? ' ' : c;
         }
         line << prefix << text << "\n";
      } else if (a.exitCode == 0 && _opt.function == "login") {
         line << prefix
              << (host.http.value_or(_opt.transport.http) ? "exit code 0 (HTTP mode has no login)"
                                                          : "login accepted")
              << "\n";
      } else if (a.exitCode == 0) {
         line << prefix << "wrote " << LogPath(_opt.logDir, host.name) << " ("
              << Count(r.bytes, "byte") << ")\n";
      }
      // A nonzero exit code adds one explanation line after whatever was printed.
      if (a.exitCode != 0) {
         line << prefix << "exit code " << a.exitCode << ": "
              << ExplainExitCode(a.exitCode, _opt.function, limit) << "\n";
      }
   }

   // On a terminal, once the run has taken a few seconds.
   void Tick()
   {
      // The timer rearms every second until it is cancelled, which makes ec set and stops the
      // chain.
      _tick.expires_after(std::chrono::seconds(1));
      _tick.async_wait([this](const error_code& ec) {
         if (ec) {
            return;
         }
         auto secs = std::chrono::duration<double>(Clock::now() - _start).count();
         // Nothing shows before two seconds. Done is _next minus _active: with 100 hosts, _next 40
         // and _active 8 it reads "32 of 100 hosts done". The leading "\r" makes each tick
         // overwrite the last.
         if (secs >= 2) {
            std::ostringstream p;
            p << "\r[" << std::setw(4) << static_cast<int>(secs) << "s] " << _next - _active
              << " of " << Count(_hosts.size(), "host") << " done, " << _active << " in flight, "
              << _summary.failed << " failed, " << _summary.unreachable << " unreachable";
            _err << p.str() << std::flush;
            _shown = p.str().size();
         }
         Tick();
      });
   }

   void EraseProgress()
   {
      // Blanks the progress line with as many spaces as it had, so the result line printed next
      // does not mix with it.
      if (_shown != 0) {
         _err << "\r" << std::string(_shown, ' ') << "\r" << std::flush;
         _shown = 0;
      }
   }

   FleetOptions _opt;
   // A reference, so the vector must outlive the run, as the one given to RunFleet does.
   const std::vector<FleetHost>& _hosts;
   std::ostream& _out;
   std::ostream& _err;
   asio::io_context _io;
   asio::steady_timer _tick;
   std::optional<TlsPolicy> _tls;
   std::string _call;
   AgentConnectionSettings _settings;
   bool _needLogin = false;
   // Connections in flight, kept at or below _opt.parallel by Launch.
   int _active = 0;
   // Index of the next host to start; hosts start in inventory order.
   size_t _next = 0;
   size_t _shown = 0;   // width of the progress line on the terminal, 0 if none
   Clock::time_point _start;
   FleetSummary _summary;
};

FleetConn::FleetConn(Fleet& fleet, size_t index)
   : _fleet(fleet), _index(index), _host(fleet.Host(index)), _opt(fleet.Options().transport)
{
   // The inventory may override address, port and transport per host; everything else comes from
   // the fleet-wide options.
   _opt.host = _host.address;
   _opt.port = _host.port.value_or(_opt.port);
   _opt.http = _host.http.value_or(_opt.http);
}

void FleetConn::Start()
{
   _start = Clock::now();
   try {
      if (!_opt.http) {
         // Inventory thumbprints take precedence over the known-agents file and switch accept-new
         // off; PinKnownAgent is consulted only without them.
         if (!_host.thumbprints.empty()) {
            _opt.agentThumbprints = _host.thumbprints;   // any one of them matches
            _opt.acceptNew = false;
         } else {
            PinKnownAgent(_opt);
         }
         // With no pin, CA, insecure or accept-new left, the host fails with StatusTls before any
         // connection is opened.
         if (_opt.agentThumbprints.empty() && _opt.caFile.empty() && !_opt.insecure &&
             !_opt.acceptNew) {
            Fail(StatusTls, "not verified, so not asked: the inventory gives no thumbprint for it "
                            "(HOST THUMBPRINT, or orx_agent_thumbprint) and " +
                               (_opt.knownAgentsFile.empty() ? std::string("there is no known-agents file")
                                                             : _opt.knownAgentsFile + " has no record") +
                               "; add its thumbprint, or use --ca FILE or --accept-new");
            return;
         }
         // Tls() builds the shared policy on first use, and For adapts it to this host's options.
         _policy.emplace(_fleet.Tls().For(_opt));
      }
   } catch (const CtlError& e) {
      Fail(e.Status(), e.what());
      return;
   }
   _conn = std::make_shared<AgentConnection>(_fleet.Io(), _opt, _policy ? &*_policy : nullptr,
                                             _fleet.Settings());
   _conn->Open([self = shared_from_this()](const AgentFailure& f) { self->OpenDone(f); });
}

void FleetConn::OpenDone(const AgentFailure& f)
{
   if (f) {
      Fail(f.status, f.text, f.notConnected);
      return;
   }
   // When the policy recorded this agent on first use, Fleet prints the notice on the error
   // stream.
   if (_policy && _policy->Recorded()) {
      _fleet.Recorded(_host, _policy->RecordNotice());
   }
   // HTTP connections and functions allowed before login go straight to the call.
   if (_opt.http || !_fleet.NeedsLogin()) {
      Ask();
      return;
   }
   _conn->Login([self = shared_from_this()](const AgentFailure& login) {
      if (login) {
         self->Fail(login.status, login.text);
         return;
      }
      self->Ask();
   });
}

void FleetConn::Ask()
{
   if (_fleet.Options().function == "getlog") {
      AskLog();
      return;
   }
   _conn->Call(_fleet.Call(), _opt.timeout,
               [self = shared_from_this()](const AgentFailure& f, std::string answer) {
                  if (f) {
                     self->Fail(f.status, f.text);
                     return;
                  }
                  HostResult result;
                  try {
                     // An answer that cannot be parsed fails the host; otherwise MapExitCode turns
                     // the agent's exit code into the host's status.
                     result.response = ParseAnswer(answer);
                  } catch (const CtlError& e) {
                     self->Fail(e.Status(), e.what());
                     return;
                  }
                  result.status = MapExitCode(result.response->exitCode);
                  self->Finish(std::move(result));
               });
}

// The log is decoded as it arrives and written to DIR/NAME.log.
void FleetConn::AskLog()
{
   const std::string file = LogPath(_fleet.Options().logDir, _host.name);
   _writer = std::make_unique<LogWriter>(&file, std::cerr);
   // The stream callbacks capture this rather than self; the completion handler passed to Exchange
   // holds self.
   _gunzip = std::make_unique<GunzipStream>([this](std::string_view t) { _writer->Write(t); });
   _base64 = std::make_unique<Base64Stream>([this](std::string_view d) { _gunzip->Feed(d); });
   _log = std::make_unique<AnswerStream>([this](std::string_view t) { _base64->Feed(t); }, !_opt.http);
   // Turns a decoding error, in a piece or at the end, into StatusMalformed carrying the decoder's
   // reason.
   auto undecodable = [](const DecodeError& e) {
      return CtlError(StatusMalformed,
                      std::string("the log in the agent's answer cannot be decoded: ") + e.what());
   };
   // Each received piece is pushed through the pipeline as it arrives, and whatever _log->Feed
   // returns goes back to Exchange.
   auto piece = [this, undecodable](std::string_view data) {
      try {
         return _log->Feed(data);
      } catch (const DecodeError& e) {
         throw undecodable(e);
      }
   };
   _conn->Exchange(_fleet.Call(), _opt.timeout, piece,
                   [self = shared_from_this(), undecodable](const AgentFailure& f) {
                      if (f) {
                         self->Fail(f.status, f.text);
                         return;
                      }
                      HostResult result;
                      try {
                         Response r = self->_log->Finish();
                         // Only exit code 0 flushes the decoders and closes the file, with bytes
                         // being the decompressed count; any other code abandons the partial file
                         // and the answer is still reported.
                         if (r.exitCode == 0) {
                            self->_base64->Finish();
                            self->_gunzip->Finish();
                            self->_writer->Close();
                            result.bytes = self->_gunzip->Produced();
                         } else {
                            self->_writer->Abandon();
                         }
                         result.status = MapExitCode(r.exitCode);
                         result.response = std::move(r);
                      } catch (const DecodeError& e) {
                         CtlError c = undecodable(e);
                         self->Fail(c.Status(), c.what());
                         return;
                      } catch (const CtlError& e) {
                         self->Fail(e.Status(), e.what());
                         return;
                      }
                      self->Finish(std::move(result));
                   });
}

void FleetConn::Fail(int status, const std::string& text, bool notConnected)
{
   // A partly written log file is abandoned on any failure.
   if (_writer) {
      _writer->Abandon();
   }
   HostResult r;
   r.status = status;
   r.error = text;
   r.notConnected = notConnected;
   Finish(std::move(r));
}

void FleetConn::Finish(HostResult result)
{
   // Only the first outcome counts: a later Fail or Finish returns here, so Done runs once per
   // host and _active stays right.
   if (_done) {
      return;
   }
   _done = true;
   if (_conn) {
      _conn->Close();
   }
   _fleet.Done(_index, _opt.port, result,
               std::chrono::duration<double>(Clock::now() - _start).count());
}

// Each connection needs a descriptor: the soft limit is raised to the hard
// one, and --parallel brought down to what fits.
int FitParallel(int parallel, std::ostream& err)
{
   struct rlimit rl;
   if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
      return parallel;
   }
   // The soft limit is raised to the hard one when lower, then read back, since setrlimit may not
   // succeed.
   if (rl.rlim_cur < rl.rlim_max) {
      rl.rlim_cur = rl.rlim_max;
      setrlimit(RLIMIT_NOFILE, &rl);
      getrlimit(RLIMIT_NOFILE, &rl);
   }
   const rlim_t spare = 32;   // standard streams, files being written, the resolver's
   // 32 descriptors are kept spare. With a limit of 1024 and --parallel 2000, 2000 + 32 exceeds
   // 1024, so 992 run at once; a limit of 64 or less gives 32. An unlimited limit lowers nothing.
   if (rl.rlim_cur != RLIM_INFINITY && static_cast<rlim_t>(parallel) + spare > rl.rlim_cur) {
      int fits = static_cast<int>(rl.rlim_cur > spare * 2 ? rl.rlim_cur - spare : spare);
      err << "orxctl: --parallel " << parallel << " needs more descriptors than the limit of "
          << rl.rlim_cur << " (ulimit -n); running " << fits << " at once\n";
      return fits;
   }
   return parallel;
}

} // namespace

std::string LogPath(const std::string& dir, const std::string& name)
{
   // Trailing slashes are dropped: "logs//" and "web1" give "logs/web1.log", "/" gives
   // "/web1.log", and an empty dir gives "web1.log".
   size_t end = dir.find_last_not_of('/');
   if (end == std::string::npos) {
      return (dir.empty() ? "" : "/") + name + ".log";   // the root, or no directory
   }
   return dir.substr(0, end + 1) + "/" + name + ".log";
}

std::string FailedHostsText(const std::vector<FleetHost>& hosts,
                            const std::vector<FleetMiss>& missed, const std::string& header)
{
   struct Entry {
      std::string word;
      std::vector<std::string> pins;
      std::vector<std::string> notes;
   };
   std::vector<Entry> entries;
   std::map<std::string, size_t> byWord;
   // Groups the misses by address and port in the order they first appear; IPv6 addresses get
   // brackets, e.g. ::1 and port 902 give "[::1]:902".
   for (const FleetMiss& m : missed) {
      const FleetHost& h = hosts.at(m.host);
      const bool v6 = h.address.find(':') != std::string::npos;
      const std::string word =
         (v6 ? "[" + h.address + "]" : h.address) + ":" + std::to_string(m.port);
      auto [it, added] = byWord.emplace(word, entries.size());
      if (added) {
         entries.push_back({word, {}, {}});
      }
      Entry& e = entries[it->second];
      // Thumbprints of every inventory entry at that address are kept once each.
      for (const auto& pin : h.thumbprints) {
         if (std::find(e.pins.begin(), e.pins.end(), pin) == e.pins.end()) {
            e.pins.push_back(pin);
         }
      }
      // The note starts with the name only when it differs from the address word, and names the
      // transport when the inventory set one.
      e.notes.push_back((h.name == word ? std::string() : h.name + ": ") + m.why +
                        (h.http ? (*h.http ? " (orx_transport http)" : " (orx_transport tls)")
                                : ""));
   }
   // Lines read "ADDRESS:PORT PIN...  # notes" under one "# header" line; the notes for one
   // address are joined with "; ".
   std::string text = "# " + header + "\n";
   for (const Entry& e : entries) {
      text += e.word;
      for (const auto& pin : e.pins) {
         text += " " + pin;
      }
      std::string notes;
      for (const auto& n : e.notes) {
         notes += (notes.empty() ? "" : "; ") + n;
      }
      text += "  # " + notes + "\n";
   }
   return text;
}

FleetSummary RunFleet(const FleetOptions& options, const std::vector<FleetHost>& hosts,
                      std::ostream& out, std::ostream& err)
{
   // A copy, so parallel can be lowered without touching the caller's options.
   FleetOptions o = options;
   o.parallel = FitParallel(o.parallel, err);
   return Fleet(o, hosts, out, err).Run();
}

} // namespace OrxCtl
