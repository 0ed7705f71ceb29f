#!/usr/bin/env bash
# Builds the libFuzzer targets with clang++ and runs one of them.
#   scripts/fuzz.sh <target> [seconds]      e.g. scripts/fuzz.sh fuzz_mongodigest 600
set -euo pipefail
cd "$(dirname "$0")/.."
TARGET=${1:?fuzz target name}
SECONDS_TO_RUN=${2:-60}
bash scripts/install-deps.sh
CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_FUZZ=ON -DQX_TESTS=OFF -DQX_BENCH=OFF
cmake --build build-fuzz -j "$(nproc)" --target "$TARGET"
BIN=$(find build-fuzz -type f -name "$TARGET" -perm -u+x | head -1)
CORPUS=$(dirname "$(grep -rl "qx_fuzz($TARGET" src | head -1)")/fuzz_corpus/$TARGET
mkdir -p "build-fuzz/corpus-$TARGET"
"$BIN" -max_total_time="$SECONDS_TO_RUN" -artifact_prefix="build-fuzz/" "build-fuzz/corpus-$TARGET" "$CORPUS"
