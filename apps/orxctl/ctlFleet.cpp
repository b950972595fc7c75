// The fleet runner: one state machine per host in flight (resolve, connect,
// TLS handshake and pin check, login where needed, one request, its answer),
// all on one thread. Only the hosts in flight hold a connection and buffers,
// so memory follows --parallel, not the size of the inventory.
#include "ctlFleet.h"

#include "ctlCommands.h"
#include "ctlCodec.h"
#include "ctlConfig.h"
#include "ctlLogFile.h"
#include "ctlNet.h"
#include "ctlStream.h"
#include "ctlTls.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <map>
#include <ostream>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace OrxCtl {

using namespace Net;
using Clock = std::chrono::steady_clock;


namespace {

constexpr size_t MaxAnswer = size_t(1) << 24;   // an answer other than a log

struct HostResult {
   int status = 0;                   // the host's own status: MapExitCode, or orxctl's
   std::optional<Response> response; // set when the agent answered
   std::string error;                // else why not
   uint64_t bytes = 0;               // getlog: bytes written
};

std::string Seconds(std::chrono::milliseconds ms)
{
   std::ostringstream s;
   s << static_cast<double>(ms.count()) / 1000;
   return s.str();
}

class Fleet;

class FleetConn : public std::enable_shared_from_this<FleetConn> {
public:
   FleetConn(Fleet& fleet, const FleetHost& host);
   void Start();

private:
   tcp::socket& Lowest() { return _tls ? _tls->next_layer() : *_tcp; }
   void Arm(std::chrono::milliseconds limit, std::string what);
   void ResolveDone(const error_code& ec, const tcp::resolver::results_type& endpoints);
   void ConnectDone(const error_code& ec);
   void HandshakeDone(const error_code& ec);
   std::string CheckPins();
   void Send(const std::string& data, bool login);
   void WriteDone(const error_code& ec);
   void ReadTls();
   void ReadHttp();
   void ReadDone(const error_code& ec, size_t n);
   void Deliver(std::string_view data, bool last);
   void Answered();
   void Fail(int status, const std::string& text);
   void Finish(HostResult result);

   Fleet& _fleet;
   const FleetHost& _host;
   TransportOptions _opt;            // this host's: address, port, transport, pin
   std::optional<TlsPolicy> _policy;
   tcp::resolver _resolver;
   asio::steady_timer _timer;
   std::optional<tcp::socket> _tcp;
   std::optional<ssl::stream<tcp::socket>> _tls;
   boost::beast::flat_buffer _httpBuf;
   std::optional<http::response_parser<http::buffer_body>> _parser;
   std::string _request;
   std::string _rx;                  // an answer other than a log's, as it arrives
   AnswerEndFinder _end;
   std::unique_ptr<LogWriter> _writer;
   std::unique_ptr<GunzipStream> _gunzip;
   std::unique_ptr<Base64Stream> _base64;
   std::unique_ptr<AnswerStream> _log;
   char _rd[16 * 1024];
   bool _inLogin = false;
   bool _done = false;
   std::string _expired;             // what ran out of time, once the timer fired
   Clock::time_point _start;
};

class Fleet {
public:
   Fleet(const FleetOptions& options, const std::vector<FleetHost>& hosts, std::ostream& out,
         std::ostream& err)
      : _opt(options), _hosts(hosts), _out(out), _err(err), _tick(_io)
   {
      _needLogin = !AllowedBeforeLogin(_opt.function);
      _call = BuildRequest(_opt.function, _opt.args);
      _login = BuildRequest("login", {});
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
      _io.run();
      EraseProgress();
      _summary.seconds = std::chrono::duration<double>(Clock::now() - _start).count();
      return _summary;
   }

   asio::io_context& Io() { return _io; }
   const FleetOptions& Options() const { return _opt; }
   const std::string& Call() const { return _call; }
   const std::string& Login() const { return _login; }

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

