#!/usr/bin/env python3
"""Boots the image many times with random damage and sorts the outcomes.

Run by hand (not part of CTest):

    tests/qemu-robust/damage_sweep.py BUILD_DIR [--boots N] [--seed S] [--jobs J] [--legacy]

Each boot goes through the test loader with one to three damaged
boot_params fields (header fields copied from the image, pointers, sizes,
screen and e820 fields) or one damaged byte of the setup header, on either
entry, with and without random placement.  With --legacy each boot is
instead QEMU's -kernel (SeaBIOS, the image's real-mode setup) on a copy of
the image with one damaged setup-header byte.  QEMU runs with -no-reboot, so a
reset ends it.  Outcomes:

  booted    the kernel proper started (its "tk:" lines or exit status)
  message   stopped with " -- System halted" on the serial line or the
            text screen (the message before it is kept in the log)
  refused   the test loader (or QEMU's own loader, --legacy) rejected the
            damaged input
  reset     QEMU ended without the kernel proper: a reset or triple fault
  silent    still running at the time limit with no message anywhere

"reset" and "silent" are the failures; the cases are printed so that they
can be replayed with the loader options shown.
"""
import argparse
import os
import re
import random
import socket
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

# (offset, width) of the fields a loader fills or copies.
FIELDS = [
    (0x000, 1), (0x001, 1), (0x006, 1), (0x007, 1), (0x00e, 1), (0x00f, 1),  # screen_info
    (0x070, 8),                                                           # acpi_rsdp_addr
    (0x0c0, 4), (0x0c4, 4), (0x0c8, 4),                                   # ext_ramdisk_*, ext_cmd_line_ptr
    (0x1c0, 4), (0x1c4, 4), (0x1c8, 4), (0x1d0, 4), (0x1d4, 4),           # efi_info
    (0x1e8, 1), (0x1ef, 1),                                               # e820_entries, sentinel
    (0x1f1, 1), (0x1f4, 4), (0x1fa, 2), (0x206, 2), (0x210, 1), (0x211, 1),
    (0x214, 4), (0x218, 4), (0x21c, 4), (0x224, 2), (0x228, 4), (0x22c, 4),
    (0x230, 4), (0x234, 1), (0x235, 1), (0x236, 2), (0x238, 4), (0x23c, 4),
    (0x248, 4), (0x24c, 4), (0x250, 8), (0x258, 8), (0x260, 4), (0x264, 4),
    (0x268, 4),
    (0x2d0, 8), (0x2d8, 8), (0x2e0, 4),                                   # e820 entry 0
    (0x2e4 + 20 * 3, 8), (0x2e4 + 20 * 3 + 8, 8), (0x2e4 + 20 * 3 + 16, 4),  # entry 4
]

SPECIAL = [0, 1, 0xff, 0xfff, 0x1000, 0x7fffffff, 0x80000000, 0xffffffff, 0x20000000,
           0x1fffffff, 0x7f00000, 0x100000000, 0x8000000000000000, 0xfffffffffffffff8,
           0x0000800000000000, 0xffff800000000000]


def damage(rng):
    """Loader options for one random boot."""
    opts = []
    kind = rng.random()
    if kind < 0.3:
        # One damaged byte of the setup header, as in a damaged image file.
        off = rng.randrange(0x1f1, 0x290)
        opts.append("flip=%x:%x" % (off, rng.randrange(1, 256)))
    else:
        for _ in range(rng.randint(1, 3)):
            off, width = rng.choice(FIELDS)
            r = rng.random()
            if r < 0.4:
                v = rng.choice(SPECIAL)
            elif r < 0.7:
                opts.append("flip=%x:%x" % (off + rng.randrange(width), 1 << rng.randrange(8)))
                continue
            else:
                v = rng.getrandbits(width * 8)
            v &= (1 << (width * 8)) - 1
            opts.append("poke=%x:%x:%x" % (off, v, width))
    if rng.random() < 0.3:
        opts.insert(0, "setup_data=7f00000,7f01000")
        if rng.random() < 0.5:
            opts.append("setup_next=%x:%x" % (rng.randrange(2), rng.choice(SPECIAL + [0x7f00000, 0x7f01000])))
    opts.insert(0, "entry=%d" % rng.choice([32, 64]))
    return " ".join(opts), ("" if rng.random() < 0.5 else "nokaslr")


