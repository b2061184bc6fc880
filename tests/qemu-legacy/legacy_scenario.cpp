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
//
// Exit status: 0 all checks passed, 1 a check failed or the scenario could
// not be run, 2 bad arguments or an unknown scenario.
#include "qemu_util.h"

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

// Records the failure and carries on, so one run reports the whole list of broken expectations.
// finish() later turns a non-empty `fails` into exit status 1.
void check(bool cond, const std::string &what)
{
  if (!cond) {
    fails.push_back(what);
    printf("FAIL: %s\n", what.c_str());
  } else {
    printf("ok: %s\n", what.c_str());
  }
  // on_signal() leaves through _exit(), which does not flush stdio. Without this flush the results
  // printed so far would be lost when stdout is a pipe and the run is interrupted.
  fflush(stdout);
}

// Lower-case digits without a 0x prefix. A 64-bit value needs at most 16 digits and the
// terminator, so 24 bytes are enough.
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
  // Failure is an exception here: main() catches it, ends a running QEMU and returns status 1.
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

// Writes the low n bytes of v, least significant first; higher bytes of v are dropped silently.
// For example 0x1234 with n = 4 is stored as 34 12 00 00. The buffer is never grown: a write past
// its end throws before a byte is changed.
void put_le(bytes &b, size_t off, u64 v, int n)
{
  if (off + n > b.size())
    throw std::runtime_error("patch beyond the end of the file");
  for (int i = 0; i < n; i++)
    b[off + i] = (u8)(v >> (8 * i));
}

// Reads n bytes, least significant first: 55 AA at 0x1FE gives 0xAA55. A read that would pass the
// end gives 0 instead of throwing, so a caller cannot tell a short buffer from a zero field.
u64 get_le(const bytes &b, size_t off, int n)
{
  u64 v = 0;
  if (off + n > b.size())
    return 0;
  for (int i = 0; i < n; i++)
    v |= (u64)b[off + i] << (8 * i);
  return v;
}

u32 rd8(const bytes &b, size_t o) { return (u32)get_le(b, o, 1); }
u32 rd16(const bytes &b, size_t o) { return (u32)get_le(b, o, 2); }
u32 rd32(const bytes &b, size_t o) { return (u32)get_le(b, o, 4); }

void append(bytes &to, const bytes &from) { to.insert(to.end(), from.begin(), from.end()); }
void append_zeros(bytes &to, size_t n) { to.insert(to.end(), n, 0); }

// ---- test images ----------------------------------------------------------

bytes make_image(const std::string &setup_bin, const std::string &stub_bin, const std::string &out,
                 std::optional<u16> version = {}, std::optional<u8> setup_sects = {})
{
  bytes img = read_bytes(setup_bin);
  bytes stub = read_bytes(stub_bin);
  // 0x5000 is 40 * 512. The size computed for syssize below and the layout of the loader disk both
  // rest on the setup having exactly this length.
  if (img.size() != 0x5000)
    throw std::runtime_error("setup is not 40 sectors");
  append(img, stub);
  // syssize counts 16-byte units, rounded up so that the tail of the stub is loaded too: a
  // 1000-byte stub gives (1000 + 15) / 16 = 63 units, or 1008 bytes.
  put_le(img, 0x1F4, (img.size() - 0x5000 + 15) / 16, 4); // syssize
  put_le(img, 0x260, 0x400000, 4);                         // init_size for loaders
  if (version)
    put_le(img, 0x206, *version, 2);
  // setup_sects tells the loader how many sectors after the boot sector belong to the setup. The
  // nosig scenario passes 8, so the loader takes 9 * 512 = 4608 bytes as the setup and the rest of
  // the 40 sectors as protected-mode code.
  if (setup_sects)
    img[0x1F1] = *setup_sects;
  write_bytes(out, img);
  // The patched bytes are returned, not the linked ones, because check_handover() compares the
  // header that the setup copied with what was really in the booted file.
  return img;
}

// A 1 MiB blank disk whose first sector carries a 32-bit disk signature at 0x1B8. The 55 AA mark
// at its end is optional, so that the EDD scenarios can tell a disk with a valid MBR from one
// without.
void make_disk(const std::string &path, u32 sig, bool boot_sig)
{
  bytes d(1024 * 1024, 0);
  put_le(d, 0x1B8, sig, 4);
  if (boot_sig) {
    d[0x1FE] = 0x55;
    d[0x1FF] = 0xAA;
  }
  write_bytes(path, d);
}

