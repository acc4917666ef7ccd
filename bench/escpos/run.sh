#!/bin/sh
# PNG -> ESC/POS: the agent's decoder + converter against the npm encoders
# that web pages use, on the same two 576 x 2000 images in one run, plus the
# end-to-end time of /print-image to a fake printer beside decode + convert,
# the agent's memory (idle, one 10.9 MB request) and /ping throughput against
# Node's HTTP server. Needs root (the end-to-end part runs the agent in a
# network namespace) and wrk.
# Usage: bench/escpos/run.sh [repetitions]   (default 15)
#
# TOVRIN_BENCH_BUILD names the folder of the build, the images and the
# results (default build/bench-escpos). TOVRIN_BENCH_AGENT and
# TOVRIN_BENCH_NATIVE, both set, name an agent and a benchmark program
# built elsewhere (another checkout's, e.g. the build folder of an older
# tree's run): they are measured by these scripts and nothing is built, so
# two builds can be compared in one go, one run after the other:
#   TOVRIN_BENCH_BUILD=/tmp/b-new bench/escpos/run.sh 5
#   TOVRIN_BENCH_BUILD=/tmp/b-old TOVRIN_BENCH_AGENT=<old>/tovrin-print-agent \
#     TOVRIN_BENCH_NATIVE=<old>/escpos-bench bench/escpos/run.sh 5
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
REPS=${1:-15}
BUILD=${TOVRIN_BENCH_BUILD:-"$ROOT/build/bench-escpos"}
AGENT=${TOVRIN_BENCH_AGENT:-"$BUILD/tovrin-print-agent"}
NATIVE=${TOVRIN_BENCH_NATIVE:-"$BUILD/tovrin-escpos-bench"}
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1

if [ -n "${TOVRIN_BENCH_AGENT:-}" ] && [ -n "${TOVRIN_BENCH_NATIVE:-}" ]; then
  mkdir -p "$BUILD"
else
  # The optimised build of the agent (the "linux" preset: as shipped) and of
  # the in-process benchmark beside it, from the same libraries.
  cmake --preset linux -S "$ROOT" -B "$BUILD" -DTOVRIN_BENCH=ON >/dev/null
  cmake --build "$BUILD" -j2 --target tovrin-escpos-bench tovrin-print-agent >/dev/null
fi

# The npm peers, at the versions pinned in package-lock.json.
(cd "$HERE" && npm ci --no-audit --no-fund --silent >/dev/null)

/usr/bin/python3 "$HERE/make_images.py" "$BUILD/images"
BW="$BUILD/images/bw_576x2000.png"
PHOTO="$BUILD/images/photo_576x2000.png"
BIG="$BUILD/images/noise_1600x2000.png"

cat /proc/loadavg >"$BUILD/load-start"
"$NATIVE" --benchmark_repetitions="$REPS" --benchmark_report_aggregates_only=true \
  --benchmark_format=json "$BW" "$PHOTO" >"$BUILD/native.json" 2>/dev/null
node "$HERE/peers.mjs" "$REPS" "$BW" "$PHOTO" >"$BUILD/peers.json"
/usr/bin/python3 "$HERE/e2e.py" "$AGENT" "$REPS" "$BW" "$PHOTO" "$BIG" >"$BUILD/e2e.json"

/usr/bin/python3 "$HERE/report.py" "$BUILD/native.json" "$BUILD/peers.json" "$BUILD/e2e.json" "$BUILD/load-start"
