// Legacy BIOS scenarios of the real-mode setup.
//
// Builds a test image (the linked setup followed by the protected-mode
// stand-in pmstub, or the real bootimage for the full chain), boots it under
// QEMU with SeaBIOS, and checks what the setup handed over: the entry state
// that pmstub reports and the boot_params page it dumps, against SeaBIOS's
// own e820 dump (debug console 0x402) and the image file's header.
//
//   legacy_scenario --scenario NAME [--qemu PATH] [--setup FILE] [--stub FILE]
//                   [--loader FILE] [--bootimage FILE] [--workdir DIR]
//   legacy_scenario --listed NAME...
//
// Each scenario is one entry of the table in scenarios(): its machine, boot
// medium, command line and the boot_params fields it expects, read through
// the one field table bp_fields. --listed checks that the names CTest runs
// are exactly the table's and that the table's fields exist.
//
// Exit status: 0 all checks passed, 1 a check failed or the scenario could
// not be run, 2 bad arguments or an unknown scenario.
#include "qemu_util.h"

#include <boot/bootparam.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using bytes = std::vector<u8>;
using qemu_util::clock_type;
using qemu_util::connect_unix;

// ---- checks ---------------------------------------------------------------

std::vector<std::string> fails;

// Records a failure and goes on, so one run shows every check that fails. finish() later turns the
// collected list into the exit status.
void check(bool cond, const std::string &what)
{
	if (!cond) {
		fails.push_back(what);
		printf("FAIL: %s\n", what.c_str());
	} else {
		printf("ok: %s\n", what.c_str());
	}
	// on_signal() leaves through _exit(), which does not flush stdio; without this flush the
	// results printed so far would be lost when the run is stopped.
	fflush(stdout);
}

// Lower-case hex without prefix or leading zeros; callers add the "0x" where they want it. Sixteen
// digits and the terminator fit the buffer.
std::string hexstr(u64 v)
{
	char b[24];
	snprintf(b, sizeof(b), "%llx", (unsigned long long)v);
	return b;
}

bool contains(const std::string &hay, const std::string &needle)
{
	return hay.find(needle) != std::string::npos;
}

// ---- files ----------------------------------------------------------------

bytes read_bytes(const std::string &path)
{
	bytes b;
	if (!qemu_util::load_bytes(path, b))
		throw std::runtime_error("cannot read " + path);
	return b;
}

std::string read_text(const std::string &path) { return qemu_util::read_file(path); }

void write_bytes(const std::string &path, const bytes &b)
{
	if (!qemu_util::save_bytes(path, b))
		throw std::runtime_error("cannot write " + path);
}

void write_text(const std::string &path, const std::string &s)
{
	write_bytes(path, bytes(s.begin(), s.end()));
}

// Writes the low n bytes of v, lowest first: 0xAA55 with n = 2 becomes 55 AA. The file is not
// extended; a write that would pass its end throws.
void put_le(bytes &b, size_t off, u64 v, int n)
{
	if (off + n > b.size())
		throw std::runtime_error("patch beyond the end of the file");
	for (int i = 0; i < n; i++)
		b[off + i] = (u8)(v >> (8 * i));
}

// Counterpart of put_le() for n up to 8. A read beyond the end gives 0 instead of throwing, so a
// caller that must tell the two apart has to check the size first.
u64 get_le(const bytes &b, size_t off, int n)
{
	u64 v = 0;
	if (off + n > b.size())
		return 0;
	for (int i = 0; i < n; i++)
		v |= (u64)b[off + i] << (8 * i);
	return v;
}

void append(bytes &to, const bytes &from) { to.insert(to.end(), from.begin(), from.end()); }
void append_zeros(bytes &to, size_t n) { to.insert(to.end(), n, 0); }

// ---- boot_params ----------------------------------------------------------

// Every boot_params field the scenarios read or patch, by its boot-protocol
// name; the setup header sits at the same offsets in the image file. An
// array has its element stride and count, and a field of an array of
// records is named "record.field" and read as "record[i].field".
struct bp_field {
	const char *name;
	// From the start of boot_params; for an array, the offset of the field in element 0.
	u32 off;
	u32 width;
	// The defaults describe a scalar: field_at() then accepts index 0 and nothing higher.
	u32 stride = 0, count = 1;
};

// Offset and width from the structure; an array field is element [0] of
// the array, then its stride and count.
// clang-format off
#define BP_MEMBER(m) (((const boot_params *)nullptr)->m)
// Offset and width come from the structure itself, so the table follows a change of its layout.
// The null pointer in BP_MEMBER is not dereferenced, because sizeof does not evaluate its operand.
#define BP_SCALAR(name, m) { name, BP_OFF(m), sizeof(BP_MEMBER(m)) }
// The width is the field's and the stride the whole record's. For an array of plain elements the
// last argument is left empty, so width and stride are the same.
#define BP_ARRAY(name, array, field) \
	{ name, BP_OFF(array[0] field), sizeof(BP_MEMBER(array[0] field)), \
	  sizeof(BP_MEMBER(array[0])), ARRAY_SIZE(BP_MEMBER(array)) }
// clang-format on

const bp_field bp_fields[] = {
	BP_SCALAR("orig_y", screen_info.orig_y),
	BP_SCALAR("ext_mem_k", screen_info.ext_mem_k),
	BP_SCALAR("orig_video_mode", screen_info.orig_video_mode),
	BP_SCALAR("orig_video_cols", screen_info.orig_video_cols),
	BP_SCALAR("orig_video_ega_bx", screen_info.orig_video_ega_bx),
	BP_SCALAR("orig_video_lines", screen_info.orig_video_lines),
	BP_SCALAR("orig_video_isVGA", screen_info.orig_video_isVGA),
	BP_SCALAR("orig_video_points", screen_info.orig_video_points),
	BP_SCALAR("lfb_width", screen_info.lfb_width),
	BP_SCALAR("lfb_height", screen_info.lfb_height),
	BP_SCALAR("lfb_depth", screen_info.lfb_depth),
	BP_SCALAR("lfb_base", screen_info.lfb_base),
	BP_SCALAR("lfb_size", screen_info.lfb_size),
	BP_SCALAR("lfb_linelength", screen_info.lfb_linelength),
	BP_SCALAR("red_size", screen_info.red_size),
	BP_SCALAR("red_pos", screen_info.red_pos),
	BP_SCALAR("green_size", screen_info.green_size),
	BP_SCALAR("green_pos", screen_info.green_pos),
	BP_SCALAR("blue_size", screen_info.blue_size),
	BP_SCALAR("blue_pos", screen_info.blue_pos),
	BP_SCALAR("rsvd_size", screen_info.rsvd_size),
	BP_SCALAR("rsvd_pos", screen_info.rsvd_pos),
	BP_SCALAR("vesa_attributes", screen_info.vesa_attributes),
	BP_ARRAY("edid_info", edid_info, ),
	BP_SCALAR("alt_mem_k", alt_mem_k),
	BP_SCALAR("e820_entries", e820_entries),
	BP_SCALAR("eddbuf_entries", eddbuf_entries),
	BP_SCALAR("edd_mbr_sig_buf_entries", edd_mbr_sig_buf_entries),
	{ "hdr", BP_OFF(hdr), 1, 1, sizeof(setup_header) }, // the whole setup header, bytewise
	BP_SCALAR("setup_sects", hdr.setup_sects),
	BP_SCALAR("syssize", hdr.syssize),
	BP_SCALAR("vid_mode", hdr.vid_mode),
	BP_SCALAR("boot_flag", hdr.boot_flag),
	BP_SCALAR("header", hdr.header),
	BP_SCALAR("version", hdr.version),
	BP_SCALAR("realmode_swtch", hdr.realmode_swtch),
	BP_SCALAR("type_of_loader", hdr.type_of_loader),
	BP_SCALAR("loadflags", hdr.loadflags),
	BP_SCALAR("code32_start", hdr.code32_start),
	BP_SCALAR("ramdisk_image", hdr.ramdisk_image),
	BP_SCALAR("ramdisk_size", hdr.ramdisk_size),
	BP_SCALAR("heap_end_ptr", hdr.heap_end_ptr),
	BP_SCALAR("ext_loader_ver", hdr.ext_loader_ver),
	BP_SCALAR("ext_loader_type", hdr.ext_loader_type),
	BP_SCALAR("cmd_line_ptr", hdr.cmd_line_ptr),
	BP_SCALAR("setup_data", hdr.setup_data),
	BP_SCALAR("init_size", hdr.init_size),
	BP_ARRAY("edd_mbr_sig_buffer", edd_mbr_sig_buffer, ),
	BP_ARRAY("e820_table.addr", e820_table, .addr),
	BP_ARRAY("e820_table.size", e820_table, .size),
	BP_ARRAY("e820_table.type", e820_table, .type),
	BP_ARRAY("eddbuf.device", eddbuf, .device),
	BP_ARRAY("eddbuf.version", eddbuf, .version),
	BP_ARRAY("eddbuf.interface_support", eddbuf, .interface_support),
	BP_ARRAY("eddbuf.legacy_max_cylinder", eddbuf, .legacy_max_cylinder),
	BP_ARRAY("eddbuf.legacy_max_head", eddbuf, .legacy_max_head),
	BP_ARRAY("eddbuf.legacy_sectors_per_track", eddbuf, .legacy_sectors_per_track),
	BP_ARRAY("eddbuf.params.length", eddbuf, .params.length),
	BP_ARRAY("eddbuf.params.bytes_per_sector", eddbuf, .params.bytes_per_sector),
};

// Header fields a loader writes: they may differ from the image file.
const char *const loader_fields[] = { "vid_mode", "realmode_swtch", "type_of_loader", "loadflags",
				      "code32_start", "ramdisk_image", "ramdisk_size", "heap_end_ptr",
				      "ext_loader_ver", "ext_loader_type", "cmd_line_ptr", "setup_data" };

// A resolved reference: the table row gives the width, and off already has the index worked in, so
// callers must not add the stride again.
struct field_ref {
	const bp_field *f;
	size_t off; // of the element named
};

