#!/usr/bin/env bash
# The demo: installs what is missing, builds, then runs the connector against local
# stand-in peers (a relay and a 1C MCP HTTP service on 127.0.0.1) so that MCP requests
# travel relay -> connector -> 1C and back. Exits non-zero when anything failed.
# ./run.sh --console instead starts a multi-user demo instance and prints the address of
# its admin console (open it in a browser; Ctrl+C stops it).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
./scripts/build.sh
if [ "${1:-}" = "--console" ]; then
  exec /usr/bin/python3 scripts/console_demo.py "$PWD/build/tavix-mcp"
fi
/usr/bin/python3 scripts/demo.py "$PWD/build/tavix-mcp"