   void Done(const FleetHost& host, const HostResult& r, double elapsed)
   {
      --_active;
      if (r.response) {
         (r.status == 0 ? _summary.answered : _summary.failed)++;
      } else {
         (r.status == StatusTransport ? _summary.unreachable : _summary.failed)++;
      }
      EraseProgress();
      Print(host, r, elapsed);
      asio::post(_io, [this] { Launch(); });
   }

private:
   void Launch()
   {
      while (_active < _opt.parallel && _next < _hosts.size()) {
         ++_active;
         std::make_shared<FleetConn>(*this, _hosts[_next++])->Start();
      }
      if (_active == 0 && _next == _hosts.size()) {
         _tick.cancel();
      }
   }

   void Print(const FleetHost& host, const HostResult& r, double elapsed)
   {
      std::ostringstream line;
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
            line << ",\"file\":" << JsonString(_opt.logDir + "/" + host.name + ".log")
                 << ",\"bytes\":" << r.bytes;
         }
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
      auto lines = [&](const std::string& text) {
         std::istringstream in(text);
         for (std::string l; std::getline(in, l);) {
            line << prefix << l << "\n";
         }
      };
      if (_opt.function == "getstatus") {
         lines(a.result);
         if (a.exitCode != 0) {
            lines(a.err);
         }
      } else if (a.exitCode == 0 && _opt.function == "ping") {
         std::string text = a.result;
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
         line << prefix << "wrote " << _opt.logDir << "/" << host.name << ".log (" << r.bytes
              << " bytes)\n";
      }
      if (a.exitCode != 0) {
         line << prefix << "exit code " << a.exitCode << ": "
              << ExplainExitCode(a.exitCode, _opt.function) << "\n";
      }
   }

   // On a terminal, once the run has taken a few seconds.
   void Tick()
   {
      _tick.expires_after(std::chrono::seconds(1));
      _tick.async_wait([this](const error_code& ec) {
         if (ec) {
            return;
         }
         auto secs = std::chrono::duration<double>(Clock::now() - _start).count();
         if (secs >= 2) {
            std::ostringstream p;
            p << "\r[" << std::setw(4) << static_cast<int>(secs) << "s] " << _next - _active
              << " of " << _hosts.size() << " hosts done, " << _active << " in flight, "
              << _summary.failed << " failed, " << _summary.unreachable << " unreachable";
            _err << p.str() << std::flush;
            _shown = p.str().size();
         }
         Tick();
      });
   }

   void EraseProgress()
   {
      if (_shown != 0) {
         _err << "\r" << std::string(_shown, ' ') << "\r" << std::flush;
         _shown = 0;
      }
   }

   FleetOptions _opt;
   const std::vector<FleetHost>& _hosts;
   std::ostream& _out;
   std::ostream& _err;
   asio::io_context _io;
   asio::steady_timer _tick;
   std::optional<TlsPolicy> _tls;
   std::string _call;
   std::string _login;
   bool _needLogin = false;
   int _active = 0;
   size_t _next = 0;
   size_t _shown = 0;   // width of the progress line on the terminal, 0 if none
   Clock::time_point _start;
   FleetSummary _summary;
};

FleetConn::FleetConn(Fleet& fleet, const FleetHost& host)
   : _fleet(fleet), _host(host), _opt(fleet.Options().transport), _resolver(fleet.Io()),
     _timer(fleet.Io())
{
   _opt.host = host.address;
   _opt.port = host.port.value_or(_opt.port);
   _opt.http = host.http.value_or(_opt.http);
}

