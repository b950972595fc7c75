// Keys, certificates, TLS contexts and TLS streams.
#pragma once

#include "brindle/net.h"
#include "brindle/object.h"

#include <list>
#include <string>
#include <typeinfo>

namespace Brindle::Crypto {

class PrivateKey : public virtual Object {};
class Certificate : public virtual Object {};
class KeyStore : public virtual Object {};

// Reads a PEM private key (passphrase may be empty). Throws Exception with a
// message naming the file and the reason.
void CreatePrivateKey(const std::string& path, const std::string& passphrase, Ref<PrivateKey>& out);
// Reads a PEM certificate. Throws Exception as above.
void CreateCertificate(const std::string& path, const std::string& passphrase, Ref<Certificate>& out);
// Pairs a key with its certificate and chain; throws Exception when the key
// does not match the certificate.
void CreateKeyStore(PrivateKey* key, Certificate* certificate,
                    const std::list<Ref<Certificate>>& chain, Ref<KeyStore>& out);

} // namespace Brindle::Crypto

namespace Brindle::Ssl {

// Initialises the TLS library; dataDirectory is the agent's data directory.
void InitSSL(const std::string& dataDirectory);

// A TLS server context: TLS 1.2 or newer. With verifyPeer, the client's
// certificate is requested in the handshake (a self-signed one is accepted:
// the caller authenticates it by thumbprint; a client without one may still
// connect); without, none is requested.
class SSLContext : public virtual Object {};

void CreateSSLContext(Crypto::KeyStore* keyStore, bool verifyPeer, Ref<SSLContext>& out);

// A TLS stream, already handshaken when the agent receives it.
class SSLStream : public virtual System::Stream {
public:
   // For type == typeid(System::SSLBindingInfo): fills local and peer with the
   // binding information of the two ends; peer describes the client.
   virtual void GetBindingInfo(const std::type_info& type, Ref<System::BindingInfo>& local,
                               Ref<System::BindingInfo>& peer) = 0;
};

} // namespace Brindle::Ssl
