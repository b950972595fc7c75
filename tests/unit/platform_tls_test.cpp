// Keys, certificates, TLS contexts, TLS streams and the TLS listener, driven
// by a real TLS client over loopback.
#include "authdserver.h"
#include "sslstream.h"

#include "brindle/authd.h"
#include "brindle/ssl.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using Brindle::Exception;
using Brindle::Ref;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// Throwaway identities, made once with the openssl tool.

std::string Capture(const std::string& command)
{
   // Runs the command through a shell pipe and collects its standard output in 512-byte chunks
   // until fread returns 0. When popen itself fails, the result is an empty string. The command's
   // exit status from pclose is discarded, so callers judge success only by the text they get
   // back.
   std::string out;
   FILE* pipe = ::popen(command.c_str(), "r");
   if (pipe == nullptr) {
      return out;
   }
   char buffer[512];
   size_t n;
   while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
      out.append(buffer, n);
   }
   ::pclose(pipe);
   return out;
}

void Run(const std::string& command)
{
   // Output and errors are sent to /dev/null so that the openssl tool stays quiet during tests.
   // Any nonzero status from system throws, and the message carries the full command.
   int rc = std::system((command + " >/dev/null 2>&1").c_str());
   if (rc != 0) {
      throw std::runtime_error("command failed: " + command);
   }
}

void WriteFile(const fs::path& path, const std::string& text)
{
   // The temporary stream opens in truncating binary mode, so an existing file is overwritten with
   // exactly the given text.
   std::ofstream(path, std::ios::binary) << text;
}

std::string ReadFile(const fs::path& path)
{
   std::ifstream in(path, std::ios::binary);
   // Reads the whole file as bytes into one string. A file that cannot be opened gives an empty
   // string, because the iterator starts at end of stream.
   return std::string(std::istreambuf_iterator<char>(in), {});
}

// Owns a temporary directory of generated key, certificate and malformed files that every test
// reads. The fingerprint strings come from the openssl tool rather than from the code under test,
// so they act as an independent reference.
struct Identities {
   fs::path dir;
   fs::path serverKey, serverCert;     // EC P-256
   fs::path clientKey, clientCert;     // RSA 2048
   fs::path otherKey;                  // EC, matches neither certificate
   fs::path encryptedKey;              // serverKey under the passphrase "s3cret"
   fs::path garbage, empty;
   std::string serverFingerprint, clientFingerprint;

   // Takes the text after the first '=' and strips trailing newlines and carriage returns. For
   // example, "SHA1 Fingerprint=AB:CD\n" gives "AB:CD". Output without '=' (for example, an error
   // from openssl) throws and includes that output.
   static std::string Fingerprint(const fs::path& cert)
   {
      // "SHA1 Fingerprint=AB:CD:..."
      std::string out = Capture("/usr/bin/openssl x509 -noout -fingerprint -sha1 -in " + cert.string());
      auto eq = out.find('=');
      if (eq == std::string::npos) {
         throw std::runtime_error("no fingerprint from openssl: " + out);
      }
      std::string fp = out.substr(eq + 1);
      while (!fp.empty() && (fp.back() == '\n' || fp.back() == '\r')) {
         fp.pop_back();
      }
      return fp;
   }

