#!/usr/bin/env bash
# Relay round trips through the real connector beside direct call_rpc, both against one
# stand-in 1C (onec_call_bench --serve), and the connector's memory under load. Builds nothing.
#   bench/run_tunnel_bench.sh [build dir] [port] [requests] [-- more tunnel_bench options]
# Defaults: ./build, 18402, 20000 requests per phase.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"
port="${2:-18402}"
requests="${3:-20000}"
shift $(($# < 3 ? $# : 3))
[[ "${1:-}" == "--" ]] && shift

for bin in tavix-mcp bench/onec_call_bench bench/tunnel_bench; do
  if [[ ! -x "$build/$bin" ]]; then
    echo "missing $build/$bin: cmake --build $build --target tavix-mcp onec_call_bench tunnel_bench" >&2
    exit 1
  fi
done

# With six CPUs or more, each side runs on CPUs of its own: the stand-in 1C on CPUs 3 and up,
# the measured client (the direct client, then the connector) on CPU 1, the relay on CPU 2.
# Left to the scheduler, the same connector's CPU per request varied from run to run by up to
# 40% with where the processes landed, more than any change measured; pinned, by a few per cent.
# TAVIX_BENCH_PIN=0 leaves placement to the scheduler.
cpus="$(nproc)"
server_pin=() client_pin=() relay_pin=() connector_wrap=()
if [[ "${TAVIX_BENCH_PIN:-1}" != 0 && "$cpus" -ge 6 ]] && command -v taskset >/dev/null; then
  server_pin=(taskset -c "3-$((cpus - 1))")
  client_pin=(taskset -c 1)
  relay_pin=(taskset -c 2)
  connector_wrap=(--wrap "taskset -c 1")
  echo "== pinned: stand-in 1C on CPUs 3-$((cpus - 1)), client and connector on CPU 1, relay on CPU 2"
fi

"${server_pin[@]}" "$build/bench/onec_call_bench" --serve "$port" >/dev/null &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.05
done

echo "== direct: OneCClient::call_rpc in one process"
direct="$("${client_pin[@]}" "$build/bench/onec_call_bench" --connect "$port" --calls "$requests")"
echo "$direct"
echo "== tunnel: relay frames through $build/tavix-mcp"
# A --wrap among the extra options replaces the connector's pinning (the last --wrap counts).
tunnel="$("${relay_pin[@]}" "$build/bench/tunnel_bench" --connector "$build/tavix-mcp" \
  --onec-url "http://127.0.0.1:$port" --requests "$requests" "${connector_wrap[@]}" "$@")"
echo "$tunnel"

# Fields: "... in flight 64 ... <rate> calls/s|req/s ..." and "connector memory in flight 64 VmRSS max <mb> MB".
direct64="$(awk '$1 == "call_rpc" && $4 == 64 { for (i = 1; i <= NF; ++i) if ($i == "calls/s") print $(i - 1) }' <<<"$direct")"
tunnel64="$(awk '$1 == "tunnel" && $4 == 64 { for (i = 1; i <= NF; ++i) if ($i == "req/s") print $(i - 1) }' <<<"$tunnel")"
rss64="$(awk '$1 == "connector" && $2 == "memory" && $5 == 64 { print $8 }' <<<"$tunnel")"
echo "== goals"
if [[ -n "$direct64" && -n "$tunnel64" ]]; then
  awk -v t="$tunnel64" -v d="$direct64" 'BEGIN {
    r = 100 * t / d
    printf "tunnel at 64 in flight: %.0f req/s = %.0f%% of direct call_rpc (%.0f calls/s); goal >= 50%%: %s\n",
           t, r, d, (r >= 50 ? "met" : "MISSED") }'
fi
if [[ -n "$rss64" ]]; then
  awk -v m="$rss64" 'BEGIN {
    printf "connector VmRSS at 64 in flight: max %.1f MB; goal < 20 MB: %s\n", m, (m < 20 ? "met" : "MISSED") }'
fi
