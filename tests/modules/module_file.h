// Helpers of the module tests: reading a module file, splitting off its
// signature, resolving relocations of the container.
#pragma once
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include <map>
#include <string>
#include <vector>

#include "elf_reader.h"
#include "modtool.h"

struct module_file {
	std::vector<uint8_t> bytes; // whole file
	std::vector<uint8_t> body;  // signed part
	std::vector<uint8_t> der;   // PKCS#7 block
	modtool::ElfFile elf;

	bool load(const std::string &path)
	{
		if (!modtool::read_file(path, bytes) || bytes.size() < 40) return false;
		size_t n = bytes.size();
		uint32_t len = uint32_t(bytes[n - 32]) << 24 | uint32_t(bytes[n - 31]) << 16 |
			       uint32_t(bytes[n - 30]) << 8 | bytes[n - 29];
		if (len > n - 40) return false;
		body.assign(bytes.begin(), bytes.end() - 40 - len);
		der.assign(bytes.end() - 40 - len, bytes.end() - 40);
		std::string err;
		return elf.parse(body, err);
	}

	int sec(const std::string &name) const { return elf.find_section(name); }
	std::vector<uint8_t> data(const std::string &name) const { return elf.section_data(sec(name)); }

	struct target {
		std::string symbol; // undefined or named symbol ("" for a section symbol)
		int section = -1;   // section of the target, for defined symbols
		int64_t offset = 0; // symbol value + addend within `section`
		uint32_t type = 0;
		int64_t addend = 0;
	};
	// Relocations of section `s`, by offset.
	std::map<uint64_t, target> relocs(int s) const
	{
		std::map<uint64_t, target> out;
		int r = elf.rela_for(s);
		if (r < 0) return out;
		for (auto &rel : elf.relocations(r)) {
			const modtool::ElfSymbol &sym = elf.symbols()[ELF64_R_SYM(rel.r_info)];
			target t;
			t.type = ELF64_R_TYPE(rel.r_info);
			t.addend = rel.r_addend;
			if (sym.sym.st_shndx == SHN_UNDEF) {
				t.symbol = sym.name;
			} else {
				t.symbol = sym.type() == STT_SECTION ? "" : sym.name;
				t.section = sym.sym.st_shndx;
				t.offset = int64_t(sym.sym.st_value) + rel.r_addend;
			}
			out[rel.r_offset] = t;
		}
		return out;
	}
	std::string section_name(int i) const { return elf.sections()[i].name; }
};

// Re-signs a modified body with the build's key.
inline std::vector<uint8_t> resign(const std::vector<uint8_t> &body)
{
	std::vector<uint8_t> out;
	std::string err;
	EXPECT_TRUE(modtool::sign_module(body, SIG_KEY, SIG_CERT, out, err)) << err;
	return out;
}

// Signs `body` with any key pair, digest and signed content type, as the
// signing step would if it checked nothing: a file that only the checks of
// the checker and the host can refuse.
inline std::vector<uint8_t> sign_as(const std::vector<uint8_t> &body, const std::string &key_path,
				    const std::string &cert_path, const EVP_MD *md = EVP_sha512(),
				    int content_nid = NID_pkcs7_data, unsigned flags = modtool::kModuleSignFlags)
{
	std::vector<uint8_t> out;
	BIO *kb = BIO_new_file(key_path.c_str(), "r");
	EVP_PKEY *key = kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
	BIO_free(kb);
	BIO *cb = BIO_new_file(cert_path.c_str(), "r");
	X509 *cert = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
	BIO_free(cb);
	BIO *data = BIO_new_mem_buf(body.data(), int(body.size()));
	CMS_ContentInfo *cms = CMS_sign(nullptr, nullptr, nullptr, nullptr, flags | CMS_PARTIAL);
	unsigned char *der = nullptr;
	int der_len = 0;
	if (key && cert && cms && (content_nid == NID_pkcs7_data || CMS_set1_eContentType(cms, OBJ_nid2obj(content_nid))) &&
	    CMS_add1_signer(cms, cert, key, md, flags) && CMS_final(cms, data, nullptr, flags))
		der_len = i2d_CMS_ContentInfo(cms, &der);
	EXPECT_GT(der_len, 0) << "signing failed";
	if (der_len > 0) {
		out = body;
		modtool::append_signature(out, der, size_t(der_len));
	}
	ERR_clear_error();
	OPENSSL_free(der);
	CMS_ContentInfo_free(cms);
	BIO_free(data);
	X509_free(cert);
	EVP_PKEY_free(key);
	return out;
}