void FleetConn::Start()
{
   _start = Clock::now();
   try {
      if (!_opt.http) {
         if (!_host.thumbprints.empty()) {
            _opt.agentThumbprints = _host.thumbprints;   // checked in CheckPins
            _opt.acceptNew = false;
         } else if (_opt.agentThumbprints.empty() && _opt.caFile.empty() && !_opt.insecure &&
                    !_opt.knownAgentsFile.empty()) {
            if (auto known = LookupKnownAgent(_opt.knownAgentsFile,
                                              KnownAgentKey(_opt.host, _opt.port))) {
               _opt.agentThumbprints = known->thumbprints;
               _opt.pinSource = _opt.knownAgentsFile + " (line " + std::to_string(known->line) + ")";
               _opt.acceptNew = false;
            }
         }
         if (_opt.agentThumbprints.empty() && _opt.caFile.empty() && !_opt.insecure &&
             !_opt.acceptNew) {
            Fail(StatusTls, "not verified, so not asked: the inventory gives no thumbprint for it "
                            "(HOST THUMBPRINT, or orx_agent_thumbprint) and " +
                               (_opt.knownAgentsFile.empty() ? std::string("there is no known-agents file")
                                                             : _opt.knownAgentsFile + " has no record") +
                               "; add its thumbprint, or use --ca FILE or --accept-new");
            return;
         }
         _policy.emplace(_fleet.Tls().For(_opt));
      }
   } catch (const CtlError& e) {
      Fail(e.Status(), e.what());
      return;
   }
   Arm(_fleet.Options().connectTimeout, "connecting");
   error_code notAddress;
   auto address = asio::ip::make_address(_opt.host, notAddress);
   if (!notAddress) {
      ResolveDone({}, tcp::resolver::results_type::create(tcp::endpoint(address, _opt.port),
                                                          _opt.host, std::to_string(_opt.port)));
      return;
   }
   _resolver.async_resolve(_opt.host, std::to_string(_opt.port),
                           [self = shared_from_this()](const error_code& ec,
                                                       const tcp::resolver::results_type& r) {
                              self->ResolveDone(ec, r);
                           });
}

// One limit for the step that starts now; when it runs out the socket is
// closed and the step ends with an error that Fail reports as a time-out.
void FleetConn::Arm(std::chrono::milliseconds limit, std::string what)
{
   _timer.cancel();
   if (limit.count() <= 0) {
      return;
   }
   _timer.expires_after(limit);
   _timer.async_wait([self = shared_from_this(), limit, what = std::move(what)](const error_code& ec) {
      if (ec || self->_done) {
         return;
      }
      self->_expired = what + " took longer than " + Seconds(limit) + " s";
      self->_resolver.cancel();
      error_code ignored;
      if (self->_tls || self->_tcp) {
         self->Lowest().close(ignored);
      }
   });
}

void FleetConn::ResolveDone(const error_code& ec, const tcp::resolver::results_type& endpoints)
{
   if (ec) {
      Fail(StatusTransport,
           "cannot resolve " + _opt.host + ": " + (_expired.empty() ? ec.message() : _expired));
      return;
   }
   if (_opt.http) {
      _tcp.emplace(_fleet.Io());
   } else {
      _tls.emplace(_fleet.Io(), _policy->Context());
      _policy->Prepare(*_tls);
   }
   asio::async_connect(Lowest(), endpoints,
                       [self = shared_from_this()](const error_code& e, const tcp::endpoint&) {
                          self->ConnectDone(e);
                       });
}

void FleetConn::ConnectDone(const error_code& ec)
{
   if (ec) {
      Fail(StatusTransport, ConnectFailureText(_opt, _expired.empty() ? ec.message() : _expired));
      return;
   }
   error_code ignored;
   Lowest().set_option(tcp::no_delay(true), ignored);
   if (!_tls) {
      std::string body = _fleet.Call();
      std::string host = _opt.host.find(':') != std::string::npos ? "[" + _opt.host + "]" : _opt.host;
      _request = "POST / HTTP/1.1\r\nHost: " + host + ":" + std::to_string(_opt.port) +
                 "\r\nUser-Agent: orxctl/" ORX_VERSION "\r\nContent-Type: text/xml\r\n"
                 "Content-Length: " + std::to_string(body.size()) +
                 "\r\nConnection: close\r\n\r\n" + body;
      Send(_request, false);
      return;
   }
   _tls->async_handshake(ssl::stream_base::client,
                         [self = shared_from_this()](const error_code& e) { self->HandshakeDone(e); });
}

void FleetConn::HandshakeDone(const error_code& ec)
{
   if (ec && !_expired.empty()) {
      Fail(StatusTransport, "TLS handshake with " + _opt.host + ":" + std::to_string(_opt.port) +
                               ": " + _expired);
      return;
   }
   std::string refusal = ec ? _policy->HandshakeFailure(ec, *_tls) : CheckPins();
   if (!refusal.empty()) {
      Fail(StatusTls, refusal);
      return;
   }
   const bool login = _fleet.NeedsLogin();
   Send((login ? _fleet.Login() : _fleet.Call()) + "#", login);
}