// "name", "name[i]" or "record[i].field"; a name the table lacks or an index
// beyond the array is a fault of the scenario table, not of the boot.
field_ref field_at(const std::string &path)
{
	// The bracketed index is cut out to get the table's name. "eddbuf[1].device" becomes index 1
	// and "eddbuf.device", and its offset is that of element 0 plus one stride.
	std::string name = path;
	u32 index = 0;
	size_t lb = path.find('[');
	if (lb != std::string::npos) {
		size_t rb = path.find(']', lb);
		// Refuses an unclosed bracket and an empty "[]". Text that is no number makes stoul throw,
		// which callers see as a std::exception as well.
		if (rb == std::string::npos || rb == lb + 1)
			throw std::logic_error("bad field reference " + path);
		index = (u32)std::stoul(path.substr(lb + 1, rb - lb - 1));
		name = path.substr(0, lb) + path.substr(rb + 1);
	}
	for (const bp_field &f : bp_fields)
		if (name == f.name) {
			// Checked before the offset is computed, so that a wrong index cannot silently read
			// whichever field follows the array.
			if (index >= f.count)
				throw std::logic_error("index beyond " + name + ": " + path);
			return { &f, f.off + (size_t)index * f.stride };
		}
	throw std::logic_error("no boot_params field " + path);
}

// Reads one field as a number. The width limit is what a u64 can hold; a buffer too short for the
// field reads as 0 through get_le(), so callers pass a full page.
u64 bpv(const bytes &b, const std::string &path)
{
	field_ref r = field_at(path);
	if (r.f->width > 8)
		throw std::logic_error(path + " is not a number");
	return get_le(b, r.off, (int)r.f->width);
}

// Stores v cut to the field's width. Since the setup header has the same offsets in the image
// file, make_image() patches images with it too.
void put_bpv(bytes &b, const std::string &path, u64 v)
{
	field_ref r = field_at(path);
	put_le(b, r.off, v, (int)r.f->width);
}

// Builds the path form that field_at() parses: ("e820_table", 2, ".addr") gives
// "e820_table[2].addr".
std::string indexed(const char *record, unsigned i, const char *field = "")
{
	return std::string(record) + "[" + std::to_string(i) + "]" + field;
}

// The test loader's own settings in its boot sector, patched per scenario.
constexpr size_t loader_cfg_heap_end = 0x1F0, loader_cfg_clobber = 0x1F2;

// ---- test images ----------------------------------------------------------

bytes make_image(const std::string &setup_bin, const std::string &stub_bin, const std::string &out,
		 std::optional<u16> version = {}, std::optional<u8> setup_sects = {})
{
	bytes img = read_bytes(setup_bin);
	bytes stub = read_bytes(stub_bin);
	// 0x5000 bytes are 40 sectors of 512. The stub has to start right there, and the syssize
	// computation below relies on the same figure.
	if (img.size() != 0x5000)
		throw std::runtime_error("setup is not 40 sectors");
	append(img, stub);
	// Counted in 16-byte units and rounded up: a stub of 100 bytes gives (100 + 15) / 16 = 7.
	put_bpv(img, "syssize", (img.size() - 0x5000 + 15) / 16);
	put_bpv(img, "init_size", 0x400000); // for loaders
	// The setup reads its protocol version from the patched header, which is how the proto200 and
	// proto201 scenarios present an older one.
	if (version)
		put_bpv(img, "version", *version);
	// The nosig scenario announces 8 sectors here while the file keeps all 40, and expects the
	// setup to stop with its signature message.
	if (setup_sects)
		put_bpv(img, "setup_sects", *setup_sects);
	// The same bytes go to the file and back to the caller: check_handover() compares the dumped
	// header with them, so the patches above count as the expected values.
	write_bytes(out, img);
	return img;
}

// A 1 MiB disk, zero but for its MBR fields. The disk signature is written in both cases; boot_sig
// decides whether the sector also ends in 55 AA.
void make_disk(const std::string &path, u32 sig, bool boot_sig)
{
	bytes d(1024 * 1024, 0);
	constexpr size_t disk_signature = 0x1B8, boot_signature = 0x1FE; // in the MBR
	put_le(d, disk_signature, sig, 4);
	if (boot_sig)
		put_le(d, boot_signature, 0xAA55, 2);
	write_bytes(path, d);
}

