#!/usr/bin/env bash
# Formats the project's own C and C++ sources in place with .clang-format.
#   scripts/format.sh            format every tracked source file
#   scripts/format.sh --check    list the files that would change; exit 1 if any
#   scripts/format.sh FILE...    format only these files
# Third-party code, build output, assembler sources and linker scripts are
# left alone.  The output depends on the clang-format release, so one major
# version is required (CLANG_FORMAT overrides the program).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
WANT=14

CF="${CLANG_FORMAT:-}"
if [ -z "$CF" ]; then
	if command -v clang-format-$WANT >/dev/null; then CF=clang-format-$WANT; else CF=clang-format; fi
fi
ver="$("$CF" --version | sed -n 's/.*clang-format version \([0-9]*\).*/\1/p')"
if [ "$ver" != "$WANT" ]; then
	echo "format.sh: $CF is version ${ver:-unknown}, need $WANT" >&2
	exit 2
fi

check=0
if [ "${1:-}" = "--check" ]; then
	check=1
	shift
fi

if [ $# -gt 0 ]; then
	files=("$@")
else
	# Tracked files only, so build trees and scratch files never count.
	mapfile -t files < <(git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' |
		grep -v -E '^(third_party|build[^/]*)/' | LC_ALL=C sort)
fi
[ ${#files[@]} -gt 0 ] || exit 0

if [ $check = 1 ]; then
	# One clang-format per file, in parallel; the files that differ are listed.
	bad="$(printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P "$(nproc)" sh -c \
		'"$0" --style=file "$1" | cmp -s - "$1" || echo "$1"' "$CF" | LC_ALL=C sort)"
	[ -z "$bad" ] && exit 0
	echo "$bad"
	exit 1
fi
printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P "$(nproc)" "$CF" --style=file -i
