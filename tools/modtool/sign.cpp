// Appends the detached PKCS#7 signature, its trailer and the marker.
#include <elf.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>

#include "../../modules/include/ostri/module_abi.h"
#include "modtool.h"

namespace modtool {

static std::string ssl_error()
{
	char buf[256];
	ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
	return buf;
}

// Reads a PEM file with `read`; the error says whether the file could not
// be opened (with the system's reason) or holds no `what`.
template <class T, class F>
static T *read_pem(const std::string &path, const char *what, F read, std::string &error)
{
	BIO *b = BIO_new_file(path.c_str(), "r");
	if (!b) {
		int e = errno;
		error = "cannot open " + path + ": " + std::strerror(e ? e : EIO);
		ERR_clear_error();
		return nullptr;
	}
	T *v = read(b);
	BIO_free(b);
	ERR_clear_error();
	if (!v) error = path + ": not " + what;
	return v;
}

X509 *load_certificate(const std::string &path, std::string &error)
{
	return read_pem<X509>(
		path, "a certificate (PEM X.509)",
		[](BIO *b) { return PEM_read_bio_X509(b, nullptr, nullptr, nullptr); }, error);
}

bool check_certificate(const std::string &path, std::string &error)
{
	X509 *c = load_certificate(path, error);
	X509_free(c);
	return c != nullptr;
}

// Asked for a passphrase: the key is encrypted.  Answering nothing keeps
// OpenSSL from prompting on the terminal, which would stall a build.
static int no_passphrase(char *, int, int, void *asked)
{
	*static_cast<bool *>(asked) = true;
	return -1;
}

void SigningKey::clear()
{
	EVP_PKEY_free(key);
	X509_free(cert);
	key = nullptr;
	cert = nullptr;
}

bool SigningKey::load(const std::string &key_path, const std::string &cert_path, std::string &error)
{
	clear();
	bool asked = false;
	key = read_pem<EVP_PKEY>(
		key_path, "a private key (PEM)",
		[&](BIO *b) { return PEM_read_bio_PrivateKey(b, nullptr, no_passphrase, &asked); }, error);
	if (!key) {
		if (asked) error = key_path + ": the key is encrypted (passphrase-protected); give a key without a passphrase";
		return false;
	}
	// The container's signature algorithm is rsaEncryption.
	if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
		const char *type = EVP_PKEY_get0_type_name(key);
		error = key_path + ": " + (type ? type : "unknown") + " key; modules are signed with an RSA key";
		clear();
		return false;
	}
	cert = load_certificate(cert_path, error);
	if (!cert) {
		clear();
		return false;
	}
	if (X509_check_private_key(cert, key) != 1) {
		ERR_clear_error();
		error = cert_path + ": not the certificate of the key " + key_path;
		clear();
		return false;
	}
	return true;
}

bool ends_in_signature_marker(const uint8_t *p, size_t n)
{
	return n >= MODULE_SIG_MARKER_LEN && std::memcmp(p + n - MODULE_SIG_MARKER_LEN, MODULE_SIG_MARKER, MODULE_SIG_MARKER_LEN) == 0;
}

void append_signature(std::vector<uint8_t> &out, const uint8_t *der, size_t len)
{
	out.insert(out.end(), der, der + len);
	const uint8_t trailer[kSigTrailerLen] = { 0, 0, PKEY_ID_PKCS7, 0, 0, 0, 0, 0,
						  uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len) };
	out.insert(out.end(), trailer, trailer + kSigTrailerLen);
	const char marker[] = MODULE_SIG_MARKER;
	out.insert(out.end(), marker, marker + MODULE_SIG_MARKER_LEN);
}

bool unsigned_module(const std::vector<uint8_t> &body, const std::string &path, std::string &error)
{
	if (ends_in_signature_marker(body.data(), body.size())) {
		error = path + ": the module already carries a signature";
		return false;
	}
	Elf64_Ehdr e{};
	if (body.size() >= sizeof e) std::memcpy(&e, body.data(), sizeof e);
	if (body.size() < sizeof e || std::memcmp(e.e_ident, ELFMAG, SELFMAG) || e.e_ident[EI_CLASS] != ELFCLASS64 ||
	    e.e_ident[EI_DATA] != ELFDATA2LSB || e.e_type != ET_REL || e.e_machine != EM_X86_64) {
		error = path + ": not an ELF64 relocatable object for x86-64";
		return false;
	}
	return true;
}

bool sign_module(const std::vector<uint8_t> &body, const SigningKey &signer, std::vector<uint8_t> &out,
		 std::string &error)
{
	bool ok = false;
	CMS_ContentInfo *cms = nullptr;
	BIO *data = nullptr;
	unsigned char *der = nullptr;
	int der_len = 0;
	const unsigned flags = kModuleSignFlags;

	if (body.empty() || body.size() > INT32_MAX) {
		error = "cannot sign a module of " + std::to_string(body.size()) + " bytes";
		goto done;
	}
	data = BIO_new_mem_buf(body.data(), int(body.size()));
	cms = CMS_sign(nullptr, nullptr, nullptr, nullptr, flags | CMS_PARTIAL);
	if (!cms || !CMS_add1_signer(cms, signer.cert, signer.key, EVP_sha512(), flags) ||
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
	append_signature(out, der, size_t(der_len));
	ok = true;
done:
	ERR_clear_error();
	OPENSSL_free(der);
	CMS_ContentInfo_free(cms);
	BIO_free(data);
	return ok;
}

bool sign_module(const std::vector<uint8_t> &body, const std::string &key_path, const std::string &cert_path,
		 std::vector<uint8_t> &out, std::string &error)
{
	SigningKey signer;
	return signer.load(key_path, cert_path, error) && sign_module(body, signer, out, error);
}

} // namespace modtool
