// The load generator: many connections, each with one request in flight.
#include "ctlBench.h"

#include "ctlAgentConnection.h"
#include "ctlNet.h"
#include "ctlProtocol.h"
#include "ctlTls.h"

#include <boost/asio/steady_timer.hpp>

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

// Bench is declared ahead because BenchConn keeps a reference to it, and BenchConn's methods below
// call Bench's members once Bench is defined.
class Bench;

// One client connection, run by callbacks on the bench's io_context. It opens the connection, logs
// in if needed, and sends the bench request. After each answer it either sends again on the same
// connection or reconnects. After a failure it retries after a pause. Every callback captures
// shared_from_this(), so the object stays alive while any open, login, call or timer wait is
// pending.
class BenchConn : public std::enable_shared_from_this<BenchConn> {
public:
   BenchConn(Bench& bench, asio::io_context& io) : _bench(bench), _retry(io) {}
   void Start();
   void Stop();

private:
   void Connect();
   void OpenDone(const AgentFailure& f);
   void SendNext();
   void CallDone(const AgentFailure& f, const std::string& answer);
   void Abandon(const AgentFailure& f);
   void Fail(const AgentFailure& f);
   void End();

   Bench& _bench;
   asio::steady_timer _retry;
   std::shared_ptr<AgentConnection> _conn;
   bool _counted = false;           // a request of the budget is in flight
   // True while an open, login or call is outstanding. Stop cancels the retry timer only when this
   // is false.
   bool _busy = false;
   // Set by End, so a later Stop does not touch the timer of a connection that has already
   // finished.
   bool _stopped = false;
   // With newConnection this is set before connecting, so the latency includes connecting, the
   // handshake and the login. On a kept connection it is set before each call.
   Clock::time_point _requestStart;
};

// Owns the io_context, both timers, the shared request budget and the result. Every connection
// works through this one object. Run returns only after each connection has called Finished and
// the timers have been cancelled, which leaves io.run with no work.
class Bench {
public:
   Bench(const BenchOptions& options, std::ostream& progress)
      : _opt(options), _progress(progress), _tick(_io), _deadline(_io)
   {
      // A login is needed only over TLS, and only for functions that may not be called before
      // login. Over HTTP there is never a login.
      _needLogin = !_opt.transport.http && !AllowedBeforeLogin(_opt.function, _opt.args);
      // The request is built once and sent unchanged on every call of every connection.
      _request = BuildRequest(_opt.function, _opt.args);
      _settings.connect = _opt.transport.timeout;
      _settings.send = _opt.transport.timeout;
      // The TLS policy is built once and each AgentConnection gets a pointer to it. Over HTTP the
      // pointer is null.
      if (!_opt.transport.http) {
         _tlsPolicy.emplace(_opt.transport);
      }
   }

   BenchResult Run()
   {
      _start = Clock::now();
      _lastTick = _start;
      for (int i = 0; i < _opt.connections; ++i) {
         auto conn = std::make_shared<BenchConn>(*this, _io);
         _conns.push_back(conn);
         // _active counts connections that have not yet called Finished. The last one to finish
         // stamps _end.
         ++_active;
         conn->Start();
      }
      // With no request total the run is bounded by time. For example, durationSeconds 2.5 arms
      // the deadline for 2.5 s, and its expiry calls StopAll. If Finished cancels the deadline
      // first, the handler gets an error and does nothing.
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
      // Blocks until no handler is left: every connection has ended and Finished has cancelled
      // both timers.
      _io.run();
      _result.elapsedSeconds = std::chrono::duration<double>(_end - _start).count();
      return std::move(_result);
   }

