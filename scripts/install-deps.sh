#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the test peers need.
# Idempotent and non-interactive; refreshes the package lists only when something is missing.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config g++ clang clang-14 libclang-rt-14-dev
  clang-format clang-tidy ccache git python3
  # libraries
  libmongoc-dev libbson-dev nlohmann-json3-dev libcurl4-openssl-dev libc-ares-dev
  libre2-dev libfmt-dev zlib1g-dev libssl-dev libgoogle-perftools-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev ca-certificates
  # test peers
  python3-mockupdb python3-pymongo python3-dnslib python3-dnspython python3-botocore
  microsocks tinyproxy-bin openssl golang-go
)
# Benchmark-only, optional: used when present.
OPTIONAL=(libpg-query-dev prometheus-mongodb-exporter)

# One dpkg-query for every package: the names of those installed.
installed() {
  dpkg-query -W -f='${Package} ${Status}\n' "$@" 2>/dev/null | awk '/ install ok installed$/ { print $1 }' || true
}
declare -A have=()
while read -r p; do have[$p]=1; done < <(installed "${PACKAGES[@]}" "${OPTIONAL[@]}")
missing=()
for p in "${PACKAGES[@]}"; do
  [ -n "${have[$p]:-}" ] || missing+=("$p")
done
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
for p in "${OPTIONAL[@]}"; do
  if [ -z "${have[$p]:-}" ]; then
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "$p" \
      || echo "optional package $p not installed"
  fi
done
