// `modtool check`: the signature block, and the size a certificate's key
// pair gives it.
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <string>

#include "checker.h"
#include "modtool.h"

namespace modtool {

namespace {

// Length of a DER element with `n` content bytes.
size_t tlv(size_t n)
{
	size_t len = 1;
	if (n >= 0x80)
		for (size_t v = n; v; v >>= 8) len++;
	return 1 + len + n;
}

// The block as the signing step writes it, from the DER lengths of the
// signer's issuer name and serial number and the signature's length.
size_t block_size(size_t issuer, size_t serial, size_t sig)
{
	const size_t oid = 11;    // signedData, data: 9-byte OIDs
	const size_t sha512 = 13; // AlgorithmIdentifier without parameters
	const size_t rsa = 15;    // AlgorithmIdentifier with NULL parameters
	const size_t version = 3; // INTEGER 1
	size_t signer = tlv(version + tlv(issuer + serial) + sha512 + rsa + tlv(sig));
	size_t signed_data = tlv(version + tlv(sha512) + tlv(oid) + tlv(signer));
	return tlv(oid + tlv(signed_data));
}

bool signer_layout(CMS_SignerInfo *si, size_t sig_len, SignatureLayout &out, std::string &error)
{
	X509_NAME *issuer = nullptr;
	ASN1_INTEGER *serial = nullptr;
	if (CMS_SignerInfo_get0_signer_id(si, nullptr, &issuer, &serial) != 1 || !issuer || !serial) {
		ERR_clear_error();
		error = "signature's signer is not named by issuer and serial number";
		return false;
	}
	int i = i2d_X509_NAME(issuer, nullptr), n = i2d_ASN1_INTEGER(serial, nullptr);
	if (i <= 0 || n <= 0) {
		ERR_clear_error();
		error = "signature's signer cannot be encoded";
		return false;
	}
	out.signature = sig_len;
	out.block = block_size(size_t(i), size_t(n), sig_len);
	return true;
}

} // namespace

bool signature_layout(X509 *cert, SignatureLayout &out, std::string &error)
{
	EVP_PKEY *key = X509_get0_pubkey(cert);
	int i = i2d_X509_NAME(X509_get_issuer_name(cert), nullptr);
	int n = i2d_ASN1_INTEGER(const_cast<ASN1_INTEGER *>(X509_get0_serialNumber(cert)), nullptr);
	if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || i <= 0 || n <= 0 || EVP_PKEY_get_size(key) <= 0) {
		ERR_clear_error();
		error = "the certificate is not that of an RSA key";
		return false;
	}
	out.signature = size_t(EVP_PKEY_get_size(key));
	out.block = block_size(size_t(i), size_t(n), out.signature);
	return true;
}

void Checker::signature()
{
	const unsigned char *p = der.data();
	CMS_ContentInfo *cms = d2i_CMS_ContentInfo(nullptr, &p, long(der.size()));
	if (!cms) return fail("signature block is not a PKCS#7 ContentInfo");
	if (OBJ_obj2nid(CMS_get0_type(cms)) != NID_pkcs7_signed) fail("signature is not signedData");
	const ASN1_OBJECT *type = CMS_get0_eContentType(cms);
	if (!type || OBJ_obj2nid(type) != NID_pkcs7_data) fail("signed content type is not data");
	ASN1_OCTET_STRING **content = CMS_get0_content(cms);
	if (content && *content) fail("signature carries its content (not detached)");
	STACK_OF(X509) *certs = CMS_get1_certs(cms);
	if (certs) fail("signature carries certificates");
	sk_X509_pop_free(certs, X509_free);
	STACK_OF(CMS_SignerInfo) *sis = CMS_get0_SignerInfos(cms);
	if (sk_CMS_SignerInfo_num(sis) != 1) {
		CMS_ContentInfo_free(cms);
		return fail("signature has not exactly one signer");
	}
	CMS_SignerInfo *si = sk_CMS_SignerInfo_value(sis, 0);
	if (CMS_signed_get_attr_count(si) >= 0) fail("signature has signed attributes");
	X509_ALGOR *dig = nullptr, *alg = nullptr;
	CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &dig, &alg);
	const ASN1_OBJECT *obj;
	X509_ALGOR_get0(&obj, nullptr, nullptr, dig);
	if (OBJ_obj2nid(obj) != NID_sha512) fail("signature digest is not SHA-512");
	X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
	if (OBJ_obj2nid(obj) != NID_rsaEncryption) fail("signature algorithm is not rsaEncryption");
	size_t sig_len = size_t(ASN1_STRING_length(CMS_SignerInfo_get0_signature(si)));
	X509 *cert = nullptr;
	if (!opt.cert.empty()) {
		std::string error;
		cert = load_certificate(opt.cert, error);
		if (!cert) {
			CMS_ContentInfo_free(cms);
			return fail(error);
		}
	}
	// The block's size follows from the signer's issuer and serial and the
	// key's modulus: the certificate's when given, else what the block
	// itself names.  Anything more in the block is not of the container.
	SignatureLayout want;
	std::string error;
	bool have = cert ? signature_layout(cert, want, error) : signer_layout(si, sig_len, want, error);
	if (!have) fail(error);
	else {
		if (der.size() != want.block)
			fail("signature block is " + std::to_string(der.size()) + " bytes, not " + std::to_string(want.block) +
			     (cert ? " (as the certificate's issuer, serial and key give)" : " (as its signer and signature give)"));
		// Without a certificate the signature's own length sized the block.
		if (cert && sig_len != want.signature)
			fail("signature is " + std::to_string(sig_len) + " bytes, not " + std::to_string(want.signature) +
			     " (RSA-" + std::to_string(8 * want.signature) + ")");
	}
	if (cert) {
		STACK_OF(X509) *st = sk_X509_new_null();
		sk_X509_push(st, cert);
		BIO *data = BIO_new_mem_buf(body.data(), int(body.size()));
		if (CMS_verify(cms, st, nullptr, data, nullptr,
			       CMS_BINARY | CMS_NOINTERN | CMS_NO_SIGNER_CERT_VERIFY | CMS_DETACHED) != 1)
			fail("signature does not verify with the certificate");
		BIO_free(data);
		sk_X509_free(st);
		X509_free(cert);
	}
	ERR_clear_error();
	CMS_ContentInfo_free(cms);
}

} // namespace modtool
