#!/usr/bin/env bash
# Runs one Windows test program under Wine in a private prefix made for this run and
# removed afterwards (with every Windows process still running in it).
# Usage: run_under_wine.sh <program.exe>
set -euo pipefail
program="$1"
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
prefix="$(mktemp -d "${TMPDIR:-/tmp}/tavix-wine.XXXXXX")"
cleanup() {
  WINEPREFIX="$prefix" "$wineserver" -k 2>/dev/null || true
  rm -rf "$prefix"
}
trap cleanup EXIT
# No display, no Mono/Gecko install prompts, no debug chatter: a headless console run.
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
"$wine" "$program"
