// The load generator: many connections, each with one request in flight.
#include "ctlBench.h"

#include "ctlCodec.h"
#include "ctlNet.h"
#include "ctlTls.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <iomanip>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <unistd.h>

namespace OrxCtl {

using namespace Net;
using Clock = std::chrono::steady_clock;

namespace {

class Bench;

class BenchConn : public std::enable_shared_from_this<BenchConn> {
public:
   BenchConn(Bench& bench, asio::io_context& io) : _bench(bench), _io(io), _retry(io) {}
   void Start() { Connect(); }
   void Stop();
   // Closes the socket when an operation has run longer than the timeout.
   void CheckTimeout(Clock::time_point now, std::chrono::milliseconds limit);

private:
   tcp::socket& Lowest() { return _tls ? _tls->next_layer() : *_tcp; }
   void Connect();
   void ConnectDone(const error_code& ec);
   void HandshakeDone(const error_code& ec);
   void SendNext();
   void Send(const std::string* raw, bool login);
   void WriteDone(const error_code& ec);
   void ReadTls();
   void ReadTlsDone(const error_code& ec, size_t n);
   void ReadHttpDone(const error_code& ec);
   void Answered(const std::string& answer);
   void Fail(const std::string& what, const error_code& ec);
   void CloseSocket();

   Bench& _bench;
   asio::io_context& _io;
   asio::steady_timer _retry;
   std::optional<tcp::socket> _tcp;
   std::optional<ssl::stream<tcp::socket>> _tls;
   boost::beast::flat_buffer _httpBuf;
   std::optional<http::response_parser<http::string_body>> _parser;
   std::string _rx;
   char _rd[16 * 1024];
   bool _loggedIn = false;
   bool _inLogin = false;
   bool _counted = false;           // a request of the budget is in flight
   bool _busy = false;
   bool _stopped = false;
   Clock::time_point _opStart;
   Clock::time_point _requestStart;
};

class Bench {
public:
   Bench(const BenchOptions& options, std::ostream& progress)
      : _opt(options), _progress(progress), _tick(_io), _deadline(_io)
   {
      _needLogin = !_opt.transport.http && !AllowedBeforeLogin(_opt.function);
      _request = BuildRequest(_opt.function, _opt.args);
      _framed = _request + "#";
      _login = BuildRequest("login", {}) + "#";
      if (_opt.transport.http) {
         _httpRequest.method(http::verb::post);
         _httpRequest.target("/");
         _httpRequest.version(11);
         _httpRequest.set(http::field::host,
                          _opt.transport.host + ":" + std::to_string(_opt.transport.port));
         _httpRequest.set(http::field::user_agent, "orxctl-bench/" ORX_VERSION);
         _httpRequest.set(http::field::content_type, "text/xml");
         _httpRequest.keep_alive(true);
         _httpRequest.body() = _request;
         _httpRequest.prepare_payload();
      } else {
         _tlsPolicy.emplace(_opt.transport);
      }
   }

   BenchResult Run()
   {
      tcp::resolver resolver(_io);
      error_code ec;
      _endpoints = resolver.resolve(_opt.transport.host, std::to_string(_opt.transport.port), ec);
      if (ec) {
         _result.fatalStatus = StatusTransport;
         _result.firstError = "cannot resolve host " + _opt.transport.host + ": " + ec.message();
         return _result;
      }
      _start = Clock::now();
      _lastTick = _start;
      for (int i = 0; i < _opt.connections; ++i) {
         auto conn = std::make_shared<BenchConn>(*this, _io);
         _conns.push_back(conn);
         ++_active;
         conn->Start();
      }
      if (_opt.totalRequests == 0) {
         _deadline.expires_after(std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(_opt.durationSeconds)));
         _deadline.async_wait([this](const error_code& e) {
            if (!e) {
               StopAll();
            }
         });
      }
      ScheduleTick();
      _io.run();
      _result.elapsedSeconds = std::chrono::duration<double>(_end - _start).count();
      return std::move(_result);
   }

