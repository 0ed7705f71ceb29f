#!/usr/bin/env bash
# Fails when a C++ file under src/, tests/, bench/ or fuzz/ is not formatted by .clang-format,
# and prints the command that formats the files it names.
set -euo pipefail
cd "$(dirname "$0")/.."
PATTERNS=('src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' 'fuzz/*.cpp'
          'fuzz/*.h')
mapfile -t files < <(git ls-files "${PATTERNS[@]}")
[ ${#files[@]} -eq 0 ] && exit 0
out=$(clang-format --dry-run -Werror "${files[@]}" 2>&1) && rc=0 || rc=$?
if [ $rc -ne 0 ]; then
  printf '%s\n' "$out" | head -n 60
  mapfile -t bad < <(printf '%s\n' "$out" | sed -n 's/^\([^: ]*\.\(cpp\|h\)\):[0-9]*:[0-9]*: error:.*/\1/p' | sort -u)
  echo "format check failed in ${#bad[@]} file(s); fix with:"
  echo "  clang-format -i ${bad[*]}"
  exit 1
fi
echo "format: ${#files[@]} files formatted"
