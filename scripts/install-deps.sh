#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
#   ./scripts/install-deps.sh               everything (build, tests, benchmarks, demo)
#   ./scripts/install-deps.sh --build-only  only what building and running the program needs
# Idempotent: asks apt only for what is missing, so a second run is quick.
set -euo pipefail

build_only=false
case "${1:-}" in
  "") ;;
  --build-only) build_only=true ;;
  *) echo "usage: $0 [--build-only]" >&2; exit 2 ;;
esac

# The program's build and run.
packages=(
  g++ cmake ninja-build pkg-config ca-certificates
  libboost1.81-dev libboost-url1.81-dev libssl-dev nlohmann-json3-dev
  libsqlite3-dev libzip-dev zipcmp zipmerge ziptool  # libzip's CMake package names its tools
  libicu-dev libcurl4-openssl-dev
)
# The tests, the benchmarks and the demo.
if ! $build_only; then
  packages+=(
    libgtest-dev libgmock-dev
    python3 python3-pytest python3-websockets python3-aiohttp python3-cryptography
    wrk
    systemd libseccomp2  # README's unit: systemd-escape, systemd-analyze, the system-call filter
    chromium fonts-noto-color-emoji
    g++-mingw-w64-x86-64-posix wine64  # the Windows platform layer built and run under Wine
  )
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node.js and npm for the browser tests: Debian's, unless a node with npm is already there.
if ! $build_only && { ! command -v node >/dev/null || ! command -v npm >/dev/null; }; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  # A fresh machine often runs its own package updates at boot: wait for their lock
  # instead of failing at once.
  lock_wait=(-o DPkg::Lock::Timeout=600)
  if lslocks --noheadings --output PATH 2>/dev/null | grep -q -e /var/lib/dpkg/lock -e /var/lib/apt/lists/lock; then
    echo "Another package manager run holds the lock: waiting for it (up to 10 minutes)"
  fi
  $SUDO apt-get "${lock_wait[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get "${lock_wait[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi

$build_only && exit 0

# The browser tests drive Chromium with playwright-core, installed from npm into
# tests/browser/node_modules at the version that package-lock.json pins.
browser_dir="$(dirname "$0")/../tests/browser"
if [ ! -f "$browser_dir/node_modules/playwright-core/package.json" ] ||
   [ "$browser_dir/package-lock.json" -nt "$browser_dir/node_modules/.package-lock.json" ]; then
  echo "Installing the browser test packages (npm ci in tests/browser)"
  (cd "$browser_dir" && npm ci --no-audit --no-fund --loglevel=error)
fi
