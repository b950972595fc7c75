// The fixture of the orxctl command-line tests: small in-test agents on
// 127.0.0.1, and the command lines that reach them.
#pragma once

#include "ctlMain.h"
#include "ctlProtocol.h"
#include "ctlTestServers.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace CtlTest;
namespace fs = std::filesystem;

namespace {

// A port with nothing listening on it.
inline unsigned short FreePort()
{
   // Binding port 0 lets the system choose the port. The acceptor closes when the function
   // returns, so the port is free but not reserved.
   asio::io_context io;
   tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
   return a.local_endpoint().port();
}

class CtlTestBase : public IdentitySuite {
protected:

   std::vector<std::string> Http(unsigned short port, std::vector<std::string> rest)
   {
      // A 20-second timeout and the given port come before the test's own arguments.
      std::vector<std::string> a = {"--http", "--port", std::to_string(port), "--timeout", "20"};
      a.insert(a.end(), rest.begin(), rest.end());
      return a;
   }

   std::vector<std::string> Tls(unsigned short port, std::vector<std::string> rest,
                                const std::string& client = "client")
   {
      // Every TLS command line pins the agent's thumbprint from _tp. An empty client name leaves
      // out --cert and --key, giving a client with no identity.
      std::vector<std::string> a = {"--port", std::to_string(port), "--timeout", "20",
                                    "--agent-thumbprint", _tp["agent"]};
      if (!client.empty()) {
         a.insert(a.end(), {"--cert", Path(client + ".crt"), "--key", Path(client + ".key")});
      }
      a.insert(a.end(), rest.begin(), rest.end());
      return a;
   }

public:
   // An agent that accepts the "client" identity and answers ping with its argument.
   static TlsAnswer MiniAgent(const std::string& request, const std::string& peer)
   {
      if (request == "<call function=\"login\"/>") {
         // Login succeeds only for the peer whose thumbprint is the client's, while getstatus
         // answers any peer; other calls from any other peer get 1005 with true as the answer's
         // second value.
         return {Xml(peer == _tp["client"] ? 0 : 1005)};
      }
      if (request.rfind("<call function=\"getstatus\"", 0) == 0) {
         return {Xml(0, "installing\n")};
      }
      if (peer != _tp["client"]) {
         return {Xml(1005), true};
      }
      std::string why;
      const std::string open = "<call function=\"ping\"><arg>";
      if (request.rfind(open, 0) == 0) {
         std::string arg;
         // The text after the opening tags, minus a fixed-length tail, is unescaped into arg and
         // echoed back as the result.
         OrxCtl::XmlUnescape(request.substr(open.size(), request.size() - open.size() - 13), arg);
         return {Xml(0, arg)};
      }
      return {Xml(0)};
   }
};


using HttpCli = CtlTestBase;
using TlsCli = CtlTestBase;

} // namespace
