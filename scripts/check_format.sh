#!/usr/bin/env bash
# Fails when a C++ file under src/, bench/ or fuzz/ is not formatted by .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
files=$(git ls-files 'src/*.cpp' 'src/*.h' 'bench/*.cpp' 'fuzz/*.cpp' 2>/dev/null || true)
[ -z "$files" ] && exit 0
if ! clang-format --dry-run -Werror $files; then
  echo "format check failed: run  clang-format -i \$(git ls-files 'src/*.cpp' 'src/*.h' 'bench/*.cpp' 'fuzz/*.cpp')"
  exit 1
fi
