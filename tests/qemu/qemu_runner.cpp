// Runs one QEMU boot scenario: starts qemu-system-x86_64 with COM1 captured
// to a file, optionally drives the monitor or the gdb stub, and checks the
// serial log and the exit status against what the scenario expects.
//
//   qemu_runner --log FILE [options] -- QEMU [qemu args...]
//
//   --timeout S          give up after S seconds (default 20)
//   --expect RE          a line of the serial log must match RE (repeatable)
//   --reject RE          no line may match RE (repeatable)
//   --exit N|halt|any    expected end: QEMU exit status N (default 33, the
//                        test kernel's pass code), "halt": QEMU still runs
//                        once every --expect matched (it is then stopped),
//                        "any": any exit, or a stop once every --expect
//                        matched (a timeout before that fails)
//   --settle S           after the last --expect matched, wait S seconds
//                        more before the monitor commands and the checks
//   --monitor CMD        HMP command run after the expects matched (and the
//                        settle time); its output goes to FILE.monitor
//   --monitor-expect RE  the monitor output must match RE (repeatable;
//                        @FILE: the first line of FILE, written by the build)
//   --gdb-break ADDR     start paused, stop at ADDR (hex, or @file holding
//                        the hex address) through the gdb stub, run the
//                        --gdb-monitor commands there, then continue
//   --gdb-monitor CMD    monitor command run at the breakpoint
//   --vga-expect RE      a row of the VGA text screen (80x25 at 0xb8000,
//                        read through the monitor once the expects matched)
//                        must match RE (repeatable; "halt" runs only)
//
// The runner adds -serial file:FILE, -monitor on a unix socket, -display
// none, -no-reboot, -accel tcg and the isa-debug-exit device.
#include "qemu_util.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace qemu_util;

struct options {
	std::string log;
	double timeout = 20;
	double settle = 0;
	std::vector<std::string> expect, reject, monitor, monitor_expect, gdb_monitor, vga_expect;
	std::string exit_mode = "33";
	std::string gdb_break;
	std::vector<std::string> qemu;
};

[[noreturn]] void usage(const char *msg)
{
	fprintf(stderr, "qemu_runner: %s\n", msg);
	exit(2);
}

options parse(int argc, char **argv)
{
	options o;
	int i = 1;
	auto value = [&](const char *name) -> std::string {
		if (i + 1 >= argc)
			usage((std::string("missing value for ") + name).c_str());
		return argv[++i];
	};
	for (; i < argc; i++) {
		std::string a = argv[i];
		if (a == "--") {
			for (i++; i < argc; i++)
				o.qemu.push_back(argv[i]);
			break;
		}
		if (a == "--log") o.log = value("--log");
		else if (a == "--timeout") o.timeout = atof(value("--timeout").c_str());
		else if (a == "--settle") o.settle = atof(value("--settle").c_str());
		else if (a == "--expect") o.expect.push_back(value("--expect"));
		else if (a == "--reject") o.reject.push_back(value("--reject"));
		else if (a == "--exit") o.exit_mode = value("--exit");
		else if (a == "--monitor") o.monitor.push_back(value("--monitor"));
		else if (a == "--monitor-expect") o.monitor_expect.push_back(value("--monitor-expect"));
		else if (a == "--gdb-break") o.gdb_break = value("--gdb-break");
		else if (a == "--gdb-monitor") o.gdb_monitor.push_back(value("--gdb-monitor"));
		else if (a == "--vga-expect") o.vga_expect.push_back(value("--vga-expect"));
		else usage(("unknown option " + a).c_str());
	}
	if (o.log.empty() || o.qemu.empty())
		usage("need --log FILE and -- QEMU ARGS");
	return o;
}

std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> out;
	std::string cur;
	for (char c : text) {
		if (c == '\n') {
			out.push_back(cur);
			cur.clear();
		} else if (c != '\r') {
			cur += c;
		}
	}
	if (!cur.empty())
		out.push_back(cur);
	return out;
}

