#!/usr/bin/env bash
# Fails when a C++ file under src/, tests/, bench/ or fuzz/ is not formatted by .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
PATTERNS=('src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' 'fuzz/*.cpp'
          'fuzz/*.h')
mapfile -t files < <(git ls-files "${PATTERNS[@]}")
[ ${#files[@]} -eq 0 ] && exit 0
if ! clang-format --dry-run -Werror "${files[@]}"; then
  echo "format check failed: run  clang-format -i \$(git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' 'fuzz/*.cpp' 'fuzz/*.h')"
  exit 1
fi
echo "format: ${#files[@]} files formatted"
