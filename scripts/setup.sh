#!/bin/sh
# Installs every Debian package needed to build, run and test both builds,
# and the API reference's npm tools. Idempotent: when everything is present it
# only runs dpkg-query and compares the npm lock file.
# The machine's own CUPS daemon is left alone: the tests start a private one
# on a socket in their own folder and point every CUPS client at it.
set -eu

PACKAGES="
  cmake ninja-build ccache g++ pkg-config clang-16 libclang-rt-16-dev
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  libboost-dev rapidjson-dev libfmt-dev
  libpng-dev libdeflate-dev zlib1g-dev libturbojpeg0-dev libjpeg62-turbo-dev libcurl4-openssl-dev libssl-dev libcups2-dev
  googletest libgtest-dev libbenchmark-dev
  wine wine64 cups cups-client cups-daemon
  python3 python3-pytest python3-pytest-timeout python3-pil python3-zeroconf
  iproute2 util-linux procps psmisc curl ca-certificates ghostscript strace wrk
  chromium chromium-driver python3-selenium
  xvfb xdotool imagemagick x11-utils openbox tesseract-ocr tesseract-ocr-eng
  nsis osslsigncode openssl dpkg-dev fakeroot lintian
  systemd
"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed'; then
    missing="$missing $p"
  fi
done

if [ -n "$missing" ]; then
  echo "setup: installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  # shellcheck disable=SC2086
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends $missing
fi

# The API reference's linter, schema validator and the client's type check,
# pinned by docs/package-lock.json.
if ! cmp -s docs/package-lock.json docs/node_modules/.installed-lock.json 2>/dev/null; then
  (cd docs && npm ci --no-audit --no-fund --loglevel=error && cp package-lock.json node_modules/.installed-lock.json)
fi
echo "setup: all packages present"