// The inventory may pin several thumbprints (an identity being renewed):
// any one of them is accepted. Otherwise the policy's own check.
std::string FleetConn::CheckPins()
{
   try {
      if (_host.thumbprints.size() <= 1) {
         return _policy->CheckPeer(*_tls);
      }
      X509* peer = SSL_get1_peer_certificate(_tls->native_handle());
      if (!peer) {
         return "the agent at " + _opt.host + ":" + std::to_string(_opt.port) +
                " presented no certificate to check its identity";
      }
      std::string actual = CertThumbprint(peer);
      X509_free(peer);
      std::string pins;
      for (const auto& t : _host.thumbprints) {
         if (t == actual) {
            return {};
         }
         pins += (pins.empty() ? "" : ", ") + t;
      }
      return "the agent at " + _opt.host + ":" + std::to_string(_opt.port) +
             " has the certificate thumbprint " + actual + ", none of the pinned " + pins +
             ": this may be another host; if its identity was renewed, put the new thumbprint "
             "into the inventory";
   } catch (const CtlError& e) {
      return e.what();   // the known-agents file could not be written
   }
}

void FleetConn::Send(const std::string& data, bool login)
{
   _inLogin = login;
   _rx.clear();
   _end = AnswerEndFinder();
   _request = data;
   Arm(_opt.timeout, "sending the request");
   auto done = [self = shared_from_this()](const error_code& ec, size_t) { self->WriteDone(ec); };
   if (_tls) {
      asio::async_write(*_tls, asio::buffer(_request), done);
   } else {
      asio::async_write(*_tcp, asio::buffer(_request), done);
   }
}

void FleetConn::WriteDone(const error_code& ec)
{
   if (ec) {
      Fail(StatusTransport, "cannot send the request to " + _opt.host + ":" +
                               std::to_string(_opt.port) + ": " +
                               (_expired.empty() ? ec.message() : _expired));
      return;
   }
   if (!_inLogin && _fleet.Options().function == "getlog") {
      // The log is decoded as it arrives and written to DIR/NAME.log.
      const std::string file = _fleet.Options().logDir + "/" + _host.name + ".log";
      _writer = std::make_unique<LogWriter>(&file, std::cerr);
      _gunzip = std::make_unique<GunzipStream>([this](std::string_view t) { _writer->Write(t); });
      _base64 = std::make_unique<Base64Stream>([this](std::string_view d) { _gunzip->Feed(d); });
      _log = std::make_unique<AnswerStream>([this](std::string_view t) { _base64->Feed(t); },
                                            _tls.has_value());
   }
   Arm(_opt.timeout, "waiting for the answer");
   if (_tls) {
      ReadTls();
      return;
   }
   _parser.emplace();
   _parser->body_limit(std::numeric_limits<std::uint64_t>::max());
   ReadHttp();
}

void FleetConn::ReadTls()
{
   _tls->async_read_some(asio::buffer(_rd), [self = shared_from_this()](const error_code& ec,
                                                                        size_t n) {
      self->ReadDone(ec, n);
   });
}

void FleetConn::ReadHttp()
{
   _parser->get().body().data = _rd;
   _parser->get().body().size = sizeof _rd;
   http::async_read(*_tcp, _httpBuf, *_parser,
                    [self = shared_from_this()](error_code ec, size_t) {
                       if (ec == http::error::need_buffer) {
                          ec = {};
                       }
                       self->ReadDone(ec, sizeof self->_rd - self->_parser->get().body().size);
                    });
}

void FleetConn::ReadDone(const error_code& ec, size_t n)
{
   if (ec) {
      Fail(StatusTransport, "no complete answer from " + _opt.host + ":" +
                               std::to_string(_opt.port) + ": " +
                               (_expired.empty() ? ec.message() : _expired));
      return;
   }
   Arm(_opt.timeout, "waiting for the answer");   // the limit holds for each read
   if (_parser && _parser->is_header_done() && _parser->get().result() != http::status::ok) {
      Fail(StatusTransport, "the agent at " + _opt.host + ":" + std::to_string(_opt.port) +
                               " answered HTTP " + std::to_string(_parser->get().result_int()));
      return;
   }
   try {
      Deliver(std::string_view(_rd, n), _parser && _parser->is_done());
   } catch (const DecodeError& e) {
      Fail(StatusMalformed,
           std::string("the log in the agent's answer cannot be decoded: ") + e.what());
   } catch (const CtlError& e) {
      Fail(e.Status(), e.what());
   }
}

