// Outputs are written to a temporary file beside their final name and
// renamed into place only once every output is complete, so a failure leaves
// nothing new behind and an existing file untouched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mkimage {

// Whole-file reads and writes of intermediate files; errors carry the
// system's reason.
std::vector<uint8_t> read_file(const std::string &path);
void write_file(const std::string &path, const std::vector<uint8_t> &data);

class StagedFile {
public:
	// what names the output in messages ("image", "layout").  Throws when
	// the directory of target cannot take a new file.
	StagedFile(const std::string &target, const std::string &what);
	~StagedFile(); // removes the temporary file unless committed
	StagedFile(const StagedFile &) = delete;
	StagedFile &operator=(const StagedFile &) = delete;

	void write(const void *data, size_t size);
	void write(const std::string &s) { write(s.data(), s.size()); }
	void finish(); // flushes and closes; throws on any write error

	const std::string &target() const { return target_; }
	const std::string &temp_path() const { return temp_; }

private:
	[[noreturn]] void fail(const std::string &doing, int err);
	friend void commit(const std::vector<StagedFile *> &files);
	std::string target_, what_, temp_;
	int fd_ = -1;
	bool committed_ = false;
};

// Renames every finished file into place; when one rename fails, the files
// already renamed are put back as they were and the error is thrown.
void commit(const std::vector<StagedFile *> &files);

} // namespace mkimage
