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
# Wine takes the system's ANSI code page from the locale: a Russian Windows (1251), as the
# 1C servers run, whatever locale this machine has (Wine reads the name; it need not be
# installed).
export LC_ALL=ru_RU.UTF-8 LANG=ru_RU.UTF-8
"$wine" "$program"
