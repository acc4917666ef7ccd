#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for the given number
# of seconds (default 600), seeded with the test data. clang 16 is needed
# (libstdc++'s std::expected wants the concepts level that clang 16 has but
# does not announce).
#   scripts/fuzz.sh [seconds] [target...]
set -eu
cd "$(dirname "$0")/.."
secs=${1:-600}
shift || true
targets=${*:-mdns_packet json}
out=build/fuzz
mkdir -p "$out"
flags="-std=c++2b -g -O1 -Wno-builtin-macro-redefined -Wno-macro-redefined -D__cpp_concepts=202002L -fsanitize=fuzzer,address,undefined -DFMT_HEADER_ONLY -I. \
  -DTOVRIN_UPDATE_HOST=\"updates.tovrin.example\" -DTOVRIN_TRUSTED_DOMAIN_1=\"tovrin.example\" \
  -DTOVRIN_TRUSTED_DOMAIN_2=\"partner-pos.example\" -DTOVRIN_VERSION=\"2.0.4\""
common="internal/base/text.cpp internal/base/context.cpp internal/base/files_linux.cpp"
for t in $targets; do
  case $t in
    mdns_packet) srcs="internal/mdns/packet.cpp internal/mdns/browser.cpp internal/mdns/udp_linux.cpp \
      internal/netif/netif.cpp internal/netif/netif_linux.cpp"; seeds=tests/data/mdns ;;
    json) srcs="internal/jsonx/parse.cpp internal/jsonx/decode.cpp internal/jsonx/writer.cpp internal/config/config.cpp"
      seeds=tests/data/json ;;
    *) echo "unknown target $t" >&2; exit 2 ;;
  esac
  # shellcheck disable=SC2086
  eval clang++-16 $flags -o "$out/${t}_fuzz" "fuzz/${t}_fuzz.cpp" $srcs $common -lpthread
  mkdir -p "$out/corpus-$t"
  cp "$seeds"/*.bin "$seeds"/*.json "$out/corpus-$t/" 2>/dev/null || true
  echo "== fuzzing $t for ${secs}s"
  "$out/${t}_fuzz" -artifact_prefix="$out/" -max_total_time="$secs" -max_len=9000 -print_final_stats=1 "$out/corpus-$t" 2>&1 | tail -15
done