   Identities()
   {
      // mkdtemp replaces the XXXXXX in place, so the template must be a writable array rather than
      // a string literal.
      char tmpl[] = "/tmp/platform_tls_test_XXXXXX";
      if (::mkdtemp(tmpl) == nullptr) {
         throw std::runtime_error("mkdtemp failed");
      }
      dir = tmpl;
      serverKey = dir / "server.key";
      serverCert = dir / "server.crt";
      clientKey = dir / "client.key";
      clientCert = dir / "client.crt";
      otherKey = dir / "other.key";
      encryptedKey = dir / "encrypted.key";
      garbage = dir / "garbage.pem";
      empty = dir / "empty.pem";
      const std::string ssl = "/usr/bin/openssl ";
      // Both certificates are self-signed and written with -nodes, so their keys are unencrypted
      // and load with an empty passphrase. The EC pair serves the server side and the RSA pair
      // serves the client.
      Run(ssl + "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=agent -keyout " +
          serverKey.string() + " -out " + serverCert.string());
      Run(ssl + "req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=manager -keyout " + clientKey.string() +
          " -out " + clientCert.string());
      // A fresh EC key of the same curve as the server's, so a mismatch with serverCert comes from
      // the key material itself and not from the algorithm.
      Run(ssl + "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + otherKey.string());
      // Re-encrypts the server key, so the encrypted file still matches serverCert once it is
      // decrypted.
      Run(ssl + "pkey -aes256 -passout pass:s3cret -in " + serverKey.string() + " -out " + encryptedKey.string());
      // Has valid PEM markers but a body that is not base64, so a loader gets past the header and
      // then fails.
      WriteFile(garbage, "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
      WriteFile(empty, "");
      serverFingerprint = Fingerprint(serverCert);
      clientFingerprint = Fingerprint(clientCert);
   }

   ~Identities()
   {
      // The error_code overload keeps remove_all from throwing inside a destructor.
      std::error_code ignored;
      fs::remove_all(dir, ignored);
   }
};

Identities& Ids()
{
   // A function-local static is built on first use, with thread-safe initialisation. The openssl
   // tool therefore runs once per test process, and the directory is removed at program exit.
   static Identities ids;
   return ids;
}

// ---------------------------------------------------------------------------
// Recording completions.

thread_local bool t_insideStartingCall = false;

// Marks the current thread as inside a starting call while it lives.
struct StartingCall {
   // Sets the thread-local flag while the object lives and clears it on destruction, without
   // restoring an earlier value. A completion that runs synchronously inside the guarded call
   // therefore sees true.
   StartingCall() { t_insideStartingCall = true; }
   ~StartingCall() { t_insideStartingCall = false; }
};

// A snapshot of one completion. error is empty when no exception was passed, count is 0 for
// accepts, and thread and ranInsideStartingCall record where the completion ran.
struct CompletionRecord {
   int calls = 0;
   std::string error;
   int count = 0;
   Ref<Brindle::System::Stream> stream;
   std::thread::id thread;
   bool ranInsideStartingCall = false;
};

class Recorder {
public:
   // Runs on whatever thread delivers the completion. It stores a copy of the message, not the
   // Exception pointer, so nothing refers to the caller's exception after the call. notify_all
   // wakes every WaitFor.
   void Record(Brindle::Exception* error, int count, Brindle::System::Stream* stream)
   {
      std::lock_guard<std::mutex> lock(_mutex);
      CompletionRecord r;
      r.error = error != nullptr ? error->GetMessage() : "";
      r.count = count;
      r.stream = stream;
      r.thread = std::this_thread::get_id();
      r.ranInsideStartingCall = t_insideStartingCall;
      _records.push_back(std::move(r));
      _changed.notify_all();
   }

   // Waits until at least n completions arrived; false when time ran out.
   bool WaitFor(size_t n, std::chrono::milliseconds limit = 10s)
   {
      std::unique_lock<std::mutex> lock(_mutex);
      // The predicate form of wait_for handles spurious wakeups and returns the predicate's value
      // at the end, so a late arrival right at the deadline still counts.
      return _changed.wait_for(lock, limit, [&] { return _records.size() >= n; });
   }

   size_t Count()
   {
      std::lock_guard<std::mutex> lock(_mutex);
      return _records.size();
   }

   // Returns a copy made under the lock. at() throws std::out_of_range when fewer than i+1
   // completions have arrived, so call WaitFor first.
   CompletionRecord At(size_t i)
   {
      std::lock_guard<std::mutex> lock(_mutex);
      return _records.at(i);
   }

private:
   std::mutex _mutex;
   std::condition_variable _changed;
   std::vector<CompletionRecord> _records;
};

// The shared_ptr is captured by value, so the recorder outlives a test that has already failed and
// returned while the server still completes the accept. Accepts record a count of 0.
Brindle::System::ServerSocket::AcceptFunctor AcceptInto(const std::shared_ptr<Recorder>& recorder)
{
   return Brindle::System::ServerSocket::AcceptFunctor(
      [recorder](Brindle::System::ServerSocket*, Brindle::Exception* error, Brindle::System::Stream* stream) {
         recorder->Record(error, 0, stream);
      });
}

// Read completions carry no stream, so the record's stream stays null.
Brindle::System::Stream::ReadFunctor ReadInto(const std::shared_ptr<Recorder>& recorder)
{
   return Brindle::System::Stream::ReadFunctor(
      [recorder](Brindle::System::Stream*, Brindle::Exception* error, int count) {
         recorder->Record(error, count, nullptr);
      });
}

// ---------------------------------------------------------------------------
// A TLS client with bounded waits.

class TlsClient {
public:
   // Options is built positionally throughout, for example {true, TLS1_1_VERSION} or {true, 0, 64
   // * 1024}. The field order therefore matters.
   struct Options {
      bool withCertificate = true;
      int maxVersion = 0; // 0: library default
      int receiveBuffer = 0; // 0: the system's; else set before connecting
   };

   explicit TlsClient(const Options& options) : _context(asio::ssl::context::tls_client)
   {
      SSL_CTX* ctx = _context.native_handle();
      if (options.maxVersion != 0) {
         // Let the client offer old protocols so that the server is the one
         // that refuses them.
         SSL_CTX_set_security_level(ctx, 0);
         SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
         // With the floor at TLS 1.0, maxVersion alone sets the top. For example, TLS1_1_VERSION
         // offers only 1.0 and 1.1, which the server must turn down.
         SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
         SSL_CTX_set_max_proto_version(ctx, options.maxVersion);
      }
      if (options.withCertificate) {
         _context.use_certificate_file(Ids().clientCert.string(), asio::ssl::context::pem);
         _context.use_private_key_file(Ids().clientKey.string(), asio::ssl::context::pem);
      }
      // The server's certificate is self-signed, so the client skips verification and checks only
      // what the server does.
      _context.set_verify_mode(asio::ssl::verify_none);
      // The stream is built last because it takes its settings from the context as they stand when
      // it is created, so all context changes must come before it.
      _stream.emplace(_io, _context);
      _receiveBuffer = options.receiveBuffer;
   }

   ~TlsClient() { Abort(); }

   boost::system::error_code ConnectTcp(int port)
   {
      tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
      // Opening the socket explicitly lets the buffer size be applied before async_connect.
      // async_connect then reuses the already open socket. Errors from open and set_option are
      // ignored.
      if (_receiveBuffer > 0) {
         boost::system::error_code ec;
         _stream->next_layer().open(tcp::v4(), ec);
         _stream->next_layer().set_option(asio::socket_base::receive_buffer_size(_receiveBuffer), ec);
      }
      return RunOp([&](auto done) { _stream->next_layer().async_connect(endpoint, done); });
   }

   // patience bounds the handshake, which waits behind everything the
   // server has to do first.
   boost::system::error_code Connect(int port, std::chrono::milliseconds patience = 5s)
   {
      // The TCP connect gets the default 5 s limit. Only the handshake uses patience, since it may
      // queue behind other handshakes on the server.
      auto ec = ConnectTcp(port);
      if (ec) {
         return ec;
      }
      return RunOp([&](auto done) { _stream->async_handshake(asio::ssl::stream_base::client, done); }, patience);
   }

   boost::system::error_code Send(const std::string& data)
   {
      return RunOp([&](auto done) {
         asio::async_write(*_stream, asio::buffer(data),
                           [done](const boost::system::error_code& ec, size_t) { done(ec); });
      });
   }

   // Reads exactly n bytes.
   boost::system::error_code Receive(size_t n, std::string& out)
   {
      // The buffer is sized first because async_read completes only when exactly out.size() bytes
      // have arrived, or on error.
      out.assign(n, '\0');
      return RunOp([&](auto done) {
         asio::async_read(*_stream, asio::buffer(out),
                          [done](const boost::system::error_code& ec, size_t) { done(ec); });
      });
   }

   // Reads until the server ends the connection; returns how it ended.
   boost::system::error_code ReceiveUntilEnd(std::chrono::milliseconds limit)
   {
      // Any data that arrives is read and discarded. The loop returns only on an error, such as
      // end of file, truncation, reset or timed_out, so the result tells how the server ended the
      // session.
      char buffer[256];
      for (;;) {
         auto ec = RunOp(
            [&](auto done) {
               _stream->async_read_some(asio::buffer(buffer),
                                        [done](const boost::system::error_code& e, size_t) { done(e); });
            },
            limit);
         if (ec) {
            return ec;
         }
      }
   }

   // Sends bytes on the bare TCP connection (no TLS).
   boost::system::error_code SendTcp(const std::string& data)
   {
      return RunOp([&](auto done) {
         asio::async_write(_stream->next_layer(), asio::buffer(data),
                           [done](const boost::system::error_code& ec, size_t) { done(ec); });
      });
   }

   // Reads up to n bytes, whatever has arrived.
   boost::system::error_code ReceiveSome(size_t n, std::string& out)
   {
      // got is set from the read handler. For example, asking for 65536 bytes when 1000 have
      // arrived leaves out holding 1000 bytes.
      out.assign(n, '\0');
      size_t got = 0;
      auto ec = RunOp([&](auto done) {
         _stream->async_read_some(asio::buffer(out), [done, &got](const boost::system::error_code& e, size_t count) {
            got = count;
            done(e);
         });
      });
      out.resize(got);
      return ec;
   }

   // Reads the bare TCP connection until the server ends it (no TLS).
   boost::system::error_code ReceiveTcpUntilEnd(std::chrono::milliseconds limit)
   {
      // Reads the socket under the TLS layer, so bytes the server might send are not parsed as
      // TLS. Only the way the connection ends matters.
      char buffer[256];
      for (;;) {
         auto ec = RunOp(
            [&](auto done) {
               _stream->next_layer().async_read_some(asio::buffer(buffer),
                                                     [done](const boost::system::error_code& e, size_t) { done(e); });
            },
            limit);
         if (ec) {
            return ec;
         }
      }
   }

   boost::system::error_code Shutdown()
   {
      // Sends close_notify and completes once the peer's close_notify or an error arrives, bounded
      // by the default 5 s.
      return RunOp([&](auto done) { _stream->async_shutdown(done); });
   }

   void Abort()
   {
      boost::system::error_code ignored;
      // Closing the TCP socket cancels every pending operation on it, which is how RunOp forces a
      // timed-out operation to finish.
      _stream->next_layer().close(ignored);
   }

private:
   // Starts one asynchronous operation and drives the private io_context on this thread until its
   // handler runs or the limit passes. restart is needed because run_one_until leaves the context
   // stopped once it has run out of work. On timeout the socket is closed, and the loop keeps
   // running until the aborted handler has fired, because that handler writes to the local result.
   // Returning earlier would leave it writing to a dead frame. A timeout always reports timed_out,
   // whatever the aborted handler passed.
   template <class Start>
   boost::system::error_code RunOp(Start start, std::chrono::milliseconds limit = 5s)
   {
      std::optional<boost::system::error_code> result;
      start([&result](const boost::system::error_code& ec) { result = ec; });
      _io.restart();
      auto deadline = std::chrono::steady_clock::now() + limit;
      while (!result && std::chrono::steady_clock::now() < deadline) {
         _io.run_one_until(deadline);
      }
      if (!result) {
         Abort();
         _io.restart();
         while (!result) {
            _io.run_one_for(1s);
         }
         return asio::error::timed_out;
      }
      return *result;
   }

   // Members are destroyed in reverse order, so _stream goes before _context and _io, both of
   // which it uses.
   asio::io_context _io;
   int _receiveBuffer = 0;
   asio::ssl::context _context;
   std::optional<asio::ssl::stream<tcp::socket>> _stream;
};

// ---------------------------------------------------------------------------
// Server side set-up.

Ref<Brindle::Ssl::SSLContext> MakeContext(bool verifyPeer)
{
   // Builds the server's TLS context from the unencrypted EC key and its certificate, with an
   // empty chain. verifyPeer is passed straight to CreateSSLContext, and the PeerThumbprint cases
   // show it decides whether the client is asked for a certificate.
   Brindle::Ssl::InitSSL(Ids().dir.string());
   Ref<Brindle::Crypto::PrivateKey> key;
   Ref<Brindle::Crypto::Certificate> certificate;
   Ref<Brindle::Crypto::KeyStore> store;
   Ref<Brindle::Ssl::SSLContext> context;
   Brindle::Crypto::CreatePrivateKey(Ids().serverKey.string(), "", key);
   Brindle::Crypto::CreateCertificate(Ids().serverCert.string(), "", certificate);
   Brindle::Crypto::CreateKeyStore(key.Get(), certificate.Get(), {}, store);
   Brindle::Ssl::CreateSSLContext(store.Get(), verifyPeer, context);
   return context;
}

Ref<Brindle::Detail::AuthdServerImpl> MakeServer(bool verifyPeer)
{
   auto context = MakeContext(verifyPeer);
   Ref<Brindle::Authd::Server> server;
   Brindle::Authd::CreateServer(context.Get(), server);
   // The concrete server type is needed for BindTo, GetLocalPort and the time-limit setters.
   // Binding to port 0 lets the system pick a free port, which GetLocalPort then reports.
   Ref<Brindle::Detail::AuthdServerImpl> impl(dynamic_cast<Brindle::Detail::AuthdServerImpl*>(server.Get()));
   if (!impl) {
      throw std::runtime_error("CreateServer made an unexpected type");
   }
   impl->BindTo("127.0.0.1", 0);
   return impl;
}

class TlsServerTest : public ::testing::Test {
protected:
   void Start(bool verifyPeer = true) { _server = MakeServer(verifyPeer); }

   // Arms one accept and connects a client; returns the agent-side stream.
   Ref<Brindle::System::Stream> AcceptClient(TlsClient& client)
   {
      // The accept is armed before connecting, and Connect returns only after the handshake.
      // EXPECT is used instead of ASSERT because this helper returns a value. A missing accept
      // gives a null stream, which callers test with ASSERT_TRUE.
      auto accepted = std::make_shared<Recorder>();
      _server->Accept(AcceptInto(accepted));
      auto ec = client.Connect(_server->GetLocalPort());
      EXPECT_FALSE(ec) << ec.message();
      if (!accepted->WaitFor(1)) {
         ADD_FAILURE() << "no connection accepted";
         return nullptr;
      }
      auto r = accepted->At(0);
      EXPECT_EQ(r.error, "");
      return r.stream;
   }

   // Reads from the agent-side stream until n bytes arrived.
   std::string ReadBytes(Brindle::System::Stream* stream, size_t n)
   {
      // Each Read gets its own recorder, so one completion per call can be told apart. A read may
      // return fewer bytes than requested; for example, 11 sent bytes may arrive as one read of 11
      // or as several smaller ones. The loop appends until n bytes are in hand.
      std::string got;
      char buffer[64];
      while (got.size() < n) {
         auto recorder = std::make_shared<Recorder>();
         stream->Read(buffer, sizeof buffer, ReadInto(recorder));
         if (!recorder->WaitFor(1)) {
            ADD_FAILURE() << "read did not complete";
            break;
         }
         auto r = recorder->At(0);
         if (!r.error.empty()) {
            ADD_FAILURE() << "read failed: " << r.error;
            break;
         }
         EXPECT_GT(r.count, 0);
         EXPECT_LE(r.count, static_cast<int>(sizeof buffer));
         got.append(buffer, static_cast<size_t>(r.count));
      }
      return got;
   }

   void TearDown() override
   {
      // Closing in TearDown completes any accept still pending and stops listening, so one test's
      // server does not outlive it.
      if (_server) {
         _server->Close();
      }
   }

   Ref<Brindle::Detail::AuthdServerImpl> _server;
};

// ---------------------------------------------------------------------------
// Key and certificate files.

enum class Loader { Key, Certificate };

// file is a pointer to an Identities member, so each case names its file before Ids() has created
// the directory. expected lists substrings that must all appear in the message.
struct BadFileCase {
   const char* name;
   Loader loader;
   fs::path Identities::*file; // null: a path that does not exist
   const char* passphrase;
   std::vector<std::string> expected; // substrings of the message
};

class BadIdentityFile : public ::testing::TestWithParam<BadFileCase> {};

TEST_P(BadIdentityFile, ThrowsNamingFileAndReason)
{
   const auto& c = GetParam();
   // The missing-file path is inside the temporary directory but never created.
   std::string path = c.file != nullptr ? (Ids().*c.file).string() : (Ids().dir / "missing.pem").string();
   try {
      if (c.loader == Loader::Key) {
         Ref<Brindle::Crypto::PrivateKey> key;
         Brindle::Crypto::CreatePrivateKey(path, c.passphrase, key);
      } else {
         Ref<Brindle::Crypto::Certificate> certificate;
         Brindle::Crypto::CreateCertificate(path, c.passphrase, certificate);
      }
      // FAIL records a fatal failure and returns from the test. It is not a Brindle Exception, so
      // the catch below does not swallow it.
      FAIL() << "no exception for " << path;
   } catch (const Exception& e) {
      std::string message = e.GetMessage();
      // Every message must name the offending path as well as each expected reason.
      EXPECT_NE(message.find(path), std::string::npos) << message;
      for (const auto& part : c.expected) {
         EXPECT_NE(message.find(part), std::string::npos) << "'" << part << "' not in: " << message;
      }
   }
}

// The name field becomes each instance's test name through the lambda.
INSTANTIATE_TEST_SUITE_P(
   Files, BadIdentityFile,
   ::testing::Values(
      BadFileCase{"KeyMissing", Loader::Key, nullptr, "", {"cannot read private key ", ": No such file or directory"}},
      BadFileCase{"KeyGarbage", Loader::Key, &Identities::garbage, "", {"cannot read private key ", "no PEM private key"}},
      BadFileCase{"KeyEmpty", Loader::Key, &Identities::empty, "", {"cannot read private key ", "no PEM private key"}},
      BadFileCase{"KeyIsCertificate", Loader::Key, &Identities::serverCert, "", {"no PEM private key"}},
      BadFileCase{"KeyNeedsPassphrase", Loader::Key, &Identities::encryptedKey, "", {"passphrase"}},
      BadFileCase{"KeyWrongPassphrase", Loader::Key, &Identities::encryptedKey, "wrong", {"passphrase is wrong"}},
      BadFileCase{"KeyIsDirectory", Loader::Key, &Identities::dir, "", {"cannot read private key "}},
      BadFileCase{"CertificateMissing", Loader::Certificate, nullptr, "", {"cannot read certificate ", ": No such file or directory"}},
      BadFileCase{"CertificateGarbage", Loader::Certificate, &Identities::garbage, "", {"no PEM certificate in "}},
      BadFileCase{"CertificateEmpty", Loader::Certificate, &Identities::empty, "", {"no PEM certificate in "}},
      BadFileCase{"CertificateIsKey", Loader::Certificate, &Identities::serverKey, "", {"no PEM certificate in "}}),
   [](const auto& info) { return std::string(info.param.name); });

struct GoodKeyCase {
   const char* name;
   fs::path Identities::*file;
   const char* passphrase;
};

class GoodKeyFile : public ::testing::TestWithParam<GoodKeyCase> {};

TEST_P(GoodKeyFile, Loads)
{
   Ref<Brindle::Crypto::PrivateKey> key;
   // Each case must load without throwing and leave a non-null key. The encrypted case proves that
   // the right passphrase is applied.
   ASSERT_NO_THROW(Brindle::Crypto::CreatePrivateKey((Ids().*GetParam().file).string(), GetParam().passphrase, key));
   EXPECT_TRUE(key);
}

INSTANTIATE_TEST_SUITE_P(Files, GoodKeyFile,
                         ::testing::Values(GoodKeyCase{"Ec", &Identities::serverKey, ""},
                                           GoodKeyCase{"Rsa", &Identities::clientKey, ""},
                                           GoodKeyCase{"EncryptedRightPassphrase", &Identities::encryptedKey, "s3cret"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IdentityFiles, CertificateAfterOtherTextAndFirstOfSeveralIsUsed)
{
   // Leading text is skipped; with two certificates the first one counts.
   fs::path bundle = Ids().dir / "bundle.crt";
   // The file holds free text, then the client certificate, then the server certificate. Getting
   // the client's fingerprint proves that leading text is skipped and that the first certificate
   // is taken.
   WriteFile(bundle, "Issued for the agent\n" + ReadFile(Ids().clientCert) + ReadFile(Ids().serverCert));
   Ref<Brindle::Crypto::Certificate> certificate;
   Brindle::Crypto::CreateCertificate(bundle.string(), "", certificate);
   auto* impl = dynamic_cast<Brindle::Detail::CertificateImpl*>(certificate.Get());
   ASSERT_NE(impl, nullptr);
   EXPECT_EQ(Brindle::Detail::CertificateThumbprint(impl->Get()), Ids().clientFingerprint);
}

TEST(IdentityFiles, KeyStoreChecksThatKeyMatchesCertificate)
{
   Ref<Brindle::Crypto::PrivateKey> serverKey, otherKey, clientKey;
   Ref<Brindle::Crypto::Certificate> serverCert;
   Brindle::Crypto::CreatePrivateKey(Ids().serverKey.string(), "", serverKey);
   Brindle::Crypto::CreatePrivateKey(Ids().otherKey.string(), "", otherKey);
   Brindle::Crypto::CreatePrivateKey(Ids().clientKey.string(), "", clientKey);
   Brindle::Crypto::CreateCertificate(Ids().serverCert.string(), "", serverCert);

   Ref<Brindle::Crypto::KeyStore> store;
   // The matching server pair must build a store. The loop below then tries two kinds of mismatch.
   EXPECT_NO_THROW(Brindle::Crypto::CreateKeyStore(serverKey.Get(), serverCert.Get(), {}, store));
   EXPECT_TRUE(store);

   // otherKey is the same EC algorithm but a different key, and clientKey is RSA. Both must be
   // refused with "does not match" and leave the output empty.
   for (auto* wrong : {otherKey.Get(), clientKey.Get()}) {
      Ref<Brindle::Crypto::KeyStore> bad;
      try {
         Brindle::Crypto::CreateKeyStore(wrong, serverCert.Get(), {}, bad);
         ADD_FAILURE() << "mismatched key accepted";
      } catch (const Exception& e) {
         EXPECT_NE(std::string(e.what()).find("does not match"), std::string::npos) << e.what();
      }
      EXPECT_FALSE(bad);
   }
}

TEST(IdentityFiles, ThumbprintHasTheFingerprintForm)
{
   Ref<Brindle::Crypto::Certificate> certificate;
   Brindle::Crypto::CreateCertificate(Ids().serverCert.string(), "", certificate);
   auto* impl = dynamic_cast<Brindle::Detail::CertificateImpl*>(certificate.Get());
   ASSERT_NE(impl, nullptr);
   std::string thumbprint = Brindle::Detail::CertificateThumbprint(impl->Get());
   EXPECT_EQ(thumbprint, Ids().serverFingerprint);
   // A SHA-1 digest has 20 bytes, written as 40 upper-case hex digits with 19 colons between
   // pairs, which gives 59 characters. The colons fall at every index i with i % 3 == 2, that is
   // 2, 5, and so on up to 56.
   ASSERT_EQ(thumbprint.size(), 59u);
   for (size_t i = 0; i < thumbprint.size(); ++i) {
      if (i % 3 == 2) {
         EXPECT_EQ(thumbprint[i], ':') << i;
      } else {
         EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(thumbprint[i])) ||
                     (thumbprint[i] >= 'A' && thumbprint[i] <= 'F'))
            << thumbprint;
      }
   }
   // A null certificate gives an empty thumbprint rather than throwing.
   EXPECT_EQ(Brindle::Detail::CertificateThumbprint(nullptr), "");
}

// ---------------------------------------------------------------------------
// Sessions.

struct ThumbprintCase {
   // expectClientThumbprint holds only when the server verifies peers and the client has a
   // certificate to send.
   const char* name;
   bool verifyPeer;
   bool clientHasCertificate;
   bool expectClientThumbprint;
};

class PeerThumbprint : public TlsServerTest, public ::testing::WithParamInterface<ThumbprintCase> {};

TEST_P(PeerThumbprint, EchoAndBindingInfo)
{
   const auto& c = GetParam();
   Start(c.verifyPeer);
   TlsClient client({c.clientHasCertificate, 0});
   auto stream = AcceptClient(client);
   ASSERT_TRUE(stream);

   // The agent's accepted socket must not leak into children and must not
   // delay small answers.
   auto* impl = dynamic_cast<Brindle::Detail::SSLStreamImpl*>(stream.Get());
   ASSERT_NE(impl, nullptr);
   // FD_CLOEXEC keeps the descriptor from being inherited across exec. A nonzero TCP_NODELAY turns
   // off Nagle batching for small writes.
   int fd = impl->GetSocket().native_handle();
   EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
   int nodelay = 0;
   socklen_t len = sizeof nodelay;
   ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
   EXPECT_NE(nodelay, 0);

   // Eleven bytes, counting the trailing '#', go client to agent. The larger answer then checks
   // the other direction.
   ASSERT_FALSE(client.Send("<request/>#"));
   EXPECT_EQ(ReadBytes(stream.Get(), 11), "<request/>#");
   // 100003 bytes is well beyond one TLS record, so the client's exact-length Receive checks that
   // the records are joined back in order.
   std::string answer(100000, 'x'); // several TLS records
   answer += "###";
   ASSERT_NO_THROW(stream->Write(answer.data(), static_cast<int>(answer.size())));
   std::string echoed;
   ASSERT_FALSE(client.Receive(answer.size(), echoed));
   EXPECT_EQ(echoed, answer);

   auto* tls = dynamic_cast<Brindle::Ssl::SSLStream*>(stream.Get());
   ASSERT_NE(tls, nullptr);
   Ref<Brindle::System::BindingInfo> local, peer;
   // Asking for SSLBindingInfo fills both the local and the peer information. The peer thumbprint
   // is empty when the server did not ask for a certificate or the client had none.
   tls->GetBindingInfo(typeid(Brindle::System::SSLBindingInfo), local, peer);
   auto* peerInfo = dynamic_cast<Brindle::System::SSLBindingInfo*>(peer.Get());
   auto* localInfo = dynamic_cast<Brindle::System::SSLBindingInfo*>(local.Get());
   ASSERT_NE(peerInfo, nullptr);
   ASSERT_NE(localInfo, nullptr);
   EXPECT_EQ(peerInfo->GetThumbprint(), c.expectClientThumbprint ? Ids().clientFingerprint : "");
   EXPECT_EQ(localInfo->GetThumbprint(), Ids().serverFingerprint);

   // Another kind of binding information: nothing.
   Ref<Brindle::System::BindingInfo> otherLocal, otherPeer;
   // Any other requested type leaves both references null.
   tls->GetBindingInfo(typeid(Brindle::System::BindingInfo), otherLocal, otherPeer);
   EXPECT_FALSE(otherLocal);
   EXPECT_FALSE(otherPeer);
   stream->Close();
}

INSTANTIATE_TEST_SUITE_P(
   Tls, PeerThumbprint,
   ::testing::Values(ThumbprintCase{"VerifyWithClientCertificate", true, true, true},
                     ThumbprintCase{"VerifyWithoutClientCertificate", true, false, false},
                     ThumbprintCase{"NoVerifyDoesNotAskForCertificate", false, true, false},
                     ThumbprintCase{"NoVerifyWithoutClientCertificate", false, false, false}),
   [](const auto& info) { return std::string(info.param.name); });

struct VersionCase {
   const char* name;
   int maxVersion;
   bool accepted;
};

class ProtocolVersion : public TlsServerTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(ProtocolVersion, OnlyTls12AndNewerAreServed)
{
   const auto& c = GetParam();
   Start();
   auto accepted = std::make_shared<Recorder>();
   _server->Accept(AcceptInto(accepted));
   // maxVersion 0 uses the library's default range; otherwise the client can offer nothing above
   // maxVersion.
   TlsClient client({true, c.maxVersion});
   auto ec = client.Connect(_server->GetLocalPort());
   if (c.accepted) {
      EXPECT_FALSE(ec) << ec.message();
      ASSERT_TRUE(accepted->WaitFor(1));
      EXPECT_EQ(accepted->At(0).error, "");
      return;
   }
   // For TLS 1.0 and 1.1 the server must refuse, so Connect has to return an error.
   EXPECT_TRUE(ec) << "the server completed a handshake below TLS 1.2";
   // The refused client never reaches the agent; the same pending accept
   // still yields the next good client.
   EXPECT_FALSE(accepted->WaitFor(1, 300ms));
   TlsClient good({true, 0});
   EXPECT_FALSE(good.Connect(_server->GetLocalPort()));
   ASSERT_TRUE(accepted->WaitFor(1));
   EXPECT_EQ(accepted->At(0).error, "");
   EXPECT_TRUE(accepted->At(0).stream);
}

INSTANTIATE_TEST_SUITE_P(Tls, ProtocolVersion,
                         ::testing::Values(VersionCase{"Tls10", TLS1_VERSION, false},
                                           VersionCase{"Tls11", TLS1_1_VERSION, false},
                                           VersionCase{"Tls12", TLS1_2_VERSION, true},
                                           VersionCase{"Tls13", TLS1_3_VERSION, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ClientEndCase {
   const char* name;
   // graceful chooses between sending close_notify with Shutdown and closing the TCP socket with
   // Abort.
   bool graceful; // close_notify first, or just drop the TCP connection
};

class ClientEnd : public TlsServerTest, public ::testing::WithParamInterface<ClientEndCase> {};

TEST_P(ClientEnd, PendingReadCompletesOnceWithEndOfStream)
{
   Start();
   TlsClient client({true, 0});
   auto stream = AcceptClient(client);
   ASSERT_TRUE(stream);
   auto recorder = std::make_shared<Recorder>();
   char buffer[64];
   // The read is pending before the client ends the session, so the end has to complete a read
   // that is already waiting.
   stream->Read(buffer, sizeof buffer, ReadInto(recorder));
   if (GetParam().graceful) {
      // The result of Shutdown is ignored. Only the agent-side read completion is checked.
      client.Shutdown(); // returns once the server has closed too, or times out
   } else {
      client.Abort();
   }
   ASSERT_TRUE(recorder->WaitFor(1));
   auto r = recorder->At(0);
   // Both ways of ending must give exactly "End of stream" with a count of 0, and a second
   // completion within 200 ms would mean the read was reported twice.
   EXPECT_EQ(r.error, "End of stream");
   EXPECT_EQ(r.count, 0);
   EXPECT_FALSE(recorder->WaitFor(2, 200ms)) << "second completion for one read";
}

INSTANTIATE_TEST_SUITE_P(Tls, ClientEnd,
                         ::testing::Values(ClientEndCase{"CloseNotify", true}, ClientEndCase{"Drop", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TlsServerTest, CloseWithReadPendingCompletesItOnceAndEndsTheStream)
{
   Start();
   TlsClient client({true, 0});
   auto stream = AcceptClient(client);
   ASSERT_TRUE(stream);
   auto recorder = std::make_shared<Recorder>();
   char buffer[64];
   stream->Read(buffer, sizeof buffer, ReadInto(recorder));
   stream->Close();
   stream->Close(); // harmless
   ASSERT_TRUE(recorder->WaitFor(1));
   // Only a non-empty error is required for the read cut short by Close. The exact text is checked
   // only for reads started afterwards.
   EXPECT_FALSE(recorder->At(0).error.empty());
   EXPECT_EQ(recorder->At(0).count, 0);
   EXPECT_FALSE(recorder->WaitFor(2, 200ms)) << "second completion for one read";

   // The client sees the end; later reads and writes fail at once.
   EXPECT_TRUE(client.ReceiveUntilEnd(5s));
   auto after = std::make_shared<Recorder>();
   stream->Read(buffer, sizeof buffer, ReadInto(after));
   ASSERT_TRUE(after->WaitFor(1));
   // A read started after Close completes with "Stream closed", which is distinct from the "End of
   // stream" a peer's end produces. Write reports the same state by throwing.
   EXPECT_EQ(after->At(0).error, "Stream closed");
   EXPECT_THROW(stream->Write("x", 1), Exception);
}

TEST_F(TlsServerTest, IdleCloseEndsTheSessionForTheClient)
{
   Start();
   TlsClient client({true, 0});
   auto stream = AcceptClient(client);
   ASSERT_TRUE(stream);
   stream->Close();
   auto ec = client.ReceiveUntilEnd(5s);
   // eof means the server sent close_notify before closing. stream_truncated means the TCP
   // connection ended without it. Either counts as the session ending.
   EXPECT_TRUE(ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) << ec.message();
}

TEST_F(TlsServerTest, CompletionsNeverRunInsideTheStartingCall)
{
   Start();
   auto accepted = std::make_shared<Recorder>();
   {
      // The guard covers only the Accept call. If the completion ran synchronously inside it,
      // ranInsideStartingCall would be true.
      StartingCall inside;
      _server->Accept(AcceptInto(accepted));
   }
   TlsClient client({true, 0});
   ASSERT_FALSE(client.Connect(_server->GetLocalPort()));
   ASSERT_TRUE(accepted->WaitFor(1));
   auto a = accepted->At(0);
   EXPECT_NE(a.thread, std::this_thread::get_id());
   EXPECT_FALSE(a.ranInsideStartingCall);
   ASSERT_TRUE(a.stream);
   Ref<Brindle::System::Stream> stream = a.stream;

   // A read started from a read completion (on an I/O thread, the agent's
   // way) must complete later, not inside that nested Read.
   struct Chain {
      char buffer[16];
      std::shared_ptr<Recorder> first = std::make_shared<Recorder>();
      std::shared_ptr<Recorder> second = std::make_shared<Recorder>();
   };
   auto chain = std::make_shared<Chain>();
   // The second functor is copied into the first one's capture, so the nested Read can be started
   // from inside the first completion.
   Brindle::System::Stream::ReadFunctor secondDone = ReadInto(chain->second);
   Brindle::System::Stream::ReadFunctor firstDone(
      [chain, secondDone](Brindle::System::Stream* s, Brindle::Exception* error, int count) {
         chain->first->Record(error, count, nullptr);
         // The nested read is started under its own StartingCall on the I/O thread. Its completion
         // must therefore arrive on a later turn, not inside this Read.
         if (error == nullptr) {
            StartingCall inside;
            s->Read(chain->buffer, sizeof chain->buffer, secondDone);
         }
      });
   {
      StartingCall inside;
      stream->Read(chain->buffer, sizeof chain->buffer, firstDone);
   }
   // "b" is sent only after the first read has completed, so each one-byte send satisfies exactly
   // one read, and each count must be 1.
   ASSERT_FALSE(client.Send("a"));
   ASSERT_TRUE(chain->first->WaitFor(1));
   ASSERT_FALSE(client.Send("b"));
   ASSERT_TRUE(chain->second->WaitFor(1));
   for (auto* recorder : {chain->first.get(), chain->second.get()}) {
      auto r = recorder->At(0);
      EXPECT_EQ(r.error, "");
      EXPECT_EQ(r.count, 1);
      EXPECT_NE(r.thread, std::this_thread::get_id());
      EXPECT_FALSE(r.ranInsideStartingCall);
   }
   stream->Close();
}

TEST_F(TlsServerTest, SilentClientDoesNotHoldUpOthers)
{
   Start();
   auto accepted = std::make_shared<Recorder>();
   _server->Accept(AcceptInto(accepted));

   // Connects but never starts the handshake; its time limit is the default
   // 10 seconds, well beyond the wait below.
   TlsClient silent({true, 0});
   // ConnectTcp skips the handshake, so the server holds a connection that never sends a byte
   // while the good client connects.
   ASSERT_FALSE(silent.ConnectTcp(_server->GetLocalPort()));
   TlsClient good({true, 0});
   ASSERT_FALSE(good.Connect(_server->GetLocalPort()));
   ASSERT_TRUE(accepted->WaitFor(1, 5s)) << "a silent client blocked the next one";
   EXPECT_EQ(accepted->At(0).error, "");
   ASSERT_TRUE(accepted->At(0).stream);
}

TEST_F(TlsServerTest, SilentClientIsDroppedAfterTheTimeLimitWithoutReachingTheAgent)
{
   Start();
   // With a 300 ms first-byte limit, the silent connection must be closed (eof or reset) without
   // any accept completion.
   _server->SetFirstByteTimeLimit(300ms);
   auto accepted = std::make_shared<Recorder>();
   _server->Accept(AcceptInto(accepted));
   TlsClient silent({true, 0});
   ASSERT_FALSE(silent.ConnectTcp(_server->GetLocalPort()));
   auto ec = silent.ReceiveTcpUntilEnd(5s);
   EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
   EXPECT_EQ(accepted->Count(), 0u);

   // The pending accept is still good for the next client.
   TlsClient good({true, 0});
   ASSERT_FALSE(good.Connect(_server->GetLocalPort()));
   ASSERT_TRUE(accepted->WaitFor(1));
   EXPECT_EQ(accepted->At(0).error, "");
}

// Plain TCP connections that never send a byte.
class SilentSockets {
public:
   // Each socket does a blocking connect to loopback and then sends nothing. The loop stops at the
   // first failed socket or connect, so Count may be lower than asked, which the test checks.
   SilentSockets(int port, int count)
   {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      for (int i = 0; i < count; ++i) {
         // SOCK_CLOEXEC keeps these descriptors from being inherited by any child process.
         int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
         if (fd < 0) {
            break;
         }
         if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            break;
         }
         _fds.push_back(fd);
      }
   }
   ~SilentSockets()
   {
      for (int fd : _fds) {
         ::close(fd);
      }
   }
   size_t Count() const { return _fds.size(); }

private:
   std::vector<int> _fds;
};

// More silent sockets than there are handshake slots: they take none, so a
// real client still gets through long before their time limit.
TEST_F(TlsServerTest, SilentSocketsDoNotHoldHandshakeSlots)
{
   Start();
   // Silent sockets are kept far longer than the good client waits, so slots
   // they held would stay held; the wait itself is generous for slow builds.
   _server->SetHandshakeTimeLimit(300s);
   _server->SetFirstByteTimeLimit(300s);
   // 300 connections that send nothing.
   SilentSockets silent(_server->GetLocalPort(), 300);
   ASSERT_EQ(silent.Count(), 300u);
   auto accepted = std::make_shared<Recorder>();
   _server->Accept(AcceptInto(accepted));
   TlsClient good({true, 0});
   // The 60 s patience bounds the good client's handshake, so starved slots show up as a failure
   // rather than a hang.
   ASSERT_FALSE(good.Connect(_server->GetLocalPort(), 60s)) << "a real handshake was starved";
   ASSERT_TRUE(accepted->WaitFor(1, 60s));
   EXPECT_EQ(accepted->At(0).error, "");
}

// A client that sends a byte and stops holds a slot only up to the handshake
// time limit.
TEST_F(TlsServerTest, StalledHandshakeIsDroppedAfterItsTimeLimit)
{
   Start();
   _server->SetHandshakeTimeLimit(300ms);
   auto accepted = std::make_shared<Recorder>();
   _server->Accept(AcceptInto(accepted));
   TlsClient stalled({true, 0});
   ASSERT_FALSE(stalled.ConnectTcp(_server->GetLocalPort()));
   // One byte is enough to count as the first byte, so the handshake time limit now applies
   // instead of the first-byte limit. The server must drop the connection after 300 ms and never
   // hand it to the agent.
   ASSERT_FALSE(stalled.SendTcp("\x16"));
   auto ec = stalled.ReceiveTcpUntilEnd(5s);
   EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
   EXPECT_EQ(accepted->Count(), 0u);
}

TEST_F(TlsServerTest, ManyClientsAtOnceAreAllHandedOver)
{
   Start();
   // Each client has its own io_context and connects on its own thread, so up to 12 handshakes are
   // in progress at once.
   constexpr int kClients = 12;
   std::vector<std::unique_ptr<TlsClient>> clients;
   std::vector<std::thread> threads;
   std::atomic<int> connected{0};
   for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<TlsClient>(TlsClient::Options{true, 0}));
   }
   int port = _server->GetLocalPort();
   for (auto& c : clients) {
      // The raw client pointer stays valid because clients outlives the threads, which are all
      // joined below.
      threads.emplace_back([&connected, port, client = c.get()] {
         if (!client->Connect(port)) {
            ++connected;
         }
      });
   }
   // One accept armed at a time, as the agent does.
   std::vector<Ref<Brindle::System::Stream>> streams;
   // Each accept gets a fresh recorder and is armed only after the previous one completed.
   // Connections that finish their handshakes in the meantime must wait for the next accept.
   for (int i = 0; i < kClients; ++i) {
      auto accepted = std::make_shared<Recorder>();
      _server->Accept(AcceptInto(accepted));
      ASSERT_TRUE(accepted->WaitFor(1)) << "accept " << i;
      ASSERT_EQ(accepted->At(0).error, "");
      streams.push_back(accepted->At(0).stream);
   }
   for (auto& t : threads) {
      t.join();
   }
   EXPECT_EQ(connected.load(), kClients);
   for (size_t i = 0; i < streams.size(); ++i) {
      // Checks that all 12 streams are distinct objects, which is 66 pairs, so no connection was
      // handed over twice.
      for (size_t j = i + 1; j < streams.size(); ++j) {
         EXPECT_NE(streams[i].Get(), streams[j].Get());
      }
   }
}

// A write of several megabytes goes out whole and in order (it is handed to
// the connection in pieces).
// size bytes whose value depends on their position, so a lost or repeated
// piece shows.
std::string PositionDependent(size_t size)
{
   // Byte i is 'a' + (7i + i/4096) mod 26. For example, i=0 gives 'a', i=1 gives 'h', and i=4096
   // gives (28672+1) mod 26 = 21, which is 'v'. The i/4096 term shifts each 4096-byte block, so a
   // block lost or repeated at a 26-byte step still shows.
   std::string text(size, '\0');
   for (size_t i = 0; i < size; ++i) {
      text[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
   }
   return text;
}

// Writes data on another thread; error receives the failure text.
std::thread WriteOnAnotherThread(const Ref<Brindle::System::Stream>& stream, const std::string& data,
                                 std::string& error)
{
   // The stream is captured by value, so the Ref keeps it alive. data and error are captured by
   // reference, so the caller must join the thread before either goes out of scope.
   return std::thread([stream, &data, &error] {
      try {
         stream->Write(data.data(), static_cast<int>(data.size()));
      } catch (const Exception& e) {
         error = e.what();
      }
   });
}

TEST_F(TlsServerTest, LargeWriteArrivesWholeAndInOrder)
{
   Start();
   TlsClient client({true, 0});
   auto stream = AcceptClient(client);
   ASSERT_TRUE(stream);
   // 3 MiB plus 7 bytes, 3145735 in all, so the length is not a multiple of any power-of-two piece
   // size.
   const std::string big = PositionDependent(3 * 1024 * 1024 + 7);
   std::string error;
   std::thread writer = WriteOnAnotherThread(stream, big, error);
   std::string received;
   // The client reads exactly big.size() bytes while the writer runs, and the default 5 s limit
   // applies to the whole read.
   const auto ec = client.Receive(big.size(), received);
   writer.join();
   EXPECT_FALSE(ec) << ec.message();
   EXPECT_EQ(error, "");
   // Comparing with == inside EXPECT_TRUE keeps a failure from printing megabytes. The message
   // prints only the sizes.
   EXPECT_TRUE(received == big) << "received " << received.size() << " of " << big.size() << " bytes";
   stream->Close();
}

// Small writes go out on the caller's thread while the send queue has room;
// whatever the size of the writes, a client that stops reading must end them
// with the time limit, never block the writer.
TEST_F(TlsServerTest, WriteToAClientThatDoesNotReadTimesOut)
{
   struct Case {
      const char* name;
      size_t piece;
      size_t pieces; // together far beyond the socket buffers
   };
   // Both cases add up to 64 MiB: one write of 67108864 bytes, or 65536 writes of 1024 bytes.
   const Case cases[] = {{"one large write", 64 * 1024 * 1024, 1}, {"small writes", 1024, 64 * 1024}};
   Start();
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      TlsClient client({true, 0});
      auto stream = AcceptClient(client);
      ASSERT_TRUE(stream);
      auto* impl = dynamic_cast<Brindle::Detail::SSLStreamImpl*>(stream.Get());
      ASSERT_NE(impl, nullptr);
      // A write that makes no progress for 500 ms must fail instead of blocking.
      impl->SetWriteTimeLimit(500ms);
      const std::string piece(c.piece, 'z');
      std::string error;
      size_t written = 0;
      // The loop stops at the first failed write. written then counts the write attempts,
      // including the one that failed.
      for (; written < c.pieces && error.empty(); ++written) {
         try {
            stream->Write(piece.data(), static_cast<int>(piece.size()));
         } catch (const Exception& e) {
            error = e.what();
         }
      }
      ASSERT_FALSE(error.empty()) << "writes to a stuck client returned";
      EXPECT_NE(error.find("timed out"), std::string::npos) << "after " << written << " writes: " << error;
      // After the time-out the stream refuses further writes at once.
      EXPECT_THROW(stream->Write("x", 1), Exception);
   }
}

// The write time limit is on progress: a client that reads slowly but
// steadily for much longer than the limit gets every byte.
TEST_F(TlsServerTest, SlowSteadyReaderGetsAWriteLongerThanTheTimeLimit)
{
   Start();
   // A small receive window: the writer sees the reader's pace, not the
   // kernel's buffers.
   TlsClient client({true, 0, 64 * 1024});
   auto stream = AcceptClient(client);
   ASSERT_TRUE(stream);
   auto* impl = dynamic_cast<Brindle::Detail::SSLStreamImpl*>(stream.Get());
   ASSERT_NE(impl, nullptr);
   // 6 MiB read as 96 chunks of 64 KiB, with a 50 ms pause after each, takes at least about 4.8 s.
   // That is more than twice the 2 s limit, so only a limit measured on progress lets it finish.
   impl->SetWriteTimeLimit(2s);
   const std::string big = PositionDependent(6 * 1024 * 1024);
   std::string error;
   std::thread writer = WriteOnAnotherThread(stream, big, error);
   // At most 64 KiB every 50 ms, about 1.3 MiB/s: more than twice the limit in all.
   std::string received;
   for (int i = 0; i < 100000 && received.size() < big.size(); ++i) {
      std::string piece;
      // Asks for the bytes up to the next 64 KiB boundary, capped by what is left. For example, at
      // 70000 received, 70000 mod 65536 is 4464, so want is 61072. The pause below then runs each
      // time a boundary is reached.
      size_t want = std::min<size_t>(64 * 1024 - received.size() % (64 * 1024), big.size() - received.size());
      // Any read error, including timed_out, ends the loop, and the size check below reports how
      // far it got.
      if (client.ReceiveSome(want, piece)) {
         break;
      }
      received += piece;
      if (received.size() % (64 * 1024) == 0) {
         std::this_thread::sleep_for(50ms);
      }
   }
   writer.join();
   EXPECT_EQ(error, "");
   EXPECT_TRUE(received == big) << "received " << received.size() << " of " << big.size() << " bytes";
   stream->Close();
}

TEST_F(TlsServerTest, CloseCompletesThePendingAcceptAndLaterOnesWithAnError)
{
   Start();
   auto pending = std::make_shared<Recorder>();
   _server->Accept(AcceptInto(pending));
   // Close must complete the accept already pending with an error containing "closed" and no
   // stream.
   _server->Close();
   ASSERT_TRUE(pending->WaitFor(1));
   EXPECT_NE(pending->At(0).error.find("closed"), std::string::npos) << pending->At(0).error;
   EXPECT_FALSE(pending->At(0).stream);

   auto later = std::make_shared<Recorder>();
   _server->Accept(AcceptInto(later));
   // An accept armed after Close also completes, with a "closed" error, instead of waiting
   // forever.
   ASSERT_TRUE(later->WaitFor(1, 5s));
   EXPECT_NE(later->At(0).error.find("closed"), std::string::npos);

   TlsClient client({true, 0});
   // With the listener closed, the TCP connect or the handshake must fail.
   EXPECT_TRUE(client.Connect(_server->GetLocalPort())) << "still listening after Close";
}

TEST_F(TlsServerTest, SecondAcceptWhileOneIsPendingIsRefused)
{
   Start();
   auto first = std::make_shared<Recorder>();
   auto second = std::make_shared<Recorder>();
   _server->Accept(AcceptInto(first));
   // Only one accept may be pending. The second completes with an error, and the first still
   // receives the next client.
   _server->Accept(AcceptInto(second));
   ASSERT_TRUE(second->WaitFor(1));
   EXPECT_FALSE(second->At(0).error.empty());
   TlsClient client({true, 0});
   ASSERT_FALSE(client.Connect(_server->GetLocalPort()));
   ASSERT_TRUE(first->WaitFor(1));
   EXPECT_EQ(first->At(0).error, "");
}

TEST_F(TlsServerTest, PortInUseAndDoubleBindAreRefused)
{
   Start();
   auto other = MakeContext(true);
   Ref<Brindle::Authd::Server> server;
   Brindle::Authd::CreateServer(other.Get(), server);
   auto* impl = dynamic_cast<Brindle::Detail::AuthdServerImpl*>(server.Get());
   ASSERT_NE(impl, nullptr);
   // Binding a second server to the port already in use throws ResourceInUseException. Binding a
   // server that is already bound throws a plain Exception.
   EXPECT_THROW(impl->BindTo("127.0.0.1", _server->GetLocalPort()), Brindle::ResourceInUseException);
   EXPECT_THROW(_server->BindTo("127.0.0.1", 0), Exception);
   server->Close();
}

TEST(AuthdServer, ExitServerClosesTheCreatedServerAndIsHarmlessTwice)
{
   // The server is created after InitServer, so ExitServer must close it, and the pending accept
   // must complete with an error. A second ExitServer must not throw.
   Brindle::Authd::InitServer("test-service", "test", false);
   auto server = MakeServer(true);
   auto pending = std::make_shared<Recorder>();
   server->Accept(AcceptInto(pending));
   Brindle::Authd::ExitServer();
   ASSERT_TRUE(pending->WaitFor(1));
   EXPECT_FALSE(pending->At(0).error.empty());
   EXPECT_NO_THROW(Brindle::Authd::ExitServer());
}

TEST(AuthdServer, AcceptBeforeBindCompletesWithAnError)
{
   auto context = MakeContext(true);
   Ref<Brindle::Authd::Server> server;
   Brindle::Authd::CreateServer(context.Get(), server);
   auto recorder = std::make_shared<Recorder>();
   // The server was never bound, so the accept completes with an error mentioning "Bind".
   server->Accept(AcceptInto(recorder));
   ASSERT_TRUE(recorder->WaitFor(1));
   EXPECT_NE(recorder->At(0).error.find("Bind"), std::string::npos) << recorder->At(0).error;
   server->Close();
}

} // namespace
