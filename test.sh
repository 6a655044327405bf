#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit and end-to-end) through CTest.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
./scripts/build.sh
cd build
# A build without the tests has none to run: that is a failure here, never a pass.
ctest --output-on-failure --no-tests=error -j "$(nproc)" "$@"
