#!/usr/bin/env bash
# Relay round trips through the real connector beside direct call_rpc, both against one
# stand-in 1C (onec_call_bench --serve), and the connector's memory under load. Builds nothing.
#   bench/run_tunnel_bench.sh [build dir] [port] [requests] [-- more tunnel_bench options]
# Defaults: ./build, 18402, 20000 requests per phase.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/bench_lib.sh"
build="$(cd "${1:-$here/../build}" && pwd)"
port="${2:-18402}"
requests="${3:-20000}"
shift $(($# < 3 ? $# : 3))
[[ "${1:-}" == "--" ]] && shift

need_bench_binaries "$build"

pin_bench_sides

serve_onec_standin "$build/bench/onec_call_bench" "$port" "${server_pin[@]}"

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
