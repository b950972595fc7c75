#include "ctlBench.h"

#include "ctlCodec.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <openssl/ssl.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <unistd.h>

namespace OrxCtl {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {
constexpr unsigned SubBits = 10;                 // 1024 sub-buckets per power of two
constexpr uint64_t ExactLimit = 2u << SubBits;   // 2048
constexpr unsigned MaxShift = 32;
} // namespace

LatencyHistogram::LatencyHistogram() : _buckets(ExactLimit + MaxShift * (1u << SubBits), 0) {}

size_t LatencyHistogram::BucketOf(uint64_t v)
{
   if (v < ExactLimit) {
      return static_cast<size_t>(v);
   }
   unsigned shift = std::bit_width(v) - (SubBits + 1);
   if (shift > MaxShift) {
      return ExactLimit + MaxShift * (1u << SubBits) - 1;
   }
   uint64_t sub = (v >> shift) - (1u << SubBits);
   return static_cast<size_t>(ExactLimit + (shift - 1) * (1u << SubBits) + sub);
}

uint64_t LatencyHistogram::BucketLow(size_t bucket)
{
   if (bucket < ExactLimit) {
      return bucket;
   }
   size_t rel = bucket - ExactLimit;
   unsigned shift = static_cast<unsigned>(rel >> SubBits) + 1;
   uint64_t sub = (rel & ((1u << SubBits) - 1)) + (1u << SubBits);
   return sub << shift;
}

uint64_t LatencyHistogram::BucketWidth(size_t bucket)
{
   if (bucket < ExactLimit) {
      return 1;
   }
   return uint64_t(1) << (((bucket - ExactLimit) >> SubBits) + 1);
}

void LatencyHistogram::Record(uint64_t micros)
{
   ++_buckets[BucketOf(micros)];
   ++_count;
   _max = std::max(_max, micros);
}

uint64_t LatencyHistogram::Percentile(double p) const
{
   if (_count == 0) {
      return 0;
   }
   auto rank = static_cast<uint64_t>(std::ceil(p / 100.0 * static_cast<double>(_count)));
   rank = std::clamp<uint64_t>(rank, 1, _count);
   uint64_t seen = 0;
   for (size_t b = 0; b < _buckets.size(); ++b) {
      seen += _buckets[b];
      if (seen >= rank) {
         return std::min(BucketLow(b) + BucketWidth(b) / 2, _max);
      }
   }
   return _max;
}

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
         _httpRequest.set(http::field::user_agent, "orxctl-bench/6.5.0");
         _httpRequest.set(http::field::content_type, "text/xml");
         _httpRequest.keep_alive(true);
         _httpRequest.body() = _request;
         _httpRequest.prepare_payload();
      } else {
         _ctx = MakeTlsContext(_opt.transport);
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
   ssl::context& Ctx() { return *_ctx; }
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
            char line[160];
            std::snprintf(line, sizeof line, "[%4.0fs] %llu requests, %.0f/s, %llu errors", secs,
                          static_cast<unsigned long long>(_result.ok), rate,
                          static_cast<unsigned long long>(_result.errors));
            _progress << line << (_isTty ? "\r" : "\n") << std::flush;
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
   std::shared_ptr<ssl::context> _ctx;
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
      _tls.emplace(_io, _bench.Ctx());
      if (!_bench.Options().transport.verifyName.empty()) {
         _tls->set_verify_callback(ssl::host_name_verification(_bench.Options().transport.verifyName));
      }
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
   if (ec) {
      _busy = false;
      CloseSocket();
      _bench.Failed("TLS handshake failed: " + ec.message(), StatusTls);
      _stopped = true;
      _bench.Finished();
      return;
   }
   const std::string& pin = _bench.Options().transport.agentThumbprint;
   if (!pin.empty()) {
      X509* peer = SSL_get1_peer_certificate(_tls->native_handle());
      std::string actual = peer ? CertThumbprint(peer) : std::string("none");
      X509_free(peer);
      if (actual != pin) {
         _busy = false;
         CloseSocket();
         _bench.Failed("the agent's certificate thumbprint is " + actual + ", not the pinned " + pin,
                       StatusTls);
         _stopped = true;
         _bench.Finished();
         return;
      }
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

BenchResult RunBench(const BenchOptions& options, std::ostream& progress)
{
   Bench bench(options, progress);
   return bench.Run();
}

std::string BenchReportText(const BenchOptions& options, const BenchResult& r)
{
   char buf[1024];
   double rps = r.elapsedSeconds > 0 ? static_cast<double>(r.ok) / r.elapsedSeconds : 0;
   std::snprintf(buf, sizeof buf,
                 "%s over %s to %s:%u, %d connections%s, %.3f s\n"
                 "requests: %llu answered, %llu failed, %llu with a non-zero exit code\n"
                 "throughput: %.1f requests/s\n"
                 "latency (us): p50 %llu  p90 %llu  p99 %llu  max %llu\n",
                 options.function.c_str(), options.transport.http ? "HTTP" : "TLS",
                 options.transport.host.c_str(), options.transport.port, options.connections,
                 options.newConnection ? " (new connection per request)" : "", r.elapsedSeconds,
                 static_cast<unsigned long long>(r.ok), static_cast<unsigned long long>(r.errors),
                 static_cast<unsigned long long>(r.nonZeroExit), rps,
                 static_cast<unsigned long long>(r.latency.Percentile(50)),
                 static_cast<unsigned long long>(r.latency.Percentile(90)),
                 static_cast<unsigned long long>(r.latency.Percentile(99)),
                 static_cast<unsigned long long>(r.latency.Max()));
   std::string out = buf;
   if (!r.firstError.empty()) {
      out += "first error: " + r.firstError + "\n";
   }
   return out;
}

std::string BenchReportJson(const BenchOptions& options, const BenchResult& r)
{
   double rps = r.elapsedSeconds > 0 ? static_cast<double>(r.ok) / r.elapsedSeconds : 0;
   char nums[512];
   std::snprintf(nums, sizeof nums,
                 "\"connections\":%d,\"newConnection\":%s,\"elapsedSeconds\":%.6f,"
                 "\"requests\":%llu,\"errors\":%llu,\"nonZeroExitCodes\":%llu,"
                 "\"requestsPerSecond\":%.3f,\"latencyMicroseconds\":{\"p50\":%llu,\"p90\":%llu,"
                 "\"p99\":%llu,\"max\":%llu}",
                 options.connections, options.newConnection ? "true" : "false", r.elapsedSeconds,
                 static_cast<unsigned long long>(r.ok), static_cast<unsigned long long>(r.errors),
                 static_cast<unsigned long long>(r.nonZeroExit), rps,
                 static_cast<unsigned long long>(r.latency.Percentile(50)),
                 static_cast<unsigned long long>(r.latency.Percentile(90)),
                 static_cast<unsigned long long>(r.latency.Percentile(99)),
                 static_cast<unsigned long long>(r.latency.Max()));
   return "{\"function\":" + JsonString(options.function) + ",\"transport\":\"" +
          (options.transport.http ? "http" : "tls") + "\"," + nums +
          (r.firstError.empty() ? std::string() : ",\"firstError\":" + JsonString(r.firstError)) +
          "}\n";
}

} // namespace OrxCtl