// Runs argv with its output discarded; true when it exits with status 0.
bool run_quiet(const std::vector<std::string> &argv)
{
	pid_t pid = qemu_util::spawn(argv, "/dev/null", "/dev/null");
	if (pid < 0)
		return false;
	int st;
	// A signal can interrupt the wait; it is resumed so that the child is reaped and its real
	// status is seen.
	while (waitpid(pid, &st, 0) < 0)
		if (errno != EINTR)
			return false;
	return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Lays out a directory tree with ISOLINUX, its configuration and the kernel image, then has
// xorriso make a bootable CD of it. PROMPT 0 and the DEFAULT label make it boot without a key
// press.
std::string make_iso(const std::string &workdir, const std::string &image_path, const std::string &append_line)
{
	fs::path root = fs::path(workdir) / "iso";
	fs::create_directories(root / "isolinux");
	// isolinux.bin loads ldlinux.c32 at run time, so both must be on the CD. A host that lacks
	// either file at these paths fails the scenario in read_bytes().
	for (const char *src : { "/usr/lib/ISOLINUX/isolinux.bin", "/usr/lib/syslinux/modules/bios/ldlinux.c32" })
		write_bytes(root / "isolinux" / fs::path(src).filename(), read_bytes(src));
	write_bytes(root / "bootimg", read_bytes(image_path));
	write_text(root / "isolinux" / "isolinux.cfg",
		   "DEFAULT legacy\nPROMPT 0\nTIMEOUT 0\nLABEL legacy\n  KERNEL /bootimg\n  APPEND " + append_line + "\n");
	std::string iso = (fs::path(workdir) / "legacy.iso").string();
	// The boot load size counts 512-byte sectors, so the BIOS reads the first 2 KiB of
	// isolinux.bin; the boot info table tells ISOLINUX where to find the rest of itself.
	if (!run_quiet({ "xorriso", "-as", "mkisofs", "-quiet", "-o", iso, "-b", "isolinux/isolinux.bin", "-c",
			 "isolinux/boot.cat", "-no-emul-boot", "-boot-load-size", "4", "-boot-info-table",
			 root.string() }))
		throw std::runtime_error("xorriso failed to build " + iso);
	return iso;
}

// ---- running QEMU ---------------------------------------------------------

volatile pid_t child = -1;

// Keeps a stopped test from leaving QEMU behind. It runs in signal context, so it is limited to
// kill() and _exit(), and finds QEMU through the global child.
void on_signal(int)
{
	// The test matters: child is -1 while no QEMU runs, and kill(-1, ...) would signal every
	// process this user may signal.
	if (child > 0)
		kill(child, SIGKILL);
	_exit(3);
}

int status_of(int st)
{
	// As a subprocess return code: the exit status, or minus the signal.
	return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
}

// Waits up to wait_s for the child; true (and *rc set) once it has ended.
bool wait_child(double wait_s, int *rc)
{
	// Polls every 20 ms. The status is looked at before the deadline, so even a wait of 0 seconds
	// collects a child that has already ended.
	auto until = clock_type::now() + std::chrono::duration<double>(wait_s);
	for (;;) {
		int st;
		pid_t r = waitpid(child, &st, WNOHANG);
		if (r == child) {
			// Cleared as soon as the child is reaped, because the system may reuse the number and
			// a later kill() would hit another process.
			child = -1;
			*rc = status_of(st);
			return true;
		}
		if (clock_type::now() >= until)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
}

// Needs a running or unreaped child. The result is normally -9 for SIGKILL, or QEMU's own status
// if it had ended just before the signal.
int kill_child()
{
	int st = 0;
	kill(child, SIGKILL);
	// An interrupted wait is repeated; otherwise the child would stay unreaped and st would not
	// hold its status.
	while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
	}
	child = -1;
	return status_of(st);
}

// Reads monitor output until the "(qemu) " prompt follows `after`, or the time runs out.
std::string read_prompt(int fd, double wait_s, const std::string &after = {})
{
	// The prompt has to be the last thing received, hence the comparison with its length of 7.
	// With `after` set, a prompt left over from before the command's echo does not end the wait.
	return qemu_util::read_until(fd, wait_s, [&](const std::string &buf) {
		size_t p = buf.rfind("(qemu) ");
		return p != std::string::npos && p + 7 == buf.size() && (after.empty() || contains(buf, after));
	});
}

// write() may take just part of the data, so the loop goes on from the byte reached. False means
// that the connection failed before all was sent.
bool send_all(int fd, const std::string &s)
{
	size_t done = 0;
	while (done < s.size()) {
		ssize_t n = write(fd, s.data() + done, s.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		done += (size_t)n;
	}
	return true;
}

// What one run leaves for the checks; run_qemu() fills it once QEMU has ended.
struct qemu_result {
	int rc = 0;       // exit status, or minus the signal that ended QEMU
	std::string log;  // COM1
	std::string dbg;  // SeaBIOS debug console
	std::string text; // text screen, screen runs only
};

// Creates a new directory below TMPDIR, or below /tmp when that is unset or empty. The caller has
// to remove it if it is not to stay.
std::string temp_dir(const char *prefix)
{
	const char *t = getenv("TMPDIR");
	std::string tmpl = std::string(t && *t ? t : "/tmp") + "/" + prefix + "XXXXXX";
	std::vector<char> buf(tmpl.begin(), tmpl.end());
	// mkdtemp() replaces the X's in place, so it needs a writable, zero-terminated copy of the
	// template.
	buf.push_back(0);
	if (!mkdtemp(buf.data()))
		throw std::runtime_error("mkdtemp failed: " + std::string(strerror(errno)));
	return buf.data();
}

// Keys typed through the monitor once the serial log shows `wait` for the
// `nth` time; `keys` are sendkey names separated by spaces.
struct key_step {
	std::string wait;
	// Counted over the whole log, not from the previous step: video_ask waits for the same prompt
	// as number 1 and then as number 2.
	int nth;
	std::string keys;
};

// Counts matches that do not overlap. The needle must not be empty, since the search advances by
// its length.
size_t count_of(const std::string &hay, const std::string &needle)
{
	size_t n = 0;
	for (size_t p = 0; (p = hay.find(needle, p)) != std::string::npos; p += needle.size())
		n++;
	return n;
}

// Boots args under QEMU for up to timeout seconds. With screen, the machine
// is expected to sit in a halt loop: after timeout seconds the text screen is
// read through the monitor and QEMU is told to quit.
qemu_result run_qemu(const std::string &qemu, const std::string &workdir, const std::vector<std::string> &args,
		     double timeout, bool screen = false, const std::vector<key_step> &keys = {})
{
	// The run takes one of three ways: read the screen of a halted machine, type keys, or just
	// wait for the end. Problems on the way are noted in `error` and thrown last, after QEMU has
	// gone and the monitor directory is removed.
	std::string serial = workdir + "/serial.log";
	std::string debugcon = workdir + "/seabios.log";
	std::string errlog = workdir + "/qemu.err";
	// With a given --workdir the logs of an earlier run may still be there; they are removed so
	// that a boot that writes nothing is not judged by old output.
	unlink(serial.c_str());
	unlink(debugcon.c_str());
	// Socket paths are limited to ~108 bytes: keep it short, outside the build tree.
	std::string mondir = temp_dir("lgm");
	std::string mon = mondir + "/m";
	// -no-reboot turns a guest reset into the end of QEMU instead of an endless boot loop. SeaBIOS
	// writes its messages to port 0x402, and a guest write to port 0xf4 ends QEMU with a status
	// the checks can recognise.
	std::vector<std::string> cmd = { qemu, "-accel", "tcg", "-display", "none", "-no-reboot",
					 "-serial", "file:" + serial,
					 "-chardev", "file,id=dbg,path=" + debugcon,
					 "-device", "isa-debugcon,iobase=0x402,chardev=dbg",
					 "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
					 "-monitor", "unix:" + mon + ",server,nowait" };
	cmd.insert(cmd.end(), args.begin(), args.end());

	pid_t pid = qemu_util::spawn(cmd, "/dev/null", errlog.c_str());
	if (pid < 0)
		throw std::runtime_error("fork failed");
	// From here on on_signal(), wait_child() and the handler in main() act on this process.
	child = pid;

	qemu_result r;
	std::string error;
	if (screen) {
		// A halted guest gives no event to wait for, so the full time is spent before the screen
		// is read.
		std::this_thread::sleep_for(std::chrono::duration<double>(timeout));
		std::string dump = workdir + "/screen.bin";
		// An old dump must not be taken for this run's if the monitor command fails.
		unlink(dump.c_str());
		int fd = connect_unix(mon, 2);
		if (fd < 0) {
			error = "cannot reach the QEMU monitor";
		} else {
			// Takes in the monitor's greeting and first prompt before a command is sent.
			read_prompt(fd, 5);
			// The colour text buffer at 0xb8000: 80 columns x 25 rows x 2 bytes per cell = 4000
			// bytes.
			std::string pm = "pmemsave 0xb8000 4000 \"" + dump + "\"";
			if (send_all(fd, pm + "\n"))
				read_prompt(fd, 5, pm);
			// Keep the connection until QEMU is gone: it drops unread input on hang-up.
			send_all(fd, "quit\n");
		}
		// The monitor should have ended QEMU by now. If it has not after 10 seconds it is killed,
		// so that no process outlives the run; an earlier error stays the one reported.
		if (child > 0 && !wait_child(10, &r.rc)) {
			r.rc = kill_child();
			if (error.empty())
				error = "QEMU did not quit on the monitor command";
		}
		if (fd >= 0)
			close(fd);
		if (error.empty()) {
			bytes raw;
			if (!qemu_util::load_bytes(dump, raw)) {
				error = "no screen dump " + dump;
			} else {
				// Each cell is a character byte followed by its attribute, hence the step of 2.
				// Rows are joined without a break, so a message that runs over a row's end is
				// still found as one string.
				for (size_t i = 0; i < raw.size(); i += 2)
					r.text += (raw[i] >= 32 && raw[i] < 127) ? (char)raw[i] : ' ';
			}
		}
	} else if (!keys.empty()) {
		// One deadline covers connecting, typing and the boot that follows, so the keys do not
		// extend the scenario's timeout.
		auto until = clock_type::now() + std::chrono::duration<double>(timeout);
		int fd = connect_unix(mon, 5);
		if (fd < 0)
			error = "cannot reach the QEMU monitor";
		else
			read_prompt(fd, 5);
		for (size_t i = 0; fd >= 0 && i < keys.size() && error.empty(); i++) {
			// The log is read anew on every turn, because QEMU is still appending to it.
			while (count_of(read_text(serial), keys[i].wait) < (size_t)keys[i].nth) {
				int st;
				// QEMU may end before the awaited text comes. Its status is kept and child cleared
				// here, so that the code after the loop does not wait for it a second time.
				bool ended = waitpid(child, &st, WNOHANG) == child;
				if (ended) {
					child = -1;
					r.rc = status_of(st);
				}
				if (ended || clock_type::now() >= until) {
					error = "no \"" + keys[i].wait + "\" on the serial port";
					break;
				}
				std::this_thread::sleep_for(std::chrono::milliseconds(50));
			}
			std::istringstream ks(keys[i].keys);
			// Keys go one at a time: the monitor must answer with a new prompt, and a further 60
			// ms pass before the next key is sent.
			for (std::string k; error.empty() && ks >> k;) {
				std::string cmd = "sendkey " + k;
				send_all(fd, cmd + "\n");
				read_prompt(fd, 5, cmd);
				std::this_thread::sleep_for(std::chrono::milliseconds(60));
			}
		}
		// Negative once the deadline has passed; it is then taken as 0, with which wait_child()
		// still looks once before QEMU is killed.
		double left = std::chrono::duration<double>(until - clock_type::now()).count();
		if (child > 0 && !wait_child(left > 0 ? left : 0, &r.rc))
			r.rc = kill_child();
		if (fd >= 0)
			close(fd);
	} else if (!wait_child(timeout, &r.rc)) {
		// Running out of time is no error at this point: the scenarios that end in a halt expect
		// it. Where an exit is expected, the resulting -9 fails the check for status 33.
		r.rc = kill_child();
	}
	std::error_code ec;
	// The error_code form does not throw, so a failed clean-up cannot replace the result of the
	// boot.
	fs::remove_all(mondir, ec);
	// Read after QEMU has ended, so that both logs are complete.
	r.log = read_text(serial);
	r.dbg = read_text(debugcon);
	if (!error.empty())
		throw std::runtime_error(error);
	return r;
}

// ---- parsing --------------------------------------------------------------

std::vector<std::string> lines_of(const std::string &text)
{
	// Splits at newlines and drops one carriage return before each. Text that ends in a newline
	// gives a last empty element, and empty text gives one empty line.
	std::vector<std::string> out;
	size_t start = 0;
	while (start <= text.size()) {
		size_t nl = text.find('\n', start);
		std::string l = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
		if (!l.empty() && l.back() == '\r')
			l.pop_back();
		out.push_back(l);
		if (nl == std::string::npos)
			break;
		start = nl + 1;
	}
	return out;
}

// Lower case only, the form parse_bp() expects in the dump; capital digits make a line count as
// malformed.
bool is_lhex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool all_lhex(const std::string &s, size_t pos, size_t n)
{
	// Callers pass positions near the end of the log, where a line may have been cut off; too few
	// characters is simply "no".
	if (pos + n > s.size())
		return false;
	for (size_t i = 0; i < n; i++)
		if (!is_lhex(s[pos + i]))
			return false;
	return true;
}

// Takes bare digits as well as a "0x" prefix; chain_checks() relies on the latter. Text without
// digits gives 0.
u64 hex_value(const std::string &s)
{
	return strtoull(s.c_str(), nullptr, 16);
}

// The 4 KiB boot_params page from pmstub's "bp <off> <32 bytes>" lines;
// none unless all 128 lines arrived.
std::optional<bytes> parse_bp(const std::string &log)
{
	static const std::string tag = "pmstub: bp ";
	bytes bp(4096, 0);
	int seen = 0;
	size_t pos = 0;
	while ((pos = log.find(tag, pos)) != std::string::npos) {
		size_t o = pos + tag.size();
		// The shape is three offset digits, a blank and 64 digits for 32 bytes. Anything else,
		// such as a line cut short, is passed over and the search goes on one character further.
		if (all_lhex(log, o, 3) && o + 3 < log.size() && log[o + 3] == ' ' && all_lhex(log, o + 4, 64)) {
			size_t off = hex_value(log.substr(o, 3));
			// The highest offset that fits is 0xfe0, as 0xfe0 + 32 = 4096; a larger one is not
			// written and not counted.
			if (off + 32 <= bp.size()) {
				for (size_t i = 0; i < 32; i++)
					bp[off + i] = (u8)hex_value(log.substr(o + 4 + 2 * i, 2));
				seen++;
			}
			pos = o + 4 + 64;
		} else {
			pos++;
		}
	}
	// 128 lines of 32 bytes make up the 4096. An incomplete dump is refused as a whole, since its
	// gaps would read as zero fields.
	if (seen != 128)
		return std::nullopt;
	return bp;
}

// The rest of the first line that holds "pmstub: <tag> ".
std::optional<std::string> pmstub_line(const std::string &log, const std::string &tag)
{
	// The blank after the tag keeps a short tag from matching a longer one that begins the same
	// way.
	std::string key = "pmstub: " + tag + " ";
	size_t p = log.find(key);
	if (p == std::string::npos)
		return std::nullopt;
	p += key.size();
	size_t nl = log.find('\n', p);
	// A carriage return may remain at the end of the result; the callers split it by blanks or by
	// a regex, so it does no harm there.
	return log.substr(p, nl == std::string::npos ? std::string::npos : nl - p);
}

using kv_map = std::map<std::string, u64>;

// Collects the name=hex pairs of one pmstub line. Without that line the map is empty, and
// comparisons made through get() then fail instead of passing on a made-up 0.
kv_map parse_kv(const std::string &log, const std::string &tag)
{
	kv_map out;
	auto line = pmstub_line(log, tag);
	if (!line)
		return out;
	static const std::regex kv(R"((\w+)=([0-9a-f]+))");
	for (std::sregex_iterator it(line->begin(), line->end(), kv), end; it != end; ++it)
		out[(*it)[1].str()] = hex_value((*it)[2].str());
	return out;
}

// An empty optional is not equal to any number, so a check such as get(regs, "eax") == 0x100000u
// fails when the register was not reported.
std::optional<u64> get(const kv_map &m, const std::string &k)
{
	auto it = m.find(k);
	if (it == m.end())
		return std::nullopt;
	return it->second;
}

// The default should be one that fails the check. For eflags, for example, check_handover() passes
// 0x200, the very interrupt bit that has to be clear.
u64 get_or(const kv_map &m, const std::string &k, u64 dflt) { return get(m, k).value_or(dflt); }

// Holds a size, not an end address. The defaulted comparison covers all three members, so
// comparing two vectors also demands the same order and number of entries.
struct e820_entry {
	u64 addr, size, type;
	bool operator==(const e820_entry &) const = default;
};

std::vector<e820_entry> seabios_e820(const std::string &dbg)
{
	// Only the last dump counts (SeaBIOS may print it more than once).
	size_t last = dbg.rfind("e820 map has");
	// Without the heading the whole log is searched, which gives an empty list if it has no rows
	// either.
	std::string part = last == std::string::npos ? dbg : dbg.substr(last);
	static const std::regex row(R"(^\s+\d+: ([0-9a-f]{16}) - ([0-9a-f]{16}) = (\d+))");
	std::vector<e820_entry> out;
	std::smatch m;
	for (auto &l : lines_of(part))
		if (std::regex_search(l, m, row)) {
			// SeaBIOS prints start and exclusive end, while boot_params holds sizes: 0x100000 -
			// 0x3fe0000 becomes a size of 0x3ee0000.
			u64 a = hex_value(m[1].str()), b = hex_value(m[2].str());
			out.push_back({ a, b - a, strtoull(m[3].str().c_str(), nullptr, 10) });
		}
	return out;
}

std::optional<std::vector<e820_entry>> bp_e820(const bytes &bp)
{
	unsigned n = (unsigned)bpv(bp, "e820_entries");
	// A count beyond the table is a result of the boot and is reported as a failed check. Without
	// this test field_at() would throw on the index, as if the scenario table were wrong.
	if (n > field_at("e820_table.addr").f->count)
		return std::nullopt;
	std::vector<e820_entry> out;
	for (unsigned i = 0; i < n; i++)
		out.push_back({ bpv(bp, indexed("e820_table", i, ".addr")), bpv(bp, indexed("e820_table", i, ".size")),
				bpv(bp, indexed("e820_table", i, ".type")) });
	return out;
}

// ---- shared checks --------------------------------------------------------

void check_handover(const std::string &log, const std::optional<bytes> &bp, const bytes &img)
{
	// Checks the processor state at the 32-bit entry as pmstub printed it, then the setup header
	// in the dumped page. A line that is absent gives an empty map here, not an error.
	kv_map regs = parse_kv(log, "regs"), segs = parse_kv(log, "segs"), tabs = parse_kv(log, "tables");
	check(get(regs, "eax") == 0x100000u, "eax = code32_start");
	bool zero = true;
	for (const char *r : { "ebx", "ecx", "edx", "ebp", "edi" })
		zero = zero && get(regs, r) == 0u;
	check(zero, "ebx ecx edx ebp edi are zero");
	// 0x600 covers bit 9, interrupts enabled, and bit 10, the direction flag.
	check((get_or(regs, "eflags", 0x200) & 0x600) == 0, "interrupts off and direction clear");
	bool flat = get(segs, "cs") == 0x10u;
	for (const char *s : { "ds", "es", "fs", "gs", "ss" })
		flat = flat && get(segs, s) == 0x18u;
	check(flat, "flat selectors 0x10 / 0x18");
	// The limit is the size less one: five descriptors of 8 bytes give 40 - 1 = 0x27.
	check(get(tabs, "gdt_limit") == 0x27u && get(tabs, "idt_limit") == 0u && get(tabs, "idt_base") == 0u,
	      "gdt limit 0x27, null idt");
	// Selector 0x20 is descriptor 4 of the table, the last one compared below.
	check(get(tabs, "tr") == 0x20u && get(tabs, "ldtr") == 0u, "task register 0x20, no ldt");
	// Bit 0 is protection enable and bit 31 paging, so the masked value must be exactly 1. A
	// missing cr0 counts as 0 and fails.
	check((get_or(tabs, "cr0", 0) & 0x80000001) == 1, "protected mode, paging off");
	std::vector<std::string> gdt;
	if (auto line = pmstub_line(log, "gdt")) {
		std::istringstream ss(*line);
		for (std::string w; ss >> w;)
			gdt.push_back(w);
	}
	// The size test comes first because the entries are indexed after it. The task descriptor has
	// two accepted forms, 89 and 8b, since the processor sets the busy bit when the task register
	// is loaded.
	check(gdt.size() >= 5 && gdt[2] == "00cf9b000000ffff" && gdt[3] == "00cf93000000ffff" &&
		      (gdt[4] == "0000890010000067" || gdt[4] == "00008b0010000067"),
	      "gdt descriptors");
	kv_map pic = parse_kv(log, "pic");
	// 0xFB leaves just bit 2 of the master clear, the line on which the slave is cascaded; 0xFF
	// masks the whole slave.
	check(get(pic, "master") == 0xFBu && get(pic, "slave") == 0xFFu, "PICs masked but the cascade");
	check(get(parse_kv(log, "a20"), "on") == 1u, "A20 enabled");
	check(bp.has_value(), "boot_params dumped");
	if (!bp)
		return;
	u64 esi = get_or(regs, "esi", 0);
	// A boot_params address made from a segment with offset 0 is a multiple of 16, and it has to
	// lie in the 640 KiB of conventional memory.
	check((esi & 0xF) == 0 && esi < 0xA0000, "esi is the linear boot_params address");
	std::vector<size_t> diffs;
	const bp_field &hdr = *field_at("hdr").f;
	// Compares byte by byte so that a difference can be named by its offset. Bytes within a field
	// from loader_fields are left out, because the boot loader fills those in.
	for (size_t off = hdr.off; off < hdr.off + hdr.count; off++) {
		bool loader = false;
		for (const char *name : loader_fields) {
			field_ref f = field_at(name);
			loader = loader || (f.off <= off && off < f.off + f.f->width);
		}
		// A byte beyond the image counts as a difference. The image is the one make_image()
		// returned; for a bootimage medium it is empty, so this check suits the pmstub scenarios.
		if (!loader && (off >= img.size() || (*bp)[off] != img[off]))
			diffs.push_back(off);
	}
	std::string list;
	// The message names at most eight offsets, which is enough to find the field when a whole
	// block is wrong.
	for (size_t i = 0; i < diffs.size() && i < 8; i++)
		list += (i ? ", 0x" : "0x") + hexstr(diffs[i]);
	check(diffs.empty(), "hdr copy equals the image header but for loader fields [" + list + "]");
	// 0x53726448 is the "HdrS" magic of the boot protocol, read as a little-endian number.
	check(bpv(*bp, "boot_flag") == 0xAA55 && bpv(*bp, "header") == 0x53726448, "hdr signature fields");
}

// SeaBIOS's own dump is the reference, so no memory layout is written down here and the check
// holds for each RAM size the scenarios use.
void check_e820(const bytes &bp, const std::string &dbg)
{
	auto want = seabios_e820(dbg);
	auto got = bp_e820(bp);
	check(!want.empty(), "SeaBIOS dumped its e820 map");
	// Order and count must agree too. If the count was out of range there is no list, and the
	// message shows the raw field instead.
	check(got && *got == want, "e820 table equals SeaBIOS's map (" +
					   std::to_string(got ? got->size() : bpv(bp, "e820_entries")) + " entries)");
	// E801: 1 MiB .. top of RAM below 4 GiB, in KiB (capped at 15 MiB + 64 KiB blocks).
	for (auto &e : want) {
		// Both sizes refer to the RAM that starts at 1 MiB; a map without such an entry leaves
		// them unchecked.
		if (e.addr != 0x100000 || e.type != 1)
			continue;
		u64 top = e.addr + e.size;
		check(bpv(bp, "alt_mem_k") == (top - 0x100000) / 1024, "alt_mem_k from E801");
		u64 ext = bpv(bp, "ext_mem_k");
		// With RAM up to 0x3fe0000 this gives 0x3ee0000 / 1024 = 64384 KiB; with more than 64 MiB
		// the expected value stays at 63 * 1024 = 64512.
		u64 expect = top > 64ull * 1024 * 1024 ? 63 * 1024 : (top - 0x100000) / 1024;
		check(ext == expect, "ext_mem_k from 88h (" + std::to_string(ext) + ")");
		break;
	}
}

// ---- scenarios ------------------------------------------------------------

struct options {
	std::string qemu = "qemu-system-x86_64";
	// Empty means not given. Which files are needed depends on the scenario's medium, so need()
	// checks them at the point of use.
	std::string setup, stub, bootimage, loader, scenario, workdir;
};

const std::string serial_opt = "earlyprintk=serial,ttyS0,115200";

// Returns the path itself, so it can wrap an argument in place. The exception ends as exit status
// 1, since the scenario could not be run.
const std::string &need(const std::string &path, const char *opt)
{
	if (path.empty())
		throw std::runtime_error(std::string("this scenario needs ") + opt);
	return path;
}

// Test loader disk: boot sector, the setup, pmstub padded to 8 sectors, then 1 MiB of zeros.
void make_loader_disk(const std::string &path, const bytes &loader, const options &a)
{
	// Reads the files again instead of using the image from make_image(), so a scenario's version
	// or setup_sects has no effect on this medium.
	bytes setup = read_bytes(need(a.setup, "--setup"));
	bytes stub = read_bytes(need(a.stub, "--stub"));
	// The test also protects the padding below: its size is an unsigned difference and would wrap
	// to a huge number for a larger stub.
	if (stub.size() > 8 * 512)
		throw std::runtime_error("pmstub is larger than 8 sectors");
	bytes disk = loader;
	append(disk, setup);
	append(disk, stub);
	append_zeros(disk, 8 * 512 - stub.size());
	append_zeros(disk, 1024 * 1024);
	write_bytes(path, disk);
}

// How the machine boots: the test image (setup + pmstub) given to QEMU's own
// loader, on the test loader's disk or on an ISOLINUX CD; or the real
// bootimage, given to QEMU's loader or on an ISOLINUX CD.
enum class medium {
	image,
	loader_disk,
	iso,
	bootimage,
	bootimage_iso
};

// What the run must reach: nothing (the setup halts), pmstub's exit, pmstub's
// exit with the boot_params dump, or the test kernel's PASS.
enum class reach {
	// No exit status is checked for this one; the scenarios show the halt by the absence of
	// pmstub's output.
	halt,
	pmstub,
	pmstub_bp,
	kernel
};

// A boot_params field whose value (under mask) must lie in lo..hi.
struct want_field {
	std::string field;
	// The mask is applied to the value read, not to the bounds, so lo and hi must already be
	// within it.
	u64 lo, hi, mask = ~0ull;
};
want_field eq(std::string f, u64 v) { return { std::move(f), v, v }; }
want_field in(std::string f, u64 lo, u64 hi) { return { std::move(f), lo, hi }; }
// For a field of which a part matters: masked("orig_video_ega_bx", 0xFF, 0x10) looks at the low
// byte and ignores the rest.
want_field masked(std::string f, u64 mask, u64 v) { return { std::move(f), v, v, mask }; }

// A plain substring of the serial log, not a regex, and the message its check prints.
struct want_text {
	std::string text, what;
};

// Bits to be combined in scenario::shared, so a new check needs the next free power of two.
enum shared_check : unsigned {
	handover = 1,    // entry state and the hdr copy
	e820 = 2,        // memory map, E801 and 88h sizes
	cmdline_ptr = 4, // cmd_line_ptr names the scenario's command line
};

// Declared ahead because scenario holds a pointer to a function that takes it, while run_ctx
// itself refers to a scenario.
struct run_ctx;

// One row of the table. The rows use designated initialisers, which C++ requires in declaration
// order, so moving a member here means reordering the rows as well.
struct scenario {
	const char *name;
	medium how;
	std::vector<std::string> machine; // QEMU arguments besides the boot medium
	// Handed to QEMU's loader or written into the ISOLINUX configuration. The loader_disk rows
	// leave it empty, as the test loader brings its own.
	std::string cmdline;
	// Seconds. With `screen` set this is the full time the machine runs before its screen is read,
	// not just an upper limit.
	double timeout;
	reach must_reach;
	std::vector<want_text> log_has = {}, log_lacks = {};
	std::vector<want_field> fields = {};
	unsigned shared = 0;
	// Called last and also when there is no boot_params dump, so a function that reads the dump
	// has to test for it.
	void (*extra)(const run_ctx &) = nullptr; // checks beyond the table's
	// Image and machine variations.
	std::optional<u16> version = {};
	std::optional<u8> setup_sects = {};
	u16 loader_heap_end = 0;     // heap_end_ptr the test loader announces, 0 = none
	bool loader_clobber = false; // the test loader's INT 15h clobbers registers, segments and DF
	bool edd_disks = false;      // two IDE disks, one with 55aa and one without
	bool screen = false;         // read the text screen of a halted machine
	// Ignored when `screen` is set, as run_qemu() then takes the other way.
	std::vector<key_step> keys = {};
};

// Holds references to locals of run(), so it must not be kept beyond the call of the extra check.
struct run_ctx {
	const scenario &sc;
	const qemu_result &r;
	const std::optional<bytes> &bp;
};

// ---- scenario-specific checks ---------------------------------------------

void noserial_checks(const run_ctx &c)
{
	// Only the setup's part of the log: pmstub's screen rows show the BIOS screen.
	check(!contains(c.r.log.substr(0, c.r.log.find("pmstub:")), "early console"),
	      "no serial output without earlyprintk/console");
}

void nosig_checks(const run_ctx &c)
{
	// The text is filled in for screen runs alone, which is why the nosig row sets that flag; the
	// row itself checks that the serial port stayed silent.
	check(contains(c.r.text, "No setup signature found..."), "signature failure on the BIOS screen");
}

void edd_record_checks(const run_ctx &c)
{
	// Nothing to read without the dump; run() has already recorded its absence as a failure.
	if (!c.bp)
		return;
	const bytes &b = *c.bp;
	// The geometry depends on the BIOS's translation, so no exact numbers are expected, just
	// something other than all zeros.
	check(bpv(b, "eddbuf[0].legacy_max_cylinder") != 0 || bpv(b, "eddbuf[0].legacy_max_head") != 0 ||
		      bpv(b, "eddbuf[0].legacy_sectors_per_track") != 0,
	      "legacy geometry");
}

void ownloader_heap_checks(const run_ctx &c)
{
	u64 esp = get_or(parse_kv(c.r.log, "regs"), "esp", 0);
	// The setup segment starts at 0x20000, so offset 0xfffc is 0x2FFFC. The announced heap end
	// 0xFE00 plus 1 KiB would be 0x10200, beyond the segment. esp must be below the top, as the
	// setup has used the stack.
	check(0x2F000 < esp && esp < 0x2FFFC, "stack top wrapped to 0xfffc in DS (esp " + hexstr(esp) + ")");
}

// Shared by the plain and the clobbering loader runs: the results must be the same whether or not
// INT 15h destroys registers.
void ownloader_checks(const run_ctx &c)
{
	kv_map regs = parse_kv(c.r.log, "regs");
	check(get(parse_kv(c.r.log, "mark"), "hook") == 0x5Au, "realmode_swtch hook called");
	check(get(parse_kv(c.r.log, "a20"), "on") == 1u, "A20 enabled after the loader switched it off");
	u64 esp = get_or(regs, "esp", 0);
	// The lower bound is the segment base 0x20000 plus the 0x5000 bytes of the setup file, so the
	// stack cannot lie inside the image.
	check(0x25000 < esp && esp <= 0x28400, "stack 1 KiB above the setup image in DS (esp " + hexstr(esp) + ")");
	if (c.bp) {
		u64 esi = get_or(regs, "esi", 0);
		check(0x20000 <= esi && esi < 0x30000, "esi in the setup segment");
	}
}

// These texts serve twice: as the sign to type a key in the scenario table and as expected output
// in the checks, so they must match the setup's messages exactly.
const std::string video_press = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec";
const std::string video_prompt = "Enter a video mode or \"scan\" to scan for additional modes: ";
const std::string video_heading = "Mode: Resolution:  Type: ";

// The text rows pmstub copied from the screen.
std::vector<std::string> screen_rows(const std::string &log)
{
	// The regex is anchored at the line's end, which works because lines_of() has removed the
	// carriage return. The order of the rows is that of the log.
	std::vector<std::string> rows;
	static const std::regex row_re(R"(^pmstub: row [0-9a-f]{2} \[(.*)\]$)");
	std::smatch mt;
	for (auto &l : lines_of(log))
		if (std::regex_search(l, mt, row_re))
			rows.push_back(mt[1].str());
	return rows;
}

// True for an empty string as well as for one made up of blanks.
bool blank(const std::string &t) { return t.find_first_not_of(' ') == std::string::npos; }

// The eight fixed bytes that open every EDID block show that the block was really read.
bool edid_header(const bytes &b)
{
	static const u8 header[8] = { 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00 };
	for (unsigned i = 0; i < 8; i++)
		if (bpv(b, indexed("edid_info", i)) != header[i])
			return false;
	return true;
}

void video_text_checks(const run_ctx &c)
{
	if (!c.bp)
		return;
	const bytes &b = *c.bp;
	auto rows = screen_rows(c.r.log);
	u64 lines = bpv(b, "orig_video_lines"), y = bpv(b, "orig_y");
	// pmstub must have printed as many rows as the mode has lines, and SeaBIOS's banner must be
	// back in the first of them.
	check(rows.size() == lines && contains(rows[0], "SeaBIOS"), "the BIOS's text copied back into the new mode");
	check(y > 0 && y < 25, "cursor restored below the copied text (row " + std::to_string(y) + ")");
	bool padded = rows.size() == lines;
	// In a 25-row mode the loop has nothing to do; with the 50 rows of video_ext it looks at rows
	// 25 to 49.
	for (size_t i = 25; i < rows.size(); i++)
		padded = padded && blank(rows[i]);
	check(padded, "rows beyond the saved 25 are blank");
	check(edid_header(b), "EDID block read through VBE (header 00 ff .. ff 00)");
}

void video_timing_checks(const run_ctx &c)
{
	if (!c.bp)
		return;
	// 80x60: 480 lines (CR12 0xdf, overflow 0x3e); recalc: 50 rows * 8 - 1 = 399 (CR12 0x8f, CR07 bit 1).
	bool sixty = std::string(c.sc.name) == "video_80x60";
	kv_map v = parse_kv(c.r.log, "vga");
	u64 cr07 = get_or(v, "cr07", 0), cr12 = get_or(v, "cr12", 0), misc = get_or(v, "misc", 0);
	std::string regs = "cr07 " + hexstr(cr07) + " cr12 " + hexstr(cr12) + " misc " + hexstr(misc);
	// The vertical display end has more than 8 bits: CR12 holds the low ones and CR07 bit 1 is bit
	// 8, so 479 = 0x1DF and 399 = 0x18F both need that bit. A missing cr11 counts as 0x80,
	// write-protected, and fails.
	if (sixty)
		check(cr07 == 0x3E && cr12 == 0xDF && (misc & 0xF2) == 0xE2, "480-line timing (" + regs + ")");
	else
		check((cr07 & 0x42) == 0x02 && cr12 == 0x8F && (get_or(v, "cr11", 0x80) & 0x80) == 0,
		      "vertical display end recomputed (" + regs + ")");
	auto rows = screen_rows(c.r.log);
	check(rows.size() == bpv(*c.bp, "orig_video_lines") && contains(rows[0], "SeaBIOS"), "the BIOS's text copied back");
}

void video_novga_checks(const run_ctx &c)
{
	if (!c.bp)
		return;
	// No video BIOS answers: no VBE and so no EDID.
	bool untouched = true;
	// The size of the array comes from the field table, so the loop covers it completely.
	for (unsigned i = 0; i < field_at("edid_info").f->count; i++)
		untouched = untouched && bpv(*c.bp, indexed("edid_info", i)) == 0x13;
	check(untouched, "edid_info filled with 0x13");
}

void video_vesa_checks(const run_ctx &c)
{
	if (!c.bp)
		return;
	// pmstub prints its screen rows for text modes, so a single row here would mean that the mode
	// was not taken as graphics.
	check(screen_rows(c.r.log).empty(), "no text screen in a graphics mode");
	check(edid_header(*c.bp), "EDID block read");
}

void video_ask_checks(const run_ctx &c)
{
	if (!c.bp)
		return;
	const std::string &log = c.r.log;
	const bytes &b = *c.bp;
	const std::string &heading = video_heading;
	// The heading stands once per column. The line is expected twice: for the first listing and
	// for the one printed after "scan".
	check(count_of(log, heading + heading + heading + "\r\n") == 2, "modes listed three a line, again after scan");
	check(contains(log, video_prompt + "scan\r\n") && contains(log, video_prompt + "a\r\n"), "typed answers echoed");
	// The mode labelled 'a' in the listing is the one set.
	static const std::regex a_re(R"(a ([0-9A-F]{3}) +(\d+)x(\d+)x(\d+) +VESA)");
	// The last heading starts the listing made after the scan, the one on screen when "a" was
	// typed; labels in the earlier listing do not count.
	size_t at = log.rfind(heading);
	std::string listing = at == std::string::npos ? std::string() : log.substr(at);
	std::smatch mt;
	bool found = std::regex_search(listing, mt, a_re);
	check(found, "label a names a VESA graphics mode");
	if (!found)
		return;
	u64 w = std::stoul(mt[2].str()), h = std::stoul(mt[3].str()), d = std::stoul(mt[4].str());
	// Label 'a' follows 0 to 9, which makes it position 10; the scenario row expects the matching
	// vid_mode 0x000A.
	check(bpv(b, "lfb_width") == w && bpv(b, "lfb_height") == h && bpv(b, "lfb_depth") == d,
	      "menu position 10 set: " + mt[0].str());
	// Which mode gets the label depends on the VGA BIOS. With up to 8 bits per pixel colours go
	// through the palette, so all four sizes must be the same DAC width, 6 or 8, and all positions
	// 0.
	if (d <= 8) {
		u64 sz = bpv(b, "red_size");
		bool pal = (sz == 6 || sz == 8);
		for (const char *colour : { "red", "green", "blue", "rsvd" })
			pal = pal && bpv(b, std::string(colour) + "_size") == sz && bpv(b, std::string(colour) + "_pos") == 0;
		check(pal, "palette mode: DAC width in every colour size, positions 0");
	}
}

void video_undefined_checks(const run_ctx &c)
{
	check(contains(c.r.log, "Undefined video mode number: 400\r\n" + video_press), "undefined number leads to the menu");
	// The heading would show that a listing was printed; a space has to continue without one.
	check(!contains(c.r.log, video_heading), "space keeps the mode without a listing");
	bool shown = false;
	for (auto &t : screen_rows(c.r.log))
		shown = shown || contains(t, "Undefined video mode number: 400");
	check(shown, "the message is on the BIOS screen too");
}

void chain_vesa_checks(const run_ctx &c)
{
	static const std::regex scr_re(R"(tk: screen x=\d+ y=\d+ mode=0x[0-9a-f]+ cols=\d+ lines=\d+ isvga=0x23)");
	// The other values depend on the mode and cursor, so the pattern accepts any number for them
	// and fixes isvga alone.
	check(std::regex_search(c.r.log, scr_re), "screen_info names the linear frame buffer (isvga 0x23)");
}

// The test kernel's report shows the setup's fields as the kernel proper sees them.
void chain_checks(const run_ctx &c)
{
	std::map<std::string, std::string> tk; // the last line of each key counts
	std::vector<e820_entry> got;
	std::optional<std::vector<std::string>> scr;
	static const std::regex e820_re(R"(^tk: e820 \d+ (0x[0-9a-f]+) (0x[0-9a-f]+) (\d+))");
	static const std::regex screen_re(
		R"(^tk: screen x=\d+ y=\d+ mode=(0x[0-9a-f]+) cols=(\d+) lines=(\d+) isvga=(0x[0-9a-f]+))");
	std::smatch m;
	for (auto &l : lines_of(c.r.log)) {
		// The report has to start the line here, so setup output that merely contains the tag is
		// not parsed.
		if (l.compare(0, 4, "tk: ") != 0)
			continue;
		// Splits "tk: hdr_version 0x20f" into the key "hdr_version" and the value "0x20f". A line
		// whose key is not followed by a blank is left out of the map.
		size_t k = 4;
		while (k < l.size() && (isalnum((unsigned char)l[k]) || l[k] == '_'))
			k++;
		if (k > 4 && k < l.size() && l[k] == ' ')
			tk[l.substr(4, k - 4)] = l.substr(k + 1);
		if (std::regex_search(l, m, e820_re))
			got.push_back({ hex_value(m[1].str()), hex_value(m[2].str()), strtoull(m[3].str().c_str(), nullptr, 10) });
		// The first screen line is kept, in contrast to the map above, where a later line replaces
		// an earlier one.
		if (!scr && std::regex_search(l, m, screen_re))
			scr = std::vector<std::string>{ m[1].str(), m[2].str(), m[3].str(), m[4].str() };
	}
	auto tkv = [&](const char *k) -> std::optional<std::string> {
		auto it = tk.find(k);
		return it == tk.end() ? std::nullopt : std::optional<std::string>(it->second);
	};
	check(tkv("hdr_version") == "0x20f", "hdr copied (version 2.15)");
	// 0xb0 is the loader type that QEMU's own -kernel loader writes.
	check(tkv("type_of_loader") == "0xb0", "loader field survives (type_of_loader)");
	// The report puts the command line in quotes, so the comparison also catches characters added
	// or lost at either end.
	check(tkv("cmdline") == "\"" + c.sc.cmdline + "\"", "command line survives");
	check(tkv("code32_start") == "0x100000", "code32_start survives");
	// The comparison alone would pass if neither log had a map, hence the test for an empty list.
	check(got == seabios_e820(c.r.dbg) && !got.empty(),
	      "e820 table survives (" + std::to_string(got.size()) + " entries)");
	check(scr && *scr == std::vector<std::string>{ "0x3", "80", "25", "0x1" },
	      "screen state recorded (mode 3, 80x25, VGA)");
}

// ---- the scenario table ---------------------------------------------------

const std::string setup_console = "early console in setup code";
// Printed by the setup when the loader announced no heap; the scenarios use it to tell which of
// the two cases was taken.
const std::string ancient = "WARNING: Ancient bootloader, some functionality may be limited!";
// Used both ways: expected when EDD is probed aloud, and required to be absent with "quiet" or
// edd=off.
const std::string edd_probe = "Probing EDD (edd=off to disable)... ok";
const std::vector<std::string> m64 = { "-m", "64" };

// Takes its list by value, so shared constants such as m64 stay as they are while a row adds to
// its copy.
std::vector<std::string> with(std::vector<std::string> a, std::initializer_list<std::string> more)
{
	a.insert(a.end(), more);
	return a;
}

// Two EDD records (drives 0x80 and 0x81) with their parameters.
const std::vector<want_field> edd_records = {
	eq("eddbuf_entries", 2),
	eq("eddbuf[0].device", 0x80),
	eq("eddbuf[1].device", 0x81),
	in("eddbuf[0].version", 0x20, 0xFF),
	in("eddbuf[0].interface_support", 1, 0xFFFF),
	in("eddbuf[0].params.length", 0x1A, 0xFFFF),
	eq("eddbuf[0].params.bytes_per_sector", 512),
};
// The MBR signatures of both disks; the second lacks 55aa, so the count ends before it.
const std::vector<want_field> edd_signatures = {
	eq("edd_mbr_sig_buffer[0]", 0x12345678),
	eq("edd_mbr_sig_buffer[1]", 0xCAFEBABE),
	eq("edd_mbr_sig_buf_entries", 1),
};

// Joins field lists for the table's rows. The left list is a copy, so edd_records can be reused by
// several scenarios.
std::vector<want_field> operator+(std::vector<want_field> a, const std::vector<want_field> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// The modes checked with it differ in rows, font height and mode number; BIOS mode 3 and 80
// columns are common to them all.
std::vector<want_field> text_mode(u64 lines, u64 points, u64 vid)
{
	return { eq("orig_video_mode", 3), eq("orig_video_cols", 80), eq("orig_video_lines", lines),
		 eq("orig_video_points", points), eq("vid_mode", vid) };
}

// The table is built on the first call and lives until the program ends, so run() may keep a
// pointer into it. It is built from the constants above, which must therefore stay initialised
// before the first call.
const std::vector<scenario> &scenarios()
{
	// clang-format off
	static const std::vector<scenario> table = {
		{.name = "m64", .how = medium::image, .machine = m64, .cmdline = serial_opt + " debug", .timeout = 30,
		 .must_reach = reach::pmstub,
		 .log_has = {{setup_console, "debug message on the serial console"}},
		 .log_lacks = {{"Ancient bootloader", "heap available"}},
		 .shared = handover | e820 | cmdline_ptr},
		{.name = "m6g", .how = medium::image, .machine = {"-m", "6G"}, .cmdline = serial_opt + " debug",
		 .timeout = 30, .must_reach = reach::pmstub,
		 .log_has = {{setup_console, "debug message on the serial console"}},
		 .log_lacks = {{"Ancient bootloader", "heap available"}},
		 .shared = handover | e820 | cmdline_ptr},
		{.name = "console", .how = medium::image, .machine = m64,
		 .cmdline = "earlyprintk=vga console=uart,io,0x3f8,38400 debug", .timeout = 30, .must_reach = reach::pmstub,
		 .log_has = {{setup_console, "serial console from the console option"}}},
		{.name = "noserial", .how = medium::image, .machine = m64, .cmdline = "debug", .timeout = 30,
		 .must_reach = reach::pmstub, .extra = noserial_checks},
		{.name = "edd_on", .how = medium::image, .machine = m64, .cmdline = serial_opt + " edd=on", .timeout = 30,
		 .must_reach = reach::pmstub_bp,
		 .log_has = {{edd_probe, "probe message when probing"}},
		 .fields = edd_records + edd_signatures, .extra = edd_record_checks, .edd_disks = true},
		{.name = "edd_skip", .how = medium::image, .machine = m64, .cmdline = serial_opt + " edd=skip",
		 .timeout = 30, .must_reach = reach::pmstub_bp,
		 .log_has = {{edd_probe, "probe message when probing"}},
		 .fields = edd_records + std::vector<want_field>{eq("edd_mbr_sig_buffer[0]", 0),
		                                                 eq("edd_mbr_sig_buffer[1]", 0),
		                                                 eq("edd_mbr_sig_buf_entries", 0)},
		 .extra = edd_record_checks, .edd_disks = true},
		{.name = "edd_quiet", .how = medium::image, .machine = m64, .cmdline = serial_opt + " edd=on quiet",
		 .timeout = 30, .must_reach = reach::pmstub_bp,
		 .log_lacks = {{edd_probe, "no probe message when quiet"}},
		 .fields = edd_records + edd_signatures, .extra = edd_record_checks, .edd_disks = true},
		{.name = "edd_off", .how = medium::image, .machine = m64, .cmdline = serial_opt + " edd=off", .timeout = 30,
		 .must_reach = reach::pmstub_bp,
		 .log_lacks = {{edd_probe, "no probe message when not probing"}},
		 .fields = {eq("eddbuf_entries", 0), eq("edd_mbr_sig_buf_entries", 0), eq("edd_mbr_sig_buffer[0]", 0)},
		 .edd_disks = true},
		{.name = "proto201", .how = medium::image, .machine = m64, .cmdline = serial_opt + " debug", .timeout = 30,
		 .must_reach = reach::pmstub_bp,
		 .log_has = {{setup_console, "old-protocol command line found (serial and debug)"}},
		 .log_lacks = {{"Ancient bootloader", "heap available with 2.01"}},
		 .fields = {in("cmd_line_ptr", 0x98000, 0x9FFFF)}, .shared = cmdline_ptr, .version = 0x0201},
		{.name = "proto200", .how = medium::image, .machine = m64, .cmdline = serial_opt + " debug", .timeout = 30,
		 .must_reach = reach::pmstub_bp,
		 .log_has = {{setup_console, "old-protocol command line found (serial and debug)"},
		             {ancient, "ancient-loader warning without heap"}},
		 .fields = {in("cmd_line_ptr", 0x98000, 0x9FFFF)}, .shared = cmdline_ptr, .version = 0x0200},
		{.name = "nosig", .how = medium::image, .machine = m64, .cmdline = serial_opt, .timeout = 3,
		 .must_reach = reach::halt,
		 .log_lacks = {{"pmstub", "setup halted"}, {"No setup signature", "nothing on the serial port"}},
		 .extra = nosig_checks, .setup_sects = 8, .screen = true},
		{.name = "isolinux", .how = medium::iso, .machine = {"-m", "256"}, .cmdline = serial_opt + " debug",
		 .timeout = 40, .must_reach = reach::pmstub_bp,
		 .log_has = {{setup_console, "command line from ISOLINUX"}},
		 .fields = {in("type_of_loader", 1, 0xFF)}, .shared = e820},
		{.name = "nolm", .how = medium::image, .machine = with(m64, {"-cpu", "qemu32"}), .cmdline = serial_opt,
		 .timeout = 4, .must_reach = reach::halt,
		 .log_has = {{"This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n", "level message"},
		             {"Unable to boot - please use a kernel appropriate for your CPU.\r\n", "refusal message"}},
		 .log_lacks = {{"following features", "no feature list when the level is short"},
		               {"pmstub", "setup halted"}}},
		{.name = "nosse2", .how = medium::image, .machine = with(m64, {"-cpu", "qemu64,-sse2"}),
		 .cmdline = serial_opt, .timeout = 4, .must_reach = reach::halt,
		 .log_has = {{"This kernel requires the following features not present on the CPU:\r\nsse2 \r\n",
		              "missing sse2 listed"},
		             {"Unable to boot - please use a kernel appropriate for your CPU.\r\n", "refusal message"}},
		 .log_lacks = {{"pmstub", "setup halted"}}},
		// The test loader's own command line sits in the setup segment, found by cl_magic.
		{.name = "ownloader", .how = medium::loader_disk, .machine = m64, .cmdline = "", .timeout = 30,
		 .must_reach = reach::pmstub_bp,
		 .log_has = {{ancient, "no heap flag: ancient-loader warning"},
		             {setup_console, "command line by cl_magic inside the setup segment"}},
		 .fields = {eq("cmd_line_ptr", 0x27800)}, .shared = e820, .extra = ownloader_checks},
		// SS != DS with a heap end whose stack top (+ 1 KiB) wraps past 64 KiB.
		{.name = "ownloader_heap", .how = medium::loader_disk, .machine = m64, .cmdline = "", .timeout = 30,
		 .must_reach = reach::pmstub, .log_lacks = {{"Ancient bootloader", "heap announced"}},
		 .extra = ownloader_heap_checks, .loader_heap_end = 0xFE00},
		{.name = "ownloader_clobber", .how = medium::loader_disk, .machine = m64, .cmdline = "", .timeout = 30,
		 .must_reach = reach::pmstub_bp,
		 .log_has = {{ancient, "no heap flag: ancient-loader warning"},
		             {setup_console, "command line by cl_magic inside the setup segment"}},
		 .fields = {eq("cmd_line_ptr", 0x27800)}, .shared = e820, .extra = ownloader_checks,
		 .loader_clobber = true},
		// Mode selection on QEMU's standard VGA: SeaBIOS's VGA BIOS with VBE and EDID.
		{.name = "video_normal", .how = medium::image, .machine = with(m64, {"-vga", "std"}), .cmdline = serial_opt,
		 .timeout = 40, .must_reach = reach::pmstub_bp,
		 .fields = text_mode(25, 16, 0xFFFF) + std::vector<want_field>{eq("orig_video_isVGA", 1)},
		 .extra = video_text_checks},
		{.name = "video_ext", .how = medium::image, .machine = with(m64, {"-vga", "std"}),
		 .cmdline = serial_opt + " vga=ext", .timeout = 40, .must_reach = reach::pmstub_bp,
		 .fields = text_mode(50, 8, 0xFFFE) + std::vector<want_field>{eq("orig_video_isVGA", 1)},
		 .extra = video_text_checks},
		{.name = "video_80x60", .how = medium::image, .machine = with(m64, {"-vga", "std"}),
		 .cmdline = serial_opt + " vga=0xf07", .timeout = 40, .must_reach = reach::pmstub_bp,
		 .fields = text_mode(60, 8, 0xF07), .extra = video_timing_checks},
		{.name = "video_recalc", .how = medium::image, .machine = with(m64, {"-vga", "std"}),
		 .cmdline = serial_opt + " vga=0x8f01", .timeout = 40, .must_reach = reach::pmstub_bp,
		 .fields = text_mode(50, 8, 0x8F01), .extra = video_timing_checks},
		{.name = "video_vesa", .how = medium::image, .machine = with(m64, {"-vga", "std"}),
		 .cmdline = serial_opt + " vga=0x317", .timeout = 40, .must_reach = reach::pmstub_bp,
		 .fields = {eq("orig_video_isVGA", 0x23), eq("vid_mode", 0x317), eq("lfb_width", 1024),
		            eq("lfb_height", 768), eq("lfb_depth", 16), eq("lfb_linelength", 2048),
		            in("lfb_base", 0x10000, 0xFFFFFFFF), masked("lfb_base", 0xFFFF, 0),
		            eq("lfb_size", 256), // in 64 KiB units
		            eq("red_size", 5), eq("red_pos", 11), eq("green_size", 6), eq("green_pos", 5),
		            eq("blue_size", 5), eq("blue_pos", 0), eq("rsvd_size", 0), eq("rsvd_pos", 0),
		            masked("vesa_attributes", 0x99, 0x99)},
		 .extra = video_vesa_checks},
		// The menu: list, scan, list again, then the mode labelled 'a' (menu position 10).
		{.name = "video_ask", .how = medium::image, .machine = with(m64, {"-vga", "std"}),
		 .cmdline = serial_opt + " vga=ask", .timeout = 40, .must_reach = reach::pmstub_bp,
		 .fields = {eq("orig_video_isVGA", 0x23), eq("vid_mode", 0x000A)}, .extra = video_ask_checks,
		 .keys = {{video_press, 1, "ret"}, {video_prompt, 1, "s c a n ret"}, {video_prompt, 2, "a ret"}}},
		// An undefined number leads to the menu; space keeps the current mode.
		{.name = "video_undefined", .how = medium::image, .machine = with(m64, {"-vga", "std"}),
		 .cmdline = serial_opt + " vga=0x400", .timeout = 40, .must_reach = reach::pmstub_bp,
		 .fields = text_mode(25, 16, 0x0F04), .extra = video_undefined_checks, .keys = {{video_press, 1, "spc"}}},
		// No video BIOS answers: the CGA class, 25 rows.
		{.name = "video_novga", .how = medium::image, .machine = with(m64, {"-vga", "none"}), .cmdline = serial_opt,
		 .timeout = 40, .must_reach = reach::pmstub_bp,
		 .fields = {eq("orig_video_isVGA", 0), masked("orig_video_ega_bx", 0xFF, 0x10), eq("orig_video_lines", 25),
		            eq("vid_mode", 0xFFFF)},
		 .extra = video_novga_checks},
		// The real image: setup, 32-bit entry, extractor and the test kernel.
		{.name = "chain", .how = medium::bootimage, .machine = {"-m", "512"}, .cmdline = serial_opt + " debug nokaslr",
		 .timeout = 60, .must_reach = reach::kernel, .log_has = {{setup_console, "setup console"}},
		 .extra = chain_checks},
		{.name = "chain_isolinux", .how = medium::bootimage_iso, .machine = {"-m", "512"},
		 .cmdline = serial_opt + " debug", .timeout = 60, .must_reach = reach::kernel,
		 .log_has = {{setup_console, "setup console from ISOLINUX"}}},
		// A frame-buffer mode chosen by the setup reaches the kernel proper.
		{.name = "chain_vesa", .how = medium::bootimage, .machine = {"-m", "512", "-vga", "std"},
		 .cmdline = serial_opt + " nokaslr vga=0x317", .timeout = 60, .must_reach = reach::kernel,
		 .extra = chain_vesa_checks},
	};
	// clang-format on
	return table;
}

// ---- running a scenario ---------------------------------------------------

std::string workdir_used;

// Gives the exit status of a run that came to its checks: 1 if at least one failed, and then the
// directory whose logs explain it.
int finish()
{
	if (!fails.empty()) {
		printf("%zu check(s) failed (logs in %s)\n", fails.size(), workdir_used.c_str());
		return 1;
	}
	return 0;
}

void check_field(const bytes &b, const want_field &w)
{
	u64 v = bpv(b, w.field) & w.mask;
	std::string want = "0x" + hexstr(w.lo) + (w.lo == w.hi ? "" : "..0x" + hexstr(w.hi));
	std::string name = w.mask == ~0ull ? w.field : w.field + " & 0x" + hexstr(w.mask);
	check(w.lo <= v && v <= w.hi, name + " = " + want + " (0x" + hexstr(v) + ")");
}

// Finds the scenario, prepares its boot medium, boots it once and applies the checks: first how
// far it came, then the table's expectations, and last the scenario's own function.
int run(const options &a)
{
	const scenario *found = nullptr;
	for (const scenario &s : scenarios())
		if (a.scenario == s.name)
			found = &s;
	if (!found) {
		printf("unknown scenario %s\n", a.scenario.c_str());
		return 2;
	}
	const scenario &sc = *found;
	// A directory made here is not removed afterwards, as it holds the logs that finish() points
	// to.
	std::string wd = a.workdir.empty() ? temp_dir("legacy-") : a.workdir;
	fs::create_directories(wd);
	workdir_used = wd;
	std::string img_path = wd + "/img";

	// The boot medium.
	bytes img;
	std::vector<std::string> args = sc.machine;
	switch (sc.how) {
	case medium::image:
	case medium::loader_disk:
	case medium::iso:
		// The loader disk is built separately below; its scenarios make this image as well so that
		// img is filled, as for the other test images.
		img = make_image(need(a.setup, "--setup"), need(a.stub, "--stub"), img_path, sc.version, sc.setup_sects);
		break;
	case medium::bootimage:
	case medium::bootimage_iso:
		// QEMU or the CD gets the real file unchanged, and img stays empty, so such a row must not
		// ask for the handover check.
		img_path = need(a.bootimage, "--bootimage");
		break;
	}
	switch (sc.how) {
	case medium::image:
	case medium::bootimage:
		args.insert(args.end(), { "-kernel", img_path, "-append", sc.cmdline });
		break;
	case medium::loader_disk: {
		bytes loader = read_bytes(need(a.loader, "--loader"));
		// Makes sure that both patched places exist: the word at 0x1F0 and the byte at 0x1F2, the
		// last one touched.
		if (loader.size() <= loader_cfg_clobber)
			throw std::runtime_error("test loader too short");
		if (sc.loader_heap_end)
			put_le(loader, loader_cfg_heap_end, sc.loader_heap_end, 2);
		if (sc.loader_clobber)
			loader[loader_cfg_clobber] = 1;
		std::string disk = wd + "/disk.img";
		make_loader_disk(disk, loader, a);
		// Boot order c is the first hard disk; the CD case below uses d.
		args.insert(args.end(), { "-drive", "file=" + disk + ",format=raw,if=ide", "-boot", "c" });
		break;
	}
	case medium::iso:
	case medium::bootimage_iso:
		args.insert(args.end(), { "-cdrom", make_iso(wd, img_path, sc.cmdline), "-boot", "d" });
		break;
	}
	// The signatures must stay in step with edd_signatures, and the index decides which disk
	// becomes drive 0x80 and which 0x81.
	if (sc.edd_disks) {
		std::string d0 = wd + "/d0.img", d1 = wd + "/d1.img";
		make_disk(d0, 0x12345678, true);
		make_disk(d1, 0xCAFEBABE, false);
		args.insert(args.end(), { "-drive", "file=" + d0 + ",format=raw,if=ide,index=0", "-drive",
					  "file=" + d1 + ",format=raw,if=ide,index=1" });
	}

	auto r = run_qemu(a.qemu, wd, args, sc.timeout, sc.screen, sc.keys);
	std::optional<bytes> bp;
	// The halting and kernel scenarios have no pmstub dump to look for; bp then stays empty and
	// the boot_params checks are skipped.
	if (sc.must_reach == reach::pmstub || sc.must_reach == reach::pmstub_bp)
		bp = parse_bp(r.log);
	switch (sc.must_reach) {
	case reach::halt:
		break;
	case reach::pmstub:
		// isa-debug-exit ends QEMU with value * 2 + 1, so 33 stands for a guest write of 0x10.
		// QEMU's own exit with 0 or 1, or a kill, cannot be mistaken for it.
		check(r.rc == 33, "pmstub reached (exit " + std::to_string(r.rc) + ")");
		break;
	case reach::pmstub_bp:
		check(r.rc == 33 && bp, "pmstub reached with its boot_params dump (exit " + std::to_string(r.rc) + ")");
		break;
	case reach::kernel:
		// Both are required: the PASS line shows the kernel's verdict, the status shows that it
		// then ended the machine itself and did not hang.
		check(contains(r.log, "tk: result PASS"), "test kernel reports PASS");
		check(r.rc == 33, "exit status 33 (" + std::to_string(r.rc) + ")");
		break;
	}
	for (auto &t : sc.log_has)
		check(contains(r.log, t.text), t.what);
	for (auto &t : sc.log_lacks)
		check(!contains(r.log, t.text), t.what);
	// Called even without a dump, since it checks the registers first and reports the missing page
	// itself.
	if (sc.shared & handover)
		check_handover(r.log, bp, img);
	// Without the dump the boot_params checks have nothing to read; the reach
	// or handover check has failed already.
	if (bp) {
		for (auto &w : sc.fields)
			check_field(*bp, w);
		if (sc.shared & e820)
			check_e820(*bp, r.dbg);
		// The brackets belong to the match, so a command line that is cut short or has something
		// added does not pass.
		if (sc.shared & cmdline_ptr)
			check(contains(r.log, "pmstub: cmdline [" + sc.cmdline + "]"), "cmd_line_ptr names the command line");
	}
	// Runs after the table's checks, whose failures do not stop it; results from both end up in
	// the same list.
	if (sc.extra)
		sc.extra({ sc, r, bp });
	return finish();
}

[[noreturn]] void usage(const std::string &msg)
{
	fprintf(stderr, "legacy_scenario: %s\n"
			"usage: legacy_scenario --scenario NAME [--qemu PATH] [--setup FILE] [--stub FILE]\n"
			"                       [--loader FILE] [--bootimage FILE] [--workdir DIR]\n",
		msg.c_str());
	exit(2);
}

} // namespace

// The names CTest registers against the table, both ways, so that neither
// a table entry nor a test is left without the other; and every field the
// table names must be in bp_fields, so that a slip shows without a boot.
int listed(int argc, char **argv)
{
	// Skips the program name and "--listed" itself.
	std::vector<std::string> given(argv + 2, argv + argc);
	int bad = 0;
	for (const scenario &s : scenarios()) {
		// Zero means that the scenario has no test, more than one that it was registered twice;
		// both are reported.
		if (std::count(given.begin(), given.end(), s.name) != 1) {
			printf("scenario %s is not registered exactly once\n", s.name);
			bad++;
		}
		for (const want_field &w : s.fields) {
			try {
				// The value read from the zero page is of no interest: the lookup throws if the
				// name or index is wrong. This covers the rows' fields, not names used inside the
				// extra functions.
				bpv(bytes(4096, 0), w.field);
			} catch (const std::exception &e) {
				printf("scenario %s: %s\n", s.name, e.what());
				bad++;
			}
		}
	}
	// The other direction: a registered name without a table row would otherwise show up only when
	// its test is run.
	for (const std::string &g : given) {
		bool known = false;
		for (const scenario &s : scenarios())
			known = known || g == s.name;
		if (!known) {
			printf("registered name %s is not in the table\n", g.c_str());
			bad++;
		}
	}
	if (!bad)
		printf("%zu scenarios, all registered\n", scenarios().size());
	return bad ? 1 : 0;
}

int main(int argc, char **argv)
{
	// Recognised as the first argument only, because all that follows it is taken as scenario
	// names.
	if (argc > 1 && std::string(argv[1]) == "--listed")
		return listed(argc, argv);
	options a;
	for (int i = 1; i < argc; i++) {
		std::string opt = argv[i];
		// Each option takes one value, so a pointer to its destination is all the loop needs. A
		// repeated option replaces the earlier value.
		std::string *dst = opt == "--qemu"        ? &a.qemu
				   : opt == "--setup"     ? &a.setup
				   : opt == "--stub"      ? &a.stub
				   : opt == "--bootimage" ? &a.bootimage
				   : opt == "--loader"    ? &a.loader
				   : opt == "--scenario"  ? &a.scenario
				   : opt == "--workdir"   ? &a.workdir
							  : nullptr;
		if (!dst)
			usage("unknown option " + opt);
		if (i + 1 >= argc)
			usage("missing value for " + opt);
		*dst = argv[++i];
	}
	if (a.scenario.empty())
		usage("--scenario is required");
	// Installed before QEMU is started, so that a test runner that gives up and sends SIGTERM does
	// not leave it running.
	signal(SIGTERM, on_signal);
	signal(SIGINT, on_signal);
	try {
		return run(a);
	} catch (const std::exception &e) {
		// An exception can leave run_qemu() while QEMU is still alive; it is ended and reaped here
		// before the program returns.
		if (child > 0)
			kill_child();
		printf("error: %s\n", e.what());
		// The same status as a failed check; 2 is kept for bad arguments and unknown scenarios.
		return 1;
	}
}
