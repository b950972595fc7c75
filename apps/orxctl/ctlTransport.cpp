#include "ctlTransport.h"

#include "ctlCodec.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <iostream>
#include <optional>

namespace OrxCtl {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Largest answer accepted; logs travel inside answers and can be large.
constexpr size_t MaxAnswer = size_t(1) << 30;

std::string Seconds(std::chrono::milliseconds d)
{
   auto ms = d.count();
   return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

std::string TlsErrorText(const error_code& ec)
{
   std::string text = ec.message();
   if (ec.category() == asio::error::get_ssl_category()) {
      const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
      if (reason) {
         text = reason;
      }
   }
   return text;
}

} // namespace

std::string CheckVerification(const TransportOptions& options)
{
   if (options.http) {
      return {};
   }
   if (!options.verifyName.empty() && options.caFile.empty()) {
      return "--verify-name needs --ca FILE: a host name is only checked on a certificate "
             "that is verified against a CA";
   }
   if (options.insecure && (!options.caFile.empty() || !options.agentThumbprint.empty())) {
      return "--insecure cannot be combined with --ca or --agent-thumbprint; drop --insecure";
   }
   if (!options.insecure && options.caFile.empty() && options.agentThumbprint.empty()) {
      return "refusing to connect without verifying the agent: pin its certificate with "
             "--agent-thumbprint XX:XX:... (run 'orxctl thumbprint /usr/share/orx/orx.crt' on "
             "the agent host), or verify it with --ca FILE, or accept any agent with --insecure";
   }
   if (options.certFile.empty() != options.keyFile.empty()) {
      return "--cert and --key go together: give both files of the client identity";
   }
   return {};
}

std::shared_ptr<ssl::context> MakeTlsContext(const TransportOptions& options)
{
   auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
   SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
   error_code ec;
   if (!options.certFile.empty()) {
      ctx->use_certificate_chain_file(options.certFile, ec);
      if (ec) {
         throw CtlError(StatusTls, "cannot load the client certificate " + options.certFile + ": " +
                                       TlsErrorText(ec) + " (it must be a PEM file)");
      }
      ctx->use_private_key_file(options.keyFile, ssl::context::pem, ec);
      if (ec) {
         throw CtlError(StatusTls, "cannot load the client key " + options.keyFile + ": " +
                                       TlsErrorText(ec) + " (it must be a PEM file)");
      }
      if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
         throw CtlError(StatusTls, "the client key " + options.keyFile +
                                       " does not belong to the certificate " + options.certFile);
      }
   }
   if (!options.caFile.empty()) {
      ctx->load_verify_file(options.caFile, ec);
      if (ec) {
         throw CtlError(StatusTls, "cannot load the CA file " + options.caFile + ": " +
                                       TlsErrorText(ec) + " (it must hold PEM certificates)");
      }
      // A pinned self-signed agent certificate may itself be the trust anchor.
      X509_STORE* store = SSL_CTX_get_cert_store(ctx->native_handle());
      X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
      ctx->set_verify_mode(ssl::verify_peer);
   } else {
      ctx->set_verify_mode(ssl::verify_none);
   }
   return ctx;
}

std::string CheckFraming(const TransportOptions& options, const std::string& function,
                         const std::vector<std::string>& args)
{
   if (options.http) {
      return {};
   }
   // Character references need '#' themselves, so no escaping can help.
   auto bad = [](const std::string& s) { return s.find('#') != std::string::npos; };
   if (bad(function)) {
      return "the function name '" + function + "' contains '#', which ends a request on a TLS "
             "connection; use --http to send it";
   }
   for (const auto& a : args) {
      if (bad(a)) {
         return "argument '" + a + "' contains '#', which ends a request on a TLS connection, so "
                "the agent cannot receive it; use --http, or keep '#' out of the argument";
      }
   }
   return {};
}

namespace {

constexpr std::string_view ResponseOpen = "<output>";
constexpr std::string_view ResponseClose = "</output>###";

// FindAnswerEnd, knowing that no terminator begins before from.
size_t FindAnswerEndFrom(std::string_view data, size_t from)
{
   size_t n = std::min(data.size(), ResponseOpen.size());
   if (data.substr(0, n) == ResponseOpen.substr(0, n)) {
      size_t pos = data.find(ResponseClose, from);
      return pos == std::string_view::npos ? pos : pos + ResponseClose.size() - 3;
   }
   return data.find("###", from);
}

} // namespace

