// modtool behaves like the command-line tools beside it: help on stdout
// with status 0, one line naming a bad option or value on stderr with
// status 2, status 1 for bad input and failed checks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "test_keys.h"

extern char **environ;

namespace {

struct Result {
	int status = -1;
	std::string out, err;
};

Result run(const std::vector<std::string> &args)
{
	Result r;
	int out[2], err[2];
	if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return r;
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_adddup2(&fa, out[1], 1);
	posix_spawn_file_actions_adddup2(&fa, err[1], 2);
	std::vector<char *> argv{ const_cast<char *>(MODTOOL) };
	for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	pid_t pid;
	int rc = posix_spawn(&pid, MODTOOL, &fa, nullptr, argv.data(), environ);
	posix_spawn_file_actions_destroy(&fa);
	close(out[1]);
	close(err[1]);
	if (rc == 0) {
		pollfd fds[2] = { { out[0], POLLIN, 0 }, { err[0], POLLIN, 0 } };
		std::string *dst[2] = { &r.out, &r.err };
		int open_fds = 2;
		while (open_fds) {
			poll(fds, 2, -1);
			for (int i = 0; i < 2; i++) {
				if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
				char buf[4096];
				ssize_t n = read(fds[i].fd, buf, sizeof buf);
				if (n > 0) {
					dst[i]->append(buf, size_t(n));
				} else {
					fds[i].fd = -1;
					open_fds--;
				}
			}
		}
		int st = 0;
		waitpid(pid, &st, 0);
		r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
	}
	close(out[0]);
	close(err[0]);
	return r;
}

size_t lines(const std::string &s) { return size_t(std::count(s.begin(), s.end(), '\n')); }

std::string slurp(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void spit(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

// The build's dummy module without its signature, as `modtool sign` gets it.
std::string unsigned_dummy()
{
	std::string b = slurp(MODULE_DIR "/dummy");
	size_t n = b.size();
	EXPECT_GT(n, 40u);
	if (n <= 40) return "";
	const auto *t = reinterpret_cast<const unsigned char *>(b.data() + n - 32);
	size_t len = size_t(t[0]) << 24 | size_t(t[1]) << 16 | size_t(t[2]) << 8 | t[3];
	EXPECT_LE(len, n - 40);
	std::string path = scratch_dir() + "/dummy.unsigned";
	spit(path, b.substr(0, n - 40 - std::min(len, n - 40)));
	return path;
}

enum Stream {
	OUT,
	ERR
};

TEST(ModtoolCli, Contract)
{
	const std::string dummy = MODULE_DIR "/dummy", syms = HOST_SYMBOLS;
	const std::string tmp = ::testing::TempDir(), own_dir = scratch_dir();
	// A user's own inputs: a key pair of another size, subject and serial
	// length, an EC key, a passphrase-protected key, a text file, a call to
	// a symbol of 50,000 characters, a host list with a name that is no
	// identifier.
	const std::string body = unsigned_dummy();
	key_files own, ec, locked;
	std::string error;
	ASSERT_TRUE(make_key(own_dir, "own", { 2048, { { "O", "Example Org" }, { "CN", "My module key" } }, 9 }, own, error)) << error;
	ASSERT_TRUE(make_key(own_dir, "ec", { 0, { { "CN", "EC key" } }, 20 }, ec, error)) << error;
	ASSERT_TRUE(make_key(own_dir, "locked", { 2048, { { "CN", "Locked key" } }, 20, "secret" }, locked, error)) << error;
	spit(own_dir + "/hostname", "myhost\n");
	const std::string long_name(50000, 'x');
	spit(own_dir + "/long.s", "\tcall\t" + long_name + "\n\tjmp\t" + long_name + "\n.LPFE" + std::string(50000, '1') +
					  ":\n\t.type\t" + long_name + ", @function\n");
	spit(own_dir + "/bad.list", "# host\nmodule_layout void module_layout(void)\nkfree\"x void kfree(const void *)\n");
	struct {
		std::vector<std::string> args;
		int status;
		Stream stream;    // where the text goes; the other stream stays empty
		const char *text; // expected in that stream
		bool one_line;    // the message is a single line
	} cases[] = {
		// help and version
		{ { "--help" }, 0, OUT, "check", false },
		{ { "-h" }, 0, OUT, "Usage: modtool <command>", false },
		{ { "--version" }, 0, OUT, "modtool (ostri) " PROJECT_VERSION, true },
		{ {}, 2, ERR, "  check ", false },
		{ { "check", "--help" }, 0, OUT, "--symbols LIST", false },
		{ { "check", "-h" }, 0, OUT, "Example:", false },
		{ { "post", "--help" }, 0, OUT, "--prelinked", false },
		{ { "sign", "--help" }, 0, OUT, "--cert C", false },
		{ { "asm", "--help" }, 0, OUT, "Usage: modtool asm", false },
		{ { "hosttab", "--help" }, 0, OUT, "Usage: modtool hosttab", false },
		// wrong usage
		{ { "frobnicate" }, 2, ERR, "unknown command 'frobnicate'", true },
		{ { "--bogus" }, 2, ERR, "unknown option '--bogus'", true },
		{ { "check", dummy, "--symbols", syms, "--bogus" }, 2, ERR, "unknown option '--bogus'", true },
		{ { "check", dummy, "--symbols", syms, "-q" }, 2, ERR, "unknown option '-q'", true },
		{ { "check", dummy, "--symbols" }, 2, ERR, "option '--symbols' needs a value", true },
		{ { "check", dummy }, 2, ERR, "--symbols LIST is required", true },
		{ { "check", "--symbols", syms }, 2, ERR, "no module file given", true },
		{ { "check", dummy, dummy, "--symbols", syms }, 2, ERR, "one module file at a time", true },
		{ { "check", dummy, "--symbols", syms, "--imports", "abc" }, 2, ERR, "option '--imports': 'abc' is not a count", true },
		{ { "check", dummy, "--symbols", syms, "--imports", "-1" }, 2, ERR, "'-1' is not a count", true },
		{ { "check", dummy, "--symbols", syms, "--export-count", "12x" }, 2, ERR, "'12x' is not a count", true },
		{ { "check", dummy, "--symbols", syms, "--exit-offset", "0x499" }, 2, ERR, "'0x499' is not a pointer slot", true },
		{ { "check", dummy, "--symbols", syms, "--exit-offset", "0x1000" }, 2, ERR, "'0x1000' is not a pointer slot", true },
		{ { "post", "--name", "x" }, 2, ERR, "--name, --prelinked, --symbols and --out are required", true },
		{ { "post", "--name", "x", "--exit-offset", "zz" }, 2, ERR, "'zz' is not a pointer slot", true },
		{ { "sign", "--key", SIG_KEY, "in" }, 2, ERR, "--key and --cert are required", true },
		{ { "asm", "only-one" }, 2, ERR, "needs <in.s> and <out.s>", true },
		// bad input and checks
		{ { "check", dummy, "--symbols", syms, "--cert", SIG_CERT }, 0, OUT, "dummy: container OK", true },
		{ { "check", dummy, "--symbols", syms, "--imports", "3" }, 1, ERR, "29 imports, expected 3", true },
		{ { "check", tmp + "/no-such-module", "--symbols", syms }, 1, ERR, "No such file or directory", true },
		{ { "check", tmp, "--symbols", syms }, 1, ERR, "Is a directory", true },
		{ { "check", dummy, "--symbols", tmp + "/no-such-list" }, 1, ERR, "no-such-list: No such file or directory", true },
		{ { "check", dummy, "--symbols", syms, "--cert", SIG_KEY }, 1, ERR, "not a certificate", true },
		{ { "check", syms, "--symbols", syms }, 1, ERR, "no signature marker", true },
		{ { "sign", "--key", SIG_KEY, "--cert", SIG_KEY, dummy, tmp + "/out" }, 1, ERR, "not a certificate", true },
		{ { "sign", "--key", SIG_CERT, "--cert", SIG_CERT, dummy, tmp + "/out" }, 1, ERR, "not a private key", true },
		{ { "hosttab", tmp + "/no-such-list", tmp + "/out.cpp" }, 1, ERR, "No such file or directory", true },
		// a user's own key and inputs
		{ { "sign", "--key", own.key, "--cert", own.cert, body, own_dir + "/own.signed" }, 0, OUT, "", false },
		{ { "check", own_dir + "/own.signed", "--symbols", syms, "--cert", own.cert }, 0, OUT, "container OK", true },
		{ { "check", own_dir + "/own.signed", "--symbols", syms }, 0, OUT, "container OK", true },
		{ { "check", own_dir + "/own.signed", "--symbols", syms, "--cert", SIG_CERT }, 1, ERR, "does not verify", false },
		{ { "check", dummy, "--symbols", syms, "--cert", own.cert }, 1, ERR, "does not verify", false },
		{ { "sign", "--key", own.key, "--cert", own.cert, dummy, own_dir + "/twice" }, 1, ERR, "dummy: the module already carries a signature", true },
		{ { "sign", "--key", own.key, "--cert", own.cert, own_dir + "/hostname", own_dir + "/out" }, 1, ERR, "/hostname: not an ELF64 relocatable object", true },
		{ { "sign", "--key", ec.key, "--cert", ec.cert, body, own_dir + "/out" }, 1, ERR, "ec.pem: EC key", true },
		{ { "sign", "--key", locked.key, "--cert", locked.cert, body, own_dir + "/out" }, 1, ERR, "the key is encrypted", true },
		{ { "check", dummy, "--symbols", syms, "--cert", ec.cert }, 1, ERR, "not that of an RSA key", false },
		{ { "asm", own_dir + "/long.s", own_dir + "/long.site.s" }, 0, OUT, "", false },
		{ { "hosttab", own_dir + "/bad.list", own_dir + "/bad.cpp" }, 1, ERR, "bad.list:3: symbol name is not a C identifier", true },
		{ { "check", "--help" }, 0, OUT, "\"6.11.0-1-tamsu-unofficial SMP preempt mod_unload modversions \")", false },
		{ { "post", "--help" }, 0, OUT, "\"6.11.0-1-tamsu-unofficial SMP preempt mod_unload modversions \")", false },
	};
	for (auto &c : cases) {
		std::string cmd;
		for (auto &a : c.args) cmd += " " + a;
		Result r = run(c.args);
		const std::string &text = c.stream == OUT ? r.out : r.err;
		const std::string &other = c.stream == OUT ? r.err : r.out;
		EXPECT_EQ(r.status, c.status) << "modtool" << cmd << "\n"
					      << r.err;
		EXPECT_NE(text.find(c.text), std::string::npos) << "modtool" << cmd << ": " << text;
		EXPECT_TRUE(other.empty()) << "modtool" << cmd << ": " << other;
		if (c.one_line) EXPECT_EQ(lines(text), 1u) << "modtool" << cmd << ": " << text;
	}
}

// A failed sign leaves nothing at the output path and an existing file
// there untouched.
TEST(ModtoolCli, FailedWriteLeavesNoOutput)
{
	const std::string out = ::testing::TempDir() + "/signed-out";
	{
		std::ofstream o(out);
		o << "old";
	}
	Result r = run({ "sign", "--key", SIG_KEY, "--cert", SIG_KEY, MODULE_DIR "/dummy", out });
	EXPECT_EQ(r.status, 1);
	std::ifstream in(out);
	std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	EXPECT_EQ(s, "old");
	r = run({ "sign", "--key", SIG_KEY, "--cert", SIG_CERT, unsigned_dummy(), "/proc/no-such-dir/out" });
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("cannot write /proc/no-such-dir/out: No such file or directory"), std::string::npos) << r.err;
}

// On a terminal, a passphrase-protected key is refused at once: no prompt
// that would stall a build.
TEST(ModtoolCli, EncryptedKeyNeverPrompts)
{
	const std::string tmp = scratch_dir(), body = unsigned_dummy();
	key_files locked;
	std::string error;
	ASSERT_TRUE(make_key(tmp, "tty_locked", { 2048, { { "CN", "Locked key" } }, 20, "secret" }, locked, error)) << error;
	int master = -1;
	pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
	ASSERT_GE(pid, 0) << std::strerror(errno);
	if (pid == 0) {
		execl(MODTOOL, MODTOOL, "sign", "--key", locked.key.c_str(), "--cert", locked.cert.c_str(), body.c_str(),
		      (tmp + "/tty.out").c_str(), static_cast<char *>(nullptr));
		_exit(127);
	}
	std::string text;
	for (;;) {
		pollfd p = { master, POLLIN, 0 };
		if (poll(&p, 1, 20000) <= 0) break; // silent for 20 s: waiting for input
		char buf[512];
		ssize_t n = read(master, buf, sizeof buf);
		if (n <= 0) break;
		text.append(buf, size_t(n));
	}
	// The terminal reads end when the child closes it, which can come just
	// before its exit status is ready: give it a bounded moment.
	int st = 0;
	bool exited = false;
	for (int i = 0; i < 2000 && !exited; i++) {
		exited = waitpid(pid, &st, WNOHANG) == pid;
		if (!exited) usleep(10000);
	}
	if (!exited) {
		kill(pid, SIGKILL);
		waitpid(pid, &st, 0);
	}
	close(master);
	EXPECT_TRUE(exited) << "modtool sign waits on the terminal: " << text;
	EXPECT_TRUE(exited && WIFEXITED(st) && WEXITSTATUS(st) == 1) << text;
	EXPECT_EQ(text.find("pass phrase"), std::string::npos) << text;
	EXPECT_NE(text.find("the key is encrypted"), std::string::npos) << text;
}

} // namespace
