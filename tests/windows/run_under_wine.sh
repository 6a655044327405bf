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
  rm -rf "$prefix" "$prefix.boot.log"
}
trap cleanup EXIT
# No display, no Mono/Gecko install prompts, no debug chatter: a headless console run.
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
# Wine takes the system's ANSI code page from the locale: a Russian Windows (1251), as the
# 1C servers run, whatever locale this machine has (Wine reads the name; it need not be
# installed).
export LC_ALL=ru_RU.UTF-8 LANG=ru_RU.UTF-8
# The prefix made and fully started before the checks run: wineboot makes it, then goes on
# in the background (registering its parts, starting its services); wineserver -w returns
# once every process of the prefix has ended and the server with them. Checks that ran
# beside that work would wait for it, tools included, up to their time limits. Each step
# is bounded; a step that fails or runs out shows what it printed.
prepare_limit=240
boot_log="$prefix.boot.log"
prepare_step() {
  local what="$1"
  shift
  local status=0
  timeout --kill-after=10 "$prepare_limit" "$@" >>"$boot_log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
      echo "The Wine prefix was not ready: $what did not end within $prepare_limit s" >&2
    else
      echo "The Wine prefix was not ready: $what ended with status $status" >&2
    fi
    echo "--- what it printed:" >&2
    cat "$boot_log" >&2
    exit 1
  fi
}
prepare_step "wineboot --init" "$wine" wineboot --init
prepare_step "wineserver -w (the prefix's start-up work)" "$wineserver" -w
# The prefix's services (the service manager, RPC, the WMI host) start at the first use of a
# tool that needs them and stop again once no program runs in the prefix. A holder program
# keeps the prefix in use, and a first wmic query starts those services before the checks,
# so the checks' tools meet a prefix that is up instead of starting it within their limits.
"$wine" "$program" sleep >/dev/null 2>&1 &
prepare_step "a first wmic query (the prefix's services started)" "$wine" 'C:\windows\system32\wbem\wmic.exe' os get Caption
rm -f "$boot_log"
"$wine" "$program"