bool any_line_matches(const std::vector<std::string> &lines, const std::regex &re)
{
	for (auto &l : lines)
		if (std::regex_search(l, re))
			return true;
	return false;
}

bool ends_with_prompt(const std::string &s)
{
	return s.size() >= 7 && s.rfind("(qemu) ") == s.size() - 7;
}

std::string hmp(int fd, const std::string &cmd)
{
	std::string line = cmd + "\n";
	if (write(fd, line.data(), line.size()) < 0)
		return {};
	return read_until(fd, 5, [&](const std::string &b) {
		return ends_with_prompt(b) && b.find(cmd) != std::string::npos;
	});
}

// Minimal gdb remote protocol client: enough for a breakpoint, continue and
// monitor commands.
struct gdb_client {
	int fd = -1;

	std::string pending; // bytes read but not consumed yet

	bool fill(double wait_s)
	{
		pollfd p{ fd, POLLIN, 0 };
		if (poll(&p, 1, (int)(wait_s * 1000)) <= 0)
			return false;
		char tmp[4096];
		ssize_t n = read(fd, tmp, sizeof(tmp));
		if (n <= 0)
			return false;
		pending.append(tmp, n);
		return true;
	}

	bool send(const std::string &payload)
	{
		unsigned sum = 0;
		for (unsigned char c : payload)
			sum += c;
		char tail[4];
		snprintf(tail, sizeof(tail), "#%02x", sum & 0xff);
		std::string pkt = "$" + payload + tail;
		if (write(fd, pkt.data(), pkt.size()) < 0)
			return false;
		while (pending.empty())
			if (!fill(5))
				return false;
		if (pending[0] != '+')
			return false;
		pending.erase(0, 1);
		return true;
	}

	// Returns the payload of the next packet; skips console-output packets.
	std::string receive(double wait_s)
	{
		auto until = clock_type::now() + std::chrono::duration<double>(wait_s);
		for (;;) {
			size_t start = pending.find('$');
			size_t hash = start == std::string::npos ? std::string::npos : pending.find('#', start);
			if (hash != std::string::npos && pending.size() >= hash + 3) {
				std::string payload = pending.substr(start + 1, hash - start - 1);
				pending.erase(0, hash + 3);
				if (write(fd, "+", 1) < 0)
					return {};
				if (payload.size() > 1 && payload[0] == 'O' && payload != "OK")
					continue;
				return payload;
			}
			double left = std::chrono::duration<double>(until - clock_type::now()).count();
			if (left <= 0 || !fill(left))
				return {};
		}
	}

	std::string request(const std::string &payload, double wait_s = 5)
	{
		if (!send(payload))
			return {};
		return receive(wait_s);
	}
};

std::string hex_of(const std::string &s)
{
	std::string out;
	char b[3];
	for (unsigned char c : s) {
		snprintf(b, sizeof(b), "%02x", c);
		out += b;
	}
	return out;
}

pid_t child = -1;

