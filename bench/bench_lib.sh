# Shared by the bench scripts (sourced, not run): the binaries they need, where each side
# runs, and the stand-in 1C they measure against.

# Ends the script when one of the benchmark binaries is not built in $1.
need_bench_binaries() {
  local build="$1" bin
  for bin in tavix-mcp bench/onec_call_bench bench/tunnel_bench; do
    if [[ ! -x "$build/$bin" ]]; then
      echo "missing $build/$bin: cmake --build $build --target tavix-mcp onec_call_bench tunnel_bench" >&2
      exit 1
    fi
  done
}

# With six CPUs or more, each side runs on CPUs of its own: the stand-in 1C on CPUs 3 and up,
# the measured client (the direct client, the connector) on CPU 1, the relay on CPU 2.
# Left to the scheduler, the same connector's CPU per request varied from run to run by up to
# 40% with where the processes landed, more than any change measured; pinned, by a few per cent.
# TAVIX_BENCH_PIN=0 leaves placement to the scheduler. Sets the arrays server_pin, client_pin,
# relay_pin (command prefixes) and connector_wrap (tunnel_bench options).
pin_bench_sides() {
  local cpus
  cpus="$(nproc)"
  server_pin=() client_pin=() relay_pin=() connector_wrap=()
  if [[ "${TAVIX_BENCH_PIN:-1}" != 0 && "$cpus" -ge 6 ]] && command -v taskset >/dev/null; then
    server_pin=(taskset -c "3-$((cpus - 1))")
    client_pin=(taskset -c 1)
    relay_pin=(taskset -c 2)
    connector_wrap=(--wrap "taskset -c 1")
    echo "== pinned: stand-in 1C on CPUs 3-$((cpus - 1)), client and connector on CPU 1, relay on CPU 2"
  fi
}

# Starts the stand-in 1C (onec_call_bench --serve, path $1) on port $2, with the command
# prefix given after them, stops it when the script ends, and waits until it accepts.
serve_onec_standin() {
  local bin="$1" port="$2"
  shift 2
  "$@" "$bin" --serve "$port" >/dev/null &
  standin_pid=$!
  trap 'kill "$standin_pid" 2>/dev/null || true; wait "$standin_pid" 2>/dev/null || true' EXIT
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.05
  done
}
