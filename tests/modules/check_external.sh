#!/bin/sh
# The dummy module file read by independent tools: readelf, objdump and
# openssl.  Usage: check_external.sh <module> <certificate> <work dir>
# [<signature block size>] (the size the certificate gives, when known)
set -eu
mod=$1 cert=$2 work=$3 want_siglen=${4:-}
mkdir -p "$work"
fail() { echo "FAIL: $*"; exit 1; }

readelf -h "$mod" | grep -q 'REL (Relocatable file)' || fail "not ET_REL"
readelf -h "$mod" | grep -q 'Advanced Micro Devices X86-64' || fail "not x86-64"
readelf -SW "$mod" >"$work/sections"
# first two sections are the notes, the last three the tables
sed -n 's/^ *\[ *\([0-9]*\)\] \([^ ]*\).*/\1 \2/p' "$work/sections" >"$work/names"
[ "$(sed -n 2p "$work/names")" = "1 .note.gnu.build-id" ] || fail "build-id note not first"
[ "$(sed -n 3p "$work/names")" = "2 .note.Ostri" ] || fail ".note.Ostri not second"
tail -3 "$work/names" | cut -d' ' -f2 | tr '\n' ' ' | grep -qx '.symtab .strtab .shstrtab ' || fail "tables not last"
readelf -nW "$mod" | grep -q 'Ostri  *0x00000004.*description data: 00 00 00 00' || fail "Ostri note 0x101"
readelf -nW "$mod" | grep -q 'Ostri  *0x00000001.*description data: 00 *$' || fail "Ostri note 0x100"
readelf -p .modinfo "$mod" | grep -q 'vermagic=6.11.0-1-tamsu-unofficial SMP preempt mod_unload modversions $' \
  || fail "vermagic"
# The exit function has no entry call; the others begin with one.
objdump -dr --no-show-raw-insn -j .exit.text "$mod" | grep -q '__fentry__' && fail "exit calls __fentry__"
objdump -dr --no-show-raw-insn -j .init.text "$mod" | grep -A2 -E '<(dummy_)?init_module>:' | grep -q '__fentry__' \
  || fail "init lacks the entry call"
# Returns only through the thunk.
objdump -d --no-show-raw-insn -j .text -j .init.text "$mod" | grep -qE '\sret\s*$' && fail "plain ret"

# Signature: split the file and verify with the build's certificate.
size=$(stat -c %s "$mod")
siglen=$(tail -c 32 "$mod" | head -c 4 | od -An -tu1 | awk '{print $1*16777216+$2*65536+$3*256+$4}')
[ -z "$want_siglen" ] || [ "$siglen" = "$want_siglen" ] || fail "signature length $siglen, not $want_siglen"
tail -c 28 "$mod" | grep -q '^~Module signature appended~$' || fail "marker"
body=$((size - 40 - siglen))
head -c "$body" "$mod" >"$work/body"
tail -c $((siglen + 40)) "$mod" | head -c "$siglen" >"$work/sig.der"
openssl cms -verify -binary -inform DER -in "$work/sig.der" -content "$work/body" \
  -certfile "$cert" -nointern -noverify -out /dev/null 2>"$work/verify.log" || fail "openssl cms -verify"
# The trailer's length is the DER block's own.
der_len=$(openssl asn1parse -inform DER -in "$work/sig.der" | sed -n '1s/^ *0:d=0 *hl=\([0-9]*\) *l= *\([0-9]*\) .*/\1 \2/p' \
  | awk '{print $1+$2}')
[ "$der_len" = "$siglen" ] || fail "DER block is $der_len bytes, the trailer says $siglen"
openssl cms -cmsout -print -inform DER -in "$work/sig.der" >"$work/sig.txt"
grep -A1 'signedAttrs:' "$work/sig.txt" | grep -q '<ABSENT>' || fail "signed attributes present"
grep -A1 'certificates:' "$work/sig.txt" | grep -q '<ABSENT>' || fail "certificates present"
grep -q 'eContent: <ABSENT>' "$work/sig.txt" || fail "content not detached"
issuer=$(openssl x509 -in "$cert" -noout -issuer -nameopt sep_comma_plus_space | sed 's/^issuer=//')
grep -qxF "          issuer: $issuer" "$work/sig.txt" || fail "issuer is not the certificate's ($issuer)"
grep -q 'algorithm: sha512' "$work/sig.txt" || fail "digest"
# A changed byte fails verification.
printf 'X' | dd of="$work/body" bs=1 seek=100 conv=notrunc 2>/dev/null
openssl cms -verify -binary -inform DER -in "$work/sig.der" -content "$work/body" \
  -certfile "$cert" -nointern -noverify -out /dev/null 2>/dev/null && fail "tampered body verified"
echo PASS
