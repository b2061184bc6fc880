#!/bin/sh
# The module post-processor refuses an import the host does not export
# (here the compiler-style memcpy), naming it.
# Usage: check_unknown_import.sh <modtool> <host symbol list> <work dir>
set -eu
tool=$1 list=$2 work=$3
mkdir -p "$work"
printf '\t.text\n\t.globl f\nf:\tcall memcpy\n\tcall rtnl_lock\n\tret\n' >"$work/bad.s"
as "$work/bad.s" -o "$work/bad.o"
if "$tool" post --name bad --prelinked "$work/bad.o" --symbols "$list" --out "$work/bad.mod.s" 2>"$work/err"; then
  echo "FAIL: unknown import accepted"; exit 1
fi
grep -q 'bad: imports not exported by the host or a dependency: memcpy$' "$work/err" || { cat "$work/err"; exit 1; }
# The same object without memcpy passes.
printf '\t.text\n\t.globl f\nf:\tcall rtnl_lock\n\tret\n' >"$work/good.s"
as "$work/good.s" -o "$work/good.o"
"$tool" post --name good --prelinked "$work/good.o" --symbols "$list" --out "$work/good.mod.s"
grep -q '"rtnl_lock"' "$work/good.mod.s"
echo PASS
