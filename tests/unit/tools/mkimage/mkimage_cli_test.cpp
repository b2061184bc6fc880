// mkimage as a command: options, exit codes and messages, outputs that are
// complete or absent, the work directory, and the progress line, which
// appears only on a terminal.
#include <gtest/gtest.h>

#include "output_file.h"

#include <elf.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

// Runs the built mkimage program as a child process and judges it by its exit status, its captured
// output and the names left in a temporary directory. The Dir fixture supplies that directory, the
// launcher and the search for leftovers; the CommandLine table adds files made before the run and
// compares their state afterwards. Two tests take another route: one forks and drives
// mkimage::StagedFile directly under a file size limit, the other attaches the program to a
// pseudo-terminal to see its progress line.
extern char **environ;

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened yields an empty string, the same as an empty file. Where the
// difference matters, state() tests for existence first.
std::string slurp(const fs::path &p)
{
	std::ifstream f(p, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(f), {});
}

// Replaces existing content. The stream closes on return, so a child started afterwards sees the
// full text.
void spit(const fs::path &p, const std::string &s)
{
	std::ofstream f(p, std::ios::binary);
	f << s;
}

// A fresh directory per test; TMPDIR points into it, so a work directory
// left behind shows.
class Dir : public ::testing::Test {
protected:
	void SetUp() override
	{
		// mkdtemp writes the chosen name over the X characters, so it needs a writable buffer;
		// that is why the path is held in a string and passed through data(). If it fails, the
		// assertion ends SetUp and GoogleTest skips the test body.
		std::string t = (fs::temp_directory_path() / "mkimage-cli-XXXXXX").string();
		ASSERT_NE(mkdtemp(t.data()), nullptr);
		dir = t;
		fs::create_directory(dir / "tmp");
	}
	// Also runs after a failed assertion, so a failing test leaves no directory behind.
	void TearDown() override { fs::remove_all(dir); }

	// Names in dir other than the ones given, and anything in tmp/.
	std::vector<std::string> strays(std::vector<std::string> known = {})
	{
		// The fixture itself creates these three: the TMPDIR directory and the two files that
		// capture the output streams.
		known.push_back("tmp");
		known.push_back("out");
		known.push_back("err");
		std::vector<std::string> r;
		// Compares names at the top level only. The contents of a directory listed as known, such
		// as a kept work directory, are not examined.
		for (auto &e : fs::directory_iterator(dir))
			if (std::find(known.begin(), known.end(), e.path().filename().string()) == known.end())
				r.push_back(e.path().filename().string());
		// The directory tmp is expected but nothing in it is, so its entries are reported whatever
		// the caller listed as known.
		for (auto &e : fs::directory_iterator(dir / "tmp"))
			r.push_back("tmp/" + e.path().filename().string());
		return r;
	}

	struct Result {
		// The exit code, or 128 plus the signal number if a signal ended the program, or -1 if it
		// could not be started.
		int status;
		std::string out, err;
	};