   // Takes one request from the budget; false when the run is over.
   bool TakeRequest()
   {
      if (_stopping) {
         return false;
      }
      if (_opt.totalRequests != 0) {
         if (_issued >= _opt.totalRequests) {
            return false;
         }
         ++_issued;
      }
      return true;
   }

   // Whether another request may start, without taking it.
   bool HasBudget() const
   {
      return !_stopping && (_opt.totalRequests == 0 || _issued < _opt.totalRequests);
   }

   void Finished()
   {
      if (--_active == 0) {
         _end = Clock::now();
         _tick.cancel();
         _deadline.cancel();
      }
   }

   void Succeeded(uint64_t micros, long long exitCode)
   {
      ++_result.ok;
      ++_tickCount;
      if (exitCode != 0) {
         ++_result.nonZeroExit;
      }
      _result.latency.Record(micros);
   }

   void Failed(const std::string& text, int fatalStatus)
   {
      ++_result.errors;
      if (_result.firstError.empty()) {
         _result.firstError = text;
      }
      // Without a single answer so far the agent is unusable (not there,
      // wrong mode, identity refused): stop rather than retry forever.
      if (fatalStatus != 0 || _result.ok == 0) {
         if (_result.fatalStatus == 0) {
            _result.fatalStatus = fatalStatus != 0 ? fatalStatus : StatusTransport;
            _result.firstError = text;
         }
         StopAll();
      }
   }

   void StopAll()
   {
      _stopping = true;
      for (auto& c : _conns) {
         c->Stop();
      }
   }

   bool Stopping() const { return _stopping; }
   const BenchOptions& Options() const { return _opt; }
   TlsPolicy& Tls() { return *_tlsPolicy; }
   const tcp::resolver::results_type& Endpoints() const { return _endpoints; }
   const std::string& Framed() const { return _framed; }
   const std::string& Login() const { return _login; }
   const http::request<http::string_body>& HttpRequest() const { return _httpRequest; }
   bool NeedLogin() const { return _needLogin; }

private:
   void ScheduleTick()
   {
      _tick.expires_after(std::chrono::seconds(1));
      _tick.async_wait([this](const error_code& e) {
         if (e || _active == 0) {
            return;
         }
         auto now = Clock::now();
         for (auto& c : _conns) {
            c->CheckTimeout(now, _opt.transport.timeout);
         }
         if (_opt.progress) {
            double secs = std::chrono::duration<double>(now - _start).count();
            double rate = static_cast<double>(_tickCount) /
                          std::chrono::duration<double>(now - _lastTick).count();
            std::ostringstream line;
            line << std::fixed << std::setprecision(0) << "[" << std::setw(4) << secs << "s] "
                 << _result.ok << " requests, " << rate << "/s, " << _result.errors << " errors";
            _progress << line.str() << (_isTty ? "\r" : "\n") << std::flush;
         }
         _tickCount = 0;
         _lastTick = now;
         ScheduleTick();
      });
   }