void FleetConn::Deliver(std::string_view data, bool last)
{
   if (_log && !_inLogin) {
      bool complete = _log->Feed(data) || last;
      if (!complete) {
         _tls ? ReadTls() : ReadHttp();
         return;
      }
      Response r = _log->Finish();
      HostResult result;
      if (r.exitCode == 0) {
         _base64->Finish();
         _gunzip->Finish();
         _writer->Close();
         result.bytes = _gunzip->Produced();
      } else {
         _writer->Abandon();
      }
      result.status = MapExitCode(r.exitCode);
      result.response = std::move(r);
      Finish(std::move(result));
      return;
   }
   _rx.append(data);
   size_t end = _tls ? _end.Find(_rx) : (last ? _rx.size() : std::string::npos);
   if (end == std::string::npos) {
      if (_rx.size() > MaxAnswer) {
         Fail(StatusMalformed, "the agent's answer is larger than " +
                                  std::to_string(MaxAnswer >> 20) + " MiB");
         return;
      }
      _tls ? ReadTls() : ReadHttp();
      return;
   }
   _rx.resize(end);
   Answered();
}

void FleetConn::Answered()
{
   std::string why;
   auto r = ParseResponse(_rx, why);
   if (!r) {
      Fail(StatusMalformed, _rx.empty() ? "the agent sent an empty answer"
                                        : "malformed answer from the agent: " + why);
      return;
   }
   if (_inLogin) {
      if (r->exitCode != 0) {
         Fail(StatusLoginRefused,
              "login refused (exit code " + std::to_string(r->exitCode) +
                 "): the agent does not accept this client certificate; install its certificate "
                 "as /etc/zentak/orx_client.crt on the agent host or use the right --cert/--key");
         return;
      }
      Send(_fleet.Call() + "#", false);
      return;
   }
   HostResult result;
   result.status = MapExitCode(r->exitCode);
   result.response = std::move(*r);
   Finish(std::move(result));
}

void FleetConn::Fail(int status, const std::string& text)
{
   if (_writer) {
      _writer->Abandon();
   }
   HostResult r;
   r.status = status;
   r.error = text;
   Finish(std::move(r));
}

void FleetConn::Finish(HostResult result)
{
   if (_done) {
      return;
   }
   _done = true;
   _timer.cancel();
   error_code ignored;
   if (_tls || _tcp) {
      Lowest().close(ignored);
   }
   _fleet.Done(_host, result, std::chrono::duration<double>(Clock::now() - _start).count());
}

// Each connection needs a descriptor: the soft limit is raised to the hard
// one, and --parallel brought down to what fits.
int FitParallel(int parallel, std::ostream& err)
{
   struct rlimit rl;
   if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
      return parallel;
   }
   if (rl.rlim_cur < rl.rlim_max) {
      rl.rlim_cur = rl.rlim_max;
      setrlimit(RLIMIT_NOFILE, &rl);
      getrlimit(RLIMIT_NOFILE, &rl);
   }
   const rlim_t spare = 32;   // standard streams, files being written, the resolver's
   if (rl.rlim_cur != RLIM_INFINITY && static_cast<rlim_t>(parallel) + spare > rl.rlim_cur) {
      int fits = static_cast<int>(rl.rlim_cur > spare * 2 ? rl.rlim_cur - spare : spare);
      err << "orxctl: --parallel " << parallel << " needs more descriptors than the limit of "
          << rl.rlim_cur << " (ulimit -n); running " << fits << " at once\n";
      return fits;
   }
   return parallel;
}

} // namespace

FleetSummary RunFleet(const FleetOptions& options, const std::vector<FleetHost>& hosts,
                      std::ostream& out, std::ostream& err)
{
   FleetOptions o = options;
   o.parallel = FitParallel(o.parallel, err);
   return Fleet(o, hosts, out, err).Run();
}

} // namespace OrxCtl
