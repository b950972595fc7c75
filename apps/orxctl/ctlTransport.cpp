#include "ctlTransport.h"

#include "ctlCodec.h"
#include "ctlNet.h"
#include "ctlStream.h"
#include "ctlTls.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <iostream>
#include <optional>

namespace OrxCtl {

using namespace Net;

namespace {

// Largest answer accepted; logs travel inside answers and can be large.
constexpr size_t MaxAnswer = size_t(1) << 30;

std::string Seconds(std::chrono::milliseconds d)
{
   auto ms = d.count();
   return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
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
   if (options.insecure && (!options.caFile.empty() || !options.agentThumbprints.empty())) {
      return "--insecure cannot be combined with --ca or --agent-thumbprint; drop --insecure";
   }
   if (!options.insecure && options.caFile.empty() && options.agentThumbprints.empty() &&
       !options.acceptNew) {
      return "refusing to connect without verifying the agent: pin its certificate with "
             "--agent-thumbprint XX:XX:... (run 'orxctl thumbprint /usr/share/orx/orx.crt' on "
             "the agent host), or verify it with --ca FILE, or record it on first use with "
             "--accept-new (" +
             (options.knownAgentsFile.empty() ? std::string("no known-agents file")
                                              : options.knownAgentsFile + " has no entry") +
             " for " + options.host + "), or accept any agent with --insecure";
   }
   if (options.certFile.empty() != options.keyFile.empty()) {
      return "--cert and --key go together: give both files of the client identity";
   }
   return {};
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

Response ParseAnswer(const std::string& answer)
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
         _tlsPolicy.emplace(_opt);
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
         throw TimeoutError(what + " timed out after " + Seconds(timeout) +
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
         _tls.emplace(_io, _tlsPolicy->Context());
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
      _tlsPolicy->Prepare(*_tls);
      std::string where = _opt.host + ":" + std::to_string(_opt.port);
      error_code ec = Run(_opt.timeout, "TLS handshake with " + where, [&](auto done) {
         _tls->async_handshake(ssl::stream_base::client, [done](error_code e) { done(e); });
      });
      std::string refusal = ec ? _tlsPolicy->HandshakeFailure(ec, *_tls) : _tlsPolicy->CheckPeer(*_tls);
      if (!refusal.empty()) {
         Close();
         throw CtlError(StatusTls, refusal);
      }
      if (_tlsPolicy->Recorded() && !_noted) {
         (_opt.notices ? *_opt.notices : std::cerr) << "orxctl: recorded the agent " << where << " in " << _opt.knownAgentsFile
                   << " (first use)\n";
         _noted = true;
      }
   }

   // Reads until `take` says the answer is complete; take gets each read's bytes.
   void ReadTls(std::chrono::milliseconds responseTimeout,
                const std::function<bool(std::string_view)>& take)
   {
      char buf[16 * 1024];
      while (true) {
         size_t got = 0;
         error_code ec = Run(responseTimeout, "waiting for the agent's answer", [&](auto done) {
            _tls->async_read_some(asio::buffer(buf), [&got, done](error_code e, size_t n) {
               got = n;
               done(e);
            });
         });
         if (got > 0 && take(std::string_view(buf, got))) {
            return;
         }
         if (ec) {
            Close();
            throw CtlError(StatusTransport,
                           "the agent closed the connection before its answer was complete (" +
                               ec.message() + "); see /var/log/orx.log on the agent host");
         }
      }
   }

   void SendTls(const std::string& request)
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
   }

   std::string ExchangeTls(const std::string& request, std::chrono::milliseconds responseTimeout)
   {
      SendTls(request);
      std::string answer;
      AnswerEndFinder finder;
      size_t end = std::string::npos;
      ReadTls(responseTimeout, [&](std::string_view piece) {
         if (answer.size() > MaxAnswer) {
            Close();
            throw CtlError(StatusMalformed, "the agent's answer exceeds " +
                                                std::to_string(MaxAnswer) + " bytes; giving up");
         }
         if (answer.size() + piece.size() > answer.capacity()) {
            ReserveLarge(answer, std::max(answer.capacity() * 2, answer.size() + piece.size()));
         }
         answer.append(piece);
         end = finder.Find(answer);
         return end != std::string::npos;
      });
      answer.resize(end);
      return answer;
   }

   void SendHttp(const std::string& request)
   {
      http::request<http::string_body> req{http::verb::post, "/", 11};
      req.set(http::field::host, _opt.host + ":" + std::to_string(_opt.port));
      req.set(http::field::user_agent, "orxctl/" ORX_VERSION);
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
   }

