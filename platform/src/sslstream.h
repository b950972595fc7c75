// Platform internals of the TLS code: key and certificate holders, the server
// context and the TLS stream handed to the agent.
#pragma once

#include "brindle/net.h"
#include "brindle/ssl.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace Brindle::Detail {

struct EvpPkeyFree {
   void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
   void operator()(X509* p) const { X509_free(p); }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Writes an error line to the application's log (standard error before the
// application exists).
void LogTlsError(const std::string& message);

// Runs one of the agent's completions; what it throws is logged as "<what>
// completion failed: ..." and goes no further, so the I/O thread goes on.
template <typename Call>
void CallCompletion(const char* what, Call&& call)
{
   try {
      call();
   } catch (const std::exception& e) {
      LogTlsError(std::string(what) + " completion failed: " + e.what());
   } catch (...) {
      LogTlsError(std::string(what) + " completion failed with an unknown exception");
   }
}

// SHA-1 of the certificate's DER form as "AB:01:..." (59 characters); empty
// for a null certificate.
std::string CertificateThumbprint(const X509* certificate);
// The same with SHA-256 (95 characters).
std::string CertificateSha256Fingerprint(const X509* certificate);
// "/CN=mgmt/O=Example"; empty for a null certificate.
std::string CertificateSubject(const X509* certificate);

// A platform object that owns one OpenSSL object.
template <typename Interface, typename Owner>
class OpenSslHolder : public Interface, public ObjectImpl {
public:
   explicit OpenSslHolder(Owner owned) : _owned(std::move(owned)) {}
   typename Owner::pointer Get() const { return _owned.get(); }

private:
   Owner _owned;
};

using PrivateKeyImpl = OpenSslHolder<Crypto::PrivateKey, EvpPkeyPtr>;
using CertificateImpl = OpenSslHolder<Crypto::Certificate, X509Ptr>;

class KeyStoreImpl : public Crypto::KeyStore, public ObjectImpl {
public:
   KeyStoreImpl(Ref<PrivateKeyImpl> key, Ref<CertificateImpl> certificate, std::list<Ref<CertificateImpl>> chain)
      : _key(std::move(key)), _certificate(std::move(certificate)), _chain(std::move(chain)) {}
   PrivateKeyImpl* GetKey() const { return _key.Get(); }
   CertificateImpl* GetCertificate() const { return _certificate.Get(); }
   const std::list<Ref<CertificateImpl>>& GetChain() const { return _chain; }

private:
   Ref<PrivateKeyImpl> _key;
   Ref<CertificateImpl> _certificate;
   std::list<Ref<CertificateImpl>> _chain;
};

class SSLContextImpl : public Ssl::SSLContext, public ObjectImpl {
public:
   SSLContextImpl() : _context(boost::asio::ssl::context::tls_server) {}
   boost::asio::ssl::context& Get() { return _context; }

private:
   boost::asio::ssl::context _context;
};

class SSLBindingInfoImpl : public System::SSLBindingInfo, public ObjectImpl {
public:
   explicit SSLBindingInfoImpl(const X509* certificate)
      : _thumbprint(CertificateThumbprint(certificate)),
        _sha256(CertificateSha256Fingerprint(certificate)),
        _subject(CertificateSubject(certificate))
   {
   }
   const std::string& GetThumbprint() const override { return _thumbprint; }
   const std::string& GetSha256Fingerprint() const override { return _sha256; }
   const std::string& GetSubject() const override { return _subject; }

private:
   std::string _thumbprint;
   std::string _sha256;
   std::string _subject;
};

// One TLS connection. Socket operations run on the stream's strand, so Close
// from any thread is safe against a pending read or write. Two shortcuts run
// on the caller's thread instead, to spare a request two thread hand-offs:
// starting a read, and a small write that the kernel's send queue takes at
// once. Both hold _sessionMutex while they touch the session, and so does
// every strand handler that changes _closed, _handshakeFinished,
// _readPending or _writePending or closes the socket.
class SSLStreamImpl : public Ssl::SSLStream, public ObjectImpl {
public:
   using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
   using Socket = boost::asio::ip::tcp::socket;
   // Called once on the stream's strand; an empty text means success.
   using HandshakeCallback = std::function<void(const std::string& error)>;

   static constexpr std::chrono::seconds kHandshakeTimeLimit{10};
   static constexpr std::chrono::seconds kWriteTimeLimit{60};
   static constexpr std::chrono::seconds kFirstByteTimeLimit{5};
   // Largest write tried on the caller's thread: one TLS record.
   static constexpr std::size_t kInlineWriteLimit = 16 * 1024;