	// Runs in dir, so that relative paths name files there.
	Result mkimage(const std::vector<std::string> &args, const fs::path &tmpdir = {})
	{
		std::vector<std::string> all = { MKIMAGE };
		all.insert(all.end(), args.begin(), args.end());
		// The pointers refer to the strings in all, which must not be changed or resized until the
		// spawn is done.
		std::vector<char *> argv;
		for (auto &a : all)
			argv.push_back(a.data());
		argv.push_back(nullptr);
		std::string env_tmp = "TMPDIR=" + (tmpdir.empty() ? dir / "tmp" : tmpdir).string();
		// The child's whole environment is this one variable, so the caller's settings, PATH
		// included, do not reach it.
		std::vector<char *> envp = { env_tmp.data(), nullptr };
		posix_spawn_file_actions_t fa;
		posix_spawn_file_actions_init(&fa);
		posix_spawn_file_actions_addopen(&fa, 1, (dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		posix_spawn_file_actions_addopen(&fa, 2, (dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		// Actions run in the order they were added, and the program is executed after them. The
		// output files are therefore opened before the directory changes, while MKIMAGE and the
		// paths given as arguments are resolved after it and have to be absolute unless they mean
		// files in dir.
		posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
		pid_t pid;
		int rc = posix_spawn(&pid, MKIMAGE, &fa, nullptr, argv.data(), envp.data());
		posix_spawn_file_actions_destroy(&fa);
		// posix_spawn returns the error number instead of setting errno, hence strerror(rc).
		if (rc != 0)
			return { -1, "", std::string("cannot run mkimage: ") + strerror(rc) };
		int st;
		waitpid(pid, &st, 0);
		// The captured files are read after waitpid, when the child can no longer write to them. A
		// crash by signal 11 gives 139, which cannot be mistaken for the statuses 0, 1 and 2 that
		// the tests expect.
		return { WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), slurp(dir / "out"), slurp(dir / "err") };
	}

	// Arguments for a full run without --quiet, so the region table appears on stdout. Extra
	// options go to the end.
	std::vector<std::string> pack(const std::string &kernel, const std::string &output,
				      std::vector<std::string> extra = {})
	{
		std::vector<std::string> a = { "--kernel", kernel, "--output", output, "--config", LINK_CONF, "--level", "3" };
		a.insert(a.end(), extra.begin(), extra.end());
		return a;
	}

	fs::path dir;
};

// A file the user has before mkimage runs, in the test directory.
struct UserFile {
	// Selects the branch in make() and decides which of the members below carry meaning.
	enum Kind {
		Text,
		Dir,
		HardLink,
		SymLink,
		Kernel,
		CrlfConfig
	} kind;
	std::string name;
	std::string text = {}; // Text: the content; links: the target
	// A negative value means that the kernel is copied unchanged.
	int patch_at = -1;     // Kernel: the test kernel with this byte ...
	uint8_t patch = 0;     // ... set to this value
};
UserFile text(const char *name, const char *content) { return { UserFile::Text, name, content }; }
UserFile dir_named(const char *name) { return { UserFile::Dir, name }; }
UserFile hard_link(const char *name, const char *to) { return { UserFile::HardLink, name, to }; }
UserFile sym_link(const char *name, const char *to) { return { UserFile::SymLink, name, to }; }
// The initialisers are positional, so the empty string is there to reach patch_at. kernel("k.elf",
// EI_CLASS, ELFCLASS32) sets byte 4 to 1.
UserFile kernel(const char *name, int at = -1, uint8_t value = 0) { return { UserFile::Kernel, name, "", at, value }; }
UserFile crlf_config(const char *name) { return { UserFile::CrlfConfig, name }; }

void make(const fs::path &dir, const UserFile &f)
{
	fs::path p = dir / f.name;
	switch (f.kind) {
	case UserFile::Text: spit(p, f.text); break;
	case UserFile::Dir: fs::create_directory(p); break;
	// A hard link needs its target to exist, so the target must come earlier in the case's list of
	// files.
	case UserFile::HardLink: fs::create_hard_link(dir / f.text, p); break;
	// The target text is stored as given and resolved from the link's own directory, so a bare
	// name refers to a neighbour in dir.
	case UserFile::SymLink: fs::create_symlink(f.text, p); break;
	case UserFile::Kernel: {
		std::string k = slurp(TEST_KERNEL_ELF);
		if (f.patch_at >= 0)
			k[(size_t)f.patch_at] = (char)f.patch;
		spit(p, k);
		break;
	}
	case UserFile::CrlfConfig: {
		// Gives the real link description CRLF line ends, so that a reader which splits at the
		// newline finds a carriage return at the end of each line.
		std::string c = std::regex_replace(slurp(LINK_CONF), std::regex("\n"), "\r\n");
		spit(p, c);
		break;
	}
	}
}

// What a name in dir holds: a link's target, a file's content, or that it
// is a directory.
std::string state(const fs::path &p)
{
	// Links are tested first because is_directory and exists follow them. The link l to the
	// directory d must read "symlink d", not "directory".
	if (fs::is_symlink(p))
		return "symlink " + fs::read_symlink(p).string();
	if (fs::is_directory(p))
		return "directory";
	// The prefix keeps an empty file apart from a missing one, since slurp() returns an empty
	// string for both.
	return fs::exists(p) ? "file " + slurp(p) : "absent";
}

// One row of the command line table; name also becomes the test's name. In the table, status 2
// goes with a refused command line, 1 with a run that failed and 0 with success.
struct Case {
	const char *name;
	std::vector<std::string> args;
	int status;
	const char *out;                    // regex searched in stdout ("" = must be empty)
	const char *err;                    // regex searched in stderr ("" = must be empty)
	std::vector<UserFile> files = {};   // made before the run; must be as they were after it
	std::vector<std::string> made = {}; // names in dir the run creates
	const char *tmpdir = nullptr;       // TMPDIR, a directory among files, empty after the run
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Dir already derives from ::testing::Test, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second Test base.
class CommandLine : public Dir, public ::testing::WithParamInterface<Case> {};

TEST_P(CommandLine, Contract)
{
	const auto &c = GetParam();
	std::vector<std::string> known = c.made;
	std::map<std::string, std::string> before;
	for (const auto &f : c.files) {
		make(dir, f);
		known.push_back(f.name);
		// Recorded before the run, so that the loop further down can show that the program left
		// the user's files as they were.
		before[f.name] = state(dir / f.name);
	}
	// An empty path makes the launcher use tmp in the test directory as TMPDIR.
	auto r = mkimage(c.args, c.tmpdir ? dir / c.tmpdir : fs::path());
	EXPECT_EQ(r.status, c.status) << r.err;
	auto check = [](const std::string &text, const char *re, const char *which) {
		// An empty expression would match whatever was printed, so "" is compared for equality and
		// means that the stream must be empty.
		if (!*re)
			EXPECT_EQ(text, "") << which;
		else
			EXPECT_TRUE(std::regex_search(text, std::regex(re))) << which << ": " << text;
	};
	check(r.out, c.out, "stdout");
	check(r.err, c.err, "stderr");
	// A refused command line must give a one-line message. The run without arguments is left out
	// because it prints the usage text.
	if (c.status == 2 && *c.err && c.args.size())
		EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
	for (const auto &[name, was] : before)
		EXPECT_EQ(state(dir / name), was) << name;
	for (const auto &name : c.made)
		EXPECT_TRUE(fs::exists(dir / name)) << name;
	// strays() looks inside tmp only, so a TMPDIR chosen by the case needs its own check for
	// leftovers.
	if (c.tmpdir)
		EXPECT_TRUE(fs::is_empty(dir / c.tmpdir)) << "work directory left in " << c.tmpdir;
	EXPECT_EQ(strays(known), std::vector<std::string>{});
}

// Options for table rows that build with the real link description. With --quiet a successful run
// prints nothing, which is why those rows expect both streams empty. Rows that bring their own
// --config write out their arguments instead.
#define PACK(...) "--config", LINK_CONF, "--level", "3", "--quiet", __VA_ARGS__

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, CommandLine, ::testing::Values(
	Case{"help", {"--help"}, 0, "^usage: mkimage --kernel.*\n(.*\n)*.*--level <1-22>", ""},
	Case{"help_short", {"-h"}, 0, "^usage: mkimage", ""},
	Case{"version", {"--version"}, 0, "^mkimage " PROJECT_VERSION "\n$", ""},
	Case{"no_arguments", {}, 2, "", "^usage: mkimage"},
	Case{"unknown_option", {"--bogus"}, 2, "", "^mkimage: unknown option '--bogus'"},
	Case{"unknown_short_option", {"-x"}, 2, "", "^mkimage: unknown option '-x'"},
	Case{"level_not_a_number", {"--kernel", "k", "--output", "o", "--level", "abc"}, 2, "",
	     "^mkimage: --level 'abc' is not a number from 1 to 22"},
	Case{"level_too_high", {"--kernel", "k", "--output", "o", "--level", "99"}, 2, "", "--level '99'"},
	Case{"level_zero", {"--kernel", "k", "--output", "o", "--level", "0"}, 2, "", "--level '0'"},
	Case{"level_trailing", {"--kernel", "k", "--output", "o", "--level", "19x"}, 2, "", "--level '19x'"},
	Case{"missing_value", {"--kernel", "k", "--output"}, 2, "", "option '--output' needs a value"},
	Case{"missing_output", {"--kernel", "k"}, 2, "", "--output is required"},
	Case{"missing_kernel", {"--output", "o"}, 2, "", "--kernel is required"},
	Case{"stray_argument", {"--kernel", "k", "--output", "o", "extra"}, 2, "", "unexpected argument 'extra'"},
	Case{"output_checked_first", {"--kernel", "/nonexistent/kernel", "--output", "/nonexistent-dir/o"}, 1, "",
	     "cannot write image /nonexistent-dir/o: No such file or directory"},
	// Two paths that name one file: refused before anything is read or written.
	Case{"output_is_kernel", {"--kernel", "k.elf", "--output", "k.elf"}, 2, "",
	     "^mkimage: --output 'k.elf' and --kernel 'k.elf' name the same file", {text("k.elf", "kernel")}},
	Case{"layout_is_output", {"--kernel", "k.elf", "--output", "img", "--layout", "img"}, 2, "",
	     "^mkimage: --layout 'img' and --output 'img' name the same file", {text("k.elf", "kernel")}},
	Case{"layout_is_output_dot", {"--kernel", "k.elf", "--output", "./img", "--layout", "img"}, 2, "",
	     "^mkimage: --layout 'img' and --output './img' name the same file", {text("k.elf", "kernel")}},
	Case{"layout_is_output_through_directory_link", {"--kernel", "k.elf", "--output", "d/img", "--layout", "l/img"}, 2, "",
	     "^mkimage: --layout 'l/img' and --output 'd/img' name the same file",
	     {text("k.elf", "kernel"), dir_named("d"), sym_link("l", "d")}},
	Case{"layout_is_kernel_dot", {"--kernel", "k.elf", "--output", "img", "--layout", "./k.elf"}, 2, "",
	     "^mkimage: --layout './k.elf' and --kernel 'k.elf' name the same file", {text("k.elf", "kernel")}},
	Case{"output_hard_link_to_kernel", {"--kernel", "k.elf", "--output", "k2.elf"}, 2, "",
	     "^mkimage: --output 'k2.elf' and --kernel 'k.elf' name the same file",
	     {text("k.elf", "kernel"), hard_link("k2.elf", "k.elf")}},
	Case{"layout_symlink_to_kernel", {"--kernel", "k.elf", "--output", "img", "--layout", "kl"}, 2, "",
	     "^mkimage: --layout 'kl' and --kernel 'k.elf' name the same file",
	     {text("k.elf", "kernel"), sym_link("kl", "k.elf")}},
	Case{"output_is_config", {"--kernel", "k.elf", "--output", "c.conf", "--config", "c.conf"}, 2, "",
	     "^mkimage: --output 'c.conf' and --config 'c.conf' name the same file",
	     {text("k.elf", "kernel"), text("c.conf", "ld ld\n")}},
	// Unusual but legal paths and files, and messages that name the cause.
	Case{"work_dir_with_quote_and_backslash", {PACK("--kernel", TEST_KERNEL_ELF, "--output", "img", "--work-dir", "w\"q\\x")},
	     0, "", "", {}, {"img", "w\"q\\x"}},
	Case{"tmpdir_with_quote_backslash_and_newline", {PACK("--kernel", TEST_KERNEL_ELF, "--output", "img")}, 0, "", "",
	     {dir_named("t\"\\d\n")}, {"img"}, "t\"\\d\n"},
	Case{"config_with_crlf", {"--kernel", TEST_KERNEL_ELF, "--output", "img", "--config", "c.conf", "--level", "3", "-q"}, 0, "", "",
	     {crlf_config("c.conf")}, {"img"}},
	Case{"config_unknown_key", {"--kernel", TEST_KERNEL_ELF, "--output", "img", "--config", "c.conf"}, 1, "",
	     "^mkimage: c.conf:3: unknown key 'linker'\n$", {text("c.conf", "# hand-written\nld /usr/bin/ld\nlinker ld\n")}},
	Case{"config_is_directory", {"--kernel", TEST_KERNEL_ELF, "--output", "img", "--config", "c.d"}, 1, "",
	     "^mkimage: cannot read the link description c.d: it is a directory", {dir_named("c.d")}},
	Case{"kernel_not_elf", {PACK("--kernel", "k.txt", "--output", "img")}, 1, "",
	     "^mkimage: kernel k.txt: not an ELF file\n$", {text("k.txt", "root:x:0:0:root:/root:/bin/sh\n")}},
	Case{"kernel_elf32", {PACK("--kernel", "k.elf", "--output", "img")}, 1, "",
	     "^mkimage: kernel k.elf: not a little-endian ELF64 file: 32-bit, little-endian\n$",
	     {kernel("k.elf", EI_CLASS, ELFCLASS32)}},
	Case{"kernel_big_endian", {PACK("--kernel", "k.elf", "--output", "img")}, 1, "",
	     "^mkimage: kernel k.elf: not a little-endian ELF64 file: 64-bit, big-endian\n$",
	     {kernel("k.elf", EI_DATA, ELFDATA2MSB)}},
	Case{"kernel_invalid_class", {PACK("--kernel", "k.elf", "--output", "img")}, 1, "",
	     "^mkimage: kernel k.elf: not a little-endian ELF64 file: invalid class 0, little-endian\n$",
	     {kernel("k.elf", EI_CLASS, ELFCLASSNONE)}}),
	[](const auto &info) { return std::string(info.param.name); });
// clang-format on

TEST_F(Dir, KernelThatCannotBeReadIsNamedWithTheReason)
{
	auto r = mkimage(pack((dir / "absent.elf").string(), (dir / "img").string()));
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("cannot open " + (dir / "absent.elf").string() + ": No such file or directory"),
		  std::string::npos)
		<< r.err;
	// An empty list also proves that no image was created, because img would be reported as a
	// stray.
	EXPECT_EQ(strays(), std::vector<std::string>{});
}

TEST_F(Dir, PositionIndependentExecutableIsNamedAsSuch)
{
	std::string k = slurp(TEST_KERNEL_ELF);
	reinterpret_cast<Elf64_Ehdr *>(k.data())->e_type = ET_DYN;
	spit(dir / "pie.elf", k);
	auto r = mkimage(pack((dir / "pie.elf").string(), (dir / "img").string()));
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("position-independent executable"), std::string::npos) << r.err;
	// The file is built for the right machine, so the message about the machine would mislead the
	// user; the specific message must stand alone.
	EXPECT_EQ(r.err.find("not an x86-64 executable"), std::string::npos) << r.err;
	EXPECT_EQ(strays({ "pie.elf" }), std::vector<std::string>{});
}

TEST_F(Dir, UnwritableOutputNamesOnlyWhatTheUserNamed)
{
	auto r = mkimage(pack(TEST_KERNEL_ELF, (dir / "no-such-dir" / "img").string()));
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("cannot write image " + (dir / "no-such-dir" / "img").string() + ": No such file or directory"),
		  std::string::npos)
		<< r.err;
	// The user named the image and not a work path, so the message must not mention one.
	EXPECT_EQ(r.err.find(".work"), std::string::npos) << r.err;
	EXPECT_EQ(strays(), std::vector<std::string>{});
}