size_t FindAnswerEnd(std::string_view data)
{
   return FindAnswerEndFrom(data, 0);
}

size_t AnswerEndFinder::Find(std::string_view data)
{
   const size_t end = FindAnswerEndFrom(data, std::min(_from, data.size()));
   if (end == std::string_view::npos) {
      // A terminator completed by later bytes begins in the last few of these.
      // Until the answer is longer than that, its kind may still change and
      // the search starts over from the beginning.
      const size_t overlap = ResponseClose.size() - 1;
      _from = data.size() > overlap ? data.size() - overlap : 0;
   }
   return end;
}

std::string ConnectFailureText(const TransportOptions& options, const std::string& reason)
{
   return "cannot connect to " + options.host + ":" + std::to_string(options.port) + ": " + reason +
          " — is zentak-orx running, in the mode you chose (" +
          (options.http ? "--http talks to an agent started with -h" :
                          "TLS talks to an agent in its default mode; use --http for one started with -h") +
          ")?";
}

class Session::Impl {
public:
   explicit Impl(const TransportOptions& options) : _opt(options)
   {
      if (!_opt.http) {
         _ctx = MakeTlsContext(_opt);
      }
   }

   ~Impl() { Close(); }

   void Close()
   {
      error_code ignored;
      if (_tls) {
         _tls->lowest_layer().close(ignored);
         _tls.reset();
      }
      if (_tcp) {
         _tcp->close(ignored);
         _tcp.reset();
      }
      _connected = false;
      _loggedIn = false;
      _httpBuf.clear();
   }

   tcp::socket& Lowest() { return _tls ? _tls->next_layer() : *_tcp; }

   // Runs the asynchronous operation started by `start` to its end, or closes
   // the connection when `timeout` (zero: none) passes first.
   template <typename Start>
   error_code Run(std::chrono::milliseconds timeout, const std::string& what, Start&& start)
   {
      error_code result;
      bool done = false;
      start([&](error_code ec) {
         result = ec;
         done = true;
      });
      _io.restart();
      if (timeout.count() > 0) {
         _io.run_for(timeout);
      } else {
         _io.run();
      }
      if (!done) {
         error_code ignored;
         Lowest().close(ignored);
         _io.restart();
         _io.run();
         Close();
         throw CtlError(StatusTransport, what + " timed out after " + Seconds(timeout) +
                                             " (raise --timeout if the agent is just slow)");
      }
      return result;
   }

   void Connect()
   {
      Close();
      tcp::resolver resolver(_io);
      tcp::resolver::results_type endpoints;
      error_code ec = Run(_opt.timeout, "resolving " + _opt.host, [&](auto done) {
         resolver.async_resolve(_opt.host, std::to_string(_opt.port),
                                [&, done](error_code e, tcp::resolver::results_type r) {
                                   endpoints = std::move(r);
                                   done(e);
                                });
      });
      if (ec) {
         throw CtlError(StatusTransport, "cannot resolve host " + _opt.host + ": " + ec.message() +
                                             " (check --host)");
      }
      if (_opt.http) {
         _tcp.emplace(_io);
      } else {
         _tls.emplace(_io, *_ctx);
      }
      std::string target = "connecting to " + _opt.host + ":" + std::to_string(_opt.port);
      ec = Run(_opt.timeout, target, [&](auto done) {
         asio::async_connect(Lowest(), endpoints,
                             [done](error_code e, const tcp::endpoint&) { done(e); });
      });
      if (ec) {
         Close();
         throw CtlError(StatusTransport, ConnectFailureText(_opt, ec.message()));
      }
      Lowest().set_option(tcp::no_delay(true), ec);
      if (_tls) {
         Handshake();
      }
      _connected = true;
   }

