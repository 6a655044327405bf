#!/usr/bin/env bash
# Multi mode beside single mode: relay frames through the real connector to one stand-in 1C,
# first in single mode (one shared 1C client with a user name and password), then in multi
# mode with 64 users named in turn, at 64 frames in flight, in `rounds` rounds. Builds nothing.
#   bench/run_multi_bench.sh [build dir] [port] [requests] [rounds] [runs] [-- more tunnel_bench options]
# Defaults: ./build, 18403, 20000 requests per phase, 3 rounds, 1 run of each mode per round.
# With runs > 1 a round runs each mode that many times, alternating which goes first
# (single, multi, multi, single, ...), and compares the best rate of each: a host that slows
# down for a whole run now and then (a shared VM) then rarely decides the round.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/bench_lib.sh"
build="$(cd "${1:-$here/../build}" && pwd)"
port="${2:-18403}"
requests="${3:-20000}"
rounds="${4:-3}"
runs="${5:-1}"
shift $(($# < 5 ? $# : 5))
[[ "${1:-}" == "--" ]] && shift

need_bench_binaries "$build"

pin_bench_sides
echo "== load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

serve_onec_standin "$build/bench/onec_call_bench" "$port" "${server_pin[@]}"

rate64() { awk '$1 == "tunnel" && $4 == 64 { for (i = 1; i <= NF; ++i) if ($i == "req/s") print $(i - 1) }'; }
# One run of one mode: prints its figures, appends its rate to the named list.
run_mode() {
  local mode="$1" list="$2" out
  shift 2
  if [[ "$mode" == single ]]; then
    out="$("${relay_pin[@]}" "$build/bench/tunnel_bench" --connector "$build/tavix-mcp" --onec-url "http://127.0.0.1:$port" \
      --requests "$requests" --in-flight 64 --mode single "${connector_wrap[@]}" "$@")"
    echo "== round $round: single mode"
  else
    out="$("${relay_pin[@]}" "$build/bench/tunnel_bench" --connector "$build/tavix-mcp" --onec-url "http://127.0.0.1:$port" \
      --requests "$requests" --in-flight 64 --users 64 "${connector_wrap[@]}" "$@")"
    echo "== round $round: multi mode, 64 users"
  fi
  grep -E '^(tunnel|connector CPU)' <<<"$out"
  printf -v "$list" '%s %s' "${!list}" "$(rate64 <<<"$out")"
}
best() { tr ' ' '\n' <<<"$1" | awk 'NF && $1 > m { m = $1 } END { print m }'; }
met=0
for round in $(seq "$rounds"); do
  singles="" multis=""
  for run in $(seq "$runs"); do
    if ((run % 2)); then
      run_mode single singles "$@"
      run_mode multi multis "$@"
    else
      run_mode multi multis "$@"
      run_mode single singles "$@"
    fi
  done
  s="$(best "$singles")"
  m="$(best "$multis")"
  ((runs > 1)) && echo "round $round: single mode runs:$singles req/s; multi mode runs:$multis req/s (best of each compared)"
  if awk -v s="$s" -v m="$m" 'BEGIN {
      r = 100 * m / s
      printf "round %d: multi %.0f req/s = %.0f%% of single %.0f req/s; goal >= 90%%: %s\n", '"$round"', m, r, s, (r >= 90 ? "met" : "MISSED")
      exit (r >= 90 ? 0 : 1) }'; then
    met=$((met + 1))
  fi
done
echo "== goal met in $met of $rounds rounds; load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