   BenchOptions _opt;
   std::ostream& _progress;
   bool _isTty = isatty(2) == 1;
   asio::io_context _io;
   asio::steady_timer _tick;
   asio::steady_timer _deadline;
   std::optional<TlsPolicy> _tlsPolicy;
   tcp::resolver::results_type _endpoints;
   std::vector<std::shared_ptr<BenchConn>> _conns;
   std::string _request;
   std::string _framed;
   std::string _login;
   http::request<http::string_body> _httpRequest;
   bool _needLogin = false;
   bool _stopping = false;
   int _active = 0;
   uint64_t _issued = 0;
   uint64_t _tickCount = 0;
   Clock::time_point _start;
   Clock::time_point _end;
   Clock::time_point _lastTick;
   BenchResult _result;
};

void BenchConn::Stop()
{
   if (!_busy && !_stopped) {
      // Idle between a failure and its retry: end now.
      _retry.cancel();
   }
}

void BenchConn::CheckTimeout(Clock::time_point now, std::chrono::milliseconds limit)
{
   if (_busy && limit.count() > 0 && now - _opStart > limit) {
      CloseSocket();   // the pending operation completes with an error
   }
}

void BenchConn::CloseSocket()
{
   error_code ignored;
   if (_tls) {
      _tls->lowest_layer().close(ignored);
   } else if (_tcp) {
      _tcp->close(ignored);
   }
}

void BenchConn::Connect()
{
   _tls.reset();
   _tcp.reset();
   _httpBuf.clear();
   _rx.clear();
   _loggedIn = false;
   if (_bench.Options().newConnection && !_counted) {
      if (!_bench.TakeRequest()) {
         _stopped = true;
         _bench.Finished();
         return;
      }
      _counted = true;
      _requestStart = Clock::now();
   }
   if (_bench.Options().transport.http) {
      _tcp.emplace(_io);
   } else {
      _tls.emplace(_io, _bench.Tls().Context());
      _bench.Tls().Prepare(*_tls);
   }
   _busy = true;
   _opStart = Clock::now();
   asio::async_connect(Lowest(), _bench.Endpoints(),
                       [self = shared_from_this()](const error_code& ec, const tcp::endpoint&) {
                          self->ConnectDone(ec);
                       });
}

void BenchConn::ConnectDone(const error_code& ec)
{
   if (ec) {
      Fail(ConnectFailureText(_bench.Options().transport, ec.message()), ec);
      return;
   }
   error_code ignored;
   Lowest().set_option(tcp::no_delay(true), ignored);
   if (!_tls) {
      SendNext();
      return;
   }
   _tls->async_handshake(ssl::stream_base::client,
                         [self = shared_from_this()](const error_code& e) { self->HandshakeDone(e); });
}

void BenchConn::HandshakeDone(const error_code& ec)
{
   std::string refusal = ec ? _bench.Tls().HandshakeFailure(ec, *_tls) : _bench.Tls().CheckPeer(*_tls);
   if (!refusal.empty()) {
      _busy = false;
      CloseSocket();
      _bench.Failed(refusal, StatusTls);
      _stopped = true;
      _bench.Finished();
      return;
   }
   if (_bench.NeedLogin()) {
      Send(&_bench.Login(), true);
   } else {
      SendNext();
   }
}

void BenchConn::SendNext()
{
   if (!_counted) {
      if (!_bench.TakeRequest()) {
         _busy = false;
         _stopped = true;
         CloseSocket();
         _bench.Finished();
         return;
      }
      _counted = true;
   }
   if (!_bench.Options().newConnection) {
      _requestStart = Clock::now();   // a kept connection measures the request alone
   }
   Send(&_bench.Framed(), false);
}

void BenchConn::Send(const std::string* raw, bool login)
{
   _inLogin = login;
   _busy = true;
   _opStart = Clock::now();
   auto self = shared_from_this();
   if (_tls) {
      asio::async_write(*_tls, asio::buffer(*raw),
                        [self](const error_code& ec, size_t) { self->WriteDone(ec); });
   } else {
      http::async_write(*_tcp, _bench.HttpRequest(),
                        [self](const error_code& ec, size_t) { self->WriteDone(ec); });
   }
}

void BenchConn::WriteDone(const error_code& ec)
{
   if (ec) {
      Fail("cannot send the request", ec);
      return;
   }
   if (_tls) {
      ReadTls();
      return;
   }
   _parser.emplace();
   _parser->body_limit(1 << 24);
   http::async_read(*_tcp, _httpBuf, *_parser,
                    [self = shared_from_this()](const error_code& e, size_t) { self->ReadHttpDone(e); });
}

void BenchConn::ReadTls()
{
   _tls->async_read_some(asio::buffer(_rd), [self = shared_from_this()](const error_code& ec,
                                                                        size_t n) {
      self->ReadTlsDone(ec, n);
   });
}

void BenchConn::ReadTlsDone(const error_code& ec, size_t n)
{
   if (ec) {
      Fail("the agent closed the connection before its answer was complete", ec);
      return;
   }
   _rx.append(_rd, n);
   size_t end = FindAnswerEnd(_rx);
   if (end == std::string::npos) {
      if (_rx.size() > (1u << 24)) {
         Fail("the agent's answer is too large", asio::error::message_size);
         return;
      }
      ReadTls();
      return;
   }
   _rx.resize(end);   // anything behind the terminator is not part of an answer
   std::string answer = std::move(_rx);
   _rx.clear();
   Answered(answer);
}

void BenchConn::ReadHttpDone(const error_code& ec)
{
   if (ec) {
      Fail("no complete HTTP answer", ec);
      return;
   }
   auto res = _parser->release();
   if (res.result() != http::status::ok) {
      Fail("the agent answered HTTP " + std::to_string(res.result_int()), {});
      return;
   }
   if (!res.keep_alive()) {
      CloseSocket();
   }
   Answered(res.body());
}

void BenchConn::Answered(const std::string& answer)
{
   _busy = false;
   std::string why;
   auto response = ParseResponse(answer, why);
   if (_inLogin) {
      if (!response || response->exitCode != 0) {
         CloseSocket();
         _bench.Failed("login refused (exit code " +
                          (response ? std::to_string(response->exitCode) : "none") +
                          "): the agent does not accept this client certificate; install its "
                          "certificate as /etc/zentak/orx_client.crt on the agent host or use the "
                          "right --cert/--key",
                       StatusLoginRefused);
         _stopped = true;
         _bench.Finished();
         return;
      }
      _loggedIn = true;
      SendNext();
      return;
   }
   _counted = false;
   auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - _requestStart);
   if (!response) {
      _bench.Failed(answer.empty() ? "the agent sent an empty answer"
                                   : "malformed answer from the agent: " + why,
                    0);
   } else {
      _bench.Succeeded(static_cast<uint64_t>(micros.count()), response->exitCode);
   }
   bool closed = (_tcp && !_tcp->is_open()) ||
                 (_tls && response && response->exitCode == 1005);   // a refused call closes
   if (_bench.Options().newConnection || closed) {
      CloseSocket();
      // Take the next request before reconnecting so that no connection is
      // opened only to find the budget used up.
      if (!_bench.Options().newConnection) {
         if (!_bench.TakeRequest()) {
            _stopped = true;
            _bench.Finished();
            return;
         }
         _counted = true;
      } else if (!_bench.HasBudget()) {
         _stopped = true;
         _bench.Finished();
         return;
      }
      Connect();
      return;
   }
   SendNext();
}

