#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the test peers need.
# Idempotent and non-interactive; refreshes the package lists only when something is missing.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config g++ clang clang-14 libclang-rt-14-dev
  clang-format clang-tidy ccache git python3 lld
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

# Another installer (unattended upgrades, a second checkout's install) may hold the package
# manager's locks: dpkg's (/var/lib/dpkg/lock-frontend, /var/lib/dpkg/lock) and apt's
# (/var/lib/apt/lists/lock, /var/cache/apt/archives/lock). Wait for them, up to LOCK_WAIT
# seconds in all, rather than fail at once: apt waits for dpkg's locks itself
# (DPkg::Lock::Timeout); a refusal on one of apt's own is tried again every 5 s.
LOCK_WAIT=${QX_APT_LOCK_WAIT:-900}
LOCK_DEADLINE=$(( $(date +%s) + LOCK_WAIT ))
ERR_FILE=$(mktemp)
trap 'rm -f "$ERR_FILE"' EXIT
apt_get() {
  local rc left
  while :; do
    left=$(( LOCK_DEADLINE - $(date +%s) ))
    (( left > 0 )) || left=1
    rc=0
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout="$left" "$@" \
      2>"$ERR_FILE" || rc=$?
    cat "$ERR_FILE" >&2
    if (( rc == 0 )); then return 0; fi
    if ! grep -qE "Could not get lock|Unable to lock|Unable to acquire the dpkg frontend lock" \
        "$ERR_FILE" || (( $(date +%s) >= LOCK_DEADLINE )); then
      return "$rc"
    fi
    echo "waiting for the package manager's lock files (another installer holds them)," \
      "$(( LOCK_DEADLINE - $(date +%s) )) s left" >&2
    sleep 5
  done
}

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
fi
for p in "${OPTIONAL[@]}"; do
  if [ -z "${have[$p]:-}" ]; then
    apt_get install -y -qq --no-install-recommends "$p" || echo "optional package $p not installed"
  fi
done
