// Fuzzes the client connection of the authd-based mode: a fake TLS stream
// feeds the input to it in chunks and records every answer, inside the
// sandbox of fuzz_support.h.
//
// Input layout: byte 0 holds flags, byte 1 the chunk-size parameter, the rest
// is the byte stream the client sends.
//   bit 0      the client's certificate thumbprint is the accepted one
//   bit 1      the peer's binding information is not of the TLS kind
//   bit 2      the stream is a plain stream, not a TLS stream
//   bit 3      after the last chunk the client closes (error completion)
//   bits 4-5   the n-th write (1 to 3) fails with a platform exception
//   bit 6      the client waits for each answer: no read goes past a '#'
//   byte 1     0: every read gets up to 1024 bytes; otherwise read sizes are
//              drawn from 1 to 4 * byte1 by a small generator seeded with it
#include "fuzz_support.h"
#include "orx_fakes.h"

#include "clientConnection.h"
#include "orxServer.h"

#include "brindle/exception.h"
#include "brindle/net.h"
#include "brindle/ssl.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Brindle::Ref;

// Only reached when the agent hangs; the fuzzer's own -timeout normally
// reports that first.
constexpr auto WaitLimit = 60s;
constexpr size_t HeaderSize = 2;
constexpr int ReadSize = OrxTest::FakeStream::ReadSize;

const std::string AcceptedThumbprint =
   "0F:1E:2D:3C:4B:5A:69:78:87:96:A5:B4:C3:D2:E1:F0:01:23:45:67";
const std::string OtherThumbprint =
   "AA:1E:2D:3C:4B:5A:69:78:87:96:A5:B4:C3:D2:E1:F0:01:23:45:67";

std::string currentInput;

[[noreturn]] void Broken(const std::string& what)
{
   OrxFuzz::Fail(what, currentInput);
}

using OrxTest::FakeBindingInfo;
using OrxTest::FakeServerSocket;
using OrxTest::FakeSslStream;
using OrxTest::FakeStream;
using OrxTest::OtherBindingInfo;

// The agent's own log holds other sessions' scripts, so only a login opens
// it: any first argument that reads as the number 0 selects it ("00", " 0",
// "0x", "+0").
bool SelectsAgentLog(const std::vector<std::string>& args)
{
   if (args.empty()) {
      return false;
   }
   const char* text = args[0].c_str();
   char* end = nullptr;
   const unsigned long value = std::strtoul(text, &end, 10);
   return end != text && value == 0;
}

// A broken stream contract is a crash with the input that caused it.
void ContractBroken(const std::string& what)
{
   Broken("stream contract: " + what);
}

// Read sizes: all 1024, or a fixed sequence drawn from the parameter.
class ChunkSizes {
public:
   explicit ChunkSizes(uint8_t parameter) : _limit(parameter * 4u), _state(parameter) {}
   size_t Next()
   {
      if (_limit == 0) {
         return ReadSize;
      }
      _state = _state * 1103515245u + 12345u;
      return 1 + (_state >> 16) % _limit;
   }

private:
   uint32_t _limit;
   uint32_t _state;
};

// Waits (bounded) until only the harness holds the object: every reference a
// pending operation or a worker took has been given back.
void WaitForOnlyOwner(Brindle::Object* object, const char* what)
{
   const auto deadline = std::chrono::steady_clock::now() + WaitLimit;
   while (object->GetRefCount() != 1) {
      if (std::chrono::steady_clock::now() > deadline) {
         Broken(std::string(what) + " is still referenced after the connection ended (" +
              std::to_string(object->GetRefCount()) + " references)");
      }
      std::this_thread::sleep_for(1ms);
   }
}

} // namespace

void OrxFuzz::SetUpTarget()
{
   OrxTest::contractHook = &ContractBroken;
   OrxTest::waitLimit = std::chrono::duration_cast<std::chrono::milliseconds>(WaitLimit);
}

