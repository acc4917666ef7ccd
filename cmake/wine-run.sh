#!/bin/sh
# Runs a Windows test program under Wine for ctest. Wine's own output goes to
# a temporary file that is printed afterwards: when wineserver inherits the
# pipe that ctest reads, every test would otherwise wait for it to exit.
out=$(mktemp)
WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=} \
  wine "$@" >"$out" 2>&1 </dev/null
rc=$?
# Wine writes CR LF from console programs; ctest parses the lines either way.
cat "$out"
rm -f "$out"
exit $rc
