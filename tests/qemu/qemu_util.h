// Process, socket and file helpers shared by the QEMU scenario programs.
#pragma once

#include <chrono>
#include <poll.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace qemu_util {

using clock_type = std::chrono::steady_clock;

// Starts argv (found on PATH) with stdin from /dev/null. out and err name
// files (truncated) for stdout and stderr, nullptr keeps the caller's; the
// same path for both shares one descriptor. Returns the pid, -1 if fork fails.
pid_t spawn(const std::vector<std::string> &argv, const char *out = nullptr, const char *err = nullptr);

// Connects to a unix socket, retrying until wait_s has passed; -1 on failure.
int connect_unix(const std::string &path, double wait_s);

// The whole file as text; empty when it cannot be read.
std::string read_file(const std::string &path);

// The whole file; false when it cannot be read or written.
bool load_bytes(const std::string &path, std::vector<unsigned char> &out);
bool save_bytes(const std::string &path, const std::vector<unsigned char> &data);

// Reads what arrives on fd until done(text so far) holds or the time runs out.
template <class F> std::string read_until(int fd, double wait_s, F done)
{
	std::string buf;
	auto until = clock_type::now() + std::chrono::duration<double>(wait_s);
	while (!done(buf)) {
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_type::now()).count();
		if (left <= 0)
			break;
		pollfd p{ fd, POLLIN, 0 };
		if (poll(&p, 1, (int)left) <= 0)
			break;
		char tmp[4096];
		ssize_t n = read(fd, tmp, sizeof(tmp));
		if (n <= 0)
			break;
		buf.append(tmp, (size_t)n);
	}
	return buf;
}

} // namespace qemu_util
