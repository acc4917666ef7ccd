#!/bin/sh
# Builds the libFuzzer targets with clang 16 (AddressSanitizer and
# UndefinedBehaviorSanitizer, objects through ccache when it is there) and
# runs each for the given number of seconds (default 600), seeded from
# fuzz/corpus/<target> and the test data. clang 16 is needed (libstdc++'s
# std::expected wants the concepts level that clang 16 has but does not
# announce).
#
#   scripts/fuzz.sh [seconds] [target...]     build and run (default: all targets, one after the other)
#   FUZZ_PARALLEL=1 scripts/fuzz.sh 1860      run the targets side by side, in the background, and wait
#   scripts/fuzz.sh build [target...]         build only
#   scripts/fuzz.sh repro <target> <file>...  run a target on inputs (e.g. a crash file), output shown
#
# Targets: mdns_packet json image decode routes http manifest.
# The image target runs with -malloc_limit_mb=256: an allocation that large
# from an input of at most 16 KiB is a finding.
# Each run logs to build/fuzz/<target>.log; its grown corpus is
# build/fuzz/corpus-<target> (not committed); crashes, leaks and time-outs
# are written as build/fuzz/<target>-crash-*, -leak-*, -timeout-*.
#
# Every target runs in a sandbox: its own mount and network namespaces
# (only loopback, which is up), with a temporary folder bound over
# /var/lib/tovrin, so the agent's settings file and log are never the real
# ones; the routes target refuses to run without it. Needs root.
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
obj=$out/obj
mkdir -p "$obj"

CXX=clang++-16
command -v ccache >/dev/null 2>&1 && CXX="ccache $CXX"
defs='-DFMT_HEADER_ONLY -DTOVRIN_HAVE_LIBDEFLATE -DTOVRIN_UPDATE_HOST="updates.tovrin.example"
  -DTOVRIN_TRUSTED_DOMAIN_1="tovrin.example" -DTOVRIN_TRUSTED_DOMAIN_2="partner-pos.example" -DTOVRIN_VERSION="2.0.4"'
san="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
# (The older spelling of -fsanitize-ignorelist: ccache 4.7 hashes the list's content only for this one.)
ignore="-fsanitize-blacklist=fuzz/ubsan.ignorelist"
cflags="-std=c++2b -g -O1 -Wno-builtin-macro-redefined -Wno-macro-redefined -D__cpp_concepts=202002L -I. $defs $san $ignore"
export CXX cflags obj
# Sanitizer reports name functions and lines only with the symbolizer's path.
ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)}
export ASAN_SYMBOLIZER_PATH

base="internal/base/text.cpp internal/base/context.cpp internal/base/files_linux.cpp internal/base/host_port.cpp"
json="internal/jsonx/parse.cpp internal/jsonx/decode.cpp internal/jsonx/writer.cpp"
images="internal/imaging/codec.cpp internal/imaging/pngfast_linux.cpp internal/escpos/escpos.cpp
  internal/printing/image_budget.cpp internal/base/memory_budget.cpp"
server="internal/server/decode.cpp internal/printing/delivery.cpp internal/printing/discovery_cache.cpp
  internal/server/frame.cpp internal/server/handlers_config.cpp internal/server/handlers_discover.cpp
  internal/server/handlers_print.cpp internal/server/handlers_printers.cpp internal/server/handlers_status.cpp
  internal/server/http.cpp internal/server/http_server.cpp internal/server/worker_pool.cpp
  internal/server/origin.cpp internal/server/routes.cpp"
# The routes target links fuzz/system_fakes.cpp in place of the spooler, the
# TCP delivery, the MAC lookup and discovery; "@capped" compiles a file with
# the renames that let the fakes put the fuzzing size cap in front of it.
printing="internal/imaging/codec_linux.cpp@capped internal/testpage/testpage.cpp@capped internal/testpage/font7x13.cpp
  internal/spooler/labels.cpp internal/spooler/labelps.cpp internal/imaging/dib.cpp internal/printer/printer.cpp
  internal/spooler/inventory.cpp internal/printer/resolve.cpp internal/netprinter/mac.cpp internal/base/ip.cpp"

