#!/usr/bin/env bash
# Main job: install what is missing, build, and boot bootimage under QEMU,
# showing the test kernel proper's report from COM1.
#
#   bash scripts/run.sh [legacy|uefi] [extra kernel command line...]
#
# legacy (default): QEMU's own boot-protocol loader with SeaBIOS, entering
# through the 16-bit setup; uefi: OVMF starting the PE image.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build}"
MODE="${1:-legacy}"
[ $# -gt 0 ] && shift
CMDLINE="console=ttyS0${*:+ $*}"

bash "$ROOT/scripts/install-deps.sh"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target bootimage

IMAGE="$BUILD/bootimage"
echo
echo "== bootimage layout =="
cat "$IMAGE.table"
echo

LOG="$BUILD/run-com1.log"
rm -f "$LOG"
QEMU=(qemu-system-x86_64 -accel tcg -m 1G -display none -no-reboot
      -serial "file:$LOG" -device isa-debug-exit,iobase=0xf4,iosize=0x04)
case "$MODE" in
  legacy)
    QEMU+=(-kernel "$IMAGE" -append "$CMDLINE") ;;
  uefi)
    VARS="$BUILD/run-ovmf-vars.fd"
    cp /usr/share/OVMF/OVMF_VARS_4M.fd "$VARS"
    QEMU+=(-drive if=pflash,format=raw,readonly=on,file=/usr/share/OVMF/OVMF_CODE_4M.fd
           -drive "if=pflash,format=raw,file=$VARS"
           -kernel "$IMAGE" -append "$CMDLINE") ;;
  *)
    echo "usage: scripts/run.sh [legacy|uefi] [command line words...]" >&2; exit 2 ;;
esac

echo "== booting ($MODE): ${QEMU[*]} =="
set +e
timeout 120 "${QEMU[@]}"
status=$?
set -e
echo
if grep -q "tk: result" "$LOG" 2>/dev/null; then
  echo "== test kernel proper report (COM1) =="
  grep -a "tk: " "$LOG" | tr -d '\r'
  echo
  case $status in
    33) echo "test kernel proper: PASS (QEMU exit status 33)"; exit 0 ;;
    35) echo "test kernel proper: FAIL (QEMU exit status 35)"; exit 1 ;;
    *)  echo "unexpected QEMU exit status $status after the report"; exit 1 ;;
  esac
fi

# The boot did not reach the report: say what was seen.
case $status in
  0)   why="QEMU ended without a result (exit status 0: with -no-reboot a guest reset, such as a triple fault, ends QEMU)" ;;
  124) why="the boot did not finish within 120 s (timed out, exit status 124)" ;;
  *)   why="QEMU exit status $status" ;;
esac
echo "== last console lines (COM1, $LOG) =="
if [ -s "$LOG" ]; then
  tr -d '\r' < "$LOG" | tail -n 20
else
  echo "(nothing was written to COM1)"
fi
echo
echo "boot failed: the test kernel proper did not report; $why"
exit 1