// Runs argv with its output discarded; true when it exits with status 0.
bool run_quiet(const std::vector<std::string> &argv)
{
  pid_t pid = qemu_util::spawn(argv, "/dev/null", "/dev/null");
  if (pid < 0)
    return false;
  int st;
  // A signal can interrupt the wait without the process having ended, so EINTR means wait again;
  // another error counts as failure.
  while (waitpid(pid, &st, 0) < 0)
    if (errno != EINTR)
      return false;
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Lays out a tree under workdir/iso and has xorriso turn it into a bootable CD image. The ISOLINUX
// files come from the host's installed packages, and a missing one makes read_bytes() throw.
std::string make_iso(const std::string &workdir, const std::string &image_path, const std::string &append_line)
{
  fs::path root = fs::path(workdir) / "iso";
  fs::create_directories(root / "isolinux");
  for (const char *src : {"/usr/lib/ISOLINUX/isolinux.bin", "/usr/lib/syslinux/modules/bios/ldlinux.c32"})
    write_bytes(root / "isolinux" / fs::path(src).filename(), read_bytes(src));
  write_bytes(root / "bootimg", read_bytes(image_path));
  // PROMPT 0 lets ISOLINUX boot the default label without waiting for input. The APPEND text
  // becomes the kernel command line that the scenarios look for afterwards.
  write_text(root / "isolinux" / "isolinux.cfg",
             "DEFAULT legacy\nPROMPT 0\nTIMEOUT 0\nLABEL legacy\n  KERNEL /bootimg\n  APPEND " + append_line + "\n");
  std::string iso = (fs::path(workdir) / "legacy.iso").string();
  // isolinux.bin has to be started without floppy emulation, and it relies on the boot information
  // table that -boot-info-table writes into it.
  if (!run_quiet({"xorriso", "-as", "mkisofs", "-quiet", "-o", iso, "-b", "isolinux/isolinux.bin", "-c",
                  "isolinux/boot.cat", "-no-emul-boot", "-boot-load-size", "4", "-boot-info-table",
                  root.string()}))
    throw std::runtime_error("xorriso failed to build " + iso);
  return iso;
}

// ---- running QEMU ---------------------------------------------------------

volatile pid_t child = -1;

// Runs in signal context, so it is limited to kill() and _exit(), which are async-signal-safe. The
// test on child matters: kill(-1, SIGKILL) would hit every process this user may signal. Status 3
// sets an interrupted run apart from the documented 0 to 2.
void on_signal(int)
{
  if (child > 0)
    kill(child, SIGKILL);
  _exit(3);
}

// The two cases cannot be confused: QEMU leaving with status 33 gives 33, while QEMU ended by
// SIGKILL gives -9.
int status_of(int st)
{
  // As a subprocess return code: the exit status, or minus the signal.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
}

// Waits up to wait_s for the child; true (and *rc set) once it has ended.
bool wait_child(double wait_s, int *rc)
{
  // Polls every 20 ms, so the delay after QEMU ends stays small. The child is looked at before the
  // clock, so a wait of 0 still notices a process that has already ended.
  auto until = clock_type::now() + std::chrono::duration<double>(wait_s);
  for (;;) {
    int st;
    pid_t r = waitpid(child, &st, WNOHANG);
    if (r == child) {
      // The pid may be reused once it has been reaped. Clearing child keeps on_signal() and the
      // handler in main() from killing an unrelated process.
      child = -1;
      *rc = status_of(st);
      return true;
    }
    if (clock_type::now() >= until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Needs a child that has not been reaped yet, that is child > 0. If QEMU ended by itself just
// before the kill, waitpid() still yields its own exit status; otherwise the result is -9.
int kill_child()
{
  int st = 0;
  kill(child, SIGKILL);
  while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
  }
  child = -1;
  return status_of(st);
}

// Reads monitor output until the "(qemu) " prompt follows `after`, or the time runs out.
std::string read_prompt(int fd, double wait_s, const std::string &after = {})
{
  // The prompt counts as final when nothing follows it, 7 being the length of "(qemu) ". Callers
  // that sent a command pass its text as `after`: a prompt left over from before would otherwise
  // be taken for the end of that command.
  return qemu_util::read_until(fd, wait_s, [&](const std::string &buf) {
    size_t p = buf.rfind("(qemu) ");
    return p != std::string::npos && p + 7 == buf.size() && (after.empty() || contains(buf, after));
  });
}

// write() may accept part of the data or be interrupted, so the loop continues from the bytes
// already sent. False means the connection gave an error or took nothing.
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

// Filled by run_qemu() after QEMU has ended. A run cut off by the timeout is not an error in
// itself: it shows as rc -9, which the scenarios that expect 33 then fail on.
struct qemu_result {
  int rc = 0;          // exit status, or minus the signal that ended QEMU
  std::string log;     // COM1
  std::string dbg;     // SeaBIOS debug console
  std::string text;    // text screen, screen runs only
};

// An empty TMPDIR counts as unset. mkdtemp() replaces the XXXXXX in place, which is why the
// template is copied into a writable, zero-terminated buffer.
std::string temp_dir(const char *prefix)
{
  const char *t = getenv("TMPDIR");
  std::string tmpl = std::string(t && *t ? t : "/tmp") + "/" + prefix + "XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data()))
    throw std::runtime_error("mkdtemp failed: " + std::string(strerror(errno)));
  return buf.data();
}

// Keys typed through the monitor once the serial log shows `wait` for the
// `nth` time; `keys` are sendkey names separated by spaces.
struct key_step {
  std::string wait;
  // Counted from the start of the serial log, not from the previous step. A second wait for the
  // same prompt therefore needs 2 here, or it would be satisfied at once by the first one.
  int nth;
  std::string keys;
};

// Counts occurrences that do not overlap by jumping over each match. The needle must not be empty,
// since the search would then stay at the same position for ever.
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
  std::string serial = workdir + "/serial.log";
  std::string debugcon = workdir + "/seabios.log";
  std::string errlog = workdir + "/qemu.err";
  // A work directory given with --workdir may hold logs of an earlier run. They have to go before
  // QEMU starts, or a key step could fire on old text.
  unlink(serial.c_str());
  unlink(debugcon.c_str());
  // Socket paths are limited to ~108 bytes: keep it short, outside the build tree.
  std::string mondir = temp_dir("lgm");
  std::string mon = mondir + "/m";
  // The TCG accelerator makes the run independent of KVM on the host, and -no-reboot turns a guest
  // reset into an exit instead of an endless loop. isa-debug-exit ends QEMU with status 2 * value
  // + 1, so the 33 that the scenarios expect comes from a guest write of 16.
  std::vector<std::string> cmd = {qemu, "-accel", "tcg", "-display", "none", "-no-reboot",
                                  "-serial", "file:" + serial,
                                  "-chardev", "file,id=dbg,path=" + debugcon,
                                  "-device", "isa-debugcon,iobase=0x402,chardev=dbg",
                                  "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
                                  "-monitor", "unix:" + mon + ",server,nowait"};
  cmd.insert(cmd.end(), args.begin(), args.end());

  pid_t pid = qemu_util::spawn(cmd, "/dev/null", errlog.c_str());
  if (pid < 0)
    throw std::runtime_error("fork failed");
  // From here on, on_signal() and the exception handler in main() can find and end this QEMU.
  child = pid;

  qemu_result r;
  // Problems met while QEMU runs are kept here and thrown at the end, after QEMU has been reaped,
  // the monitor closed and the socket directory removed.
  std::string error;
  if (screen) {
    // A machine in a halt loop gives no event to wait for, so the whole timeout is slept through
    // before the screen is read.
    std::this_thread::sleep_for(std::chrono::duration<double>(timeout));
    std::string dump = workdir + "/screen.bin";
    // An old dump must not pass for the new one when the pmemsave command fails.
    unlink(dump.c_str());
    int fd = connect_unix(mon, 2);
    if (fd < 0) {
      error = "cannot reach the QEMU monitor";
    } else {
      // The greeting and the first prompt are consumed before a command goes out.
      read_prompt(fd, 5);
      // 0xb8000 is the colour text buffer: 80 columns * 25 rows * 2 bytes = 4000 bytes.
      std::string pm = "pmemsave 0xb8000 4000 \"" + dump + "\"";
      if (send_all(fd, pm + "\n"))
        read_prompt(fd, 5, pm);
      // Keep the connection until QEMU is gone: it drops unread input on hang-up.
      send_all(fd, "quit\n");
    }
    // Runs also when the monitor was unreachable, so that QEMU is ended in each case. The first
    // error is kept, because a failed quit is then only its consequence.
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
        // Text memory alternates character and attribute bytes, so a step of 2 picks the
        // characters. Unprintable codes become spaces, and no line breaks are added: the 25 rows
        // form one string of 2000 characters.
        for (size_t i = 0; i < raw.size(); i += 2)
          r.text += (raw[i] >= 32 && raw[i] < 127) ? (char)raw[i] : ' ';
      }
    }
  } else if (!keys.empty()) {
    // One deadline covers the typing and the rest of the boot; it is not restarted for each key
    // step.
    auto until = clock_type::now() + std::chrono::duration<double>(timeout);
    int fd = connect_unix(mon, 5);
    if (fd < 0)
      error = "cannot reach the QEMU monitor";
    else
      read_prompt(fd, 5);
    for (size_t i = 0; fd >= 0 && i < keys.size() && error.empty(); i++) {
      // The serial log is read again every 50 ms until the awaited text has come often enough. The
      // loop also stops when QEMU has ended or the time is up, as the text can no longer be
      // expected then.
      while (count_of(read_text(serial), keys[i].wait) < (size_t)keys[i].nth) {
        int st;
        bool ended = waitpid(child, &st, WNOHANG) == child;
        if (ended) {
          // Marks the child as reaped. The wait after the loop must be skipped in that case,
          // because waitpid() and kill() give the pid -1 a wider meaning.
          child = -1;
          r.rc = status_of(st);
        }
        if (ended || clock_type::now() >= until) {
          error = "no \"" + keys[i].wait + "\" on the serial port";
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      // Splits on white space: "s c a n ret" becomes five sendkey commands. After an error the
      // loop condition stops before the first key.
      std::istringstream ks(keys[i].keys);
      for (std::string k; error.empty() && ks >> k;) {
        std::string cmd = "sendkey " + k;
        send_all(fd, cmd + "\n");
        // Waiting for the command's own prompt and then pausing keeps the keystrokes apart, so the
        // guest receives them one after another and in order.
        read_prompt(fd, 5, cmd);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
      }
    }
    // May be negative when the typing used up the time. It is then taken as 0, which still gives
    // wait_child() one look at the process.
    double left = std::chrono::duration<double>(until - clock_type::now()).count();
    if (child > 0 && !wait_child(left > 0 ? left : 0, &r.rc))
      r.rc = kill_child();
    if (fd >= 0)
      close(fd);
  } else if (!wait_child(timeout, &r.rc)) {
    r.rc = kill_child();
  }
  std::error_code ec;
  // The overload with an error code does not throw, so a failed clean-up cannot hide the result of
  // the run.
  fs::remove_all(mondir, ec);
  // The logs are read once QEMU is gone, when nothing more can be added to them.
  r.log = read_text(serial);
  r.dbg = read_text(debugcon);
  if (!error.empty())
    throw std::runtime_error(error);
  return r;
}

// ---- parsing --------------------------------------------------------------

std::vector<std::string> lines_of(const std::string &text)
{
  // Splits at line feeds and drops one carriage return from the end of a line, so "a\r\nb" gives
  // "a" and "b". Text that ends in a line feed yields a last empty string, and empty text yields
  // one empty line.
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

bool is_lhex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// True when n lower-case hex digits start at pos. A range beyond the end is false, so callers may
// ask about text that was cut off.
bool all_lhex(const std::string &s, size_t pos, size_t n)
{
  if (pos + n > s.size())
    return false;
  for (size_t i = 0; i < n; i++)
    if (!is_lhex(s[pos + i]))
      return false;
  return true;
}

// With base 16 strtoull() also accepts a leading 0x. The values of the test kernel carry that
// prefix, those of pmstub do not, and both go through here.
u64 hex_value(const std::string &s)
{
  return strtoull(s.c_str(), nullptr, 16);
}

// The 4 KiB boot_params page from pmstub's "bp <off> <32 bytes>" lines;
// none unless all 128 lines arrived.
std::optional<bytes> parse_bp(const std::string &log)
{
  // A line holds a three-digit offset, a space and 64 hex digits. The line for offset 1e0, for
  // instance, fills bytes 0x1E0 to 0x1FF of the page.
  static const std::string tag = "pmstub: bp ";
  bytes bp(4096, 0);
  int seen = 0;
  size_t pos = 0;
  while ((pos = log.find(tag, pos)) != std::string::npos) {
    size_t o = pos + tag.size();
    // The whole line is checked before it is decoded, because serial output may be cut off. A
    // malformed one is passed over and the search goes on one character later.
    if (all_lhex(log, o, 3) && o + 3 < log.size() && log[o + 3] == ' ' && all_lhex(log, o + 4, 64)) {
      size_t off = hex_value(log.substr(o, 3));
      // Three hex digits can name an offset too close to the end: 0xff0 + 32 = 4112 lies beyond
      // the 4096 bytes, so such a line is neither stored nor counted.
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
  // 4096 / 32 = 128. Lines are counted, not distinct offsets, so a log with two complete dumps
  // (256 lines) is refused just like a truncated one.
  if (seen != 128)
    return std::nullopt;
  return bp;
}

// The rest of the first line that holds "pmstub: <tag> ".
std::optional<std::string> pmstub_line(const std::string &log, const std::string &tag)
{
  // The space after the tag is part of the key, so a tag does not match a longer one that starts
  // with it. A carriage return at the line end stays in the result; the readers below skip it as
  // it is neither a value digit nor part of a word.
  std::string key = "pmstub: " + tag + " ";
  size_t p = log.find(key);
  if (p == std::string::npos)
    return std::nullopt;
  p += key.size();
  size_t nl = log.find('\n', p);
  return log.substr(p, nl == std::string::npos ? std::string::npos : nl - p);
}

using kv_map = std::map<std::string, u64>;

// Collects the name=value pairs of one pmstub line, reading the values as hex without a prefix. A
// missing line gives an empty map, and a repeated name keeps its last value.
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

// The empty result makes comparisons strict: get(m, "ebx") == 0u is false when the register was
// not reported, so a missing value does not pass for zero.
std::optional<u64> get(const kv_map &m, const std::string &k)
{
  auto it = m.find(k);
  if (it == m.end())
    return std::nullopt;
  return it->second;
}

u64 get_or(const kv_map &m, const std::string &k, u64 dflt) { return get(m, k).value_or(dflt); }

struct e820_entry {
  // type 1 is usable RAM. The default comparison covers the three fields, so comparing two vectors
  // also demands the same order and the same number of entries.
  u64 addr, size, type;
  bool operator==(const e820_entry &) const = default;
};

std::vector<e820_entry> seabios_e820(const std::string &dbg)
{
  // Only the last dump counts (SeaBIOS may print it more than once).
  size_t last = dbg.rfind("e820 map has");
  std::string part = last == std::string::npos ? dbg : dbg.substr(last);
  static const std::regex row(R"(^\s+\d+: ([0-9a-f]{16}) - ([0-9a-f]{16}) = (\d+))");
  std::vector<e820_entry> out;
  std::smatch m;
  for (auto &l : lines_of(part))
    if (std::regex_search(l, m, row)) {
      // SeaBIOS prints start and end, with the end exclusive, while boot_params stores start and
      // size. A row from 0 to 9fc00 of type 1 becomes {0, 0x9fc00, 1}.
      u64 a = hex_value(m[1].str()), b = hex_value(m[2].str());
      out.push_back({a, b - a, strtoull(m[3].str().c_str(), nullptr, 10)});
    }
  return out;
}

std::optional<std::vector<e820_entry>> bp_e820(const bytes &bp)
{
  // The entry count is the byte at 0x1E8 and the table starts at 0x2D0. Entries are packed into 20
  // bytes (8 + 8 + 4), so entry 1 lies at 0x2E4.
  unsigned n = bp[0x1E8];
  // A count byte can claim more than the page holds: 168 entries end at 4080, but 169 would end at
  // 4100. Such a count gives no table instead of a partly zero one.
  if (0x2D0 + 20 * n > bp.size())
    return std::nullopt;
  std::vector<e820_entry> out;
  for (unsigned i = 0; i < n; i++) {
    size_t o = 0x2D0 + 20 * i;
    out.push_back({get_le(bp, o, 8), get_le(bp, o + 8, 8), get_le(bp, o + 16, 4)});
  }
  return out;
}

// ---- shared checks --------------------------------------------------------

struct field {
  // The field covers the bytes from off up to, but not including, off + len.
  size_t off, len;
};
// Header fields a loader writes: they may differ from the image file.
const field loader_fields[] = {{0x1FA, 2}, {0x208, 4}, {0x210, 2}, {0x214, 4},
                               {0x218, 8}, {0x224, 4}, {0x228, 4}, {0x250, 8}};

// Checks the machine state on entry to the 32-bit code, then the copied header. img must be the
// image that was booted, with its patches. Values missing from the log make the comparisons with
// get() fail.
void check_handover(const std::string &log, const std::optional<bytes> &bp, const bytes &img)
{
  kv_map regs = parse_kv(log, "regs"), segs = parse_kv(log, "segs"), tabs = parse_kv(log, "tables");
  check(get(regs, "eax") == 0x100000u, "eax = code32_start");
  bool zero = true;
  for (const char *r : {"ebx", "ecx", "edx", "ebp", "edi"})
    zero = zero && get(regs, r) == 0u;
  check(zero, "ebx ecx edx ebp edi are zero");
  // 0x600 covers the interrupt flag (0x200) and the direction flag (0x400). The default 0x200
  // makes the check fail when eflags was not reported.
  check((get_or(regs, "eflags", 0x200) & 0x600) == 0, "interrupts off and direction clear");
  bool flat = get(segs, "cs") == 0x10u;
  for (const char *s : {"ds", "es", "fs", "gs", "ss"})
    flat = flat && get(segs, s) == 0x18u;
  check(flat, "flat selectors 0x10 / 0x18");
  // A limit is the table size minus one: 5 descriptors * 8 - 1 = 0x27. They include code at 0x10,
  // data at 0x18 and the task state segment at 0x20.
  check(get(tabs, "gdt_limit") == 0x27u && get(tabs, "idt_limit") == 0u && get(tabs, "idt_base") == 0u,
        "gdt limit 0x27, null idt");
  check(get(tabs, "tr") == 0x20u && get(tabs, "ldtr") == 0u, "task register 0x20, no ldt");
  // Bit 0 of cr0 is protected mode and bit 31 is paging, so the masked value must be exactly 1.
  // The default 0 fails when cr0 is missing.
  check((get_or(tabs, "cr0", 0) & 0x80000001) == 1, "protected mode, paging off");
  std::vector<std::string> gdt;
  if (auto line = pmstub_line(log, "gdt")) {
    std::istringstream ss(*line);
    for (std::string w; ss >> w;)
      gdt.push_back(w);
  }
  // The index is the selector divided by 8: 0x10 is gdt[2]. Loading the task register changes the
  // descriptor type from 89 (available) to 8b (busy), so both forms are accepted for gdt[4]. The
  // size test comes first because it guards the indexing.
  check(gdt.size() >= 5 && gdt[2] == "00cf9b000000ffff" && gdt[3] == "00cf93000000ffff" &&
            (gdt[4] == "0000890010000067" || gdt[4] == "00008b0010000067"),
        "gdt descriptors");
  kv_map pic = parse_kv(log, "pic");
  // 0xFB leaves just bit 2 clear, the line through which the slave controller is cascaded.
  check(get(pic, "master") == 0xFBu && get(pic, "slave") == 0xFFu, "PICs masked but the cascade");
  check(get(parse_kv(log, "a20"), "on") == 1u, "A20 enabled");
  check(bp.has_value(), "boot_params dumped");
  if (!bp)
    return;
  u64 esi = get_or(regs, "esi", 0);
  check((esi & 0xF) == 0 && esi < 0xA0000, "esi is the linear boot_params address");
  std::vector<size_t> diffs;
  // Walks the setup header byte by byte. Bytes inside a loader field are skipped: {0x210, 2}
  // excuses 0x210 and 0x211. An offset that the image file does not reach counts as a difference.
  for (size_t off = 0x1F1; off < 0x26C; off++) {
    bool loader = false;
    for (auto &f : loader_fields)
      loader = loader || (f.off <= off && off < f.off + f.len);
    if (!loader && (off >= img.size() || (*bp)[off] != img[off]))
      diffs.push_back(off);
  }
  std::string list;
  // At most eight offsets are listed, which is enough to find the field and keeps the message
  // short.
  for (size_t i = 0; i < diffs.size() && i < 8; i++)
    list += (i ? ", 0x" : "0x") + hexstr(diffs[i]);
  check(diffs.empty(), "hdr copy equals the image header but for loader fields [" + list + "]");
  // Checked on its own because the comparison above would also pass if the image itself lacked
  // these marks.
  check(rd16(*bp, 0x1FE) == 0xAA55 && memcmp(bp->data() + 0x202, "HdrS", 4) == 0, "hdr signature fields");
}

// SeaBIOS's own dump is the reference, so the expected values follow the memory size given to QEMU
// and need no constants here.
void check_e820(const bytes &bp, const std::string &dbg)
{
  auto want = seabios_e820(dbg);
  auto got = bp_e820(bp);
  check(!want.empty(), "SeaBIOS dumped its e820 map");
  check(got && *got == want,
        "e820 table equals SeaBIOS's map (" + std::to_string(got ? got->size() : bp[0x1E8]) + " entries)");
  // E801: 1 MiB .. top of RAM below 4 GiB, in KiB (capped at 15 MiB + 64 KiB blocks).
  for (auto &e : want) {
    // The RAM entry that starts at 1 MiB determines both extended memory sizes; other entries have
    // no part in them.
    if (e.addr != 0x100000 || e.type != 1)
      continue;
    // If that entry ends at 0x3FE0000, alt_mem_k must be 0x3EE0000 / 1024 = 64384.
    u64 top = e.addr + e.size;
    check(rd32(bp, 0x1E0) == (top - 0x100000) / 1024, "alt_mem_k from E801");
    u32 ext = rd16(bp, 0x02);
    // Function 88h reports KiB in 16 bits. Above 64 MiB the expected answer is the fixed 63 * 1024
    // = 64512, otherwise it is the same figure as for E801.
    u64 expect = top > 64ull * 1024 * 1024 ? 63 * 1024 : (top - 0x100000) / 1024;
    check(ext == expect, "ext_mem_k from 88h (" + std::to_string(ext) + ")");
    break;
  }
}

// ---- scenarios ------------------------------------------------------------

struct options {
  // Looked up through PATH unless --qemu gives another one. The paths below stay empty when not
  // given, and need() reports that once a scenario uses one.
  std::string qemu = "qemu-system-x86_64";
  std::string setup, stub, bootimage, loader, scenario, workdir;
};

const std::string serial_opt = "earlyprintk=serial,ttyS0,115200";

// Returns the argument itself, so the reference is valid as long as the options object. A missing
// file option counts as a scenario that could not be run, status 1, and not as a usage error.
const std::string &need(const std::string &path, const char *opt)
{
  if (path.empty())
    throw std::runtime_error(std::string("this scenario needs ") + opt);
  return path;
}

// Test loader disk: boot sector, the setup, pmstub padded to 8 sectors, then 1 MiB of zeros.
void make_loader_disk(const std::string &path, const bytes &loader, const options &a)
{
  // With a loader of one sector the setup occupies sectors 1 to 40 and pmstub sectors 41 to 48.
  // The setup goes in as linked: the fields that make_image() patches are not set here.
  bytes setup = read_bytes(need(a.setup, "--setup"));
  bytes stub = read_bytes(need(a.stub, "--stub"));
  // Needed before the padding below, where 8 * 512 - stub.size() is unsigned and would wrap to a
  // huge count.
  if (stub.size() > 8 * 512)
    throw std::runtime_error("pmstub is larger than 8 sectors");
  bytes disk = loader;
  append(disk, setup);
  append(disk, stub);
  append_zeros(disk, 8 * 512 - stub.size());
  append_zeros(disk, 1024 * 1024);
  write_bytes(path, disk);
}

std::string workdir_used;

// The common way out after the checks. It can also be called early, when a missing dump makes the
// remaining checks pointless.
int finish()
{
  if (!fails.empty()) {
    printf("%zu check(s) failed (logs in %s)\n", fails.size(), workdir_used.c_str());
    return 1;
  }
  return 0;
}

int run(const options &a)
{
  // A directory created here is left in place, as the logs in it are what a failed check has to be
  // traced with.
  std::string wd = a.workdir.empty() ? temp_dir("legacy-") : a.workdir;
  fs::create_directories(wd);
  workdir_used = wd;
  std::string img_path = wd + "/img";
  const std::string &sc = a.scenario;
  // Resolved when called, not up front, so the chain scenarios run without --setup and --stub.
  auto setup = [&] { return need(a.setup, "--setup"); };
  auto stub = [&] { return need(a.stub, "--stub"); };
  // The closing bracket is part of the match, so a command line that was cut short or has extra
  // text at its end fails.
  auto cmdline_named = [](const std::string &log, const std::string &cl) {
    return contains(log, "pmstub: cmdline [" + cl + "]");
  };

  // 6G puts RAM on both sides of the 4 GiB line, so the e820 map covers memory above 4 GiB as
  // well. The 30 seconds are an upper bound, since pmstub ends QEMU itself.
  if (sc == "m64" || sc == "m6g") {
    bytes img = make_image(setup(), stub(), img_path);
    std::string mem = sc == "m64" ? "64" : "6G";
    auto r = run_qemu(a.qemu, wd, {"-m", mem, "-kernel", img_path, "-append", serial_opt + " debug"}, 30);
    auto bp = parse_bp(r.log);
    check(r.rc == 33, "pmstub reached (exit " + std::to_string(r.rc) + ")");
    check(contains(r.log, "early console in setup code"), "debug message on the serial console");
    check(!contains(r.log, "Ancient bootloader"), "heap available");
    check_handover(r.log, bp, img);
    if (bp) {
      check_e820(*bp, r.dbg);
      check(cmdline_named(r.log, serial_opt + " debug"), "cmd_line_ptr names the command line");
    }
  } else if (sc == "console") {
    // earlyprintk names the VGA here, so serial output can come from the console= option alone.
    make_image(setup(), stub(), img_path);
    auto r = run_qemu(a.qemu, wd,
                      {"-m", "64", "-kernel", img_path, "-append",
                       "earlyprintk=vga console=uart,io,0x3f8,38400 debug"},
                      30);
    check(r.rc == 33, "pmstub reached");
    check(contains(r.log, "early console in setup code"), "serial console from the console option");
  } else if (sc == "noserial") {
    make_image(setup(), stub(), img_path);
    auto r = run_qemu(a.qemu, wd, {"-m", "64", "-kernel", img_path, "-append", "debug"}, 30);
    // If pmstub never reported, find() gives npos and the check below looks at the whole log.
    check(r.rc == 33, "pmstub reached");
    // Only the setup's part of the log: pmstub's screen rows show the BIOS screen.
    check(!contains(r.log.substr(0, r.log.find("pmstub:")), "early console"),
          "no serial output without earlyprintk/console");
  } else if (sc == "edd_on" || sc == "edd_skip" || sc == "edd_quiet" || sc == "edd_off") {
    make_image(setup(), stub(), img_path);
    // IDE index 0 and 1 become BIOS drives 0x80 and 0x81. The two signatures differ so that
    // swapped slots would be noticed.
    std::string d0 = wd + "/d0.img", d1 = wd + "/d1.img";
    make_disk(d0, 0x12345678, true);
    make_disk(d1, 0xCAFEBABE, false);
    std::string val = sc == "edd_on" ? "edd=on" : sc == "edd_skip" ? "edd=skip" : sc == "edd_quiet" ? "edd=on quiet"
                                                                                                   : "edd=off";
    auto r = run_qemu(a.qemu, wd,
                      {"-m", "64", "-kernel", img_path, "-append", serial_opt + " " + val, "-drive",
                       "file=" + d0 + ",format=raw,if=ide,index=0", "-drive",
                       "file=" + d1 + ",format=raw,if=ide,index=1"},
                      30);
    auto bp = parse_bp(r.log);
    check(r.rc == 33 && bp, "pmstub reached");
    if (!bp)
      return finish();
    bool probing = contains(r.log, "Probing EDD (edd=off to disable)... ok");
    // The message is compared in both directions: it must appear for edd_on and edd_skip and must
    // be absent for edd_quiet and edd_off.
    check(probing == (sc == "edd_on" || sc == "edd_skip"), "probe message only when probing and not quiet");
    const bytes &b = *bp;
    unsigned n = b[0x1E9];
    if (sc == "edd_off") {
      check(n == 0 && b[0x1EA] == 0 && rd32(b, 0x290) == 0, "nothing probed with edd=off");
      return finish();
    }
    check(n == 2, "two EDD records (" + std::to_string(n) + ")");
    // Records are 82 bytes each from 0xD00, so the second one starts at 0xD52.
    bytes e0(b.begin() + 0xD00, b.begin() + 0xD00 + 82);
    bytes e1(b.begin() + 0xD00 + 82, b.begin() + 0xD00 + 164);
    check(e0[0] == 0x80 && e1[0] == 0x81, "records for drives 0x80 and 0x81");
    check(e0[1] >= 0x20 && rd16(e0, 2) != 0, "EDD version and interface support");
    // The drive parameters start at byte 8 of the record with their own length. The sector size is
    // the word at byte 24 of them, so a length of at least 0x1A (26) is needed for it to be
    // present.
    check(rd16(e0, 8) >= 0x1A && rd16(e0, 8 + 24) == 512, "extended parameters (bytes per sector 512)");
    check(rd16(e0, 4) != 0 || e0[6] != 0 || e0[7] != 0, "legacy geometry");
    u32 sig0 = rd32(b, 0x290), sig1 = rd32(b, 0x294);
    char s0[16], s1[16];
    snprintf(s0, sizeof(s0), "%08x", sig0);
    snprintf(s1, sizeof(s1), "%08x", sig1);
    if (sc == "edd_skip") {
      check(sig0 == 0 && sig1 == 0 && b[0x1EA] == 0, "no MBR read with edd=skip");
    } else {
      check(sig0 == 0x12345678, std::string("MBR signature of drive 0x80 (") + s0 + ")");
      check(sig1 == 0xCAFEBABE, std::string("signature kept in slot 1 without 55aa (") + s1 + ")");
      // Both signatures are stored, but the count ends at the last drive with 55 AA. Drive 0x81
      // has none, so the count is 1 although slot 1 is filled.
      check(b[0x1EA] == 1, "edd_mbr_sig_buf_entries covers the last 55aa drive");
    }
  } else if (sc == "proto201" || sc == "proto200") {
    // cmd_line_ptr came with protocol 2.02, so for both versions the command line arrives through
    // cl_magic and cl_offset. The heap flag came with 2.01, so 2.00 must also show the warning
    // about an old loader.
    u16 ver = sc == "proto201" ? 0x0201 : 0x0200;
    make_image(setup(), stub(), img_path, ver);
    auto r = run_qemu(a.qemu, wd, {"-m", "64", "-kernel", img_path, "-append", serial_opt + " debug"}, 30);
    auto bp = parse_bp(r.log);
    check(r.rc == 33 && bp, "pmstub reached");
    check(contains(r.log, "early console in setup code"), "old-protocol command line found (serial and debug)");
    if (bp) {
      u32 cl = rd32(*bp, 0x228);
      check(0x98000 <= cl && cl < 0xA0000, "cmd_line_ptr from cl_magic/cl_offset (" + hexstr(cl) + ")");
      check(cmdline_named(r.log, serial_opt + " debug"), "the copy's cmd_line_ptr names the command line");
    }
    if (ver == 0x0200)
      check(contains(r.log, "WARNING: Ancient bootloader, some functionality may be limited!"),
            "ancient-loader warning without heap");
    else
      check(!contains(r.log, "Ancient bootloader"), "heap available with 2.01");
  } else if (sc == "nosig") {
    // With a setup_sects of 8 the later part of the setup is not loaded as setup, so its signature
    // check fails. The message goes to the BIOS screen, hence the screen run.
    make_image(setup(), stub(), img_path, std::nullopt, 8);
    auto r = run_qemu(a.qemu, wd, {"-m", "64", "-kernel", img_path, "-append", serial_opt}, 3, true);
    check(contains(r.text, "No setup signature found..."), "signature failure on the BIOS screen");
    check(!contains(r.log, "pmstub") && !contains(r.log, "No setup signature"),
          "setup halted, nothing on the serial port");
  } else if (sc == "isolinux") {
    make_image(setup(), stub(), img_path);
    std::string iso = make_iso(wd, img_path, serial_opt + " debug");
    auto r = run_qemu(a.qemu, wd, {"-m", "256", "-cdrom", iso, "-boot", "d"}, 40);
    auto bp = parse_bp(r.log);
    check(r.rc == 33 && bp, "pmstub reached from ISOLINUX");
    check(contains(r.log, "early console in setup code"), "command line from ISOLINUX");
    if (bp) {
      check((*bp)[0x210] != 0, "type_of_loader set by ISOLINUX");
      check_e820(*bp, r.dbg);
    }
  } else if (sc == "nolm" || sc == "nosse2") {
    make_image(setup(), stub(), img_path);
    // qemu32 has no long mode, while the other model has it and lacks just sse2. That separates
    // the CPU level check from the feature check.
    std::string cpu = sc == "nolm" ? "qemu32" : "qemu64,-sse2";
    // The setup halts in both cases, so the run ends by the 4-second timeout and the exit status
    // is not checked.
    auto r = run_qemu(a.qemu, wd, {"-m", "64", "-cpu", cpu, "-kernel", img_path, "-append", serial_opt}, 4);
    if (sc == "nolm") {
      check(contains(r.log, "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"),
            "level message");
      check(!contains(r.log, "following features"), "no feature list when the level is short");
    } else {
      // The exact line end after "sse2 " also proves that no further feature is listed.
      check(contains(r.log, "This kernel requires the following features not present on the CPU:\r\nsse2 \r\n"),
            "missing sse2 listed");
    }
    check(contains(r.log, "Unable to boot - please use a kernel appropriate for your CPU.\r\n"),
          "refusal message");
    check(!contains(r.log, "pmstub"), "setup halted");
  } else if (sc == "ownloader_heap") {
    // SS != DS with a heap end whose stack top (+ 1 KiB) wraps past 64 KiB.
    bytes loader = read_bytes(need(a.loader, "--loader"));
    // The heap end that the test loader announces. 0xFE00 + 0x400 = 0x10200 does not fit in 16
    // bits, so the setup has to fall back to the stack top 0xfffc.
    put_le(loader, 0x1F0, 0xFE00, 2);
    make_image(setup(), stub(), img_path);
    std::string disk = wd + "/disk.img";
    make_loader_disk(disk, loader, a);
    auto r = run_qemu(a.qemu, wd, {"-m", "64", "-drive", "file=" + disk + ",format=raw,if=ide", "-boot", "c"}, 30);
    check(r.rc == 33, "pmstub reached");
    check(!contains(r.log, "Ancient bootloader"), "heap announced");
    u64 esp = get_or(parse_kv(r.log, "regs"), "esp", 0);
    // esp is a linear address here: with the data segment at 0x20000 the highest stack top is
    // 0x2FFFC.
    check(0x2F000 < esp && esp < 0x2FFFC, "stack top wrapped to 0xfffc in DS (esp " + hexstr(esp) + ")");
  } else if (sc == "ownloader" || sc == "ownloader_clobber") {
    make_image(setup(), stub(), img_path);
    bytes loader = read_bytes(need(a.loader, "--loader"));
    if (sc == "ownloader_clobber") {
      // The byte is stored by plain indexing, without the bounds check that put_le() makes, so the
      // size is tested first.
      if (loader.size() <= 0x1F2)
        throw std::runtime_error("test loader too short");
      loader[0x1F2] = 1; // an INT 15h that clobbers registers, segments and DF
    }
    std::string disk = wd + "/disk.img";
    make_loader_disk(disk, loader, a);
    auto r = run_qemu(a.qemu, wd, {"-m", "64", "-drive", "file=" + disk + ",format=raw,if=ide", "-boot", "c"}, 30);
    auto bp = parse_bp(r.log);
    kv_map regs = parse_kv(r.log, "regs");
    check(r.rc == 33 && bp, "pmstub reached from the test loader");
    check(contains(r.log, "WARNING: Ancient bootloader, some functionality may be limited!"),
          "no heap flag: ancient-loader warning");
    check(contains(r.log, "early console in setup code"), "command line by cl_magic inside the setup segment");
    check(get(parse_kv(r.log, "mark"), "hook") == 0x5Au, "realmode_swtch hook called");
    check(get(parse_kv(r.log, "a20"), "on") == 1u, "A20 enabled after the loader switched it off");
    u64 esp = get_or(regs, "esp", 0);
    // The setup file is 0x5000 bytes at linear 0x20000, so a stack pointer above 0x25000 lies
    // beyond the loaded image.
    check(0x25000 < esp && esp <= 0x28400, "stack 1 KiB above the setup image in DS (esp " + hexstr(esp) + ")");
    if (bp) {
      // For example 0x2000 * 16 + 0x7800 = 0x27800.
      check(rd32(*bp, 0x228) == 0x27800, "cmd_line_ptr = DS * 16 + cl_offset");
      u64 esi = get_or(regs, "esi", 0);
      check(0x20000 <= esi && esi < 0x30000, "esi in the setup segment");
      check_e820(*bp, r.dbg);
    }
  } else if (sc.compare(0, 6, "video_") == 0) {
    // Mode selection on QEMU's standard VGA: SeaBIOS's VGA BIOS with VBE and EDID.
    make_image(setup(), stub(), img_path);
    std::string vga = sc == "video_ext"         ? " vga=ext"
                      : sc == "video_80x60"     ? " vga=0xf07"
                      : sc == "video_recalc"    ? " vga=0x8f01"
                      : sc == "video_vesa"      ? " vga=0x317"
                      : sc == "video_ask"       ? " vga=ask"
                      : sc == "video_undefined" ? " vga=0x400"
                                                : "";
    // These texts must match the setup's output exactly: they serve both as triggers for the key
    // steps and as expected output.
    const std::string press = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec";
    const std::string prompt = "Enter a video mode or \"scan\" to scan for additional modes: ";
    const std::string heading = "Mode: Resolution:  Type: ";
    std::vector<key_step> keys;
    if (sc == "video_ask")
      keys = {{press, 1, "ret"}, {prompt, 1, "s c a n ret"}, {prompt, 2, "a ret"}};
    else if (sc == "video_undefined")
      keys = {{press, 1, "spc"}};
    auto r = run_qemu(a.qemu, wd,
                      {"-m", "64", "-vga", sc == "video_novga" ? "none" : "std", "-kernel", img_path, "-append",
                       serial_opt + vga},
                      40, false, keys);
    auto bp = parse_bp(r.log);
    check(r.rc == 33 && bp, "pmstub reached");
    if (!bp)
      return finish();
    const bytes &b = *bp;
    std::vector<std::string> rows;
    // The pattern is anchored at the closing bracket, which works because lines_of() has removed
    // the carriage return.
    static const std::regex row_re(R"(^pmstub: row [0-9a-f]{2} \[(.*)\]$)");
    std::smatch mt;
    for (auto &l : lines_of(r.log))
      if (std::regex_search(l, mt, row_re))
        rows.push_back(mt[1].str());
    auto blank = [](const std::string &t) { return t.find_first_not_of(' ') == std::string::npos; };
    u32 vid = rd16(b, 0x1FA), mode = b[0x06], cols = b[0x07], lines = b[0x0E], isvga = b[0x0F];
    u32 points = rd16(b, 0x10);
    std::string geom = hexstr(mode) + " " + std::to_string(cols) + "x" + std::to_string(lines) + " isvga " +
                       hexstr(isvga) + " points " + std::to_string(points) + " vid_mode " + hexstr(vid);
    // The EDID header is 00 ff ff ff ff ff ff 00, which reads as these two little-endian words.
    bool edid_header = rd32(b, 0x140) == 0xFFFFFF00u && rd32(b, 0x144) == 0x00FFFFFFu;
    if (sc == "video_normal" || sc == "video_ext") {
      bool ext = sc == "video_ext";
      // Both modes show 400 lines: a 16-line font gives 25 rows and an 8-line font gives 50.
      check(mode == 3 && cols == 80 && lines == (ext ? 50u : 25u) && isvga == 1 && points == (ext ? 8u : 16u) &&
                vid == (ext ? 0xFFFEu : 0xFFFFu),
            "text mode recorded (" + geom + ")");
      check(rows.size() == lines && contains(rows[0], "SeaBIOS"), "the BIOS's text copied back into the new mode");
      check(b[0x01] > 0 && b[0x01] < 25, "cursor restored below the copied text (row " + std::to_string(b[0x01]) + ")");
      bool padded = rows.size() == lines;
      // The BIOS screen that was saved had 25 rows. In the 50-row mode rows 25 to 49 have no
      // source; in the normal mode the loop has nothing to do.
      for (size_t y = 25; y < rows.size(); y++)
        padded = padded && blank(rows[y]);
      check(padded, "rows beyond the saved 25 are blank");
      check(edid_header, "EDID block read through VBE (header 00 ff .. ff 00)");
    } else if (sc == "video_80x60" || sc == "video_recalc") {
      // 80x60: 480 lines (CR12 0xdf, overflow 0x3e); recalc: 50 rows * 8 - 1 = 399 (CR12 0x8f, CR07 bit 1).
      bool sixty = sc == "video_80x60";
      kv_map v = parse_kv(r.log, "vga");
      check(mode == 3 && cols == 80 && lines == (sixty ? 60u : 50u) && points == 8 && vid == (sixty ? 0xF07u : 0x8F01u),
            "text mode recorded (" + geom + ")");
      u64 cr07 = get_or(v, "cr07", 0), cr12 = get_or(v, "cr12", 0), misc = get_or(v, "misc", 0);
      std::string regs = "cr07 " + hexstr(cr07) + " cr12 " + hexstr(cr12) + " misc " + hexstr(misc);
      if (sixty)
        check(cr07 == 0x3E && cr12 == 0xDF && (misc & 0xF2) == 0xE2, "480-line timing (" + regs + ")");
      else
        check((cr07 & 0x42) == 0x02 && cr12 == 0x8F && (get_or(v, "cr11", 0x80) & 0x80) == 0,
              "vertical display end recomputed (" + regs + ")");
      check(rows.size() == lines && contains(rows[0], "SeaBIOS"), "the BIOS's text copied back");
    } else if (sc == "video_novga") {
      // No video BIOS answers: the CGA class, 25 rows, no VBE and so no EDID.
      check(isvga == 0 && (rd16(b, 0x0A) & 0xFF) == 0x10 && lines == 25 && vid == 0xFFFF,
            "CGA/MDA/HGC class recorded (" + geom + ")");
      bool untouched = true;
      for (size_t i = 0x140; i < 0x1C0; i++)
        untouched = untouched && b[i] == 0x13;
      check(untouched, "edid_info filled with 0x13");
    } else if (sc == "video_vesa") {
      check(isvga == 0x23 && vid == 0x317, "linear frame buffer mode (" + geom + ")");
      // 1024 pixels * 2 bytes = 2048 bytes a line.
      check(rd16(b, 0x12) == 1024 && rd16(b, 0x14) == 768 && rd16(b, 0x16) == 16 && rd16(b, 0x24) == 2048,
            "1024x768x16, 2048 bytes a line");
      u32 base = rd32(b, 0x18);
      check(base != 0 && (base & 0xFFFF) == 0, "frame buffer base " + hexstr(base));
      // 256 * 64 KiB = 16 MiB of video memory.
      check(rd32(b, 0x1C) == 256, "lfb_size in 64 KiB units (" + std::to_string(rd32(b, 0x1C)) + ")");
      // Four pairs of size and position: red 5 bits at 11, green 6 at 5, blue 5 at 0, and no
      // reserved bits.
      bytes masks(b.begin() + 0x26, b.begin() + 0x2E);
      check(masks == bytes{5, 11, 6, 5, 5, 0, 0, 0}, "colour fields 5:11 6:5 5:0");
      // 0x99 combines the VBE bits for supported, colour, graphics and linear frame buffer.
      check((rd16(b, 0x34) & 0x99) == 0x99, "mode attributes recorded");
      check(rows.empty(), "no text screen in a graphics mode");
      check(edid_header, "EDID block read");
    } else if (sc == "video_ask") {
      check(count_of(r.log, heading + heading + heading + "\r\n") == 2, "modes listed three a line, again after scan");
      check(contains(r.log, prompt + "scan\r\n") && contains(r.log, prompt + "a\r\n"), "typed answers echoed");
      // The mode labelled 'a' in the listing is the one set.
      static const std::regex a_re(R"(a ([0-9A-F]{3}) +(\d+)x(\d+)x(\d+) +VESA)");
      // The last listing is the one the answer a refers to, as the scan may have changed the
      // table. If no heading was printed, substr() throws and main() reports an error.
      std::string listing = r.log.substr(r.log.rfind(heading));
      bool found = std::regex_search(listing, mt, a_re);
      check(found, "label a names a VESA graphics mode");
      if (found) {
        u32 w = std::stoul(mt[2].str()), h = std::stoul(mt[3].str()), d = std::stoul(mt[4].str());
        // Labels run 0 to 9 and then a, so a is position 10, and the recorded vid_mode is that
        // position. Size and depth are compared with the text of the menu line itself.
        check(isvga == 0x23 && vid == 0x000A && rd16(b, 0x12) == w && rd16(b, 0x14) == h && rd16(b, 0x16) == d,
              "menu position 10 set: " + mt[0].str() + " (" + geom + ")");
        if (d <= 8) {
          // In a palette mode the colour sizes give the DAC width, 6 or 8 bits. The four pairs
          // from 0x26 must then agree, with their positions 0.
          u8 sz = b[0x26];
          bool pal = (sz == 6 || sz == 8);
          for (int i = 0; i < 4; i++)
            pal = pal && b[0x26 + 2 * i] == sz && b[0x27 + 2 * i] == 0;
          check(pal, "palette mode: DAC width in every colour size, positions 0");
        }
      }
    } else if (sc == "video_undefined") {
      // The number is echoed in hex without a prefix, and the menu offer must follow directly.
      check(contains(r.log, "Undefined video mode number: 400\r\n" + press), "undefined number leads to the menu");
      check(!contains(r.log, heading), "space keeps the mode without a listing");
      check(vid == 0x0F04 && mode == 3 && cols == 80 && lines == 25, "current mode kept (" + geom + ")");
      bool shown = false;
      for (auto &t : rows)
        shown = shown || contains(t, "Undefined video mode number: 400");
      check(shown, "the message is on the BIOS screen too");
    } else {
      printf("unknown scenario %s\n", sc.c_str());
      return 2;
    }
  } else if (sc == "chain_vesa") {
    // A frame-buffer mode chosen by the setup reaches the kernel proper.
    std::string cl = serial_opt + " nokaslr vga=0x317";
    auto r = run_qemu(a.qemu, wd,
                      {"-m", "512", "-vga", "std", "-kernel", need(a.bootimage, "--bootimage"), "-append", cl}, 60);
    check(contains(r.log, "tk: result PASS") && r.rc == 33, "test kernel reports PASS");
    static const std::regex scr_re(R"(tk: screen x=\d+ y=\d+ mode=0x[0-9a-f]+ cols=\d+ lines=\d+ isvga=0x23)");
    check(std::regex_search(r.log, scr_re), "screen_info names the linear frame buffer (isvga 0x23)");
  } else if (sc == "chain_isolinux") {
    std::string iso = make_iso(wd, need(a.bootimage, "--bootimage"), serial_opt + " debug");
    auto r = run_qemu(a.qemu, wd, {"-m", "512", "-cdrom", iso, "-boot", "d"}, 60);
    check(contains(r.log, "early console in setup code"), "setup console from ISOLINUX");
    check(contains(r.log, "tk: result PASS") && r.rc == 33, "test kernel reports PASS");
  } else if (sc == "chain") {
    // The real image: setup, 32-bit entry, extractor and the test kernel,
    // whose report shows the setup's fields as the kernel proper sees them.
    std::string cl = serial_opt + " debug nokaslr";
    auto r = run_qemu(a.qemu, wd, {"-m", "512", "-kernel", need(a.bootimage, "--bootimage"), "-append", cl}, 60);
    check(contains(r.log, "early console in setup code"), "setup console");
    check(contains(r.log, "tk: result PASS"), "test kernel reports PASS");
    check(r.rc == 33, "exit status 33");
    std::map<std::string, std::string> tk; // the last line of each key counts
    std::vector<e820_entry> got;
    std::optional<std::vector<std::string>> scr;
    static const std::regex e820_re(R"(^tk: e820 \d+ (0x[0-9a-f]+) (0x[0-9a-f]+) (\d+))");
    static const std::regex screen_re(
        R"(^tk: screen x=\d+ y=\d+ mode=(0x[0-9a-f]+) cols=(\d+) lines=(\d+) isvga=(0x[0-9a-f]+))");
    std::smatch m;
    for (auto &l : lines_of(r.log)) {
      // Lines of other origin are skipped. Of "tk: hdr_version 0x20f" the name becomes the key and
      // the rest of the line its value.
      if (l.compare(0, 4, "tk: ") != 0)
        continue;
      size_t k = 4;
      while (k < l.size() && (isalnum((unsigned char)l[k]) || l[k] == '_'))
        k++;
      if (k > 4 && k < l.size() && l[k] == ' ')
        tk[l.substr(4, k - 4)] = l.substr(k + 1);
      if (std::regex_search(l, m, e820_re))
        got.push_back({hex_value(m[1].str()), hex_value(m[2].str()), strtoull(m[3].str().c_str(), nullptr, 10)});
      // Unlike the key map, the first matching screen line is the one kept.
      if (!scr && std::regex_search(l, m, screen_re))
        scr = std::vector<std::string>{m[1].str(), m[2].str(), m[3].str(), m[4].str()};
    }
    // A key that was not reported gives no value, so the comparisons below fail instead of
    // matching an empty text.
    auto tkv = [&](const char *k) -> std::optional<std::string> {
      auto it = tk.find(k);
      return it == tk.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    // The minor version is the low byte: 0x0f is 15.
    check(tkv("hdr_version") == "0x20f", "hdr copied (version 2.15)");
    check(tkv("type_of_loader") == "0xb0", "loader field survives (type_of_loader)");
    check(tkv("cmdline") == "\"" + cl + "\"", "command line survives");
    check(tkv("code32_start") == "0x100000", "code32_start survives");
    // Two empty tables would compare equal, so an empty result is ruled out separately.
    check(got == seabios_e820(r.dbg) && !got.empty(),
          "e820 table survives (" + std::to_string(got.size()) + " entries)");
    check(scr && *scr == std::vector<std::string>{"0x3", "80", "25", "0x1"},
          "screen state recorded (mode 3, 80x25, VGA)");
  } else {
    printf("unknown scenario %s\n", sc.c_str());
    return 2;
  }
  return finish();
}

// Does not return, which lets main() use dst and the next argument without a further test.
[[noreturn]] void usage(const std::string &msg)
{
  fprintf(stderr, "legacy_scenario: %s\n"
                  "usage: legacy_scenario --scenario NAME [--qemu PATH] [--setup FILE] [--stub FILE]\n"
                  "                       [--loader FILE] [--bootimage FILE] [--workdir DIR]\n",
          msg.c_str());
  exit(2);
}

} // namespace

int main(int argc, char **argv)
{
  options a;
  for (int i = 1; i < argc; i++) {
    std::string opt = argv[i];
    // Maps the option name to the member it fills. Every option takes a value, and a repeated one
    // overwrites the earlier value.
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
  // Installed before QEMU is started, so that a test runner that stops this program with SIGTERM
  // does not leave a QEMU process behind.
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  try {
    return run(a);
  } catch (const std::exception &e) {
    // An exception may arrive while QEMU is still running. It is set to -1 once reaped, so a
    // finished process is left alone.
    if (child > 0)
      kill_child();
    printf("error: %s\n", e.what());
    return 1;
  }
}