TEST_F(Dir, SuccessWritesBothOutputsAndRemovesTheWorkDirectory)
{
	auto r = mkimage(pack(TEST_KERNEL_ELF, (dir / "img").string(), { "--layout", (dir / "img.layout").string() }));
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "") << "no progress when stderr is not a terminal";
	EXPECT_GT(fs::file_size(dir / "img"), 0x5000u);
	std::string layout = slurp(dir / "img.layout");
	// The three counts match the groups of 16 that the builder test finds in the same kernel.
	EXPECT_TRUE(std::regex_search(layout, std::regex("\nrelocations 16 16 16\n"))) << layout;
	EXPECT_TRUE(std::regex_search(layout, std::regex("\ninit_size 0x[0-9a-f]+\n"))) << layout;
	// The table for a person: regions with sizes in KiB, the groups named.
	EXPECT_TRUE(std::regex_search(r.out, std::regex("start +end +size KiB +region"))) << r.out;
	// 0x5200 - 0x5000 is 0x200, or 512 bytes, shown as 0.5 KiB.
	EXPECT_TRUE(std::regex_search(r.out, std::regex("0x0+5000 0x0+5200 +0\\.5  32-bit entry"))) << r.out;
	EXPECT_TRUE(std::regex_search(r.out, std::regex("16 32-bit .*16 inverse 32-bit .*16 64-bit"))) << r.out;
	EXPECT_EQ(strays({ "img", "img.layout" }), std::vector<std::string>{});
	// The image is what mkimage would write into a kept work directory too.
	r = mkimage(pack(TEST_KERNEL_ELF, (dir / "img2").string(), { "--work-dir", (dir / "work").string(), "--quiet" }));
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "");
	// A directory given with --work-dir stays after the run, unlike the temporary one, whose
	// removal the strays() checks confirm.
	EXPECT_TRUE(fs::exists(dir / "work" / "bootstage.elf"));
	// Equal bytes show that neither the output name nor the location of the work directory finds
	// its way into the image.
	EXPECT_EQ(slurp(dir / "img"), slurp(dir / "img2"));
	EXPECT_EQ(strays({ "img", "img.layout", "img2", "work" }), std::vector<std::string>{});
}

