#!/usr/bin/env bash
# Configures and builds into ./build (Release with assertions kept, -Werror under CI).
#   ./scripts/build.sh             the program, its tests and benchmarks (needs the test tools)
#   ./scripts/build.sh --no-tests  the program alone (-DBUILD_TESTING=OFF)
set -euo pipefail
cd "$(dirname "$0")/.."
testing=ON
case "${1:-}" in
  "") ;;
  --no-tests) testing=OFF ;;
  *) echo "usage: $0 [--no-tests]" >&2; exit 2 ;;
esac
mem_gb=$(awk '/MemAvailable/ {print int($2/1024/1024)}' /proc/meminfo)
jobs=$(nproc)
max_by_mem=$(( mem_gb / 2 )); (( max_by_mem < 1 )) && max_by_mem=1
(( jobs > max_by_mem )) && jobs=$max_by_mem
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
# The switch is passed every time: a build directory configured once without the tests
# must not stay so when the tests are wanted.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithAsserts -DTAVIX_WERROR=$werror -DBUILD_TESTING=$testing >/dev/null
cmake --build build -j "$jobs"
