// Appends the detached PKCS#7 signature, its trailer and the marker.
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>

#include "modtool.h"

namespace modtool {

// Signs a module with a PEM key and certificate and builds the result as body, DER signature,
// 12-byte trailer and marker text. A reader can work backwards from the marker to the trailer,
// whose length field shows where the signature starts. Failures and success leave sign_module()
// through the same cleanup label.
static std::string ssl_error() {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return buf;
}

bool sign_module(const std::vector<uint8_t>& body, const std::string& key_path,
                 const std::string& cert_path, std::vector<uint8_t>& out, std::string& error) {
  // Declared before the first goto, which in C++ may not jump over an initialised variable. The
  // null values let the cleanup run at any stage.
  bool ok = false;
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  CMS_ContentInfo* cms = nullptr;
  BIO* data = nullptr;
  unsigned char* der = nullptr;
  int der_len = 0;
  // Detached, because the body already stands in front of the signature. The certificate is left
  // out too, so a verifier needs its own copy.
  const unsigned flags = CMS_BINARY | CMS_DETACHED | CMS_NOCERTS | CMS_NOATTR | CMS_NOSMIMECAP;

  BIO* kb = BIO_new_file(key_path.c_str(), "r");
  if (kb) key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  BIO* cb = BIO_new_file(cert_path.c_str(), "r");
  if (cb) cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  if (!key || !cert) {
    error = "cannot read signing key " + key_path + " or certificate " + cert_path;
    goto done;
  }
  data = BIO_new_mem_buf(body.data(), int(body.size()));
  // CMS_PARTIAL delays completion so that the signer can be added with SHA-512 chosen explicitly;
  // CMS_final() then processes the body.
  cms = CMS_sign(nullptr, nullptr, nullptr, nullptr, flags | CMS_PARTIAL);
  if (!cms || !CMS_add1_signer(cms, cert, key, EVP_sha512(), flags) ||
      !CMS_final(cms, data, nullptr, flags)) {
    error = "signing failed: " + ssl_error();
    goto done;
  }
  der_len = i2d_CMS_ContentInfo(cms, &der);
  if (der_len <= 0) {
    error = "cannot encode signature: " + ssl_error();
    goto done;
  }
  out = body;
  out.insert(out.end(), der, der + der_len);
  {
    // algorithm, hash, id type (PKCS#7), signer and key-id lengths, padding,
    // big-endian length of the DER block
    uint8_t trailer[12] = {0, 0, 2, 0, 0, 0, 0, 0,
                           uint8_t(der_len >> 24), uint8_t(der_len >> 16), uint8_t(der_len >> 8),
                           uint8_t(der_len)};
    // A 700-byte signature, 0x2BC, ends the trailer with the bytes 0, 0, 2, 188.
    out.insert(out.end(), trailer, trailer + 12);
    const char* marker = "~Module signature appended~\n";
    out.insert(out.end(), marker, marker + std::strlen(marker));
  }
  ok = true;
done:
  OPENSSL_free(der);
  CMS_ContentInfo_free(cms);
  BIO_free(data);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace modtool