// A failure after the image was complete (the layout cannot take its
// place) puts the earlier files back as they were.
TEST_F(Dir, FailureLeavesExistingOutputsUntouched)
{
	spit(dir / "img", "old image");
	spit(dir / "img.layout", "old layout");
	// A directory standing where the layout should go makes that last step fail although the image
	// itself could be written.
	fs::create_directory(dir / "layout-dir");
	auto r = mkimage(pack(TEST_KERNEL_ELF, (dir / "img").string(), { "--layout", (dir / "layout-dir").string() }));
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("cannot write layout " + (dir / "layout-dir").string()), std::string::npos) << r.err;
	EXPECT_EQ(slurp(dir / "img"), "old image");
	EXPECT_TRUE(fs::is_directory(dir / "layout-dir"));
	// The list would also show a backup or a partly written file left beside the outputs.
	EXPECT_EQ(strays({ "img", "img.layout", "layout-dir" }), std::vector<std::string>{});

	// A bad kernel: nothing written at all.
	std::string k = slurp(TEST_KERNEL_ELF);
	// 0xffff is the 65535 expected in the message. This time both outputs name existing files, and
	// both must keep their old content.
	reinterpret_cast<Elf64_Ehdr *>(k.data())->e_phnum = 0xffff;
	spit(dir / "bad.elf", k);
	r = mkimage(pack((dir / "bad.elf").string(), (dir / "img").string(), { "--layout", (dir / "img.layout").string() }));
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("e_phnum 65535"), std::string::npos) << r.err;
	EXPECT_EQ(slurp(dir / "img"), "old image");
	EXPECT_EQ(slurp(dir / "img.layout"), "old layout");
	EXPECT_EQ(strays({ "img", "img.layout", "layout-dir", "bad.elf" }), std::vector<std::string>{});
}

