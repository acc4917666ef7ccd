#!/bin/sh
# Builds the libFuzzer targets from CMake (the "fuzz" preset: clang 16 with
# AddressSanitizer and UndefinedBehaviorSanitizer, the targets and their
# libraries in cmake/fuzz.cmake, objects through ccache when it is there)
# and runs each for the given number of seconds (default 600), seeded from
# fuzz/corpus/<target> and the test data.
#
#   scripts/fuzz.sh [seconds] [target...]     build and run (default: all targets, one after the other)
#   FUZZ_PARALLEL=1 scripts/fuzz.sh 1860      run the targets side by side, in the background, and wait
#   scripts/fuzz.sh build [target...]         build only
#   scripts/fuzz.sh repro <target> <file>...  run a target on inputs (e.g. a crash file), output shown
#
# Targets: mdns_packet json image decode routes http manifest.
# The image target runs with -malloc_limit_mb=256: an allocation that large
# from an input of at most 16 KiB is a finding.
# The programs are build/fuzz/<target>_fuzz. Each run logs to
# build/fuzz/<target>.log; its grown corpus is build/fuzz/corpus-<target>
# (not committed); crashes, leaks and time-outs are written as
# build/fuzz/<target>-crash-*, -leak-*, -timeout-*.
#
# Every target runs in a sandbox: its own mount and network namespaces
# (only loopback, which is up), with a temporary folder bound over
# /var/lib/tovrin, so the agent's settings file and log are never the real
# ones; the routes target refuses to run without it. No print server is
# within reach either (the spooler code is linked into the targets that
# take the server library): CUPS_SERVER names a socket that does not exist
# and the system's CUPS socket folder is covered by an empty one. Needs root.
# FUZZ_NICE (default 15) sets the niceness of the runs.
set -eu
cd "$(dirname "$0")/.."
all="mdns_packet json image decode routes http manifest"
mode=run
case ${1:-} in
  build) mode=build; shift ;;
  repro) mode=repro; shift ;;
  ''|*[!0-9]*) ;;
  *) secs=$1; shift ;;
esac
secs=${secs:-600}
if [ "$mode" = repro ]; then
  targets=$1
  shift
else
  targets=${*:-$all}
fi
out=build/fuzz
# ccache hits across checkouts in other folders only with these two.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
# Sanitizer reports name functions and lines only with the symbolizer's path.
ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)}
export ASAN_SYMBOLIZER_PATH

# the run options of each target
target() {
  seeds='' maxlen=9000 quiet='' limits=''
  case $1 in
    mdns_packet) seeds='tests/data/mdns/*.bin' ;;
    json) seeds='tests/data/json/*.json' ;;
    image) seeds='tests/data/*.png tests/data/*.jpg'; maxlen=16384
      # A few kilobytes must never take this much in one allocation.
      quiet=1 limits=-malloc_limit_mb=256 ;;
    decode) maxlen=4096 ;;
    routes) maxlen=16384; quiet=1 ;;
    http) maxlen=4096; quiet=1 ;;
    manifest) ;;
    *) echo "unknown target $1 (targets: $all)" >&2; exit 2 ;;
  esac
}

# build <target>...: configures the fuzz tree (again, so that a changed
# preset or CMake file is taken) and builds the targets' programs.
build() {
  names=
  for t in "$@"; do
    target "$t"
    names="$names ${t}_fuzz"
  done
  echo "== building$names"
  cmake --preset fuzz >/dev/null
  # shellcheck disable=SC2086
  nice -n 10 cmake --build --preset fuzz -j2 --target $names
}

# sandboxed <command>...: runs the command in new mount and network
# namespaces, with a temporary folder (holding the marker the routes target
# looks for) bound over /var/lib/tovrin, an empty folder over /run/cups, no
# print server to be found and the loopback interface up.
sandboxed() {
  box=$(mktemp -d /tmp/tovrin-fuzz.XXXXXX)
  mkdir -p "$box/print-agent" "$box/no-cups" /var/lib/tovrin
  : >"$box/.fuzz-sandbox"
  rc=0
  # shellcheck disable=SC2016
  CUPS_SERVER="$box/no-cups/cups.sock" unshare --mount --net --propagation private sh -c \
    'mount --bind "$1" /var/lib/tovrin && { [ ! -d /run/cups ] || mount --bind "$1/no-cups" /run/cups; } &&
     ip link set lo up && shift && exec "$@"' sh "$box" "$@" || rc=$?
  rm -rf "$box"
  return $rc
}

fuzz() {
  t=$1
  target "$t"
  corpus=$out/corpus-$t
  mkdir -p "$corpus"
  # shellcheck disable=SC2086
  for f in fuzz/corpus/"$t"/* $seeds; do [ -f "$f" ] && cp "$f" "$corpus/"; done
  dict=
  [ -f "fuzz/$t.dict" ] && dict=-dict=fuzz/$t.dict
  mask=
  [ -n "$quiet" ] && mask=-close_fd_mask=2  # the agent's log lines; libFuzzer's own output stays
  # shellcheck disable=SC2086
  sandboxed nice -n "${FUZZ_NICE:-15}" "$out/${t}_fuzz" -artifact_prefix="$out/$t-" -max_total_time="$secs" \
    -max_len=$maxlen -timeout=30 -print_final_stats=1 $limits $mask $dict "$corpus" >"$out/$t.log" 2>&1 || true
}

summary() {
  t=$1
  echo "== $t"
  grep -E '^#[0-9]+[[:space:]]+DONE|^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' \
    "$out/$t.log" || true
  grep -E '^(==[0-9]+== ?ERROR|SUMMARY|artifact_prefix|Test unit written)|(crash|leak|timeout|oom)-' "$out/$t.log" |
    head -10 || true
}

# shellcheck disable=SC2086
build $targets
case $mode in
  build) exit 0 ;;
  repro)
    t=$targets
    target "$t"
    sandboxed "$out/${t}_fuzz" -runs=1 "$@"
    exit $? ;;
esac
if [ "${FUZZ_PARALLEL:-}" = 1 ]; then
  for t in $targets; do
    echo "== fuzzing $t for ${secs}s (log: $out/$t.log)"
    fuzz "$t" &
  done
  wait
else
  for t in $targets; do
    echo "== fuzzing $t for ${secs}s (log: $out/$t.log)"
    fuzz "$t"
  done
fi
for t in $targets; do summary "$t"; done