void OrxFuzz::FuzzOne(const std::string& input)
{
   currentInput = input;
   uint8_t header[HeaderSize] = {};
   std::memcpy(header, input.data(), std::min(input.size(), HeaderSize));
   const uint8_t flags = header[0];
   const std::string stream =
      OrxFuzz::SubstituteWorkspace(input.size() > HeaderSize ? input.substr(HeaderSize) : std::string());

   const bool thumbprintAccepted = (flags & 0x01) != 0;
   const bool peerNotTls = (flags & 0x02) != 0;
   const bool plainStream = (flags & 0x04) != 0;
   const bool peerCloses = (flags & 0x08) != 0;
   const bool waitsForAnswers = (flags & 0x40) != 0;
   const bool loginCanSucceed = thumbprintAccepted && !peerNotTls && !plainStream;

   Ref<Orx::OrxServer> server(
      new Orx::OrxServer(OrxFuzz::FuzzAgent().Functions(), OrxFuzz::FuzzAgent().ClockHandle()));
   server->AddClientCertThumbprint(AcceptedThumbprint);
   Ref<FakeServerSocket> socket(new FakeServerSocket);
   Ref<FakeStream> fake;
   if (plainStream) {
      fake = new FakeStream;
   } else {
      Ref<Brindle::System::BindingInfo> peer;
      if (peerNotTls) {
         peer = new OtherBindingInfo;
      } else {
         peer = new FakeBindingInfo(thumbprintAccepted ? AcceptedThumbprint : OtherThumbprint);
      }
      fake = new FakeSslStream(peer);
   }
   fake->FailWrite((flags >> 4) & 3);

   server->AcceptDone(socket.Get(), nullptr, fake.Get());
   if (server->GetConnectionCount() != 1 || !fake->ReadPending()) {
      Broken("an accepted connection must be registered and reading");
   }

   // The model of the connection: bytes collected since the last answer and
   // the login state.
   std::string collected;
   bool loggedIn = false;
   ChunkSizes sizes(header[1]);
   size_t offset = 0;
   while (offset < stream.size() && !fake->Closed()) {
      size_t length = sizes.Next();
      if (waitsForAnswers) {
         const size_t hash = stream.find('#', offset);
         if (hash != std::string::npos) {
            length = std::min(length, hash + 1 - offset);
         }
      }
      const std::string chunk = stream.substr(offset, length);
      offset += chunk.size();
      fake->Deliver(chunk);
      collected += chunk;
      const size_t hash = collected.find('#');
      if (hash == std::string::npos) {
         // Not complete: the connection must simply read on, answering nothing.
         if (!fake->ReadPending() || fake->Closed()) {
            Broken("an incomplete request did not lead to the next read");
         }
         continue;
      }
      // Bytes behind the first '#' of this read are dropped with the request.
      const std::string request = collected.substr(0, hash);
      collected.clear();
      if (!fake->WaitForReadOrClose()) {
         Broken("the connection neither read again nor closed");
      }

      // The peer sees bytes, not writes: a streamed answer leaves in pieces
      // with "###" joined to its last one.
      const auto writes = fake->TakeWrites();
      const bool writeFailed =
         std::any_of(writes.begin(), writes.end(), [](const OrxTest::WriteRecord& w) { return w.failed; });
      std::string answer;
      for (const auto& write : writes) {
         if (write.bytes.empty()) {
            Broken("an answer must never make an empty write");
         }
         answer += write.bytes;
      }
      const bool terminated = answer.size() >= 3 && answer.compare(answer.size() - 3, 3, "###") == 0;
      if (!terminated && !writeFailed) {
         Broken("an answer must be the response text, if any, then \"###\"");
      }
      if (!terminated) {
         // Cut short by the failed write, and never terminated so that the
         // peer cannot take the part for a whole answer.
         if (!fake->Closed()) {
            Broken("the connection stayed open after an answer was cut short");
         }
         break;
      }
      const std::string response = answer.substr(0, answer.size() - 3);

      std::string function;
      std::vector<std::string> args;
      const bool parses = OrxFuzz::ParseForModel(request, function, args);
      const bool allowed = !parses || function == "login" || function == "getstatus" ||
                           (function == "getlog" && !SelectsAgentLog(args)) || loggedIn;
      bool expectClose = writeFailed;
      if (!allowed) {
         if (response != OrxFuzz::NotAuthorized()) {
            Broken("a call of '" + function + "' before login must be refused with 1005, got: " + response);
         }
         expectClose = true;
      } else if (parses && function == "login") {
         const std::string& expected = loginCanSucceed ? OrxFuzz::EmptySuccess() : OrxFuzz::NotAuthorized();
         if (response != expected) {
            Broken("login answered " + response + ", expected " + expected);
         }
         loggedIn = loggedIn || loginCanSucceed;
      } else {
         OrxFuzz::CheckDispatchedAnswer(request, response, currentInput);
      }

      if (expectClose != fake->Closed()) {
         Broken(expectClose ? "the connection stayed open after a refused call or a failed write"
                          : "the connection closed after an answered call");
      }
      if (expectClose && server->GetConnectionCount() != 0) {
         Broken("a closed connection is still registered");
      }
   }

   if (!fake->Closed()) {
      if (peerCloses) {
         fake->Fail("connection closed by peer");
         if (fake->ReadPending()) {
            Broken("the connection read again after its peer closed");
         }
      } else {
         // As the agent lets go of a connection: closed (which also ends its
         // idle deadline), then unregistered.
         for (const auto& connection : server->GetConnections()) {
            connection->CloseIfIdle(false);
            server->CloseClientConnection(connection);
         }
         fake->DropPending();
      }
   }
   if (server->GetConnectionCount() != 0) {
      Broken("an ended connection is still registered");
   }
   socket->DropPending();
   // The connection is gone once nothing holds the stream or the server.
   WaitForOnlyOwner(fake.Get(), "the stream");
   WaitForOnlyOwner(server.Get(), "the server");
}
