#!/usr/bin/env bash
# Rate of wrk (one thread, 64 connections) against the stand-in 1C of onec_call_bench,
# the yardstick for OneCClient at 64 calls in flight.
#   bench/wrk_onec.sh [path/to/onec_call_bench] [port]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bin="${1:-$here/../build/bench/onec_call_bench}"
port="${2:-18401}"
"$bin" --serve "$port" >/dev/null &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.05
done
wrk -t1 -c64 -d5s -s "$here/rpc.lua" "http://127.0.0.1:$port/hs/mcp/rpc"
