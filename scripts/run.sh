#!/usr/bin/env bash
# Builds the agent and runs it with the given options.
#   scripts/run.sh --host-id 42 --api-token <token> --log-type stderr --fetch-config=false
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh >/dev/null
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target qx-docpulse
exec build/src/agents/qx-docpulse/qx-docpulse "$@"
