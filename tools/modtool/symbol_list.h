// The one list of host exports with their prototypes; version checksums of
// the host and of every module come from it.
#pragma once
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <istream>
#include <map>
#include <sstream>
#include <string>

namespace modtool {

// CRC-32 (IEEE 802.3, as zip and zlib compute it).
inline uint32_t crc32_ieee(const std::string &s)
{
	uLong crc = crc32(0L, Z_NULL, 0);
	const Bytef *p = reinterpret_cast<const Bytef *>(s.data());
	for (size_t left = s.size(); left;) { // zlib takes the length as uInt
		uInt n = left > 0x40000000u ? 0x40000000u : uInt(left);
		crc = crc32(crc, p, n);
		p += n;
		left -= n;
	}
	return uint32_t(crc);
}

// Blanks are collapsed so that layout of the list does not change checksums.
inline std::string canonical(const std::string &proto)
{
	std::string out;
	bool blank = false;
	for (char c : proto) {
		if (c == ' ' || c == '\t') {
			blank = !out.empty();
			continue;
		}
		if (blank) out.push_back(' ');
		blank = false;
		out.push_back(c);
	}
	return out;
}

// Whether `s` can name a symbol in C source: [A-Za-z_][A-Za-z0-9_]*.
inline bool c_identifier(const std::string &s)
{
	if (s.empty() || !(std::isalpha((unsigned char)s[0]) || s[0] == '_')) return false;
	for (char c : s)
		if (!(std::isalnum((unsigned char)c) || c == '_')) return false;
	return true;
}

// Lines: name <TAB or blanks> prototype.  '#' starts a comment line.
// Returns false with `error` ("<where>:<line>: ...") on a malformed or
// duplicate line, or, with `identifiers`, a name that is not a C identifier.
inline bool read_symbol_list(std::istream &in, const std::string &where, std::map<std::string, uint32_t> &crcs,
			     std::string &error, bool identifiers = false)
{
	std::string line;
	int lineno = 0;
	while (std::getline(in, line)) {
		lineno++;
		size_t p = line.find_first_not_of(" \t");
		if (p == std::string::npos || line[p] == '#') continue;
		size_t e = line.find_first_of(" \t", p);
		if (e == std::string::npos) {
			error = where + ":" + std::to_string(lineno) + ": symbol without prototype";
			return false;
		}
		std::string name = line.substr(p, e - p);
		if (identifiers && !c_identifier(name)) {
			error = where + ":" + std::to_string(lineno) + ": symbol name is not a C identifier";
			return false;
		}
		std::string proto = canonical(line.substr(e));
		if (crcs.count(name)) {
			error = where + ":" + std::to_string(lineno) + ": duplicate symbol " + name;
			return false;
		}
		crcs[name] = crc32_ieee(proto);
	}
	if (in.bad()) {
		error = "cannot read " + where;
		return false;
	}
	return true;
}

inline bool read_symbol_list(const std::string &path, std::map<std::string, uint32_t> &crcs, std::string &error)
{
	std::ifstream in(path);
	if (!in) {
		error = "cannot open " + path + ": " + std::strerror(errno);
		return false;
	}
	return read_symbol_list(in, path, crcs, error);
}

} // namespace modtool
