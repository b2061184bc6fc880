#pragma once
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace modtool {

std::vector<std::string> rewrite_asm(const std::vector<std::string> &in);

// The module host's export table (C++ source) from a host export list read
// from `list`; `where` names it in messages.
bool host_table(std::istream &list, const std::string &where, std::string &cpp, std::string &error);

// Split type information from a small description file (see btf.cpp).
bool build_btf(const std::string &desc_path, std::vector<uint8_t> &out, std::string &error);

// A signing key pair: an unencrypted RSA private key (PEM) and its
// certificate (PEM X.509).  `load` names the file and the fault otherwise.
struct SigningKey {
	EVP_PKEY *key = nullptr;
	X509 *cert = nullptr;
	SigningKey() = default;
	SigningKey(const SigningKey &) = delete;
	SigningKey &operator=(const SigningKey &) = delete;
	~SigningKey() { clear(); }
	bool load(const std::string &key_path, const std::string &cert_path, std::string &error);
	void clear();
};

// How modules are signed: a detached PKCS#7 block without certificates or
// signed attributes.
inline constexpr unsigned kModuleSignFlags = CMS_BINARY | CMS_DETACHED | CMS_NOCERTS | CMS_NOATTR | CMS_NOSMIMECAP;
// The fixed fields behind the block: algorithm, hash, identifier type,
// signer-name and key-id lengths, three bytes of padding, the length.
inline constexpr size_t kSigTrailerLen = 12;

// Whether the `n` bytes at `p` end in the signature marker.
bool ends_in_signature_marker(const uint8_t *p, size_t n);
// Appends the DER block `der` with its trailer and the marker to `out`.
void append_signature(std::vector<uint8_t> &out, const uint8_t *der, size_t len);

// Whether `body`, read from `path`, can be signed: an ELF64 relocatable
// object for x86-64 that does not already carry a signature.
bool unsigned_module(const std::vector<uint8_t> &body, const std::string &path, std::string &error);

// Signs `body` and returns body + signature block.  The body is not
// examined, so that tests can sign damaged modules.
bool sign_module(const std::vector<uint8_t> &body, const SigningKey &signer, std::vector<uint8_t> &out,
		 std::string &error);
bool sign_module(const std::vector<uint8_t> &body, const std::string &key_path,
		 const std::string &cert_path, std::vector<uint8_t> &out, std::string &error);

// Errors carry the system's reason ("cannot open X: No such file or directory").
// The PEM certificate at `path`; nullptr with "cannot open X: reason" or
// "X: not a certificate (PEM X.509)" in `error`.
X509 *load_certificate(const std::string &path, std::string &error);
bool check_certificate(const std::string &path, std::string &error);

// Sizes of the signature block a certificate's key pair yields: the whole
// DER block and the signature in it (the RSA modulus).  False with `error`
// for a certificate of another kind of key.
struct SignatureLayout {
	size_t block = 0;
	size_t signature = 0;
};
bool signature_layout(X509 *cert, SignatureLayout &out, std::string &error);

bool read_file(const std::string &path, std::vector<uint8_t> &out, std::string &error);
bool read_file(const std::string &path, std::vector<uint8_t> &out);
// Atomic: a temporary file in the same directory, renamed over `path`.
bool write_file(const std::string &path, const std::vector<uint8_t> &data, std::string &error);
bool write_file(const std::string &path, const std::vector<uint8_t> &data);

} // namespace modtool
