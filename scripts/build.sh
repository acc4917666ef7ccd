#!/bin/sh
# Configures and builds the given presets (default: linux-test windows).
set -eu
cd "$(dirname "$0")/.."
# ccache hits across checkouts in other folders only with these two.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
presets=${*:-linux-test windows}
for p in $presets; do
  if [ ! -f "build/$p/build.ninja" ]; then
    cmake --preset "$p" >/dev/null
  fi
  echo "== build $p"
  cmake --build --preset "$p" -j2
done