// The file system filling up while the output is written (here: the file
// size limit) leaves no file behind and reports the system's reason.
TEST_F(Dir, WriteErrorLeavesNothing)
{
	// The limit is set in a child process, because it would otherwise hold for the rest of the
	// test run.
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		// The signal's default action ends the process. When it is ignored, the write fails with
		// an error that the code can report.
		signal(SIGXFSZ, SIG_IGN);
		struct rlimit rl = { 65536, 65536 };
		setrlimit(RLIMIT_FSIZE, &rl);
		int code = 0;
		try {
			mkimage::StagedFile f((dir / "img").string(), "image");
			// The block of 1048576 bytes is 16 times the limit of 65536, so it cannot be written
			// in full.
			std::vector<char> block(1 << 20, 'x');
			f.write(block.data(), block.size());
			f.finish();
			code = 10; // the write should have failed
		} catch (const std::exception &e) {
			// The handler runs after f has been destroyed by unwinding, so its cleanup is done
			// before the child exits.
			code = strstr(e.what(), ("cannot write image " + (dir / "img").string() + ": File too large").c_str())
				       ? 0
				       : 11;
		}
		// Leaves without returning into GoogleTest, whose TearDown would delete the directory that
		// the parent still inspects. _exit runs no destructors, which is why f lives inside the
		// try block.
		_exit(code);
	}
	int st;
	waitpid(pid, &st, 0);
	ASSERT_TRUE(WIFEXITED(st));
	EXPECT_EQ(WEXITSTATUS(st), 0) << "10: the write succeeded; 11: another message";
	EXPECT_EQ(strays(), std::vector<std::string>{});
}

