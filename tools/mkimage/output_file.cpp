#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace mkimage {

std::vector<uint8_t> read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	if (!f)
		throw std::runtime_error("cannot open " + path + ": " + strerror(errno));
	std::vector<uint8_t> data(std::istreambuf_iterator<char>(f), {});
	if (f.bad())
		throw std::runtime_error("cannot read " + path + ": " + strerror(errno));
	return data;
}

void write_file(const std::string &path, const std::vector<uint8_t> &data)
{
	std::ofstream f(path, std::ios::binary | std::ios::trunc);
	if (f)
		f.write(reinterpret_cast<const char *>(data.data()), (std::streamsize)data.size());
	if (f)
		f.flush();
	if (!f)
		throw std::runtime_error("cannot write " + path + ": " + strerror(errno));
}
namespace {

std::string dir_of(const std::string &path)
{
	auto slash = path.rfind('/');
	if (slash == std::string::npos)
		return ".";
	return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path)
{
	auto slash = path.rfind('/');
	return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A fresh hidden name in the directory of path, created by mkstemp.
int hidden_temp(const std::string &path, const char *tag, std::string &name)
{
	std::string d = dir_of(path);
	name = (d == "/" ? "" : d) + "/." + base_of(path) + tag + "XXXXXX";
	return mkstemp(name.data());
}

} // namespace

StagedFile::StagedFile(const std::string &target, const std::string &what) : target_(target), what_(what)
{
	if (target.empty() || target.back() == '/')
		throw std::runtime_error("cannot write " + what + " " + target + ": not a file name");
	fd_ = hidden_temp(target, ".tmp-", temp_);
	if (fd_ < 0) {
		int err = errno;
		temp_.clear();
		throw std::runtime_error("cannot write " + what + " " + target + ": " + strerror(err) +
					 " (creating a temporary file in " + dir_of(target) + ")");
	}
	// mkstemp gives 0600; the output gets what a plain creat() would.
	mode_t mask = umask(0);
	umask(mask);
	fchmod(fd_, 0666 & ~mask);
}

StagedFile::~StagedFile()
{
	if (fd_ >= 0)
		close(fd_);
	if (!committed_ && !temp_.empty())
		unlink(temp_.c_str());
}

void StagedFile::fail(const std::string &doing, int err)
{
	throw std::runtime_error("cannot write " + what_ + " " + target_ + ": " + strerror(err) + " (" + doing + ")");
}

void StagedFile::write(const void *data, size_t size)
{
	const char *p = static_cast<const char *>(data);
	while (size) {
		ssize_t n = ::write(fd_, p, size);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			fail("writing its temporary file", n < 0 ? errno : ENOSPC);
		p += n;
		size -= (size_t)n;
	}
}

void StagedFile::finish()
{
	if (fdatasync(fd_) != 0 && errno != EINVAL && errno != EROFS)
		fail("flushing its temporary file", errno);
	int rc = close(fd_);
	fd_ = -1;
	if (rc != 0)
		fail("closing its temporary file", errno);
}

void commit(const std::vector<StagedFile *> &files)
{
	// A hard link keeps each existing file reachable until every rename
	// has succeeded.
	std::vector<std::string> backups(files.size());
	auto drop_backups = [&] {
		for (auto &b : backups)
			if (!b.empty())
				unlink(b.c_str());
	};
	for (size_t i = 0; i < files.size(); i++) {
		struct stat st;
		if (lstat(files[i]->target_.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
			continue;
		int fd = hidden_temp(files[i]->target_, ".old-", backups[i]);
		if (fd < 0) {
			backups[i].clear();
			continue;
		}
		close(fd);
		unlink(backups[i].c_str());
		if (link(files[i]->target_.c_str(), backups[i].c_str()) != 0)
			backups[i].clear(); // no second name here: the file cannot be put back
	}
	for (size_t i = 0; i < files.size(); i++) {
		StagedFile &f = *files[i];
		if (rename(f.temp_.c_str(), f.target_.c_str()) == 0) {
			f.committed_ = true;
			continue;
		}
		int err = errno;
		for (size_t j = 0; j < i; j++) {
			if (!backups[j].empty()) {
				rename(backups[j].c_str(), files[j]->target_.c_str());
				backups[j].clear();
			} else {
				unlink(files[j]->target_.c_str());
			}
		}
		drop_backups();
		throw std::runtime_error("cannot write " + f.what_ + " " + f.target_ + ": " + strerror(err));
	}
	drop_backups();
}

} // namespace mkimage
