#!/bin/sh
# PNG -> ESC/POS: the agent's decoder + converter against the npm encoders
# that web pages use, on the same two 576 x 2000 images in one run, plus the
# end-to-end time of /print-image to a fake printer beside decode + convert,
# the agent's memory (idle, one 10.9 MB request) and /ping throughput against
# Node's HTTP server. Needs root (the end-to-end part runs the agent in a
# network namespace) and wrk.
# Usage: bench/escpos/run.sh [repetitions]   (default 15)
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
REPS=${1:-15}
BUILD=${TOVRIN_BENCH_BUILD:-"$ROOT/build/bench-escpos"}
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1

# The optimised build of the agent (the "linux" preset: as shipped).
cmake --preset linux -S "$ROOT" -B "$BUILD" >/dev/null
cmake --build "$BUILD" -j2 --target tovrin_core tovrin-print-agent >/dev/null
# shellcheck disable=SC2046
c++ -O2 -std=c++23 -DFMT_HEADER_ONLY -I"$ROOT" "$HERE/bench_escpos.cpp" "$BUILD/libtovrin_core.a" \
  $(pkg-config --libs libpng libturbojpeg libjpeg zlib) $(pkg-config --libs libdeflate 2>/dev/null || true) \
  -lbenchmark -ldl -lpthread -o "$BUILD/escpos-bench"

# The npm peers, at the versions pinned in package-lock.json.
(cd "$HERE" && npm ci --no-audit --no-fund --silent >/dev/null)

/usr/bin/python3 "$HERE/make_images.py" "$BUILD/images"
BW="$BUILD/images/bw_576x2000.png"
PHOTO="$BUILD/images/photo_576x2000.png"
BIG="$BUILD/images/noise_1600x2000.png"

cat /proc/loadavg >"$BUILD/load-start"
"$BUILD/escpos-bench" --benchmark_repetitions="$REPS" --benchmark_report_aggregates_only=true \
  --benchmark_format=json "$BW" "$PHOTO" >"$BUILD/native.json" 2>/dev/null
node "$HERE/peers.mjs" "$REPS" "$BW" "$PHOTO" >"$BUILD/peers.json"
/usr/bin/python3 "$HERE/e2e.py" "$BUILD/tovrin-print-agent" "$REPS" "$BW" "$PHOTO" "$BIG" >"$BUILD/e2e.json"

/usr/bin/python3 "$HERE/report.py" "$BUILD/native.json" "$BUILD/peers.json" "$BUILD/e2e.json" "$BUILD/load-start"
