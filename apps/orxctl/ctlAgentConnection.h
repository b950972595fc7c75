// One connection to an agent, asynchronous: resolve, connect, TLS handshake
// and identity check, login, then request and answer exchanges; each step
// with its own deadline, and every failure reported one way. Single-host
// commands run it on an io_context of their own (Session), bench and --hosts
// run many on one.
#pragma once

#include "ctlBase.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace OrxCtl {

class TlsPolicy;

// Why a step failed; a status of 0 means it did not.
struct AgentFailure {
   int status = 0;
   std::string text;
   bool timedOut = false;       // a deadline ran out (the status is StatusTransport)
   bool noHttpAnswer = false;   // HTTP: not even an answer's header came (the peer may speak TLS)
   bool afterRequest = false;   // the request went out: the agent may be acting on it
   bool notConnected = false;   // no connection: nothing listened, or nothing answered in time
   explicit operator bool() const { return status != 0; }
};

struct AgentConnectionSettings {
   std::chrono::milliseconds connect{60000};   // each of resolve, connect, TLS handshake
   std::chrono::milliseconds send{60000};      // writing a request
   // The wording of a time-out: "... timed out after N s (raise --timeout ...)"
   // for one agent, "...: connecting took longer than N s" in a fleet's report,
   // which also leaves the hint of a failed connect to the run's end.
   bool fleetWording = false;
   bool keepAlive = true;                      // HTTP: ask the agent to keep the connection
   std::ostream* trace = nullptr;              // --verbose: requests and whole answers
};

// Message for a connection failure; with `hint`, what to check.
std::string ConnectFailureText(const TransportOptions& options, const std::string& reason,
                               bool hint = true);

// What to check when an agent cannot be connected to: "is zentak-orx
// running, in the mode you chose (...)?".
std::string ConnectHint(bool http);

// The HTTP request that carries one request document.
boost::beast::http::request<boost::beast::http::string_body>
AgentHttpRequest(const TransportOptions& agent, const std::string& body, bool keepAlive);

class AgentConnection : public std::enable_shared_from_this<AgentConnection> {
public:
   using Done = std::function<void(const AgentFailure&)>;
   // Takes a piece of the answer as it arrives; true once the answer is
   // complete (TLS framing; over HTTP the message's end decides). May throw
   // CtlError, which ends the exchange with that failure.
   using Piece = std::function<bool(std::string_view)>;
   using Answered = std::function<void(const AgentFailure&, std::string answer)>;

   // tls: the verification policy for this agent (not used over HTTP); it
   // must outlive the connection.
   AgentConnection(boost::asio::io_context& io, const TransportOptions& agent, TlsPolicy* tls,
                   const AgentConnectionSettings& settings);
   ~AgentConnection();

   // Resolves, connects and, over TLS, shakes hands and checks the agent's
   // identity (TlsPolicy::CheckPeer). Closes a connection open before.
   void Open(Done done);

   // TLS: logs in on the open connection (nothing to do over HTTP).
   void Login(Done done);

   // Sends one request document and passes its answer on piece by piece.
   // answerLimit: the deadline of each read (zero: none).
   void Exchange(const std::string& request, std::chrono::milliseconds answerLimit, Piece piece,
                 Done done);

   // Exchange for an answer held whole (up to 1 GiB): the answer document
   // without its framing, empty when the agent sent none.
   void Call(const std::string& request, std::chrono::milliseconds answerLimit, Answered done);

   // Closes the connection; a step in flight ends with a failure.
   void Close();

   // Whether the connection is open: after Open, until a failure, Close, or
   // an HTTP agent that closes after its answer.
   bool IsOpen() const { return _open; }
   bool LoggedIn() const { return _open && _loggedIn; }

private:
   enum class Step { Resolve, Connect, Handshake, Send, Answer };

   boost::asio::ip::tcp::socket& Lowest();
   void Arm(std::chrono::milliseconds limit);
   boost::system::error_code Settle(boost::system::error_code ec);
   void Connect(const boost::asio::ip::tcp::resolver::results_type& endpoints);
   // --verbose: the local address, by which the agent's log names this session.
   void TraceConnected();
   void Handshake();
   void SendDone(const boost::system::error_code& ec);
   void ReadTls();
   void ReadHttpBody();
   std::optional<bool> Take(std::string_view piece);
   void Fail(Step step, const boost::system::error_code& ec);
   void Finish(const AgentFailure& failure);
   AgentFailure StepFailure(Step step, const boost::system::error_code& ec);
   AgentFailure DescribeStepFailure(Step step, const boost::system::error_code& ec);

   boost::asio::io_context& _io;
   TransportOptions _opt;
   TlsPolicy* _policy;
   AgentConnectionSettings _settings;
   boost::asio::ip::tcp::resolver _resolver;
   boost::asio::steady_timer _timer;
   std::optional<boost::asio::ip::tcp::socket> _tcp;
   std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> _tls;
   boost::beast::flat_buffer _httpBuf;
   std::optional<boost::beast::http::response_parser<boost::beast::http::buffer_body>> _parser;
   std::optional<boost::beast::http::request<boost::beast::http::string_body>> _httpRequest;
   std::string _framed;               // TLS: the request and its '#'
   std::string _refusal;              // HTTP: the start of a body that is not an answer
   Piece _piece;
   Done _done;
   std::chrono::milliseconds _answerLimit{0};
   std::chrono::milliseconds _limit{0};   // of the step in flight
   unsigned _armed = 0;                   // which deadline is the step's
   bool _expired = false;                 // the step's deadline ran out
   bool _open = false;
   bool _loggedIn = false;
   char _rd[64 * 1024];
};

} // namespace OrxCtl