void stop_qemu()
{
	if (child <= 0)
		return;
	kill(child, SIGTERM);
	for (int i = 0; i < 50; i++) {
		if (waitpid(child, nullptr, WNOHANG) == child) {
			child = -1;
			return;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	kill(child, SIGKILL);
	waitpid(child, nullptr, 0);
	child = -1;
}

void on_signal(int)
{
	if (child > 0)
		kill(child, SIGKILL);
	_exit(3);
}

} // namespace

int main(int argc, char **argv)
{
	options o = parse(argc, argv);
	std::string mon_sock = o.log + ".mon";
	std::string gdb_sock = o.log + ".gdb";
	unlink(o.log.c_str());
	unlink(mon_sock.c_str());
	unlink(gdb_sock.c_str());
	unlink((o.log + ".monitor").c_str());
	unlink((o.log + ".vga").c_str());

	std::vector<std::string> args = o.qemu;
	for (const char *a : { "-display", "none", "-no-reboot", "-accel", "tcg", "-device",
			       "isa-debug-exit,iobase=0xf4,iosize=0x04" })
		args.push_back(a);
	args.push_back("-serial");
	args.push_back("file:" + o.log);
	args.push_back("-monitor");
	args.push_back("unix:" + mon_sock + ",server=on,wait=off");
	if (!o.gdb_break.empty()) {
		args.push_back("-gdb");
		args.push_back("unix:" + gdb_sock + ",server=on,wait=off");
		args.push_back("-S");
	}

	std::vector<std::regex> expect, reject, mon_expect, vga_expect;
	try {
		for (auto &e : o.vga_expect) vga_expect.emplace_back(e);
		for (auto &e : o.expect) expect.emplace_back(e);
		for (auto &e : o.reject) reject.emplace_back(e);
		for (auto &e : o.monitor_expect) {
			if (e.size() > 1 && e[0] == '@') {
				std::string t = read_file(e.substr(1));
				t = t.substr(0, t.find_first_of("\r\n"));
				if (t.empty())
					usage(("no pattern in " + e.substr(1)).c_str());
				e = t;
			}
			mon_expect.emplace_back(e);
		}
	} catch (const std::regex_error &e) {
		usage(e.what());
	}

	signal(SIGTERM, on_signal);
	signal(SIGINT, on_signal);
	auto started = clock_type::now();
	const std::string qemu_out = o.log + ".qemu";
	child = spawn(args, qemu_out.c_str(), qemu_out.c_str());

	std::vector<std::string> failures;
	auto fail = [&](const std::string &why) { failures.push_back(why); };

	if (!o.gdb_break.empty()) {
		std::string addr = o.gdb_break;
		if (addr[0] == '@') {
			std::string t = read_file(addr.substr(1));
			addr = t.substr(0, t.find_first_of(" \r\n"));
		}
		if (addr.rfind("0x", 0) == 0)
			addr = addr.substr(2);
		if (addr.empty() || addr.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
			usage(("no breakpoint address in " + o.gdb_break).c_str());
		gdb_client g;
		g.fd = connect_unix(gdb_sock, 10);
		if (g.fd < 0) {
			fail("cannot reach the gdb stub");
		} else {
			std::string r = g.request("Z1," + addr + ",1");
			if (r != "OK")
				fail("breakpoint not accepted: " + r);
			else if (!g.send("c"))
				fail("continue not acknowledged");
			else {
				std::string stop = g.receive(o.timeout);
				if (stop.empty() || (stop[0] != 'T' && stop[0] != 'S')) {
					fail("breakpoint at " + addr + " not reached (" + stop + ")");
				} else {
					for (auto &cmd : o.gdb_monitor) {
						std::string res = g.request("qRcmd," + hex_of(cmd));
						if (res != "OK" && res.rfind("E", 0) == 0)
							fail("monitor command '" + cmd + "' failed at the breakpoint: " + res);
					}
					g.request("z1," + addr + ",1");
					g.send("c");
				}
			}
			// The stub stays connected so QEMU does not stop again.
		}
	}

	bool exited = false, timed_out = false;
	int status_code = -1;
	auto deadline = started + std::chrono::duration<double>(o.timeout);
	std::vector<std::string> lines;
	bool matched = false;
	while (failures.empty()) {
		int st;
		pid_t r = waitpid(child, &st, WNOHANG);
		lines = lines_of(read_file(o.log));
		if (r == child) {
			exited = true;
			child = -1;
			status_code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
			break;
		}
		bool all = true;
		for (auto &re : expect)
			all = all && any_line_matches(lines, re);
		if (all && (o.exit_mode == "halt" || (o.exit_mode == "any" && !expect.empty()))) {
			matched = true;
			break;
		}
		if (clock_type::now() > deadline) {
			timed_out = true;
			break;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}

	if (matched && o.settle > 0) {
		std::this_thread::sleep_for(std::chrono::duration<double>(o.settle));
		int st;
		if (waitpid(child, &st, WNOHANG) == child) {
			exited = true;
			child = -1;
			status_code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
		}
	}

	std::string monitor_out;
	std::vector<std::string> screen;
	if ((!o.monitor.empty() || !o.vga_expect.empty()) && child > 0) {
		int fd = connect_unix(mon_sock, 2);
		if (fd < 0) {
			fail("cannot reach the monitor");
		} else {
			read_until(fd, 2, ends_with_prompt);
			for (auto &cmd : o.monitor)
				monitor_out += hmp(fd, cmd);
			if (!o.vga_expect.empty()) {
				std::string dump = o.log + ".vga.bin";
				hmp(fd, "pmemsave 0xb8000 4000 \"" + dump + "\"");
				std::string cells = read_file(dump);
				std::ofstream txt(o.log + ".vga");
				for (size_t row = 0; row * 160 < cells.size() && row < 25; row++) {
					std::string line;
					for (size_t col = 0; col < 80 && row * 160 + col * 2 < cells.size(); col++) {
						unsigned char c = cells[row * 160 + col * 2];
						line += (c >= 0x20 && c < 0x7f) ? (char)c : ' ';
					}
					line.erase(line.find_last_not_of(' ') + 1);
					screen.push_back(line);
					txt << line << "\n";
				}
			}
			close(fd);
		}
		std::ofstream(o.log + ".monitor") << monitor_out;
	}
	stop_qemu();
	lines = lines_of(read_file(o.log));

	for (size_t i = 0; i < expect.size(); i++)
		if (!any_line_matches(lines, expect[i]))
			fail("no serial line matches: " + o.expect[i]);
	for (size_t i = 0; i < reject.size(); i++)
		if (any_line_matches(lines, reject[i]))
			fail("a serial line matches the rejected: " + o.reject[i]);
	for (size_t i = 0; i < mon_expect.size(); i++)
		if (!std::regex_search(monitor_out, mon_expect[i]))
			fail("monitor output does not match: " + o.monitor_expect[i]);

	for (size_t i = 0; i < vga_expect.size(); i++)
		if (!any_line_matches(screen, vga_expect[i]))
			fail("no row of the text screen matches: " + o.vga_expect[i]);

	if (o.exit_mode == "halt") {
		if (exited)
			fail("QEMU ended (status " + std::to_string(status_code) + ") but the machine should have stopped");
		else if (!matched && failures.empty())
			fail("timeout");
	} else if (o.exit_mode == "any") {
		// Without the scenario's own lines a run that merely went on is no result.
		if (timed_out && failures.empty())
			fail("timeout after " + std::to_string(o.timeout) + " s before the expected lines");
	} else {
		int want = atoi(o.exit_mode.c_str());
		if (timed_out)
			fail("timeout after " + std::to_string(o.timeout) + " s");
		else if (exited && status_code != want)
			fail("QEMU exit status " + std::to_string(status_code) + ", expected " + o.exit_mode);
	}

	if (!failures.empty()) {
		printf("FAIL\n");
		for (auto &f : failures)
			printf("  %s\n", f.c_str());
		printf("---- serial log (%s) ----\n", o.log.c_str());
		for (auto &l : lines)
			printf("%s\n", l.c_str());
		std::string q = read_file(o.log + ".qemu");
		if (!q.empty())
			printf("---- qemu output ----\n%s\n", q.c_str());
		if (!monitor_out.empty())
			printf("---- monitor ----\n%s\n", monitor_out.c_str());
		if (!screen.empty()) {
			printf("---- text screen ----\n");
			for (auto &l : screen)
				printf("%s\n", l.c_str());
		}
		return 1;
	}
	printf("PASS (%s)\n", exited ? ("exit " + std::to_string(status_code)).c_str() : "stopped");
	return 0;
}
