/*
 * Builds client TLS contexts, binds a connection to the peer name it must prove, and words
 * handshake failures. A config that names a CA file gets a new context on each call; other callers
 * share one cached context. ExpectPeer has to run before the handshake, TLSHandshakeError after it
 * has failed.
 */
#include "nostr/relay/tls_context.hpp"

#include <cstdlib>
#include <mutex>

#include <boost/asio/ip/address.hpp>
#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace nostr {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using base::Result;

namespace {

Result<std::shared_ptr<ssl::context>> makeTLSContext(const TLSConfig* cfg) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_verify_mode(ssl::verify_peer);
  boost::system::error_code ec;
  // A CA file takes the place of the system trust store; the two are not combined.
  if (cfg && !cfg->caFile.empty()) {
    ctx->load_verify_file(cfg->caFile, ec);
    if (ec) return base::Fail("tls: loading trust anchors from " + cfg->caFile + ": " + ec.message());
  } else {
    ctx->set_default_verify_paths(ec);
    if (ec) return base::Fail("tls: loading the system trust store: " + ec.message());
  }
  return ctx;
}

Result<std::shared_ptr<ssl::context>> defaultTLSContext() {
  static std::mutex mu;
  static std::shared_ptr<ssl::context> cached;
  static std::string cachedKey;
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "") + '\0';
  };
  // The closing NUL keeps the two values apart: "a" with "bc" and "ab" with "c" give different
  // keys. A changed variable therefore causes a rebuild, while holders of the earlier context keep
  // theirs through the shared_ptr.
  std::string key = env("SSL_CERT_FILE") + env("SSL_CERT_DIR");
  // Held while loading too, so concurrent first callers wait for one build instead of each making
  // their own.
  std::lock_guard lock(mu);
  if (cached && key == cachedKey) return cached;
  auto made = makeTLSContext(nullptr);
  // A failure is not cached, so the next call tries again.
  if (!made) return made;
  cached = *made;
  cachedKey = key;
  return cached;
}

bool isIPLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

Result<std::shared_ptr<ssl::context>> TLSContextFor(const TLSConfig* cfg) {
  return (cfg && !cfg->caFile.empty()) ? makeTLSContext(cfg) : defaultTLSContext();
}

void ExpectPeer(SSL* ssl, const std::string& name) {
  // Server name indication carries host names only, so for an address none is sent and the
  // certificate's IP entries are checked instead.
  if (isIPLiteral(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, name.c_str());
    SSL_set1_host(ssl, name.c_str());
  }
}

base::Error TLSHandshakeError(SSL* ssl, const std::string& name, const std::string& failure) {
  // Checked first because a rejected certificate has a specific reason, which the general failure
  // text may not give.
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK)
    return base::Error("tls: certificate of " + name + " rejected: " + X509_verify_cert_error_string(verify));
  ERR_clear_error();
  return base::Error("tls handshake with " + name + ": " + failure);
}

}  // namespace nostr