// Runs mkimage on a pseudo-terminal and returns everything it printed there.
std::string on_terminal(const std::vector<std::string> &args)
{
	std::vector<std::string> all = { MKIMAGE };
	all.insert(all.end(), args.begin(), args.end());
	int master;
	// The child gets the new terminal as its standard input, output and error, so what is read
	// from master is both output streams mixed.
	pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
	if (pid < 0)
		return "forkpty failed: " + std::string(strerror(errno));
	if (pid == 0) {
		std::vector<char *> argv;
		for (auto &a : all)
			argv.push_back(a.data());
		argv.push_back(nullptr);
		// Unlike the fixture's launcher, this keeps the caller's environment and current
		// directory, so file arguments must be absolute paths.
		execv(argv[0], argv.data());
		// Reached when execv fails; the result then ends in "exit 127".
		_exit(127);
	}
	std::string seen;
	char buf[4096];
	for (;;) {
		// The terminal is read to its end before waitpid. Waiting first could hang, with the child
		// blocked on a full terminal buffer.
		ssize_t n = read(master, buf, sizeof buf);
		if (n > 0)
			seen.append(buf, (size_t)n);
		else if (n < 0 && errno == EINTR)
			continue;
		else
			break; // EIO once the child has closed the terminal
	}
	close(master);
	int st;
	waitpid(pid, &st, 0);
	// Appends the status to the text so that callers can search for it; -1 stands for an end by
	// signal.
	seen += "\nexit " + std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : -1);
	return seen;
}

