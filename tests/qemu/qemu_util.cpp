/*
 * Starts child processes, connects to unix sockets and moves whole files between disk and memory.
 * spawn returns right after the fork, so a server it started may not be listening yet;
 * connect_unix covers that gap by retrying. connect_unix, load_bytes and save_bytes report failure
 * through their result, which the caller has to check.
 */
#include "qemu_util.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

namespace qemu_util {

pid_t spawn(const std::vector<std::string> &argv, const char *out, const char *err)
{
	pid_t pid = fork();
	if (pid != 0)
		return pid;
	int in = open("/dev/null", O_RDONLY);
	if (in >= 0)
		dup2(in, 0);
	int ofd = -1;
	if (out) {
		ofd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
		if (ofd >= 0)
			dup2(ofd, 1);
	}
	if (err) {
		// Opening the same file twice would give each stream its own offset, and they would
		// overwrite each other.
		int efd = out && strcmp(out, err) == 0 ? ofd : open(err, O_WRONLY | O_CREAT | O_TRUNC, 0644);
		if (efd >= 0)
			dup2(efd, 2);
	}
	std::vector<char *> av;
	for (auto &a : argv)
		av.push_back(const_cast<char *>(a.c_str()));
	av.push_back(nullptr);
	execvp(av[0], av.data());
	perror("exec");
	// _exit skips the exit handlers and stdio buffers copied from the parent.
	_exit(127);
}

int connect_unix(const std::string &path, double wait_s)
{
	auto until = clock_type::now() + std::chrono::duration<double>(wait_s);
	// Testing the time last gives one attempt even when wait_s is 0.
	do {
		int fd = socket(AF_UNIX, SOCK_STREAM, 0);
		if (fd < 0)
			return -1;
		sockaddr_un sa{};
		sa.sun_family = AF_UNIX;
		snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
		if (connect(fd, (sockaddr *)&sa, sizeof(sa)) == 0)
			return fd;
		close(fd);
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	} while (clock_type::now() < until);
	return -1;
}

std::string read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	if (!f)
		return {};
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

bool load_bytes(const std::string &path, std::vector<unsigned char> &out)
{
	std::ifstream f(path, std::ios::binary);
	if (!f)
		return false;
	out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
	return true;
}

bool save_bytes(const std::string &path, const std::vector<unsigned char> &data)
{
	std::ofstream f(path, std::ios::binary | std::ios::trunc);
	f.write(reinterpret_cast<const char *>(data.data()), (std::streamsize)data.size());
	return (bool)f;
}

} // namespace qemu_util
