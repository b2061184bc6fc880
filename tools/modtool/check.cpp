// `modtool check`: the general rules of the module container, checked on
// a finished module file.  Prints one line per violation.
#include <cstring>

#include "checker.h"
#include "modtool.h"
#include "symbol_list.h"

namespace modtool {

bool Checker::split()
{
	const size_t frame = kSigTrailerLen + MODULE_SIG_MARKER_LEN;
	if (bytes.size() < frame || !ends_in_signature_marker(bytes.data(), bytes.size())) {
		fail("no signature marker at the end of the file");
		return false;
	}
	const uint8_t *tr = bytes.data() + bytes.size() - frame;
	const uint8_t want[8] = { 0, 0, PKEY_ID_PKCS7, 0, 0, 0, 0, 0 };
	if (std::memcmp(tr, want, 8)) fail("signature trailer fields are not 0, 0, 2, 0, 0 and zero padding");
	uint32_t len = uint32_t(tr[8]) << 24 | uint32_t(tr[9]) << 16 | uint32_t(tr[10]) << 8 | tr[11];
	if (len == 0 || len > bytes.size() - frame) {
		fail("signature length out of range");
		return false;
	}
	body.assign(bytes.begin(), bytes.end() - long(frame) - long(len));
	der.assign(bytes.end() - long(frame) - long(len), bytes.end() - long(frame));
	if (ends_in_signature_marker(body.data(), body.size()))
		fail("the signed part ends in a signature: the module is signed twice");
	std::string err;
	if (!elf.parse(body, err)) {
		problems.assign(1, "signed part is not a readable ELF object: " + err);
		return false;
	}
	return true;
}

bool check_module(const std::string &path, const CheckOptions &opt, std::vector<std::string> &problems)
{
	std::vector<uint8_t> bytes;
	std::string error;
	if (!read_file(path, bytes, error)) {
		problems.push_back(error);
		return false;
	}
	return check_module_data(bytes, opt, problems);
}

static bool check_data(const std::vector<uint8_t> &bytes, const CheckOptions &opt, std::vector<std::string> &problems)
{
	Checker c{ opt, problems, bytes, {}, {}, {}, {}, {}, {} };
	if (!c.split()) return false;
	std::string err;
	if (!read_symbol_list(opt.symbols, c.known, err)) {
		problems.push_back(err);
		return false;
	}
	for (auto &[n, crc] : opt.dep_crcs) c.known[n] = crc;
	try {
		c.header_and_order();
		c.flags_and_alignment();
		c.notes();
		c.modinfo_strings();
		c.versions();
		c.exports();
		c.record_and_entries();
		c.code_sites();
		c.btf();
		c.signature();
	} catch (const ostri::elf::Error &e) {
		// A field that cannot be followed makes later findings meaningless.
		problems.assign(1, std::string("malformed file: ") + e.what());
	} catch (const std::exception &e) {
		problems.assign(1, std::string("malformed file: ") + e.what());
	}
	return problems.empty();
}

bool check_module_data(const std::vector<uint8_t> &bytes, const CheckOptions &opt,
		       std::vector<std::string> &problems)
{
	bool ok = check_data(bytes, opt, problems);
	// Names come from the file: one line per problem whatever they hold.
	for (auto &p : problems) p = ostri::elf::printable(p);
	return ok;
}

} // namespace modtool
