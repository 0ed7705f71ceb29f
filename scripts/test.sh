#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
#   scripts/test.sh [build-dir] [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
JOBS=${QX_JOBS:-$(nproc)}  # parallel jobs of the build and the tests
# Cache hits across clones in other folders (with debug information, ccache would also hash
# the build folder; an object from the cache may then name another clone's folder).
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
shift || true
bash scripts/install-deps.sh
# The sources compiled in batches (QX_UNITY, cmake/qx.cmake): about a third of the processor time.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_UNITY=ON "$@"
cmake --build "$BUILD" -j "$JOBS"
# Test peers need Debian's python3 (with mockupdb, botocore, dnslib), not a pyenv one first on PATH.
PATH="$(getconf PATH):$PATH" ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS"