   // Takes one request from the budget; false when the run is over.
   bool TakeRequest()
   {
      // Once StopAll has run, no request is granted, whatever the budget. With totalRequests 0
      // this is the only way a run ends.
      if (_stopping) {
         return false;
      }
      if (_opt.totalRequests != 0) {
         // Example: with totalRequests 100, the 101st call finds _issued at 100 and returns false.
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
      // The last connection to end stamps the end time and cancels both timers, so io.run can
      // return.
      if (--_active == 0) {
         _end = Clock::now();
         _tick.cancel();
         _deadline.cancel();
      }
   }

   // A call that gets an answer counts as ok even when its exit code is non-zero. _tickCount feeds
   // the per-second rate of the progress line.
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
         // Only the first fatal failure is kept. Its text replaces the earlier firstError, so the
         // report shows the cause of the stop. A failure before any answer and without its own
         // status gets StatusTransport (210).
         if (_result.fatalStatus == 0) {
            _result.fatalStatus = fatalStatus != 0 ? fatalStatus : StatusTransport;
            _result.firstError = text;
         }
         StopAll();
      }
   }

   // Busy connections are not interrupted. They end when their current step next asks for budget
   // or sees Stopping. Idle connections waiting to retry end through Stop.
   void StopAll()
   {
      _stopping = true;
      for (auto& c : _conns) {
         c->Stop();
      }
   }

   bool Stopping() const { return _stopping; }
   const BenchOptions& Options() const { return _opt; }
   // Start calls this once per BenchConn. That single AgentConnection is closed and reopened on
   // each reconnect.
   std::shared_ptr<AgentConnection> Connection()
   {
      return std::make_shared<AgentConnection>(_io, _opt.transport,
                                                _tlsPolicy ? &*_tlsPolicy : nullptr, _settings);
   }
   const std::string& Request() const { return _request; }
   bool NeedLogin() const { return _needLogin; }

private:
   void ScheduleTick()
   {
      _tick.expires_after(std::chrono::seconds(1));
      // Rearms itself each second. It stops when cancelled or when no connection is active.
      _tick.async_wait([this](const error_code& e) {
         if (e || _active == 0) {
            return;
         }
         auto now = Clock::now();
         if (_opt.progress) {
            double secs = std::chrono::duration<double>(now - _start).count();
            // The requests answered since the last tick, divided by the time since then. For
            // example, 480 answers over 1.0 s gives 480/s.
            double rate = static_cast<double>(_tickCount) /
                          std::chrono::duration<double>(now - _lastTick).count();
            std::ostringstream line;
            line << std::fixed << std::setprecision(0) << "[" << std::setw(4) << secs << "s] "
                 << Count(_result.ok, "request") << ", " << rate << "/s, "
                 << Count(_result.errors, "error");
            // On a terminal, "\r" overwrites the same line. Otherwise each tick writes a line of
            // its own.
            _progress << line.str() << (_isTty ? "\r" : "\n") << std::flush;
         }
         _tickCount = 0;
         _lastTick = now;
         ScheduleTick();
      });
   }

   BenchOptions _opt;
   std::ostream& _progress;
   // This tests file descriptor 2 (standard error), not the progress stream itself.
   bool _isTty = isatty(2) == 1;
   // Declared before _tick and _deadline, which the constructor builds from it. Members are
   // constructed in declaration order.
   asio::io_context _io;
   asio::steady_timer _tick;
   asio::steady_timer _deadline;
   std::optional<TlsPolicy> _tlsPolicy;
   AgentConnectionSettings _settings;
   std::vector<std::shared_ptr<BenchConn>> _conns;
   std::string _request;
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

void BenchConn::Start()
{
   _conn = _bench.Connection();
   Connect();
}

void BenchConn::Stop()
{
   // A busy connection is left alone: its pending callback will see Stopping or a spent budget and
   // end. Cancelling the retry timer makes its wait handler call End.
   if (!_busy && !_stopped) {
      // Idle between a failure and its retry: end now.
      _retry.cancel();
   }
}

void BenchConn::End()
{
   _busy = false;
   _stopped = true;
   _conn->Close();
   _bench.Finished();
}

void BenchConn::Connect()
{
   // In newConnection mode the request is taken before opening, so its time includes the
   // connection setup. _counted prevents a second take for a request already taken.
   if (_bench.Options().newConnection && !_counted) {
      if (!_bench.TakeRequest()) {
         End();
         return;
      }
      _counted = true;
      _requestStart = Clock::now();
   }
   _busy = true;
   _conn->Open([self = shared_from_this()](const AgentFailure& f) { self->OpenDone(f); });
}

