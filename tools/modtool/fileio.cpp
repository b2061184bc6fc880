// Whole-file reading and writing of the module tools.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "modtool.h"

namespace modtool {

// Reads a regular file whole into memory, and replaces a file in one step by renaming a finished
// temporary one over it. The full versions return false with `error` set on failure; the short
// overloads call them and drop the message. Each path out of a function closes the descriptor it
// opened.
bool read_file(const std::string &path, std::vector<uint8_t> &out, std::string &error)
{
	int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		error = "cannot open " + path + ": " + std::strerror(errno);
		return false;
	}
	struct stat st {};
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
		int e = errno;
		error = "cannot read " + path + ": " +
			(S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : S_ISREG(st.st_mode) ? std::strerror(e)
											   : "not a regular file");
		::close(fd);
		return false;
	}
	// Cleared only once the file is open and known to be regular, so earlier failures leave `out`
	// as it was; a failed read leaves the bytes read so far.
	out.clear();
	uint8_t buf[65536];
	for (;;) {
		ssize_t n = ::read(fd, buf, sizeof buf);
		if (n < 0 && errno == EINTR) continue;
		if (n < 0) {
			error = "cannot read " + path + ": " + std::strerror(errno);
			::close(fd);
			return false;
		}
		if (n == 0) break;
		out.insert(out.end(), buf, buf + n);
	}
	::close(fd);
	return true;
}

bool read_file(const std::string &path, std::vector<uint8_t> &out)
{
	std::string error;
	return read_file(path, out, error);
}

// Written beside the target and renamed over it, so that a failure leaves
// neither a partial file nor a changed old one.
bool write_file(const std::string &path, const std::vector<uint8_t> &data, std::string &error)
{
	// A temporary name in the target's own directory keeps rename() within one file system.
	std::string tmp = path + ".tmpXXXXXX";
	int fd = mkstemp(tmp.data());
	if (fd < 0) {
		error = "cannot write " + path + ": " + std::strerror(errno);
		return false;
	}
	size_t done = 0;
	while (done < data.size()) {
		ssize_t n = ::write(fd, data.data() + done, data.size() - done);
		if (n < 0 && errno == EINTR) continue;
		if (n <= 0) break;
		done += size_t(n);
	}
	// Kept now, because the calls below may change errno.
	int saved = errno;
	// mkstemp creates the file with mode 0600, and umask() can only tell the mask by setting it. A
	// mask of 022 gives 0644.
	mode_t mask = umask(0); // the mode a plain create would give
	umask(mask);
	bool ok = done == data.size() && fchmod(fd, 0666 & ~mask) == 0;
	if (!ok && done == data.size()) saved = errno;
	// close() can report a late write error, so it has to succeed before the rename.
	if (::close(fd) != 0 && ok) {
		ok = false;
		saved = errno;
	}
	if (ok && std::rename(tmp.c_str(), path.c_str()) != 0) {
		ok = false;
		saved = errno;
	}
	if (!ok) {
		::unlink(tmp.c_str());
		error = "cannot write " + path + ": " + std::strerror(saved ? saved : EIO);
	}
	return ok;
}

bool write_file(const std::string &path, const std::vector<uint8_t> &data)
{
	std::string error;
	return write_file(path, data, error);
}

} // namespace modtool