void BenchConn::Fail(const std::string& what, const error_code& ec)
{
   _busy = false;
   CloseSocket();
   _counted = false;   // a request in flight used up its budget slot by failing
   _bench.Failed(what + (ec ? ": " + ec.message() : std::string()), 0);
   if (_bench.Stopping()) {
      _stopped = true;
      _bench.Finished();
      return;
   }
   // Retry after a pause so a failing agent is not hammered.
   _retry.expires_after(std::chrono::milliseconds(100));
   _retry.async_wait([self = shared_from_this()](const error_code& e) {
      if (e || self->_bench.Stopping()) {
         self->_stopped = true;
         self->_bench.Finished();
         return;
      }
      self->Connect();
   });
}

} // namespace

std::string CheckBenchFunction(const std::string& function, bool allowChanges)
{
   static const char* const readOnly[] = {"ping", "getstatus", "getlog", "login"};
   static const char* const changing[] = {"preparetoruncustomscript", "setcustomscriptoption",
                                          "runcustomscript"};
   for (const char* f : readOnly) {
      if (function == f) {
         return {};
      }
   }
   for (const char* f : changing) {
      if (function == f) {
         return allowChanges ? std::string()
                             : "bench calls " + function +
                                  " over and over, and each call changes the agent host "
                                  "(workspaces under /tmp, scripts run, perhaps a reboot); pass "
                                  "--allow-changes if that is what you want";
      }
   }
   return "unknown function '" + function +
          "' for bench: the agent's functions are ping, getstatus, getlog, login, and (with "
          "--allow-changes) preparetoruncustomscript, setcustomscriptoption, runcustomscript";
}

BenchResult RunBench(const BenchOptions& options, std::ostream& progress)
{
   Bench bench(options, progress);
   return bench.Run();
}

} // namespace OrxCtl