void BenchConn::OpenDone(const AgentFailure& f)
{
   // A TLS failure (handshake, verification, pin or client identity) abandons the whole run. Any
   // other open failure is retried.
   if (f) {
      // A refused identity (either side) ends the run; else retry.
      f.status == StatusTls ? Abandon(f) : Fail(f);
      return;
   }
   if (!_bench.NeedLogin()) {
      SendNext();
      return;
   }
   _conn->Login([self = shared_from_this()](const AgentFailure& login) {
      if (login) {
         // A transport failure during login is retried. Any other login failure (for example a
         // refused login) is fatal.
         login.status == StatusTransport ? self->Fail(login) : self->Abandon(login);
         return;
      }
      self->SendNext();
   });
}

void BenchConn::SendNext()
{
   // On a kept connection the request is taken here. After a reconnect, CallDone has already taken
   // it, so _counted is true.
   if (!_counted) {
      if (!_bench.TakeRequest()) {
         End();
         return;
      }
      _counted = true;
   }
   if (!_bench.Options().newConnection) {
      _requestStart = Clock::now();   // a kept connection measures the request alone
   }
   _busy = true;
   _conn->Call(_bench.Request(), _bench.Options().transport.timeout,
               [self = shared_from_this()](const AgentFailure& f, std::string answer) {
                  self->CallDone(f, answer);
               });
}

void BenchConn::CallDone(const AgentFailure& f, const std::string& answer)
{
   // A failed call is retried on a new connection. A malformed answer counts as an error but keeps
   // the connection.
   if (f) {
      Fail(f);
      return;
   }
   _busy = false;
   _counted = false;
   auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - _requestStart);
   std::optional<Response> response;
   try {
      response = ParseAnswer(answer);
      // A parse failure lands in Failed with status 0. If no answer has succeeded yet, Failed
      // still stops the whole run.
      _bench.Succeeded(static_cast<uint64_t>(micros.count()), response->exitCode);
   } catch (const CtlError& e) {
      _bench.Failed(e.what(), 0);
   }
   // Over TLS an answer with exit code 1005 leaves the connection closed, as does any connection
   // that is no longer open. Either case forces a reconnect.
   const bool closed = !_conn->IsOpen() || (!_bench.Options().transport.http && response &&
                                            response->exitCode == 1005);   // a refused call closes
   if (_bench.Options().newConnection || closed) {
      _conn->Close();
      // Take the next request before reconnecting so that no connection is
      // opened only to find the budget used up.
      if (!_bench.Options().newConnection) {
         if (!_bench.TakeRequest()) {
            End();
            return;
         }
         _counted = true;
      } else if (!_bench.HasBudget()) {
         End();
         return;
      }
      Connect();
      return;
   }
   SendNext();
}

// The agent refused us: no retry can help.
void BenchConn::Abandon(const AgentFailure& f)
{
   // The failure's own status makes it fatal in Failed, which stops all connections. This
   // connection ends at once instead of retrying.
   _bench.Failed(f.text, f.status);
   End();
}

void BenchConn::Fail(const AgentFailure& f)
{
   _busy = false;
   _conn->Close();
   _counted = false;   // a request in flight used up its budget slot by failing
   _bench.Failed(f.text, 0);
   if (_bench.Stopping()) {
      End();
      return;
   }
   // Retry after a pause so a failing agent is not hammered.
   _retry.expires_after(std::chrono::milliseconds(100));
   // The handler runs with an error when Stop cancels the timer. It ends the connection then, or
   // if stopping began during the pause.
   _retry.async_wait([self = shared_from_this()](const error_code& e) {
      if (e || self->_bench.Stopping()) {
         self->End();
         return;
      }
      self->Connect();
   });
}

} // namespace

// Returns an empty string when bench may call the function. Otherwise it returns the reason. For
// example, "runcustomscript" without allowChanges yields the --allow-changes explanation, and
// "reboot" yields the list of known functions.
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
   // The Bench lives on this stack frame for the whole run. Its timer handlers capture this, which
   // holds because Run returns only after io.run has finished.
   Bench bench(options, progress);
   return bench.Run();
}

} // namespace OrxCtl
