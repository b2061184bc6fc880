#!/bin/sh
# Runs a command beside a TPM 2.0 emulator of its own.
#   with_swtpm.sh DIR -- COMMAND...
# DIR is emptied and holds the TPM state; the emulator's control socket is
# DIR/ctrl.sock.  The emulator ends with the command (and is stopped if the
# command ended first without QEMU ever connecting).
set -u
dir=$1
shift
[ "${1:-}" = "--" ] && shift
rm -rf "$dir"
mkdir -p "$dir"
swtpm socket --tpm2 --tpmstate dir="$dir" --ctrl type=unixio,path="$dir/ctrl.sock" \
	--terminate --log file="$dir/swtpm.log" &
tpm=$!
i=0
while [ ! -S "$dir/ctrl.sock" ] && [ $i -lt 100 ]; do
	sleep 0.05
	i=$((i + 1))
done
if [ ! -S "$dir/ctrl.sock" ]; then
	echo "swtpm did not start" >&2
	kill "$tpm" 2>/dev/null
	exit 1
fi
"$@"
rc=$?
kill "$tpm" 2>/dev/null
wait "$tpm" 2>/dev/null
exit $rc
