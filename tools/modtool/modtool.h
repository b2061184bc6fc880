#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/x509.h>

namespace modtool {

std::vector<std::string> rewrite_asm(const std::vector<std::string> &in);

// Split type information from a small description file (see btf.cpp).
bool build_btf(const std::string &desc_path, std::vector<uint8_t> &out, std::string &error);

// Signs `body` (the unsigned module) and returns body + signature block.
bool sign_module(const std::vector<uint8_t> &body, const std::string &key_path,
		 const std::string &cert_path, std::vector<uint8_t> &out, std::string &error);

// Errors carry the system's reason ("cannot open X: No such file or directory").
// The PEM certificate at `path`; nullptr with "cannot open X: reason" or
// "X: not a certificate (PEM X.509)" in `error`.
X509 *load_certificate(const std::string &path, std::string &error);
bool check_certificate(const std::string &path, std::string &error);

bool read_file(const std::string &path, std::vector<uint8_t> &out, std::string &error);
bool read_file(const std::string &path, std::vector<uint8_t> &out);
// Atomic: a temporary file in the same directory, renamed over `path`.
bool write_file(const std::string &path, const std::vector<uint8_t> &data, std::string &error);
bool write_file(const std::string &path, const std::vector<uint8_t> &data);

} // namespace modtool