def hmp(path, commands, wait=2.0):
    """Runs monitor commands; returns their output."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(wait)
    s.connect(path)
    out = b""

    def until_prompt():
        nonlocal out
        buf = b""
        end = time.time() + wait
        while not buf.endswith(b"(qemu) ") and time.time() < end:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            buf += chunk
        out += buf

    until_prompt()
    for c in commands:
        s.sendall(c.encode() + b"\n")
        until_prompt()
    s.close()
    return out.decode(errors="replace")


def screen_rows(path):
    try:
        cells = open(path, "rb").read()
    except OSError:
        return []
    rows = []
    for r in range(25):
        row = "".join(chr(c) if 0x20 <= c < 0x7f else " " for c in cells[r * 160:(r + 1) * 160:2])
        rows.append(row.rstrip())
    return rows


def boot(args, qemu, loader, image, case):
    opts, extra = case
    with tempfile.TemporaryDirectory(prefix="sweep") as d:
        log, mon, vga = os.path.join(d, "com1"), os.path.join(d, "mon"), os.path.join(d, "vga")
        if opts.startswith("image "):
            off, val = (int(x, 16) for x in opts.split()[1].split(":"))
            data = bytearray(open(image, "rb").read())
            data[off] = val
            damaged = os.path.join(d, "bootimage")
            open(damaged, "wb").write(data)
            cmd = [qemu, "-m", "512M", "-cpu", "qemu64", "-kernel", damaged,
                   "-append", "earlyprintk=serial,ttyS0,115200 %s" % extra]
        else:
            cmd = [qemu, "-m", "512M", "-cpu", "qemu64", "-kernel", loader, "-initrd", image,
                   "-append", "%s -- earlyprintk=serial,ttyS0,115200 %s" % (opts, extra)]
        cmd += ["-display", "none", "-no-reboot", "-accel", "tcg",
               "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
               "-serial", "file:" + log, "-monitor", "unix:%s,server=on,wait=off" % mon]
        err = open(os.path.join(d, "stderr"), "w+")
        p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=err)
        start = time.time()
        text = ""
        while time.time() - start < args.time_limit:
            if p.poll() is not None:
                break
            try:
                text = open(log, errors="replace").read()
            except OSError:
                text = ""
            if " -- System halted" in text or "tk: result" in text:
                time.sleep(0.3)
                break
            time.sleep(0.1)
        running = p.poll() is None
        state = ""
        if running:
            try:
                # The whole 32 KiB text window: a damaged screen geometry
                # puts the message beyond the first 80x25 cells.
                state = hmp(mon, ['pmemsave 0xb8000 32768 "%s"' % vga, "info registers"])
            except OSError as e:
                state = "monitor: %s" % e
            p.kill()
        p.wait()
        try:
            text = open(log, errors="replace").read().replace("\r", "")
        except OSError:
            text = ""
        rows = screen_rows(vga)
        # The loader's screen geometry may be damaged too: look for the
        # message in the text memory as a whole as well.
        try:
            flat = "".join(chr(c) if 0x20 <= c < 0x7f else " " for c in open(vga, "rb").read()[::2])
        except OSError:
            flat = ""
        lines = [l for l in text.split("\n") if l and not l.startswith("ldr:") and not l.startswith("tk:")]
        err.seek(0)
        qemu_err = err.read()
        err.close()
        # QEMU's own loader refusing the damaged file: it exits at once, with
        # its reason on stderr and nothing on the serial line.
        if "ldr: error" in text or (not running and not text and p.returncode == 1 and qemu_err.strip()):
            outcome = "refused"
        elif "tk:" in text or (not running and p.returncode == 33):
            outcome = "booted"
        elif " -- System halted" in text or " -- System halted" in flat:
            outcome = "message"
        elif not running:
            outcome = "reset"
        else:
            outcome = "silent"
        msg = ""
        if outcome == "message":
            src = lines if " -- System halted" in text else rows
            end = next((i for i, l in enumerate(src) if l.startswith(" -- System halted")), None)
            if end is None:
                src, end = [flat[:flat.index(" -- System halted")].rstrip()[-72:]], 1
            body = [l.strip() for l in src[:end] if l.strip() and l.strip() != "Stopping."]
            exc = [l for l in body if l.startswith("Unexpected ")]
            msg = exc[-1] if exc else (body[-1] if body else "")
        hlt = "HLT=1" in state
        return outcome, msg, hlt, case


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("--boots", type=int, default=300)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--time-limit", type=float, default=8.0)
    ap.add_argument("--qemu", default="qemu-system-x86_64")
    ap.add_argument("--legacy", action="store_true")
    args = ap.parse_args()
    loader = os.path.join(args.build, "tests/loader/test_loader.bin")
    image = os.path.join(args.build, "bootimage")
    for f in (loader, image):
        if not os.path.exists(f):
            sys.exit("missing %s: build first" % f)
    rng = random.Random(args.seed)
    if args.legacy:
        cases = [("image %x:%x" % (rng.randrange(0x1f1, 0x290), rng.randrange(256)),
                  rng.choice(["", "nokaslr"])) for _ in range(args.boots)]
    else:
        cases = [damage(rng) for _ in range(args.boots)]
    counts = {}
    messages = {}
    bad = []
    exceptions = []
    with ThreadPoolExecutor(args.jobs) as ex:
        for outcome, msg, hlt, case in ex.map(lambda c: boot(args, args.qemu, loader, image, c), cases):
            counts[outcome] = counts.get(outcome, 0) + 1
            if outcome == "message":
                # One line per kind of message: addresses and values dropped.
                key = re.sub(r" ?(at |\[)?0x[0-9a-f]+.*$", "", msg.split(":")[0]) or msg[:40]
                if msg.startswith("Unexpected "):
                    key = re.sub(r" at RIP.*", "", msg)
                    exceptions.append((msg, case))
                messages[key] = messages.get(key, 0) + 1
            if outcome in ("reset", "silent"):
                bad.append((outcome, hlt, case))
    print("boots %d, seed %d" % (args.boots, args.seed))
    for k in ("booted", "message", "refused", "reset", "silent"):
        print("  %-8s %d" % (k, counts.get(k, 0)))
    print("messages:")
    for k, n in sorted(messages.items(), key=lambda kv: -kv[1]):
        print("  %4d  %s" % (n, k))
    for msg, (opts, extra) in exceptions:
        print("exception report: %s -- %s: %s" % (opts, extra, msg))
    for outcome, hlt, (opts, extra) in bad:
        print("%s%s: %s -- %s" % (outcome, " (halted)" if hlt else "", opts, extra))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
