#!/usr/bin/env bash
# Installs what is missing, builds, and shows the connector's version.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
./scripts/build.sh
./build/tavix-mcp --version
