// Signing key pairs made by the tests: RSA or EC keys with self-signed
// certificates of a chosen subject and serial length, as a user would bring
// their own.  Written as PEM files; the key optionally passphrase-protected.
#pragma once
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

struct key_spec {
	int rsa_bits;                                               // 0: an EC P-256 key
	std::vector<std::pair<const char *, const char *>> subject; // RDNs, e.g. {"CN", "..."}
	int serial_len;                                             // bytes, top bit clear
	const char *passphrase = nullptr;                           // encrypts the key when set
};

// A directory of this test process's own under the test temporary
// directory: tests run in parallel, in several build trees at once.
// Removed when the process ends.
inline std::string scratch_dir()
{
	static const std::string d = [] {
		std::string p = ::testing::TempDir() + "/ostri-test-" + std::to_string(getpid());
		mkdir(p.c_str(), 0700);
		std::atexit([] {
			std::error_code ec;
			std::filesystem::remove_all(::testing::TempDir() + "/ostri-test-" + std::to_string(getpid()), ec);
		});
		return p;
	}();
	return d;
}

struct key_files {
	std::string key, cert;
};

// Writes <dir>/<name>.pem and <dir>/<name>.x509; false with `error`.
inline bool make_key(const std::string &dir, const std::string &name, const key_spec &spec, key_files &out,
		     std::string &error)
{
	out.key = dir + "/" + name + ".pem";
	out.cert = dir + "/" + name + ".x509";
	EVP_PKEY *key = spec.rsa_bits ? EVP_RSA_gen(unsigned(spec.rsa_bits)) : EVP_EC_gen("P-256");
	X509 *cert = X509_new();
	bool ok = key && cert;
	if (ok) {
		std::vector<unsigned char> serial(size_t(spec.serial_len));
		for (size_t i = 0; i < serial.size(); i++) serial[i] = uint8_t(0x3c + 17 * i);
		serial[0] &= 0x7f;
		serial[0] |= 0x01;
		BIGNUM *bn = BN_bin2bn(serial.data(), int(serial.size()), nullptr);
		ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
		BN_free(bn);
		X509_NAME *nm = X509_get_subject_name(cert);
		for (auto &[field, value] : spec.subject)
			ok = ok && X509_NAME_add_entry_by_txt(nm, field, MBSTRING_UTF8,
							      reinterpret_cast<const unsigned char *>(value), -1, -1, 0);
		ok = ok && X509_set_version(cert, 2) && X509_set_issuer_name(cert, nm) &&
		     X509_gmtime_adj(X509_getm_notBefore(cert), 0) && X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 3650) &&
		     X509_set_pubkey(cert, key) && X509_sign(cert, key, EVP_sha256()) > 0;
	}
	if (ok) {
		FILE *k = fopen(out.key.c_str(), "w"), *c = fopen(out.cert.c_str(), "w");
		const EVP_CIPHER *enc = spec.passphrase ? EVP_aes_256_cbc() : nullptr;
		int plen = spec.passphrase ? int(strlen(spec.passphrase)) : 0;
		ok = k && c &&
		     PEM_write_PrivateKey(k, key, enc, reinterpret_cast<const unsigned char *>(spec.passphrase), plen,
					  nullptr, nullptr) &&
		     PEM_write_X509(c, cert);
		if (k) ok = fclose(k) == 0 && ok;
		if (c) ok = fclose(c) == 0 && ok;
	}
	if (!ok) {
		char buf[256];
		ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
		error = "cannot make key " + name + ": " + buf;
	}
	ERR_clear_error();
	X509_free(cert);
	EVP_PKEY_free(key);
	return ok;
}
