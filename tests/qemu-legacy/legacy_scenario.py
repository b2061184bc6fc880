#!/usr/bin/env python3
"""Legacy BIOS scenarios of the real-mode setup.

Builds a test image (the linked setup followed by the protected-mode stand-in
pmstub, or the real bootimage for the full chain), boots it under QEMU with
SeaBIOS, and checks what the setup handed over: the entry state that pmstub
reports and the boot_params page it dumps, against SeaBIOS's own e820 dump
(debug console 0x402) and the image file's header.
"""
import argparse
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

FAILS = []


def check(cond, what):
    if not cond:
        FAILS.append(what)
        print("FAIL:", what)
    else:
        print("ok:", what)


def make_image(setup_bin, stub_bin, out, version=None, setup_sects=None):
    setup = bytearray(open(setup_bin, "rb").read())
    stub = open(stub_bin, "rb").read()
    assert len(setup) == 0x5000, "setup is not 40 sectors"
    img = setup + stub
    struct.pack_into("<I", img, 0x1F4, (len(img) - 0x5000 + 15) // 16)  # syssize
    struct.pack_into("<I", img, 0x260, 0x400000)  # init_size for loaders
    if version is not None:
        struct.pack_into("<H", img, 0x206, version)
    if setup_sects is not None:
        img[0x1F1] = setup_sects
    open(out, "wb").write(img)
    return bytes(img)


def make_disk(path, sig, boot_sig):
    d = bytearray(1024 * 1024)
    struct.pack_into("<I", d, 0x1B8, sig)
    if boot_sig:
        d[0x1FE] = 0x55
        d[0x1FF] = 0xAA
    open(path, "wb").write(d)


def make_iso(workdir, image_path, append):
    root = os.path.join(workdir, "iso")
    os.makedirs(os.path.join(root, "isolinux"), exist_ok=True)
    for src in ("/usr/lib/ISOLINUX/isolinux.bin",
                "/usr/lib/syslinux/modules/bios/ldlinux.c32"):
        with open(src, "rb") as f, open(os.path.join(root, "isolinux", os.path.basename(src)), "wb") as g:
            g.write(f.read())
    with open(image_path, "rb") as f, open(os.path.join(root, "bootimg"), "wb") as g:
        g.write(f.read())
    with open(os.path.join(root, "isolinux", "isolinux.cfg"), "w") as f:
        f.write("DEFAULT legacy\nPROMPT 0\nTIMEOUT 0\nLABEL legacy\n"
                "  KERNEL /bootimg\n  APPEND %s\n" % append)
    iso = os.path.join(workdir, "legacy.iso")
    subprocess.run(["xorriso", "-as", "mkisofs", "-quiet", "-o", iso,
                    "-b", "isolinux/isolinux.bin", "-c", "isolinux/boot.cat",
                    "-no-emul-boot", "-boot-load-size", "4", "-boot-info-table", root],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return iso


def run_qemu(qemu, workdir, args, timeout, screen=False):
    serial = os.path.join(workdir, "serial.log")
    debugcon = os.path.join(workdir, "seabios.log")
    # Socket paths are limited to ~108 bytes: keep it short, outside the build tree.
    mon = os.path.join(tempfile.mkdtemp(prefix="lgm"), "m")
    cmd = [qemu, "-accel", "tcg", "-display", "none", "-no-reboot",
           "-serial", "file:" + serial,
           "-chardev", "file,id=dbg,path=" + debugcon,
           "-device", "isa-debugcon,iobase=0x402,chardev=dbg",
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
           "-monitor", "unix:%s,server,nowait" % mon] + args
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    text = None
    if screen:
        # The setup stops in a halt loop; read the text screen, then quit.
        time.sleep(timeout)
        dump = os.path.join(workdir, "screen.bin")
        s = socket.socket(socket.AF_UNIX)
        s.connect(mon)
        s.sendall(b"pmemsave 0xb8000 4000 \"%s\"\n" % dump.encode())
        time.sleep(1)
        s.sendall(b"quit\n")
        time.sleep(0.5)
        s.close()
        p.wait(10)
        raw = open(dump, "rb").read()
        text = "".join(chr(raw[i]) if 32 <= raw[i] < 127 else " " for i in range(0, len(raw), 2))
    else:
        try:
            p.wait(timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    shutil.rmtree(os.path.dirname(mon), ignore_errors=True)
    log = open(serial, "rb").read().decode("latin-1") if os.path.exists(serial) else ""
    dbg = open(debugcon, "rb").read().decode("latin-1") if os.path.exists(debugcon) else ""
    return p.returncode, log, dbg, text


def parse_bp(log):
    bp = bytearray(4096)
    seen = 0
    for m in re.finditer(r"pmstub: bp ([0-9a-f]{3}) ([0-9a-f]{64})", log):
        off = int(m.group(1), 16)
        bp[off:off + 32] = bytes.fromhex(m.group(2))
        seen += 1
    return bytes(bp) if seen == 128 else None


def parse_kv(log, tag):
    m = re.search(r"pmstub: %s (.*)" % tag, log)
    if not m:
        return {}
    return {k: int(v, 16) for k, v in re.findall(r"(\w+)=([0-9a-f]+)", m.group(1))}


def seabios_e820(dbg):
    out = []
    for m in re.finditer(r"^\s+\d+: ([0-9a-f]{16}) - ([0-9a-f]{16}) = (\d+)", dbg, re.M):
        a, b, t = int(m.group(1), 16), int(m.group(2), 16), int(m.group(3))
        out.append((a, b - a, t))
    # Only the last dump counts (SeaBIOS may print it more than once).
    idx = [m.start() for m in re.finditer(r"e820 map has", dbg)]
    if idx:
        last = dbg[idx[-1]:]
        out = [(int(m.group(1), 16), int(m.group(2), 16) - int(m.group(1), 16), int(m.group(3)))
               for m in re.finditer(r"^\s+\d+: ([0-9a-f]{16}) - ([0-9a-f]{16}) = (\d+)", last, re.M)]
    return out


def bp_e820(bp):
    n = bp[0x1E8]
    return [struct.unpack_from("<QQI", bp, 0x2D0 + 20 * i) for i in range(n)]


def u8(bp, o): return bp[o]
def u16(bp, o): return struct.unpack_from("<H", bp, o)[0]
def u32(bp, o): return struct.unpack_from("<I", bp, o)[0]


LOADER_FIELDS = [(0x1FA, 2), (0x208, 4), (0x210, 2), (0x214, 4), (0x218, 8),
                 (0x224, 4), (0x228, 4), (0x250, 8)]


def check_handover(log, bp, img):
    regs = parse_kv(log, "regs")
    segs = parse_kv(log, "segs")
    tabs = parse_kv(log, "tables")
    check(regs.get("eax") == 0x100000, "eax = code32_start")
    check(all(regs.get(r) == 0 for r in ("ebx", "ecx", "edx", "ebp", "edi")),
          "ebx ecx edx ebp edi are zero")
    check(regs.get("eflags", 0x200) & 0x600 == 0, "interrupts off and direction clear")
    check(segs.get("cs") == 0x10 and all(segs.get(s) == 0x18 for s in ("ds", "es", "fs", "gs", "ss")),
          "flat selectors 0x10 / 0x18")
    check(tabs.get("gdt_limit") == 0x27 and tabs.get("idt_limit") == 0 and tabs.get("idt_base") == 0,
          "gdt limit 0x27, null idt")
    check(tabs.get("tr") == 0x20 and tabs.get("ldtr") == 0, "task register 0x20, no ldt")
    check(tabs.get("cr0", 0) & 0x80000001 == 1, "protected mode, paging off")
    m = re.search(r"pmstub: gdt (.*)", log)
    gdt = m.group(1).split() if m else []
    check(gdt[2:4] == ["00cf9b000000ffff", "00cf93000000ffff"] and gdt[4] in ("0000890010000067", "00008b0010000067"),
          "gdt descriptors")
    pic = parse_kv(log, "pic")
    check(pic.get("master") == 0xFB and pic.get("slave") == 0xFF, "PICs masked but the cascade")
    check(parse_kv(log, "a20").get("on") == 1, "A20 enabled")
    check(bp is not None, "boot_params dumped")
    if bp is None:
        return
    check(regs.get("esi", 0) & 0xF == 0 and regs.get("esi", 0) < 0xA0000, "esi is the linear boot_params address")
    diffs = []
    for off in range(0x1F1, 0x26C):
        if any(o <= off < o + n for o, n in LOADER_FIELDS):
            continue
        if bp[off] != img[off]:
            diffs.append(off)
    check(not diffs, "hdr copy equals the image header but for loader fields %s" % [hex(d) for d in diffs[:8]])
    check(u16(bp, 0x1FE) == 0xAA55 and bp[0x202:0x206] == b"HdrS", "hdr signature fields")


def check_e820(bp, dbg):
    want = seabios_e820(dbg)
    got = bp_e820(bp)
    check(len(want) > 0, "SeaBIOS dumped its e820 map")
    check(got == want, "e820 table equals SeaBIOS's map (%d entries)" % len(got))
    # E801: 1 MiB .. top of RAM below 4 GiB, in KiB (capped at 15 MiB + 64 KiB blocks).
    low = [e for e in want if e[0] == 0x100000 and e[2] == 1]
    if low:
        top = low[0][0] + low[0][1]
        check(u32(bp, 0x1E0) == (top - 0x100000) // 1024, "alt_mem_k from E801")
        ext = u16(bp, 0x02)
        expect = 63 * 1024 if top > 64 * 1024 * 1024 else (top - 0x100000) // 1024
        check(ext == expect, "ext_mem_k from 88h (%d)" % ext)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qemu", default="qemu-system-x86_64")
    ap.add_argument("--setup", help="linked setup, 0x5000 bytes")
    ap.add_argument("--stub", help="protected-mode stand-in")
    ap.add_argument("--bootimage", help="full image (chain scenario)")
    ap.add_argument("--loader", help="test boot sector (ownloader scenario)")
    ap.add_argument("--scenario", required=True)
    ap.add_argument("--workdir")
    a = ap.parse_args()
    wd = a.workdir or tempfile.mkdtemp(prefix="legacy-")
    os.makedirs(wd, exist_ok=True)
    img_path = os.path.join(wd, "img")
    sc = a.scenario
    serial_opt = "earlyprintk=serial,ttyS0,115200"

    if sc in ("m64", "m6g"):
        img = make_image(a.setup, a.stub, img_path)
        mem = "64" if sc == "m64" else "6G"
        rc, log, dbg, _ = run_qemu(a.qemu, wd, ["-m", mem, "-kernel", img_path,
                                                "-append", serial_opt + " debug"], 30)
        bp = parse_bp(log)
        check(rc == 33, "pmstub reached (exit %s)" % rc)
        check("early console in setup code" in log, "debug message on the serial console")
        check("Ancient bootloader" not in log, "heap available")
        check_handover(log, bp, img)
        if bp:
            check_e820(bp, dbg)
            check(re.search(r"pmstub: cmdline \[%s debug\]" % re.escape(serial_opt), log) is not None,
                  "cmd_line_ptr names the command line")
    elif sc == "console":
        make_image(a.setup, a.stub, img_path)
        rc, log, _, _ = run_qemu(a.qemu, wd, ["-m", "64", "-kernel", img_path,
                                              "-append", "earlyprintk=vga console=uart,io,0x3f8,38400 debug"], 30)
        check(rc == 33, "pmstub reached")
        check("early console in setup code" in log, "serial console from the console option")
    elif sc == "noserial":
        make_image(a.setup, a.stub, img_path)
        rc, log, _, _ = run_qemu(a.qemu, wd, ["-m", "64", "-kernel", img_path, "-append", "debug"], 30)
        check(rc == 33, "pmstub reached")
        check("early console" not in log, "no serial output without earlyprintk/console")
    elif sc in ("edd_on", "edd_skip", "edd_quiet", "edd_off"):
        make_image(a.setup, a.stub, img_path)
        d0, d1 = os.path.join(wd, "d0.img"), os.path.join(wd, "d1.img")
        make_disk(d0, 0x12345678, True)
        make_disk(d1, 0xCAFEBABE, False)
        val = {"edd_on": "edd=on", "edd_skip": "edd=skip", "edd_quiet": "edd=on quiet", "edd_off": "edd=off"}[sc]
        rc, log, _, _ = run_qemu(a.qemu, wd, [
            "-m", "64", "-kernel", img_path, "-append", serial_opt + " " + val,
            "-drive", "file=%s,format=raw,if=ide,index=0" % d0,
            "-drive", "file=%s,format=raw,if=ide,index=1" % d1], 30)
        bp = parse_bp(log)
        check(rc == 33 and bp is not None, "pmstub reached")
        if bp is None:
            return finish()
        probing = "Probing EDD (edd=off to disable)... ok" in log
        check(probing == (sc in ("edd_on", "edd_skip")), "probe message only when probing and not quiet")
        n = bp[0x1E9]
        if sc == "edd_off":
            check(n == 0 and bp[0x1EA] == 0 and u32(bp, 0x290) == 0, "nothing probed with edd=off")
            return finish()
        check(n == 2, "two EDD records (%d)" % n)
        e0 = bp[0xD00:0xD00 + 82]
        e1 = bp[0xD00 + 82:0xD00 + 164]
        check(e0[0] == 0x80 and e1[0] == 0x81, "records for drives 0x80 and 0x81")
        check(e0[1] >= 0x20 and u16(e0, 2) != 0, "EDD version and interface support")
        check(u16(e0, 8) >= 0x1A and u16(e0, 8 + 24) == 512, "extended parameters (bytes per sector 512)")
        check(u16(e0, 4) != 0 or e0[6] != 0 or e0[7] != 0, "legacy geometry")
        sig0, sig1 = u32(bp, 0x290), u32(bp, 0x294)
        if sc == "edd_skip":
            check(sig0 == 0 and sig1 == 0 and bp[0x1EA] == 0, "no MBR read with edd=skip")
        else:
            check(sig0 == 0x12345678, "MBR signature of drive 0x80 (%08x)" % sig0)
            check(sig1 == 0xCAFEBABE, "signature kept in slot 1 without 55aa (%08x)" % sig1)
            check(bp[0x1EA] == 1, "edd_mbr_sig_buf_entries covers the last 55aa drive")
    elif sc in ("proto201", "proto200"):
        ver = 0x0201 if sc == "proto201" else 0x0200
        make_image(a.setup, a.stub, img_path, version=ver)
        rc, log, _, _ = run_qemu(a.qemu, wd, ["-m", "64", "-kernel", img_path,
                                              "-append", serial_opt + " debug"], 30)
        bp = parse_bp(log)
        check(rc == 33 and bp is not None, "pmstub reached")
        check("early console in setup code" in log, "old-protocol command line found (serial and debug)")
        if bp:
            cl = u32(bp, 0x228)
            check(0x98000 <= cl < 0xA0000, "cmd_line_ptr from cl_magic/cl_offset (%x)" % cl)
            check(re.search(r"pmstub: cmdline \[%s debug\]" % re.escape(serial_opt), log) is not None,
                  "the copy's cmd_line_ptr names the command line")
        if ver == 0x0200:
            check("WARNING: Ancient bootloader, some functionality may be limited!" in log,
                  "ancient-loader warning without heap")
        else:
            check("Ancient bootloader" not in log, "heap available with 2.01")
    elif sc == "nosig":
        make_image(a.setup, a.stub, img_path, setup_sects=8)
        _, log, _, text = run_qemu(a.qemu, wd, ["-m", "64", "-kernel", img_path,
                                                "-append", serial_opt], 3, screen=True)
        check("No setup signature found..." in (text or ""), "signature failure on the BIOS screen")
        check("pmstub" not in log and "No setup signature" not in log, "setup halted, nothing on the serial port")
    elif sc == "isolinux":
        make_image(a.setup, a.stub, img_path)
        iso = make_iso(wd, img_path, serial_opt + " debug")
        rc, log, dbg, _ = run_qemu(a.qemu, wd, ["-m", "256", "-cdrom", iso, "-boot", "d"], 40)
        bp = parse_bp(log)
        check(rc == 33 and bp is not None, "pmstub reached from ISOLINUX")
        check("early console in setup code" in log, "command line from ISOLINUX")
        if bp:
            check(bp[0x210] != 0, "type_of_loader set by ISOLINUX")
            check_e820(bp, dbg)
    elif sc in ("nolm", "nosse2"):
        make_image(a.setup, a.stub, img_path)
        cpu = "qemu32" if sc == "nolm" else "qemu64,-sse2"
        rc, log, _, _ = run_qemu(a.qemu, wd, ["-m", "64", "-cpu", cpu, "-kernel", img_path,
                                              "-append", serial_opt], 4)
        if sc == "nolm":
            check("This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n" in log,
                  "level message")
            check("following features" not in log, "no feature list when the level is short")
        else:
            check("This kernel requires the following features not present on the CPU:\r\nsse2 \r\n" in log,
                  "missing sse2 listed")
        check("Unable to boot - please use a kernel appropriate for your CPU.\r\n" in log, "refusal message")
        check("pmstub" not in log, "setup halted")
    elif sc == "ownloader_heap":
        # SS != DS with a heap end whose stack top (+ 1 KiB) wraps past 64 KiB.
        loader = bytearray(open(a.loader, "rb").read())
        struct.pack_into("<H", loader, 0x1F0, 0xFE00)
        make_image(a.setup, a.stub, img_path)
        setup = open(a.setup, "rb").read()
        stub = open(a.stub, "rb").read()
        disk = os.path.join(wd, "disk.img")
        with open(disk, "wb") as f:
            f.write(loader + setup + stub + bytes(8 * 512 - len(stub)) + bytes(1024 * 1024))
        rc, log, _, _ = run_qemu(a.qemu, wd, ["-m", "64", "-drive", "file=%s,format=raw,if=ide" % disk,
                                              "-boot", "c"], 30)
        check(rc == 33, "pmstub reached")
        check("Ancient bootloader" not in log, "heap announced")
        esp = parse_kv(log, "regs").get("esp", 0)
        check(0x2F000 < esp < 0x2FFFC, "stack top wrapped to 0xfffc in DS (esp %x)" % esp)
    elif sc in ("ownloader", "ownloader_clobber"):
        setup = open(a.setup, "rb").read()
        stub = open(a.stub, "rb").read()
        assert len(stub) <= 8 * 512
        img = bytearray(make_image(a.setup, a.stub, img_path))
        loader = bytearray(open(a.loader, "rb").read())
        if sc == "ownloader_clobber":
            loader[0x1F2] = 1  # an INT 15h that clobbers registers, segments and DF
        disk = os.path.join(wd, "disk.img")
        with open(disk, "wb") as f:
            f.write(loader)
            f.write(setup + stub + bytes(8 * 512 - len(stub)))
            f.write(bytes(1024 * 1024))
        rc, log, dbg, _ = run_qemu(a.qemu, wd, ["-m", "64", "-drive", "file=%s,format=raw,if=ide" % disk,
                                                "-boot", "c"], 30)
        bp = parse_bp(log)
        check(rc == 33 and bp is not None, "pmstub reached from the test loader")
        check("WARNING: Ancient bootloader, some functionality may be limited!" in log,
              "no heap flag: ancient-loader warning")
        check("early console in setup code" in log, "command line by cl_magic inside the setup segment")
        check(parse_kv(log, "mark").get("hook") == 0x5A, "realmode_swtch hook called")
        check(parse_kv(log, "a20").get("on") == 1, "A20 enabled after the loader switched it off")
        esp = parse_kv(log, "regs").get("esp", 0)
        check(0x25000 < esp <= 0x28400, "stack 1 KiB above the setup image in DS (esp %x)" % esp)
        if bp:
            check(u32(bp, 0x228) == 0x27800, "cmd_line_ptr = DS * 16 + cl_offset")
            check(0x20000 <= parse_kv(log, "regs").get("esi", 0) < 0x30000, "esi in the setup segment")
            check_e820(bp, dbg)
    elif sc == "chain_isolinux":
        iso = make_iso(wd, a.bootimage, serial_opt + " debug")
        rc, log, _, _ = run_qemu(a.qemu, wd, ["-m", "512", "-cdrom", iso, "-boot", "d"], 60)
        check("early console in setup code" in log, "setup console from ISOLINUX")
        check("tk: result PASS" in log and rc == 33, "test kernel reports PASS")
    elif sc == "chain":
        # The real image: setup, 32-bit entry, extractor and the test kernel,
        # whose report shows the setup's fields as the kernel proper sees them.
        cl = serial_opt + " debug nokaslr"
        rc, log, dbg, _ = run_qemu(a.qemu, wd, ["-m", "512", "-kernel", a.bootimage,
                                                "-append", cl], 60)
        check("early console in setup code" in log, "setup console")
        check("tk: result PASS" in log, "test kernel reports PASS")
        check(rc == 33, "exit status 33")
        tk = dict(re.findall(r"^tk: (\w+) (.*?)\r?$", log, re.M))
        check(tk.get("hdr_version") == "0x20f", "hdr copied (version 2.15)")
        check(tk.get("type_of_loader") == "0xb0", "loader field survives (type_of_loader)")
        check(tk.get("cmdline") == '"%s"' % cl, "command line survives")
        check(tk.get("code32_start") == "0x100000", "code32_start survives")
        got = [(int(a_, 16), int(b_, 16), int(t)) for a_, b_, t in
               re.findall(r"^tk: e820 \d+ (0x[0-9a-f]+) (0x[0-9a-f]+) (\d+)", log, re.M)]
        check(got == seabios_e820(dbg) and len(got) > 0, "e820 table survives (%d entries)" % len(got))
        m_ = re.search(r"^tk: screen x=\d+ y=\d+ mode=(0x[0-9a-f]+) cols=(\d+) lines=(\d+) isvga=(0x[0-9a-f]+)", log, re.M)
        check(m_ is not None and m_.groups() == ("0x3", "80", "25", "0x1"), "screen state recorded (mode 3, 80x25, VGA)")
    else:
        print("unknown scenario", sc)
        return 2
    return finish()


def finish():
    if FAILS:
        print("%d check(s) failed" % len(FAILS))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
