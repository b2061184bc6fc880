// Whole-file reading and writing of the module tools.
#include <fstream>
#include <iterator>

#include "modtool.h"

namespace modtool {

// Moves whole files between disk and byte vectors in binary mode, so no line endings are
// translated; both functions return false on failure and leave the message to the caller.
bool read_file(const std::string& path, std::vector<uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  return bool(out);
}

}  // namespace modtool
