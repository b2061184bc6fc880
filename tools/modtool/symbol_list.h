// The one list of host exports with their prototypes; version checksums of
// the host and of every module come from it.
#pragma once
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace modtool {

inline uint32_t crc32_ieee(const std::string& s) {
  uint32_t crc = 0xffffffffu;
  for (unsigned char c : s) {
    crc ^= c;
    for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// Blanks are collapsed so that layout of the list does not change checksums.
inline std::string canonical(const std::string& proto) {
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

// Lines: name <TAB or blanks> prototype.  '#' starts a comment line.
// Returns false with `error` on a malformed or duplicate line.
inline bool read_symbol_list(const std::string& path, std::map<std::string, uint32_t>& crcs,
                             std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot open " + path;
    return false;
  }
  std::string line;
  int lineno = 0;
  while (std::getline(in, line)) {
    lineno++;
    size_t p = line.find_first_not_of(" \t");
    if (p == std::string::npos || line[p] == '#') continue;
    size_t e = line.find_first_of(" \t", p);
    if (e == std::string::npos) {
      error = path + ":" + std::to_string(lineno) + ": symbol without prototype";
      return false;
    }
    std::string name = line.substr(p, e - p);
    std::string proto = canonical(line.substr(e));
    if (crcs.count(name)) {
      error = path + ":" + std::to_string(lineno) + ": duplicate symbol " + name;
      return false;
    }
    crcs[name] = crc32_ieee(proto);
  }
  return true;
}

}  // namespace modtool
