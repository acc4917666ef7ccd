#!/bin/sh
# Windows image path under Wine: the WIC bands against the whole image, in
# time per conversion (576 dots) and in peak memory for the 1600 x 2000 noise
# image, with the load average. Uses build/windows (build it first) and a
# private copy of its Wine prefix.
# Usage: bench/escpos/wic_bands.sh [runs]   (default 15)
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
RUNS=${1:-15}
EXE="$ROOT/build/windows/tovrin-bands-measure.exe"
WORK=$(mktemp -d /tmp/wic-bands.XXXXXX)
trap 'WINEPREFIX="$WORK/prefix" wineserver -k 2>/dev/null || true; rm -rf "$WORK"' EXIT
# Also when stopped or when a reader of the output goes away.
trap 'exit 1' INT TERM HUP PIPE
cp -a "$ROOT/build/windows/wineprefix" "$WORK/prefix"
export WINEPREFIX="$WORK/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
/usr/bin/python3 "$HERE/make_images.py" "$WORK/images" >/dev/null
wineserver -p >/dev/null 2>&1 </dev/null

echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
for img in bw_576x2000 photo_576x2000 noise_1600x2000; do
  for m in bands whole; do
    wine "$EXE" time $m "Z:$WORK/images/$img.png" "$RUNS" 2>/dev/null </dev/null | grep -v "raster built" |
      sed "s#Z:$WORK/images/##" | tee "$WORK/$img.$m"
  done
  b=$(sed -n 's/.*median \([0-9.]*\) ms.*/\1/p' "$WORK/$img.bands")
  w=$(sed -n 's/.*median \([0-9.]*\) ms.*/\1/p' "$WORK/$img.whole")
  awk -v i="$img" -v b="$b" -v w="$w" 'BEGIN { printf "  %s: bands %.2fx the whole image'"'"'s median time (%.2fx as fast)\n", i, b / w, w / b }'
done

# Peak memory: the working set that Windows' API reports (Wine fills it in
# from the kernel's counters), and VmHWM of the Wine process read from
# outside while the program waits at its end.
for m in bands whole; do
  wine "$EXE" peak $m "Z:$WORK/images/noise_1600x2000.png" 2>/dev/null </dev/null | grep -v "raster built" |
    sed "s#Z:$WORK/images/##" &
  hwm=""
  while kill -0 $! 2>/dev/null; do
    for pid in $(pgrep -f "tovrin-bands-measure.exe peak $m" || true); do
      v=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
      [ -n "$v" ] && hwm=$v
    done
    sleep 0.1
  done
  wait $! || true
  echo "  VmHWM of the Wine process at the end ($m): $((hwm / 1024)) MiB"
done
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
