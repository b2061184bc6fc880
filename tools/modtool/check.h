#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "../../modules/include/ostri/module_abi.h"

namespace modtool {

struct CheckOptions {
	std::string symbols;                         // host symbol list
	std::map<std::string, uint32_t> dep_crcs;    // exports of the dependencies
	std::map<std::string, uint32_t> export_crcs; // the module's own export list
	std::string cert;                            // verify the signature when set
	std::string vermagic;                        // empty: VERMAGIC_STRING
	uint64_t exit_offset = MODULE_RECORD_EXIT;
	int imports = -1; // expected counts, -1: any
	int exports = -1;
};

// Checks the module file at `path`; one line per violation in `problems`.
bool check_module(const std::string &path, const CheckOptions &opt, std::vector<std::string> &problems);
// Same, on the file's bytes.
bool check_module_data(const std::vector<uint8_t> &bytes, const CheckOptions &opt,
		       std::vector<std::string> &problems);

// Sizes of the signature block a certificate's key pair yields: the whole
// DER block and the signature in it (the RSA modulus).  False with `error`
// for a certificate of another kind of key.
struct SignatureLayout {
	size_t block = 0;
	size_t signature = 0;
};
bool signature_layout(X509 *cert, SignatureLayout &out, std::string &error);

} // namespace modtool
