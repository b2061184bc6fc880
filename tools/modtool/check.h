#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "../../modules/include/ostri/module_abi.h"

namespace modtool {

struct CheckOptions {
	std::string symbols;                         // host symbol list
	std::map<std::string, uint32_t> dep_crcs;    // exports of the dependencies
	std::map<std::string, uint32_t> export_crcs; // the module's own export list
	std::string cert;                            // verify the signature when set
	std::string vermagic = VERMAGIC_STRING;      // the host's
	uint64_t exit_offset = MODULE_RECORD_EXIT;
	int imports = -1; // expected counts, -1: any
	int exports = -1;
};

// Checks the module file at `path`; one line per violation in `problems`.
bool check_module(const std::string &path, const CheckOptions &opt, std::vector<std::string> &problems);
// Same, on the file's bytes.
bool check_module_data(const std::vector<uint8_t> &bytes, const CheckOptions &opt,
		       std::vector<std::string> &problems);

} // namespace modtool
