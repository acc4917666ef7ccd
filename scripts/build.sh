#!/bin/sh
# Configures and builds the given presets (default: linux-test windows).
#
# A tree is configured again when CMakePresets.json (or CMakeUserPresets.json)
# has changed since its last configure: cmake --build alone never reads the
# presets, so a changed cache variable would otherwise be ignored. (Always
# configuring costs about 3 s per preset with the unit tests, mostly googletest
# looking for Python; comparing the files costs nothing.) A variable that the
# preset no longer sets is taken out of the cache and falls back to its
# default; variables given by hand with -D (a release's signing key) stay.
set -eu
cd "$(dirname "$0")/.."
# ccache hits across checkouts in other folders only with these two.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

# The names of the variables in the "Preset CMake variables:" block of
# cmake --preset's output (standard input), one per line.
preset_variable_names() {
  awk '/^Preset CMake variables:/ { on = 1; next }
       on && /^  [A-Za-z0-9_]+[:=]/ { sub(/^  /, ""); sub(/[:=].*/, ""); print; next }
       on && /^[^ ]/ { on = 0 }'
}

# What the presets said at a tree's last configure.
presets_text() {
  cat CMakePresets.json
  if [ -f CMakeUserPresets.json ]; then cat CMakeUserPresets.json; fi
}

configure() {
  tree=$2
  log=$tree.configure.log
  mkdir -p build
  # Its report goes to a file (read below); warnings and errors still show.
  cmake --preset "$1" >"$log" || { rm -f "$log"; exit 1; }
  names=$(preset_variable_names <"$log")
  if [ -f "$tree/.preset-variables" ]; then
    dropped=""
    while read -r old; do
      printf '%s\n' "$names" | grep -qx "$old" || dropped="$dropped -U $old"
    done <"$tree/.preset-variables"
    if [ -n "$dropped" ]; then
      echo "== $1: no longer set by the preset:$(printf '%s' "$dropped" | sed 's/ -U / /g')"
      # shellcheck disable=SC2086
      cmake $dropped -S . -B "$tree" >/dev/null || { rm -f "$log"; exit 1; }
    fi
  fi
  printf '%s\n' "$names" >"$tree/.preset-variables"
  presets_text >"$tree/.presets-configured"
  rm -f "$log"
}

presets=${*:-linux-test windows}
for p in $presets; do
  tree=build/$p
  if [ ! -f "$tree/build.ninja" ] || ! presets_text | cmp -s - "$tree/.presets-configured"; then
    configure "$p" "$tree"
  fi
  echo "== build $p"
  cmake --build --preset "$p" -j2
done
