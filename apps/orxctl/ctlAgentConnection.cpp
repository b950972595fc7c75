/*
 * Drives one asynchronous client connection to an agent: resolve, connect, TLS handshake with a
 * peer check when not in HTTP mode, login, then request and answer exchanges. Every step arms the
 * one timer with Arm before it starts and passes its result through Settle when it ends, so a
 * deadline that closed the socket shows up as a failed step. Open and Exchange keep one completion
 * callback in _done, and Finish takes and clears it, so each started operation reports once and
 * the next may begin only after that. Handlers capture shared_from_this, which keeps the object
 * alive while an operation is pending. Failures are worded by StepFailure, in single-agent or
 * fleet style.
 */
#include "ctlAgentConnection.h"

#include "ctlDecode.h"
#include "ctlNet.h"
#include "ctlProtocol.h"
#include "ctlTls.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <ostream>
#include <sstream>

namespace OrxCtl {

using namespace Net;

namespace {

// Largest answer held whole; logs travel inside answers and can be large.
constexpr size_t MaxAnswer = size_t(1) << 30;

// Whole seconds are written as seconds, anything else as milliseconds: 60000 gives "60 s", 1500
// gives "1500 ms".
std::string Seconds(std::chrono::milliseconds d)
{
   auto ms = d.count();
   return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Always seconds, in default stream formatting: 1500 ms gives "1.5" and 60000 gives "60"; the
// caller appends " s".
std::string FleetSeconds(std::chrono::milliseconds ms)
{
   std::ostringstream s;
   s << static_cast<double>(ms.count()) / 1000;
   return s.str();
}

} // namespace

std::string ConnectHint(bool http)
{
   return std::string("is zentak-orx running, in the mode you chose (") +
          (http ? "--http talks to an agent started with -h"
                : "TLS talks to an agent in its default mode; use --http for one started with -h") +
          ")?";
}

// Without hint the text ends at the reason, as fleet reports want.
std::string ConnectFailureText(const TransportOptions& options, const std::string& reason, bool hint)
{
   return "cannot connect to " + options.host + ":" + std::to_string(options.port) + ": " + reason +
          (hint ? " — " + ConnectHint(options.http) : std::string());
}

http::request<http::string_body> AgentHttpRequest(const TransportOptions& agent,
                                                  const std::string& body, bool keepAlive)
{
   // POST to "/" with version 11, that is HTTP/1.1.
   http::request<http::string_body> req{http::verb::post, "/", 11};
   // A host with a colon is an IPv6 literal and is bracketed in the Host field: "::1" on port 4711
   // gives "[::1]:4711".
   const std::string host =
      agent.host.find(':') != std::string::npos ? "[" + agent.host + "]" : agent.host;
   req.set(http::field::host, host + ":" + std::to_string(agent.port));
   req.set(http::field::user_agent, "orxctl/" ORX_VERSION);
   req.set(http::field::content_type, "text/xml");
   req.body() = body;
   req.keep_alive(keepAlive);
   // Sets Content-Length from the body.
   req.prepare_payload();
   return req;
}

AgentConnection::AgentConnection(asio::io_context& io, const TransportOptions& agent,
                                 TlsPolicy* tls, const AgentConnectionSettings& settings)
   : _io(io), _opt(agent), _policy(tls), _settings(settings), _resolver(io), _timer(io)
{
}

AgentConnection::~AgentConnection() = default;

// The TCP socket under the TLS stream, or the plain one; one of the two must be engaged.
tcp::socket& AgentConnection::Lowest()
{
   return _tls ? _tls->next_layer() : *_tcp;
}

// The deadline of the step that starts now; when it runs out the socket is
// closed and the step ends with an error that is reported as a time-out.
void AgentConnection::Arm(std::chrono::milliseconds limit)
{
   // Each arming gets a fresh number, and the timer handler acts only while its number is still
   // current, so a wait that completed but was queued before a later Settle or Arm does nothing.
   const unsigned armed = ++_armed;
   _expired = false;
   _limit = limit;
   _timer.cancel();
   // A limit of zero or less arms no deadline; the earlier wait is still cancelled.
   if (limit.count() <= 0) {
      return;
   }
   _timer.expires_after(limit);
   _timer.async_wait([self = shared_from_this(), armed](const error_code& ec) {
      if (ec || armed != self->_armed) {
         return;
      }
      self->_expired = true;
      // Expiry cancels any resolve and closes the socket, so the pending operation completes with
      // an error and DescribeStepFailure, seeing _expired, reports a time-out.
      self->_resolver.cancel();
      error_code ignored;
      if (self->_tls || self->_tcp) {
         self->Lowest().close(ignored);
      }
   });
}

// The step ended: its deadline no longer holds. A step that ended just as
// its deadline ran out has lost its socket, so it failed.
error_code AgentConnection::Settle(error_code ec)
{
   // Bumping _armed stops a queued timer handler from closing the socket afterwards; _expired is
   // left as it is for the failure text.
   ++_armed;
   _timer.cancel();
   if (_expired && !ec) {
      ec = asio::error::timed_out;
   }
   return ec;
}

void AgentConnection::Open(Done done)
{
   Close();
   _done = std::move(done);
   _tls.reset();
   _tcp.reset();
   _httpBuf.clear();
   if (_opt.http) {
      _tcp.emplace(_io);
   } else {
      _tls.emplace(_io, _policy->Context());
      _policy->Prepare(*_tls);
   }
   Arm(_settings.connect);
   const std::string port = std::to_string(_opt.port);
   error_code notAddress;
   // A host that parses as an IP address skips the resolver; a one-entry result list is built from
   // it.
   auto address = asio::ip::make_address(_opt.host, notAddress);
   if (!notAddress) {
      Connect(tcp::resolver::results_type::create(tcp::endpoint(address, _opt.port), _opt.host, port));
      return;
   }
   _resolver.async_resolve(_opt.host, port, [self = shared_from_this()](
                                               error_code ec, const tcp::resolver::results_type& r) {
      ec = self->Settle(ec);
      if (ec) {
         self->Fail(Step::Resolve, ec);
         return;
      }
      // The connect gets a full deadline of its own, because Settle ended the one of the resolve.
      self->Arm(self->_settings.connect);
      self->Connect(r);
   });
}

void AgentConnection::Connect(const tcp::resolver::results_type& endpoints)
{
   asio::async_connect(Lowest(), endpoints,
                       [self = shared_from_this()](error_code ec, const tcp::endpoint&) {
                          ec = self->Settle(ec);
                          if (ec) {
                             self->Fail(Step::Connect, ec);
                             return;
                          }
                          error_code ignored;
                          // Nagle is turned off so small requests leave at once; a failure to set
                          // it is ignored.
                          self->Lowest().set_option(tcp::no_delay(true), ignored);
                          self->TraceConnected();
                          if (self->_tls) {
                             self->Handshake();
                             return;
                          }
                          // Over HTTP the connection is usable as soon as TCP is connected.
                          self->_open = true;
                          self->Finish({});
                       });
}

namespace {

// As the agent writes a peer: "[2001:db8::1]:4711", "192.0.2.7:4711".
std::string EndpointText(const tcp::endpoint& endpoint)
{
   auto address = endpoint.address();
   if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
   }
   const std::string port = std::to_string(endpoint.port());
   return address.is_v6() ? "[" + address.to_string() + "]:" + port : address.to_string() + ":" + port;
}

} // namespace

void AgentConnection::TraceConnected()
{
   // Only with --verbose; a local endpoint that cannot be read is silently skipped.
   if (_settings.trace == nullptr) {
      return;
   }
   error_code ec;
   const tcp::endpoint local = Lowest().local_endpoint(ec);
   if (ec) {
      return;
   }
   // The agent's log tags every line of this session with the conn=N of
   // the record that names this address.
   *_settings.trace << "* connected from " << EndpointText(local) << "; the agent's log has this session under "
                    << "the conn=N of its record \"event=connection.accepted peer=" << EndpointText(local) << "\"\n";
}

void AgentConnection::Handshake()
{
   Arm(_settings.connect);
   _tls->async_handshake(ssl::stream_base::client, [self = shared_from_this()](error_code ec) {
      ec = self->Settle(ec);
      if (ec) {
         self->Fail(Step::Handshake, ec);
         return;
      }
      AgentFailure refusal;
      try {
         // An empty text from CheckPeer accepts the agent, any other text refuses it with
         // StatusTls; a CtlError keeps its own status.
         refusal.text = self->_policy->CheckPeer(*self->_tls);
         refusal.status = refusal.text.empty() ? 0 : StatusTls;
      } catch (const CtlError& e) {   // the known-agents file could not be written
         refusal = {e.Status(), e.what()};
      }
      if (refusal) {
         // Closed before reporting, so IsOpen stays false after a refusal.
         self->Close();
         self->Finish(refusal);
         return;
      }
      self->_open = true;
      self->Finish({});
   });
}

void AgentConnection::Login(Done done)
{
   // HTTP has no login; done is called at once, before Login returns.
   if (_opt.http) {
      done({});
      return;
   }
   Call(BuildRequest("login", {}), _opt.timeout,
        [self = shared_from_this(), done = std::move(done)](const AgentFailure& f, std::string answer) {
           if (f) {
              done(f);
              return;
           }
           try {
              Response r = ParseAnswer(answer);
              // Exit code 1005 is a refused login; the message depends on whether a client
              // certificate was given at all.
              if (r.exitCode == 1005 && self->_opt.certFile.empty()) {
                 throw CtlError(StatusLoginRefused,
                                "login refused (exit code 1005): no client certificate was given, "
                                "and the agent lets in only the one it allows; pass the management "
                                "identity with --cert FILE --key FILE (or cert and key in the "
                                "configuration file)");
              }
              if (r.exitCode == 1005) {
                 throw CtlError(StatusLoginRefused,
                                "login refused (exit code 1005): the agent does not accept the "
                                "client certificate " + self->_opt.certFile + "; if the management "
                                "identity was rotated, this is the retired one: use the right "
                                "--cert/--key, the current pair; to allow this one instead, run "
                                "zentak-orx-keys --add-client-cert FILE on the agent host "
                                "(zentak-orx-keys --list shows the thumbprints it allows)");
              }
              if (r.exitCode != 0) {
                 throw CtlError(StatusMalformed, "unexpected exit code " +
                                                    std::to_string(r.exitCode) + " for login");
              }
           } catch (const CtlError& e) {
              // Any CtlError from this block, including those thrown above, ends the login with
              // its status, and _loggedIn stays false.
              done({e.Status(), e.what()});
              return;
           }
           self->_loggedIn = true;
           done({});
        });
}

void AgentConnection::Exchange(const std::string& request, std::chrono::milliseconds answerLimit,
                               Piece piece, Done done)
{
   // Taker and callback stay in members until Finish; only one exchange may be in flight.
   _piece = std::move(piece);
   _done = std::move(done);
   _answerLimit = answerLimit;
   if (_settings.trace) {
      *_settings.trace << "> " << request << "\n";
   }
   Arm(_settings.send);
   auto sent = [self = shared_from_this()](const error_code& ec, size_t) { self->SendDone(ec); };
   if (_tls) {
      // TLS framing ends the request with '#'; the text lives in a member because the asynchronous
      // write reads from it until it completes.
      _framed = request + "#";
      asio::async_write(*_tls, asio::buffer(_framed), sent);
   } else {
      // Kept in a member for the same reason: the write uses it until it completes.
      _httpRequest.emplace(AgentHttpRequest(_opt, request, _settings.keepAlive));
      http::async_write(*_tcp, *_httpRequest, sent);
   }
}

void AgentConnection::SendDone(const error_code& sendEc)
{
   error_code ec = Settle(sendEc);
   if (ec) {
      Fail(Step::Send, ec);
      return;
   }
   if (_tls) {
      ReadTls();
      return;
   }
   // A fresh parser per answer; lifting Beast's body limit leaves the size bound to the taker, as
   // Call's MaxAnswer.
   _parser.emplace();
   _parser->body_limit(boost::none);
   Arm(_answerLimit);
   http::async_read_header(*_tcp, _httpBuf, *_parser, [self = shared_from_this()](error_code e, size_t) {
      e = self->Settle(e);
      if (e) {
         AgentFailure f = self->StepFailure(Step::Answer, e);
         // No header at all sets noHttpAnswer unless a deadline ran out; the connection is closed
         // since its stream state is unknown.
         f.noHttpAnswer = !f.timedOut;
         self->Close();
         self->Finish(f);
         return;
      }
      self->_refusal.clear();
      self->ReadHttpBody();
   });
}

// Passes a piece of the answer on: whether the answer is complete, or
// nothing when the taker refused it, which ended the exchange.
std::optional<bool> AgentConnection::Take(std::string_view piece)
{
   // A CtlError from the taker closes and finishes here; nullopt tells the reader to stop without
   // finishing again.
   try {
      return _piece(piece);
   } catch (const CtlError& e) {
      Close();
      Finish({e.Status(), e.what()});
      return std::nullopt;
   }
}

void AgentConnection::ReadTls()
{
   Arm(_answerLimit);
   _tls->async_read_some(asio::buffer(_rd), [self = shared_from_this()](error_code ec, size_t n) {
      ec = self->Settle(ec);
      // Bytes are handed on even when ec is set, so data that arrived with the close is still
      // seen; a complete answer wins over that error.
      if (n > 0) {
         auto complete = self->Take(std::string_view(self->_rd, n));
         if (!complete || *complete) {
            if (complete) {
               self->Finish({});
            }
            return;
         }
      }
      if (ec) {
         self->Fail(Step::Answer, ec);
         return;
      }
      self->ReadTls();
   });
}

void AgentConnection::ReadHttpBody()
{
   auto& res = _parser->get();
   const bool ok = res.result() == http::status::ok;
   // When the message is complete, a response without keep-alive closes the connection; a status
   // other than 200 fails with up to 200 bytes of its body.
   if (_parser->is_done()) {
      if (!res.keep_alive()) {
         Close();
      }
      if (!ok) {
         Finish({StatusTransport, "the agent answered HTTP " + std::to_string(res.result_int()) +
                                     " " + std::string(res.reason()) +
                                     (_refusal.empty() ? std::string() : ": " + _refusal)});
         return;
      }
      Finish({});
      return;
   }
   // The buffer body writes into _rd and counts down its size, so after a read the bytes received
   // are sizeof _rd minus the size left.
   res.body().data = _rd;
   res.body().size = sizeof _rd;
   Arm(_answerLimit);
   http::async_read_some(*_tcp, _httpBuf, *_parser, [self = shared_from_this(), ok](error_code ec, size_t) {
      ec = self->Settle(ec);
      // need_buffer only means _rd was filled; reading goes on with the buffer reset.
      if (ec && ec != http::error::need_buffer) {
         self->Fail(Step::Answer, ec);
         return;
      }
      std::string_view piece(self->_rd, sizeof self->_rd - self->_parser->get().body().size);
      if (ok) {
         // A 200 body goes to the taker; its "complete" answer is ignored, since over HTTP the
         // parser's end decides, and only a refusal stops reading.
         if (!self->Take(piece)) {
            return;
         }
      } else if (self->_refusal.size() < 200) {
         self->_refusal.append(piece.substr(0, 200 - self->_refusal.size()));
      }
      self->ReadHttpBody();
   });
}

void AgentConnection::Call(const std::string& request, std::chrono::milliseconds answerLimit,
                           Answered done)
{
   // Shared by the taker and the callback, which outlive this call.
   struct Held {
      std::string answer;
      AnswerEndFinder finder;
      size_t end = std::string::npos;
   };
   auto held = std::make_shared<Held>();
   const bool framed = !_opt.http;
   Exchange(
      request, answerLimit,
      [held, framed](std::string_view piece) {
         std::string& answer = held->answer;
         // Past 1 GiB the taker throws, which Take turns into the exchange's failure.
         if (answer.size() + piece.size() > MaxAnswer) {
            throw CtlError(StatusMalformed, "the agent's answer exceeds " +
                                               std::to_string(MaxAnswer) + " bytes; giving up");
         }
         // The capacity asked for is at least double the current one: capacity 64 KiB, answer 60
         // KiB and a piece of 10 KiB ask for 128 KiB.
         if (answer.size() + piece.size() > answer.capacity()) {
            ReserveLarge(answer, std::max(answer.capacity() * 2, answer.size() + piece.size()));
         }
         answer.append(piece);
         // Over HTTP the message's end completes the answer, so pieces never do.
         if (!framed) {
            return false;
         }
         // Searches the whole answer held so far; end is where the terminator is.
         held->end = held->finder.Find(answer);
         return held->end != std::string::npos;
      },
      [self = shared_from_this(), held, framed, done = std::move(done)](const AgentFailure& f) {
         if (f) {
            done(f, {});
            return;
         }
         if (framed) {
            held->answer.resize(held->end);   // anything behind the terminator is not part of it
         }
         if (self->_settings.trace) {
            *self->_settings.trace << "< " << held->answer << "\n";
         }
         // Over HTTP an agent that sent no body gives an empty answer.
         done(f, std::move(held->answer));
      });
}

void AgentConnection::Close()
{
   // Ends any deadline, but calls no callback: operations in flight complete with errors that
   // reach Fail.
   ++_armed;
   _timer.cancel();
   _resolver.cancel();
   error_code ignored;
   if (_tls || _tcp) {
      Lowest().close(ignored);
   }
   _open = false;
   _loggedIn = false;
}

void AgentConnection::Fail(Step step, const error_code& ec)
{
   AgentFailure f = StepFailure(step, ec);
   Close();
   Finish(f);
}

void AgentConnection::Finish(const AgentFailure& failure)
{
   // done is moved out and both members cleared before the call, so done may start a new exchange
   // whose callbacks then stay in place.
   Done done = std::move(_done);
   _done = nullptr;
   _piece = nullptr;
   if (done) {
      done(failure);
   }
}

AgentFailure AgentConnection::StepFailure(Step step, const error_code& ec)
{
   AgentFailure f = DescribeStepFailure(step, ec);
   // Only a failure while waiting for the answer counts as after the request; a failed send does
   // not.
   f.afterRequest = step == Step::Answer;
   f.notConnected = step == Step::Connect;
   return f;
}

AgentFailure AgentConnection::DescribeStepFailure(Step step, const error_code& ec)
{
   const std::string where = _opt.host + ":" + std::to_string(_opt.port);
   // What each step is called when its deadline runs out: for one agent,
   // "<label> timed out after N s"; in a fleet's report, "<failure>: <phase>
   // took longer than N s".
   struct Names {
      std::string label, failure;
      const char* phase;
   };
   // Indexed by Step, so the order must match the enum; Connect needs no failure text since the
   // fleet wording uses ConnectFailureText.
   const Names names[] = {
      {"resolving " + _opt.host, "cannot resolve host " + _opt.host, "connecting"},
      {"connecting to " + where, {}, "connecting"},
      {"TLS handshake with " + where, "TLS handshake with " + where, "connecting"},
      {"sending the request", "cannot send the request to the agent", "sending the request"},
      {"waiting for the agent's answer", "no complete answer from " + where, "waiting for the answer"},
   };
   // For one agent, an answer limit of 30000 ms gives "waiting for the agent's answer timed out
   // after 30 s (raise --timeout ...)"; in a fleet, a send limit of 1500 ms gives "cannot send the
   // request to the agent: sending the request took longer than 1.5 s".
   if (_expired) {
      const Names& n = names[static_cast<int>(step)];
      if (!_settings.fleetWording) {
         return {StatusTransport,
                 n.label + " timed out after " + Seconds(_limit) +
                    " (raise --timeout if the agent is just slow)",
                 true};
      }
      const std::string took = std::string(n.phase) + " took longer than " + FleetSeconds(_limit) + " s";
      return {StatusTransport,
              step == Step::Connect ? ConnectFailureText(_opt, took, false) : n.failure + ": " + took,
              true};
   }
   switch (step) {
   case Step::Resolve:
      return {StatusTransport, "cannot resolve host " + _opt.host + ": " + ec.message() +
                                  (_settings.fleetWording ? "" : " (check --host)")};
   case Step::Connect:
      return {StatusTransport, ConnectFailureText(_opt, ec.message(), !_settings.fleetWording)};
   case Step::Handshake:
      return {StatusTls, _policy->HandshakeFailure(ec, *_tls)};
   case Step::Send:
      return {StatusTransport, "cannot send the request to the agent: " + ec.message()};
   case Step::Answer:
      break;
   }
   // The Answer step, or a step outside the switch, ends here.
   return {StatusTransport,
           _tls ? "the agent closed the connection before its answer was complete (" + ec.message() +
                     "); see /var/log/orx.log on the agent host"
                : "no complete HTTP answer from the agent: " + ec.message() +
                     "; see /var/log/orx.log on the agent host"};
}

} // namespace OrxCtl
