#!/bin/sh
# Sets up, builds both platforms and runs every test: unit tests natively
# (AddressSanitizer + UndefinedBehaviorSanitizer) and under Wine, then the
# system tests against both agents. Exits non-zero when any test fails.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
# linux: the optimised agent, packaged as a .deb; windows-next: the same tree
# as a newer version, for the self-update test (relinks, compiles little).
./scripts/build.sh linux-test windows linux windows-next

status=0
echo "== unit tests (linux, sanitizers)"
ctest --preset linux-test -j2 || status=1
echo "== unit tests (windows, under Wine)"
export WINEPREFIX="$PWD/build/windows/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -d "$WINEPREFIX" ]; then wineboot -i >/dev/null 2>&1 || true; wineserver -w || true; fi
# A test that hangs under Wine is stopped at its limit and tried once more:
# a second hang fails the run.
ctest --preset windows --repeat after-timeout:2 || status=1
wineserver -k 2>/dev/null || true
unset WINEPREFIX

echo "== system tests"
/usr/bin/python3 -m pytest -p no:cacheprovider -q -rfEs tests/system || status=1
exit $status
