#!/usr/bin/env bash
# The demo: installs what is missing, builds, then runs the connector against local
# stand-in peers (a relay and a 1C MCP HTTP service on 127.0.0.1) so that MCP requests
# travel relay -> connector -> 1C and back. Exits non-zero when anything failed.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
./scripts/build.sh
/usr/bin/python3 scripts/demo.py "$PWD/build/tavix-mcp"