   void Handshake()
   {
      error_code parseEc;
      asio::ip::make_address(_opt.host, parseEc);
      if (parseEc) {   // a host name: send it for servers that pick a certificate by name
         SSL_set_tlsext_host_name(_tls->native_handle(), _opt.host.c_str());
      }
      if (!_opt.verifyName.empty()) {
         _tls->set_verify_callback(ssl::host_name_verification(_opt.verifyName));
      }
      std::string where = _opt.host + ":" + std::to_string(_opt.port);
      error_code ec = Run(_opt.timeout, "TLS handshake with " + where, [&](auto done) {
         _tls->async_handshake(ssl::stream_base::client, [done](error_code e) { done(e); });
      });
      if (ec) {
         std::string text = "TLS handshake with " + where + " failed: " + TlsErrorText(ec);
         long verify = SSL_get_verify_result(_tls->native_handle());
         if (verify != X509_V_OK) {
            text += std::string(" (agent certificate: ") + X509_verify_cert_error_string(verify) +
                    ") — check that --ca holds the agent's certificate or its CA" +
                    (_opt.verifyName.empty() ? "" : " and that --verify-name matches its name");
         } else if (ec.category() == asio::error::get_ssl_category() &&
                    (ERR_GET_REASON(ec.value()) == SSL_R_WRONG_VERSION_NUMBER ||
                     ERR_GET_REASON(ec.value()) == SSL_R_PACKET_LENGTH_TOO_LONG)) {
            text += " — the peer does not speak TLS; is the agent in HTTP mode (-h)? then use --http";
         } else if (ec.category() == asio::error::get_ssl_category() &&
                    ERR_GET_REASON(ec.value()) == SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED) {
            text += " — the agent wants a client certificate: pass --cert FILE --key FILE";
         } else if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
            text += " — the agent closed the connection: it may refuse the client certificate "
                    "(check --cert/--key), or it is in HTTP mode (-h; then use --http)";
         }
         Close();
         throw CtlError(StatusTls, text);
      }
      if (!_opt.agentThumbprint.empty()) {
         X509* peer = SSL_get1_peer_certificate(_tls->native_handle());
         if (!peer) {
            Close();
            throw CtlError(StatusTls, "the agent at " + where + " presented no certificate to check "
                                                               "against --agent-thumbprint");
         }
         std::string actual = CertThumbprint(peer);
         X509_free(peer);
         if (actual != _opt.agentThumbprint) {
            Close();
            throw CtlError(StatusTls,
                           "the agent at " + where + " has the certificate thumbprint " + actual +
                               ", not the pinned " + _opt.agentThumbprint +
                               ": this may be another host; if the agent's identity was renewed, "
                               "pin the new one (orxctl thumbprint /usr/share/orx/orx.crt on the "
                               "agent host)");
         }
      }
   }

   std::string ExchangeTls(const std::string& request, std::chrono::milliseconds responseTimeout)
   {
      std::string framed = request + "#";
      error_code ec = Run(_opt.timeout, "sending the request", [&](auto done) {
         asio::async_write(*_tls, asio::buffer(framed),
                           [done](error_code e, size_t) { done(e); });
      });
      if (ec) {
         Close();
         throw CtlError(StatusTransport, "cannot send the request to the agent: " + ec.message());
      }
      std::string answer;
      char buf[16 * 1024];
      AnswerEndFinder finder;
      size_t end;
      while ((end = finder.Find(answer)) == std::string::npos) {
         if (answer.size() > MaxAnswer) {
            Close();
            throw CtlError(StatusMalformed, "the agent's answer exceeds " +
                                                std::to_string(MaxAnswer) + " bytes; giving up");
         }
         size_t got = 0;
         ec = Run(responseTimeout, "waiting for the agent's answer", [&](auto done) {
            _tls->async_read_some(asio::buffer(buf), [&got, done](error_code e, size_t n) {
               got = n;
               done(e);
            });
         });
         if (answer.size() + got > answer.capacity()) {
            ReserveLarge(answer, std::max(answer.capacity() * 2, answer.size() + got));
         }
         answer.append(buf, got);
         if (ec) {
            Close();
            throw CtlError(StatusTransport,
                           "the agent closed the connection before its answer was complete (" +
                               ec.message() + "); see /var/log/orx.log on the agent host");
         }
      }
      answer.resize(end);
      return answer;
   }

   std::string ExchangeHttp(const std::string& request, std::chrono::milliseconds responseTimeout)
   {
      http::request<http::string_body> req{http::verb::post, "/", 11};
      req.set(http::field::host, _opt.host + ":" + std::to_string(_opt.port));
      req.set(http::field::user_agent, "orxctl/6.5.0");
      req.set(http::field::content_type, "text/xml");
      req.body() = request;
      req.keep_alive(true);
      req.prepare_payload();

      error_code ec = Run(_opt.timeout, "sending the request", [&](auto done) {
         http::async_write(*_tcp, req, [done](error_code e, size_t) { done(e); });
      });
      if (ec) {
         Close();
         throw CtlError(StatusTransport, "cannot send the request to the agent: " + ec.message());
      }
      http::response_parser<http::string_body> parser;
      parser.body_limit(MaxAnswer);
      ec = Run(responseTimeout, "waiting for the agent's answer", [&](auto done) {
         http::async_read(*_tcp, _httpBuf, parser, [done](error_code e, size_t) { done(e); });
      });
      if (ec) {
         Close();
         throw CtlError(StatusTransport, "no complete HTTP answer from the agent: " + ec.message() +
                                             "; see /var/log/orx.log on the agent host");
      }
      auto res = parser.release();
      if (!res.keep_alive()) {
         Close();
      }
      if (res.result() != http::status::ok) {
         throw CtlError(StatusTransport,
                        "the agent answered HTTP " + std::to_string(res.result_int()) + " " +
                            std::string(res.reason()) +
                            (res.body().empty() ? std::string() : ": " + res.body().substr(0, 200)));
      }
      return std::move(res.body());
   }

   std::string Exchange(const std::string& request, std::chrono::milliseconds responseTimeout)
   {
      if (!_connected) {
         Connect();
      }
      if (_opt.verbose) {
         std::cerr << "> " << request << "\n";
      }
      std::string answer = _opt.http ? ExchangeHttp(request, responseTimeout)
                                     : ExchangeTls(request, responseTimeout);
      if (_opt.verbose) {
         std::cerr << "< " << answer << "\n";
      }
      return answer;
   }

   Response Parse(const std::string& answer)
   {
      if (answer.empty()) {
         throw CtlError(StatusMalformed,
                        "the agent sent an empty answer: it could not parse the request or the "
                        "function failed (wrong arguments, a workspace it did not create); see "
                        "/var/log/orx.log on the agent host");
      }
      std::string why;
      auto response = ParseResponse(answer, why);
      if (!response) {
         throw CtlError(StatusMalformed, "malformed answer from the agent: " + why);
      }
      return std::move(*response); // a log's text can be large
   }

   void EnsureLogin()
   {
      if (_opt.http || (_connected && _loggedIn)) {
         return;
      }
      Response r = Parse(Exchange(BuildRequest("login", {}), _opt.timeout));
      if (r.exitCode == 1005) {
         throw CtlError(StatusLoginRefused,
                        "login refused (exit code 1005): the agent does not accept this client "
                        "certificate; install its certificate as /etc/zentak/orx_client.crt on the "
                        "agent host or use the right --cert/--key");
      }
      if (r.exitCode != 0) {
         throw CtlError(StatusMalformed, "unexpected exit code " + std::to_string(r.exitCode) +
                                             " for login");
      }
      _loggedIn = true;
   }

   Response Call(const std::string& function, const std::vector<std::string>& args,
                 std::chrono::milliseconds responseTimeout)
   {
      if (std::string why = CheckFraming(_opt, function, args); !why.empty()) {
         throw CtlError(StatusUsage, why);
      }
      if (!_opt.http && !AllowedBeforeLogin(function)) {
         EnsureLogin();
      }
      Response r = Parse(Exchange(BuildRequest(function, args), responseTimeout));
      if (!_opt.http && r.exitCode == 1005 && function != "login") {
         Close();   // the agent closes a connection after refusing a call
      }
      return r;
   }

   TransportOptions _opt;
   asio::io_context _io;
   std::shared_ptr<ssl::context> _ctx;
   std::optional<tcp::socket> _tcp;
   std::optional<ssl::stream<tcp::socket>> _tls;
   boost::beast::flat_buffer _httpBuf;
   bool _connected = false;
   bool _loggedIn = false;
};

Session::Session(const TransportOptions& options) : _impl(std::make_unique<Impl>(options)) {}

Session::~Session() = default;

std::string Session::Exchange(const std::string& request, std::chrono::milliseconds responseTimeout)
{
   return _impl->Exchange(request, responseTimeout);
}

void Session::EnsureLogin()
{
   _impl->EnsureLogin();
}

Response Session::Call(const std::string& function, const std::vector<std::string>& args,
                       std::chrono::milliseconds responseTimeout)
{
   return _impl->Call(function, args, responseTimeout);
}

bool Session::LoggedIn() const
{
   return _impl->_connected && _impl->_loggedIn;
}

} // namespace OrxCtl