   explicit SSLStreamImpl(SSLContextImpl* context);
   ~SSLStreamImpl() override;

   void Read(char* buffer, int size, const ReadFunctor& done) override;
   void Write(const char* data, std::size_t length) override;
   void Close() override;
   void GetBindingInfo(const std::type_info& type, Ref<System::BindingInfo>& local,
                       Ref<System::BindingInfo>& peer) override;

   // Platform internals, used by the listener.
   Socket& GetSocket() { return _stream.next_layer(); }
   // Waits, with a time limit, for the client's first byte: only then is a
   // handshake worth a slot. The callback runs once on the stream's strand,
   // with false when nothing came in time or the stream was closed (the
   // socket is then closed). Call once, right after the accept.
   void WaitForFirstByte(std::chrono::milliseconds timeLimit, std::function<void(bool arrived)> callback);
   // Runs the server handshake with a time limit; the callback runs on the
   // stream's strand once it has ended. Call once, after the accept. A
   // context other than the stream's own (the listener's was replaced since
   // this stream was made) is the one the handshake presents.
   void StartHandshake(std::chrono::milliseconds timeLimit, SSLContextImpl* context, HandshakeCallback callback);
   // "[::1]:4711" or "127.0.0.1:4711", known after StartHandshake.
   const std::string& GetPeerText() const { return _peerText; }
   std::string GetPeerAddress() const override { return _peerText; }
   // Lets a test or the configuration shorten the time a write may make no
   // progress.
   void SetWriteTimeLimit(std::chrono::milliseconds limit) { _writeTimeLimit = limit.count(); }

private:
   struct WriteState;

   void ReadOnStrand(char* buffer, int size, const ReadFunctor& done);
   // True when the read was started on the caller's thread; false when it
   // must go through the strand (which reports any failure).
   bool TryReadInline(char* buffer, int size, const ReadFunctor& done);
   // Caller holds _sessionMutex, no operation is pending.
   void StartReadNoLock(char* buffer, int size, const ReadFunctor& done);
   // True when every byte went out on the caller's thread; false, with
   // nothing written, when the write must go through the strand. Throws when
   // the write failed (the connection is then closed).
   bool TryWriteInline(const char* data, std::size_t length);
   void ReadDone(const boost::system::error_code& ec, std::size_t count, const ReadFunctor& done);
   void WriteOnStrand(const std::shared_ptr<WriteState>& state);
   void WriteSomeOnStrand(const std::shared_ptr<WriteState>& state);
   // Bytes written but not yet taken by the client (-1: unknown); the first
   // on the strand, the second from any other thread.
   long QueuedBytesOnStrand();
   long QueuedBytes();
   void CallReadDone(const ReadFunctor& done, Exception* error, int count);
   // Close-on-exec, no delay, and the peer's address for the log.
   void PrepareSocketOnStrand();
   void CloseOnStrand();
   // On the strand; takes _sessionMutex.
   void CloseSocketOnStrand();
   // Caller holds _sessionMutex.
   void CloseSocketNoLock();
   std::string DescribeError(const boost::system::error_code& ec) const;

   Ref<SSLContextImpl> _context; // outlives _stream, which uses its SSL_CTX
   Ref<SSLContextImpl> _handshakeContext; // likewise, once the handshake uses it
   Strand _strand;
   boost::asio::ssl::stream<Socket> _stream;
   boost::asio::steady_timer _timer;
   std::string _peerText;
   Ref<SSLBindingInfoImpl> _localInfo;
   Ref<SSLBindingInfoImpl> _peerInfo;
   std::atomic<std::chrono::milliseconds::rep> _writeTimeLimit{
      std::chrono::duration_cast<std::chrono::milliseconds>(kWriteTimeLimit).count()};
   std::atomic<bool> _closeRequested{false};
   // The NoLock members expect their caller to hold it; the OnStrand ones
   // run on _strand.
   std::mutex _sessionMutex;
   // Changed under _sessionMutex (on the strand, or by a read or write on the
   // caller's thread); atomic, as the strand also reads them without it.
   std::atomic<bool> _closed{false};
   std::atomic<bool> _handshakeFinished{false};
   std::atomic<bool> _readPending{false};
   std::atomic<bool> _writePending{false};
   // The socket's send buffer when it was prepared; set before the handshake.
   long _sendBuffer = 0;
   // The following are touched on the strand only.
   bool _prepared = false;
   bool _firstByteSeen = false;
   bool _handshakeTimedOut = false;
};

} // namespace Brindle::Detail
