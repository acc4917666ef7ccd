#!/bin/sh
# Images as ZPL labels: the agent's /print-image, end to end to a fake ZPL
# printer, against the npm converter zpl-image doing decode (pngjs) +
# convert of the same PNG in Node, on a 4 x 6 in shipping label at 203 dpi
# (812 x 1218 dots) in black and white and as a photo, and a 2 x 1 in shelf
# label (406 x 203). Needs root: the agent runs in a network namespace of its
# own, with discovery off.
# Usage: bench/labels/run.sh [repetitions]   (default 15)
#
# TOVRIN_BENCH_BUILD names the folder of the build, the images and the
# results (default build/bench-labels); TOVRIN_BENCH_AGENT names an agent
# built elsewhere, which is then measured and nothing is built.
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
REPS=${1:-15}
BUILD=${TOVRIN_BENCH_BUILD:-"$ROOT/build/bench-labels"}
AGENT=${TOVRIN_BENCH_AGENT:-"$BUILD/tovrin-print-agent"}
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1

mkdir -p "$BUILD"
if [ -z "${TOVRIN_BENCH_AGENT:-}" ]; then
  # The optimised agent as shipped (the "linux" preset), configured as the
  # other benchmarks configure it so that their build folders can be shared.
  cmake --preset linux -S "$ROOT" -B "$BUILD" -DTOVRIN_BENCH=ON >/dev/null
  cmake --build "$BUILD" -j2 --target tovrin-print-agent >/dev/null
fi

# The npm peer, at the versions pinned in package-lock.json.
(cd "$HERE" && npm ci --no-audit --no-fund --silent >/dev/null)

/usr/bin/python3 "$HERE/make_images.py" "$BUILD/images"
IMAGES="$BUILD/images/bw_812x1218.png $BUILD/images/photo_812x1218.png $BUILD/images/bw_406x203.png"

cat /proc/loadavg >"$BUILD/load-start"
# shellcheck disable=SC2086
node "$HERE/peers.mjs" "$REPS" $IMAGES >"$BUILD/peers.json"
# shellcheck disable=SC2086
/usr/bin/python3 "$HERE/e2e.py" "$AGENT" "$REPS" $IMAGES >"$BUILD/e2e.json"

/usr/bin/python3 "$HERE/report.py" "$BUILD/peers.json" "$BUILD/e2e.json" "$BUILD/load-start"
