/*
 * Checks the transport options and a call's arguments before anything is sent, then runs the agent
 * conversation synchronously over asio. Session forwards to Impl, which owns an io_context, a
 * TlsPolicy on TLS only, and one AgentConnection. Each step starts an asynchronous connection
 * operation and runs the io_context until it ends, turning a reported failure into an exception. A
 * call goes through Prepare (framing check, then login where needed), Connect, the exchange and
 * Refused, which drops the connection after a refusal.
 */
#include "ctlTransport.h"

#include "ctlAgentConnection.h"
#include "ctlNet.h"
#include "ctlStream.h"
#include "ctlTls.h"

#include <iostream>
#include <optional>

namespace OrxCtl {

using namespace Net;

std::string CheckVerification(const TransportOptions& options)
{
   // Every rule below concerns TLS only. They are checked in order, so only the first problem
   // found is reported.
   if (options.http) {
      return {};
   }
   if (!options.verifyName.empty() && options.caFile.empty()) {
      return "--verify-name needs --ca FILE: a host name is only checked on a certificate "
             "that is verified against a CA";
   }
   // --insecure may still go with --accept-new; only a CA file or a pin rules it out.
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
   // Comparing the two emptiness tests is true exactly when one of the pair is given without the
   // other.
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
   // The function name is checked before the arguments, and only the first argument containing '#'
   // is named.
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

class Session::Impl {
public:
   explicit Impl(const TransportOptions& options) : _opt(options)
   {
      // The connection gets a raw pointer into _tlsPolicy; members are destroyed in reverse order,
      // so _conn goes before the policy it points into.
      if (!_opt.http) {
         _tlsPolicy.emplace(_opt);
      }
      AgentConnectionSettings settings;
      settings.connect = _opt.timeout;
      settings.send = _opt.timeout;
      settings.trace = _opt.verbose ? &std::cerr : nullptr;
      _conn = std::make_shared<AgentConnection>(_io, _opt, _tlsPolicy ? &*_tlsPolicy : nullptr,
                                                settings);
   }

   ~Impl()
   {
      _conn->Close();
      Drain();
   }

   // Lets the operations that a Close ended finish.
   void Drain()
   {
      // restart is needed because run leaves the context stopped once it runs out of work, and a
      // later run would otherwise return at once.
      _io.restart();
      _io.run();
   }

   // Runs one step of the connection to its end (each step has its deadline).
   template <typename Start>
   void Run(Start&& start)
   {
      // The callback copies the failure into shared storage, which is read only after run has
      // returned.
      auto failure = std::make_shared<AgentFailure>();
      start([failure](const AgentFailure& f) { *failure = f; });
      _io.restart();
      try {
         _io.run();
      } catch (...) {   // a piece of the answer could not be decoded
         // The connection is closed and drained before the exception is rethrown, so the next call
         // does not resume on a half-read answer.
         _conn->Close();
         Drain();
         throw;
      }
      if (*failure) {
         Throw(*failure);
      }
   }

   [[noreturn]] void Throw(const AgentFailure& f)
   {
      // Not even a header: a TLS agent took the request for a failed handshake.
      if (f.noHttpAnswer && PeerSpeaksTls(_opt)) {
         throw CtlError(StatusTransport,
                        "the agent at " + _opt.host + ":" + std::to_string(_opt.port) +
                           " speaks TLS (its default mode), not plain HTTP: drop --http and "
                           "give the TLS options (--cert/--key and a way to verify the agent)");
      }
      if (f.afterRequest) {
         throw AnswerLostError(f.text);
      }
      if (f.timedOut) {
         throw TimeoutError(f.text);
      }
      throw CtlError(f.status, f.text);
   }

   void Connect()
   {
      if (_conn->IsOpen()) {
         return;
      }
      Run([&](auto done) { _conn->Open(done); });
      // The record notice is printed once per Session; Recorded stays true afterwards, and _noted
      // keeps reconnects from printing it again.
      if (_tlsPolicy && _tlsPolicy->Recorded() && !_noted) {
         (_opt.notices ? *_opt.notices : std::cerr) << "orxctl: " << _tlsPolicy->RecordNotice() << "\n";
         _noted = true;
      }
   }

   std::string Exchange(const std::string& request, std::chrono::milliseconds responseTimeout)
   {
      Connect();
      std::string answer;
      Run([&](auto done) {
         _conn->Call(request, responseTimeout, [&answer, done](const AgentFailure& f, std::string a) {
            answer = std::move(a);
            done(f);
         });
      });
      return answer;
   }

   void EnsureLogin()
   {
      // Over HTTP there is no login; on TLS the login state belongs to the current connection, so
      // after a reconnect this logs in again.
      if (_opt.http || _conn->LoggedIn()) {
         return;
      }
      Connect();
      Run([&](auto done) { _conn->Login(done); });
   }

   void Prepare(const std::string& function, const std::vector<std::string>& args)
   {
      if (std::string why = CheckFraming(_opt, function, args); !why.empty()) {
         throw CtlError(StatusUsage, why);
      }
      // Functions that AllowedBeforeLogin accepts skip the login step on TLS.
      if (!_opt.http && !AllowedBeforeLogin(function, args)) {
         EnsureLogin();
      }
   }

   Response Refused(const std::string& function, Response r)
   {
      // 1005 marks the refusal here. After any refused call except login, the connection is
      // closed, so the next call reconnects and logs in again.
      if (!_opt.http && r.exitCode == 1005 && function != "login") {
         _conn->Close();   // the agent closes a connection after refusing a call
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
      Connect();
      // framed is true on TLS, so the answer ends at its terminator rather than at the
      // connection's end.
      AnswerStream answer(result, !_opt.http);
      uint64_t total = 0;
      // take hands AnswerStream's completion flag back to the connection, and received sees the
      // running total: pieces of 100 and 50 bytes report 100, then 150.
      auto take = [&](std::string_view piece) {
         total += piece.size();
         if (received) {
            received(total);
         }
         return answer.Feed(piece);
      };
      Run([&](auto done) {
         _conn->Exchange(BuildRequest(function, args), responseTimeout, take, done);
      });
      // Finish throws when the answer stopped early or is not a response document; the result text
      // has already gone to `result` piece by piece.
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
   std::shared_ptr<AgentConnection> _conn;
   bool _noted = false;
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
   return _impl->_conn->LoggedIn();
}

} // namespace OrxCtl
