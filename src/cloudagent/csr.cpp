// The agent's key pair and certificate signing request (OpenSSL 3).
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "cloudagent/client.h"

namespace velmo::cloudagent {
namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

Error sslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Error(fmt::format("{}: {}", what, buf));
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

Result<AgentKey> newAgentCSR(const std::string& hostname) {
  Owned<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return Fail(sslError("generating Ed25519 key"));
  Owned<X509_REQ> req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1)
    return Fail(sslError("creating certificate request"));
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  if (!hostname.empty() &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(hostname.data()),
                                 static_cast<int>(hostname.size()), -1, 0) != 1)
    return Fail(sslError("setting certificate request subject"));
  if (X509_REQ_set_pubkey(req.get(), key.get()) != 1) return Fail(sslError("setting certificate request key"));
  if (X509_REQ_sign(req.get(), key.get(), nullptr) <= 0) return Fail(sslError("signing certificate request"));
  Owned<BIO> csr(BIO_new(BIO_s_mem()));
  Owned<BIO> pem(BIO_new(BIO_s_mem()));
  if (!csr || !pem || PEM_write_bio_X509_REQ(csr.get(), req.get()) != 1)
    return Fail(sslError("encoding certificate request"));
  if (PEM_write_bio_PKCS8PrivateKey(pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return Fail(sslError("encoding private key"));
  return AgentKey{bioText(csr.get()), bioText(pem.get())};
}

}  // namespace velmo::cloudagent
