// TLS for the fakes: keys and certificates made at test time (a test CA, certificates it signs,
// self-signed ones) and an in-process HTTPS server on loopback that presents them.
#pragma once

#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

struct TlsKeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct TlsCertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};

struct TlsCredential {
  std::unique_ptr<EVP_PKEY, TlsKeyDeleter> Key{};
  std::unique_ptr<X509, TlsCertDeleter> Cert{};
  bool ok() const { return Key && Cert; }
};

inline bool addCertExtension(X509* cert, X509V3_CTX& context, int nid, const char* value) {
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) return false;
  const bool added = X509_add_ext(cert, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// A P-256 key and a certificate valid from an hour ago for a day. `altNames` is the
// subjectAltName in OpenSSL's form ("IP:127.0.0.1,DNS:localhost"); empty for a CA. Signed by
// `issuer`, or by itself when `issuer` is null.
inline TlsCredential makeCredential(const char* commonName, const char* altNames, bool isCA,
                                    const TlsCredential* issuer) {
  static long serial = 1000;
  TlsCredential made;
  made.Key.reset(EVP_EC_gen("P-256"));
  made.Cert.reset(X509_new());
  if (!made.ok()) return {};
  X509* cert = made.Cert.get();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, made.Key.get());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer->Cert.get() : cert;
  EVP_PKEY* signingKey = issuer != nullptr ? issuer->Key.get() : made.Key.get();
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, signer, cert, nullptr, nullptr, 0);
  bool extended =
      addCertExtension(cert, context, NID_basic_constraints,
                       isCA ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
      addCertExtension(cert, context, NID_key_usage,
                       isCA ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature") &&
      addCertExtension(cert, context, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) {
    extended = extended && addCertExtension(cert, context, NID_authority_key_identifier, "keyid");
  }
  if (altNames != nullptr && *altNames != '\0') {
    extended = extended && addCertExtension(cert, context, NID_subject_alt_name, altNames);
  }
  if (!extended || X509_sign(cert, signingKey, EVP_sha256()) == 0) return {};
  return made;
}

// Writes the certificate as PEM to `path`; false on failure.
inline bool writeCertificatePEM(const TlsCredential& credential, const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  const bool written = PEM_write_X509(file, credential.Cert.get()) == 1;
  return std::fclose(file) == 0 && written;
}

// An HTTPS server on 127.0.0.1 presenting `identity`. `onlyVersion`, when not 0, is the one TLS
// version it speaks (TLS1_1_VERSION for an outdated server; its security level is lowered so
// that OpenSSL 3 still offers it).
struct TlsFakeServer {
  httplib::SSLServer Http;
  std::thread Listener;
  int Port = -1;

  TlsFakeServer(const TlsCredential& identity, int onlyVersion = 0)
      : Http([&identity, onlyVersion](SSL_CTX& context) {
          if (onlyVersion != 0) {
            SSL_CTX_set_security_level(&context, 0);
            SSL_CTX_set_min_proto_version(&context, onlyVersion);
            SSL_CTX_set_max_proto_version(&context, onlyVersion);
          }
          return identity.ok() && SSL_CTX_use_certificate(&context, identity.Cert.get()) == 1 &&
                 SSL_CTX_use_PrivateKey(&context, identity.Key.get()) == 1;
        }) {
    // Pooled client connections would otherwise keep stop() waiting 5 s on each of them; not
    // 0, which leaves a new connection only 10 ms for its first request (see FakeServer).
    Http.set_keep_alive_timeout(1);
  }

  bool start() {
    if (!Http.is_valid()) return false;
    Port = Http.bind_to_any_port("127.0.0.1");
    if (Port <= 0) return false;
    Listener = std::thread([this] { Http.listen_after_bind(); });
    for (int i = 0; i < 2000 && !Http.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return Http.is_running();
  }

  std::string baseURL() const { return "https://127.0.0.1:" + std::to_string(Port); }

  void stop() {
    Http.stop();
    if (Listener.joinable()) Listener.join();
  }
  ~TlsFakeServer() { stop(); }
};

// True when a client that offers only `version` (and accepts any certificate) completes a
// handshake with the server on 127.0.0.1:`port`: shows that a server meant to speak an old
// version really does.
inline bool tlsHandshakeSucceeds(int port, int version) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) return false;
  SSL_CTX_set_security_level(context, 0);
  SSL_CTX_set_min_proto_version(context, version);
  SSL_CTX_set_max_proto_version(context, version);
  bool done = false;
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const timeval limit{5, 0};
  if (socket >= 0) {
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  if (socket >= 0 &&
      ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    SSL* session = SSL_new(context);
    if (session != nullptr && SSL_set_fd(session, socket) == 1) {
      done = SSL_connect(session) == 1;
      if (done) SSL_shutdown(session);
    }
    SSL_free(session);
  }
  if (socket >= 0) ::close(socket);
  SSL_CTX_free(context);
  return done;
}
