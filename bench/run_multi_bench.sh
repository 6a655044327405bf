#!/usr/bin/env bash
# Multi mode beside single mode: relay frames through the real connector to one stand-in 1C,
# first in single mode (one shared 1C client with a user name and password), then in multi
# mode with 64 users named in turn, at 64 frames in flight, in `rounds` pairs. Builds nothing.
#   bench/run_multi_bench.sh [build dir] [port] [requests] [rounds] [-- more tunnel_bench options]
# Defaults: ./build, 18403, 20000 requests per phase, 3 rounds.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"
port="${2:-18403}"
requests="${3:-20000}"
rounds="${4:-3}"
shift $(($# < 4 ? $# : 4))
[[ "${1:-}" == "--" ]] && shift

for bin in tavix-mcp bench/onec_call_bench bench/tunnel_bench; do
  if [[ ! -x "$build/$bin" ]]; then
    echo "missing $build/$bin: cmake --build $build --target tavix-mcp onec_call_bench tunnel_bench" >&2
    exit 1
  fi
done

# Pinned as in run_tunnel_bench.sh: the stand-in 1C on CPUs 3 and up, the connector on CPU 1,
# the relay on CPU 2. TAVIX_BENCH_PIN=0 leaves placement to the scheduler.
cpus="$(nproc)"
server_pin=() relay_pin=() connector_wrap=()
if [[ "${TAVIX_BENCH_PIN:-1}" != 0 && "$cpus" -ge 6 ]] && command -v taskset >/dev/null; then
  server_pin=(taskset -c "3-$((cpus - 1))")
  relay_pin=(taskset -c 2)
  connector_wrap=(--wrap "taskset -c 1")
  echo "== pinned: stand-in 1C on CPUs 3-$((cpus - 1)), connector on CPU 1, relay on CPU 2"
fi
echo "== load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

"${server_pin[@]}" "$build/bench/onec_call_bench" --serve "$port" >/dev/null &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.05
done

rate64() { awk '$1 == "tunnel" && $4 == 64 { for (i = 1; i <= NF; ++i) if ($i == "req/s") print $(i - 1) }'; }
met=0
for round in $(seq "$rounds"); do
  single="$("${relay_pin[@]}" "$build/bench/tunnel_bench" --connector "$build/tavix-mcp" --onec-url "http://127.0.0.1:$port" \
    --requests "$requests" --in-flight 64 --mode single "${connector_wrap[@]}" "$@")"
  multi="$("${relay_pin[@]}" "$build/bench/tunnel_bench" --connector "$build/tavix-mcp" --onec-url "http://127.0.0.1:$port" \
    --requests "$requests" --in-flight 64 --users 64 "${connector_wrap[@]}" "$@")"
  echo "== round $round: single mode"
  grep -E '^(tunnel|connector CPU)' <<<"$single"
  echo "== round $round: multi mode, 64 users"
  grep -E '^(tunnel|connector CPU)' <<<"$multi"
  s="$(rate64 <<<"$single")"
  m="$(rate64 <<<"$multi")"
  if awk -v s="$s" -v m="$m" 'BEGIN {
      r = 100 * m / s
      printf "round %d: multi %.0f req/s = %.0f%% of single %.0f req/s; goal >= 90%%: %s\n", '"$round"', m, r, s, (r >= 90 ? "met" : "MISSED")
      exit (r >= 90 ? 0 : 1) }'; then
    met=$((met + 1))
  fi
done
echo "== goal met in $met of $rounds rounds; load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