# sources and options of each target
target() {
  libs=-lpthread seeds= maxlen=9000 quiet= limits=
  case $1 in
    mdns_packet) srcs="internal/mdns/packet.cpp internal/mdns/browser.cpp internal/mdns/udp_linux.cpp
      internal/netif/netif.cpp internal/netif/netif_linux.cpp"; seeds=tests/data/mdns/*.bin ;;
    json) srcs="$json internal/config/config.cpp"; seeds=tests/data/json/*.json ;;
    image) srcs="$images internal/imaging/codec_linux.cpp internal/logx/logx.cpp"
      libs="-lpng -lturbojpeg -ljpeg -ldeflate -lz -lpthread"; seeds="tests/data/*.png tests/data/*.jpg"; maxlen=16384
      # A few kilobytes must never take this much in one allocation.
      quiet=1 limits=-malloc_limit_mb=256 ;;
    decode) srcs="internal/server/decode.cpp"; maxlen=4096 ;;
    routes) srcs="fuzz/system_fakes.cpp $server $printing $images $json internal/config/config.cpp
      internal/config/policy.cpp internal/config/policy_linux.cpp internal/base/acl.cpp internal/base/acl_linux.cpp
      internal/logx/logx.cpp"
      libs="-lpng -lturbojpeg -ljpeg -ldeflate -lz -lpthread"; maxlen=16384; quiet=1 ;;
    http) srcs="internal/server/http_server.cpp internal/server/worker_pool.cpp
      internal/server/http.cpp internal/logx/logx.cpp"
      maxlen=4096; quiet=1 ;;
    manifest) srcs="internal/updater/manifest.cpp internal/updater/version.cpp internal/updater/installer_name.cpp
      internal/updater/version_info.cpp $json" ;;
    *) echo "unknown target $1 (targets: $all)" >&2; exit 2 ;;
  esac
  srcs="fuzz/$1_fuzz.cpp $srcs $base"
}

build() {
  target "$1"
  # shellcheck disable=SC2016
  printf '%s\n' $srcs | nice -n 10 xargs -P 2 -n 1 sh -c '
    src=${1%@*} extra=
    case $1 in *@capped) extra="-DDecodeImage=fuzzRealDecodeImage -DTestPagePNG=fuzzRealTestPagePNG
      -DappendImageESCPOS=fuzzRealAppendImageESCPOS" ;; esac
    # shellcheck disable=SC2086
    exec $CXX $cflags -fsanitize=fuzzer-no-link $extra -c "$src" -o "$obj/$(echo "$1" | tr "/@" "__").o"' sh
  objs=$(printf '%s\n' $srcs | tr '/@' '__' | sed "s|^|$obj/|; s|\$|.o|")
  # shellcheck disable=SC2086
  nice -n 10 clang++-16 $san -fsanitize=fuzzer -o "$out/$1_fuzz" $objs $libs
}

# sandboxed <command>...: runs the command in new mount and network
# namespaces, with a temporary folder (holding the marker the routes target
# looks for) bound over /var/lib/tovrin and the loopback interface up.
sandboxed() {
  box=$(mktemp -d /tmp/tovrin-fuzz.XXXXXX)
  mkdir -p "$box/print-agent" /var/lib/tovrin
  : >"$box/.fuzz-sandbox"
  rc=0
  # shellcheck disable=SC2016
  unshare --mount --net --propagation private sh -c \
    'mount --bind "$1" /var/lib/tovrin && ip link set lo up && shift && exec "$@"' sh "$box" "$@" || rc=$?
  rm -rf "$box"
  return $rc
}

fuzz() {
  t=$1
  target "$t"
  corpus=$out/corpus-$t
  mkdir -p "$corpus"
  # shellcheck disable=SC2086
  for f in fuzz/corpus/$t/* $seeds; do [ -f "$f" ] && cp "$f" "$corpus/"; done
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

for t in $targets; do
  echo "== building $t"
  build "$t"
done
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
