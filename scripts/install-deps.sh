#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, and fetches the
# zstd decompressor sources that the boot stage is compiled from.
# Idempotent; runs as root or through sudo.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PKGS=(
  build-essential g++ g++-multilib cmake ninja-build pkg-config dpkg-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang lld libclang-rt-14-dev llvm clang-format-14
  zstd libzstd-dev
  openssl libssl-dev
  qemu-system-x86 qemu-utils seabios ovmf ovmf-ia32
  isolinux syslinux-common xorriso mtools dosfstools
  swtpm swtpm-tools sbsigntool efitools
  libzydis-dev libcapstone-dev
  libelf-dev zlib1g-dev
  binutils
)

say() { echo "install-deps: $*"; }

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  say "installing ${#missing[@]} missing packages: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# zstd decompressor sources, built freestanding with the boot stage's flags.
ZSRC="$ROOT/third_party/zstd-src"
if [ ! -f "$ZSRC/lib/decompress/zstd_decompress.c" ]; then
  if ! grep -rqsE '^deb-src|^Types:.*deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    suite="$(. /etc/os-release && echo "$VERSION_CODENAME")"
    list=/etc/apt/sources.list.d/ostri-deb-src.sources
    say "adding the source-package list $list (deb-src, $suite main) to fetch the zstd sources"
    printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' "$suite" \
      | $SUDO tee "$list" >/dev/null
  fi
  $SUDO apt-get update -qq
  tmp="$(mktemp -d)"
  say "fetching the zstd source package into $tmp"
  ( cd "$tmp" && apt-get source -qq --download-only libzstd >/dev/null 2>&1 || apt-get source -qq --download-only zstd >/dev/null )
  ( cd "$tmp" && dpkg-source -x --no-check ./*.dsc src >/dev/null )
  mkdir -p "$ROOT/third_party"
  rm -rf "$ZSRC"
  mv "$tmp/src" "$ZSRC"
  rm -rf "$tmp"
  say "unpacked the zstd sources into $ZSRC"
fi
echo "dependencies ready"
