/*
 * Makes a certificate authority and one server certificate with OpenSSL and keeps them as PEM
 * text. The authority comes first, since the server certificate takes its issuer name, key
 * identifier and signature from it. Only the authority's certificate goes to a file, for callers
 * that need a path, and the destructor deletes it.
 */
#include "support/test_certs.hpp"

#include <cstdio>
#include <stdexcept>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace qvtest {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("making test certificate: ") + what);
}

EVP_PKEY* newKey() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  check(k != nullptr, "keygen");
  return k;
}

// Some values are worked out from the certificates in the context: "hash" from cert's own public
// key, "keyid" from the issuer's subject key identifier, which must be there already. X509_add_ext
// stores a copy, so ext is freed here.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* newCert(EVP_PKEY* key, const char* cn, long serial) {
  X509* c = X509_new();
  // The stored number is one below the version's name: 2 means X.509 v3, which extensions need.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Valid from an hour ago until 24 hours ahead, so a slightly slow clock still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return c;
}

std::string pem(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* data;
  long n = BIO_get_mem_data(b, &data);
  // data points into the BIO's own memory, so it is copied before BIO_free.
  std::string out(data, n);
  BIO_free(b);
  return out;
}

std::string pem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, n);
  BIO_free(b);
  return out;
}

}  // namespace

TestCA::TestCA(const std::vector<std::string>& names) {
  EVP_PKEY* caKey = newKey();
  X509* ca = newCert(caKey, "quorvell test CA", 1);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  addExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  addExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(ca, ca, NID_subject_key_identifier, "hash");
  // The signature covers the names and extensions, so it has to come after them.
  check(X509_sign(ca, caKey, EVP_sha256()) > 0, "sign CA");

  EVP_PKEY* key = newKey();
  X509* cert = newCert(key, names.empty() ? "server" : names.front().c_str(), 2);
  X509_set_issuer_name(cert, X509_get_subject_name(ca));
  std::string san;
  for (const auto& n : names) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(n, ec);
    if (!san.empty()) san += ",";
    san += (ec ? "DNS:" : "IP:") + n;
  }
  if (!san.empty()) addExt(cert, ca, NID_subject_alt_name, san);
  addExt(cert, ca, NID_basic_constraints, "CA:FALSE");
  addExt(cert, ca, NID_ext_key_usage, "serverAuth");
  addExt(cert, ca, NID_authority_key_identifier, "keyid");
  check(X509_sign(cert, caKey, EVP_sha256()) > 0, "sign server");

  caPem = pem(ca);
  certPem = pem(cert);
  keyPem = pem(key);
  X509_free(ca);
  X509_free(cert);
  EVP_PKEY_free(caKey);
  EVP_PKEY_free(key);

  char path[] = "/tmp/quorvell-test-ca-XXXXXX";
  int fd = mkstemp(path);
  check(fd >= 0, "temp file");
  check(write(fd, caPem.data(), caPem.size()) == static_cast<ssize_t>(caPem.size()), "write CA");
  close(fd);
  caFile = path;
}

TestCA::~TestCA() { std::remove(caFile.c_str()); }

}  // namespace qvtest