   // Reads an HTTP answer whose body goes to `take` piece by piece, whether
   // it has a length or comes in chunks.
   void ReadHttp(std::chrono::milliseconds responseTimeout,
                 const std::function<void(std::string_view)>& take)
   {
      http::response_parser<http::buffer_body> parser;
      parser.body_limit(boost::none);
      auto fail = [&](error_code ec) {
         Close();
         throw CtlError(StatusTransport, "no complete HTTP answer from the agent: " + ec.message() +
                                             "; see /var/log/orx.log on the agent host");
      };
      error_code ec = Run(responseTimeout, "waiting for the agent's answer", [&](auto done) {
         http::async_read_header(*_tcp, _httpBuf, parser, [done](error_code e, size_t) { done(e); });
      });
      if (ec) {
         Close();
         if (PeerSpeaksTls(_opt)) {
            throw CtlError(StatusTransport,
                           "the agent at " + _opt.host + ":" + std::to_string(_opt.port) +
                               " speaks TLS (its default mode), not plain HTTP: drop --http and "
                               "give the TLS options (--cert/--key and a way to verify the "
                               "agent)");
         }
         fail(ec);
      }
      const bool ok = parser.get().result() == http::status::ok;
      std::string refusal;
      char buf[64 * 1024];
      while (!parser.is_done()) {
         parser.get().body().data = buf;
         parser.get().body().size = sizeof buf;
         ec = Run(responseTimeout, "waiting for the agent's answer", [&](auto done) {
            http::async_read_some(*_tcp, _httpBuf, parser, [done](error_code e, size_t) { done(e); });
         });
         if (ec && ec != http::error::need_buffer) {
            fail(ec);
         }
         std::string_view piece(buf, sizeof buf - parser.get().body().size);
         if (ok) {
            take(piece);
         } else if (refusal.size() < 200) {
            refusal.append(piece.substr(0, 200 - refusal.size()));
         }
      }
      if (!parser.get().keep_alive()) {
         Close();
      }
      if (!ok) {
         throw CtlError(StatusTransport,
                        "the agent answered HTTP " + std::to_string(parser.get().result_int()) +
                            " " + std::string(parser.get().reason()) +
                            (refusal.empty() ? std::string() : ": " + refusal));
      }
   }

   std::string ExchangeHttp(const std::string& request, std::chrono::milliseconds responseTimeout)
   {
      SendHttp(request);
      std::string answer;
      ReadHttp(responseTimeout, [&](std::string_view piece) {
         if (answer.size() + piece.size() > MaxAnswer) {
            Close();
            throw CtlError(StatusMalformed, "the agent's answer exceeds " +
                                                std::to_string(MaxAnswer) + " bytes; giving up");
         }
         answer.append(piece);
      });
      return answer;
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

   void EnsureLogin()
   {
      if (_opt.http || (_connected && _loggedIn)) {
         return;
      }
      Response r = ParseAnswer(Exchange(BuildRequest("login", {}), _opt.timeout));
      if (r.exitCode == 1005 && _opt.certFile.empty()) {
         throw CtlError(StatusLoginRefused,
                        "login refused (exit code 1005): no client certificate was given, and the "
                        "agent lets in only the one it allows; pass the management identity with "
                        "--cert FILE --key FILE (or cert and key in the configuration file)");
      }
      if (r.exitCode == 1005) {
         throw CtlError(StatusLoginRefused,
                        "login refused (exit code 1005): the agent does not accept the client "
                        "certificate " + _opt.certFile + "; install it as "
                        "/etc/zentak/orx_client.crt on the agent host (zentak-orx-keys "
                        "--client-cert) or use the right --cert/--key");
      }
      if (r.exitCode != 0) {
         throw CtlError(StatusMalformed, "unexpected exit code " + std::to_string(r.exitCode) +
                                             " for login");
      }
      _loggedIn = true;
   }

   void Prepare(const std::string& function, const std::vector<std::string>& args)
   {
      if (std::string why = CheckFraming(_opt, function, args); !why.empty()) {
         throw CtlError(StatusUsage, why);
      }
      if (!_opt.http && !AllowedBeforeLogin(function)) {
         EnsureLogin();
      }
   }

   Response Refused(const std::string& function, Response r)
   {
      if (!_opt.http && r.exitCode == 1005 && function != "login") {
         Close();   // the agent closes a connection after refusing a call
      }
      return r;
   }

   Response Call(const std::string& function, const std::vector<std::string>& args,
                 std::chrono::milliseconds responseTimeout)
   {
      Prepare(function, args);
      std::string answer = Exchange(BuildRequest(function, args), responseTimeout);
      // orxctl checks the other arguments first, so an empty answer to a
      // workspace function means the agent does not know the workspace.
      if (answer.empty() && !args.empty() &&
          (function == "setcustomscriptoption" || function == "runcustomscript")) {
         throw CtlError(StatusMalformed,
                        "the agent does not know the workspace " + args[0] +
                            ": it was not made by this agent, or it has been run already (a run "
                            "removes it), or the agent restarted since; make a new one with "
                            "'orxctl prepare'");
      }
      return Refused(function, ParseAnswer(answer));
   }

   Response CallStreaming(const std::string& function, const std::vector<std::string>& args,
                          std::chrono::milliseconds responseTimeout, const Sink& result,
                          const std::function<void(uint64_t)>& received)
   {
      Prepare(function, args);
      if (!_connected) {
         Connect();
      }
      const std::string request = BuildRequest(function, args);
      if (_opt.verbose) {
         std::cerr << "> " << request << "\n";
      }
      AnswerStream answer(result, !_opt.http);
      uint64_t total = 0;
      auto take = [&](std::string_view piece) {
         total += piece.size();
         if (received) {
            received(total);
         }
         return answer.Feed(piece);
      };
      if (_opt.http) {
         SendHttp(request);
         ReadHttp(responseTimeout, take);
      } else {
         SendTls(request);
         ReadTls(responseTimeout, take);
      }
      Response r = answer.Finish();
      if (_opt.verbose) {
         std::cerr << "< " << ResponseToJson(r) << " (result of " << total
                   << " answer bytes streamed)\n";
      }
      return Refused(function, std::move(r));
   }

   TransportOptions _opt;
   asio::io_context _io;
   std::optional<TlsPolicy> _tlsPolicy;
   bool _noted = false;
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

Response Session::CallStreaming(const std::string& function, const std::vector<std::string>& args,
                               std::chrono::milliseconds responseTimeout,
                               const std::function<void(std::string_view)>& result,
                               const std::function<void(uint64_t)>& received)
{
   return _impl->CallStreaming(function, args, responseTimeout, result, received);
}

bool Session::LoggedIn() const
{
   return _impl->_connected && _impl->_loggedIn;
}

} // namespace OrxCtl