TEST_F(Dir, ProgressOnATerminalOnly)
{
	std::string seen = on_terminal(pack(TEST_KERNEL_ELF, (dir / "img").string()));
	// The carriage return puts the cursor back at the start of the line, so each progress report
	// overwrites the one before.
	EXPECT_TRUE(std::regex_search(seen, std::regex("\rmkimage: compressing +[0-9]+%"))) << seen;
	EXPECT_TRUE(std::regex_search(seen, std::regex("\rmkimage: compressed [0-9.]+ [KM]iB to [0-9.]+ [KM]iB, ratio [0-9.]+"))) << seen;
	EXPECT_NE(seen.find("\nexit 0"), std::string::npos) << seen;

	seen = on_terminal(pack(TEST_KERNEL_ELF, (dir / "img").string(), { "--quiet" }));
	// The stem matches both "compressing" and "compressed", so --quiet must suppress the progress
	// and the closing summary.
	EXPECT_EQ(seen.find("compress"), std::string::npos) << seen;
	EXPECT_NE(seen.find("exit 0"), std::string::npos) << seen;

	// Not a terminal: see SuccessWritesBothOutputsAndRemovesTheWorkDirectory.
	auto r = mkimage(pack(TEST_KERNEL_ELF, (dir / "img").string()));
	// This run has no --quiet, so the silence on stderr comes from its being a file and not a
	// terminal.
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err.find("compress"), std::string::npos) << r.err;
}

} // namespace
