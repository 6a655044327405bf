#!/usr/bin/env bash
# Rate of wrk (one thread, 64 connections) against the stand-in 1C of onec_call_bench,
# the yardstick for OneCClient at 64 calls in flight.
#   bench/wrk_onec.sh [path/to/onec_call_bench] [port]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/bench_lib.sh"
bin="${1:-$here/../build/bench/onec_call_bench}"
port="${2:-18401}"
serve_onec_standin "$bin" "$port"
wrk -t1 -c64 -d5s -s "$here/rpc.lua" "http://127.0.0.1:$port/hs/mcp/rpc"
