#!/bin/sh
# sign.sh <signing dir> <file>: signs a Windows executable in place with
# Authenticode (SHA-256) using <signing dir>/key.pem and cert.pem.
#
# With TOVRIN_TIMESTAMP_URL set (a release build: the time-stamping server of
# the certificate's issuer), the signature gets an RFC 3161 time stamp, so
# that it stays valid after the certificate expires; a failed time stamp
# fails the signing. Without it (the build's own test certificate, no
# network) the signature has none.
set -eu
dir=$1 file=$2
tmp="$file.signing"
rm -f "$tmp"
set -- -h sha256 -n "Tovrin Print Agent" -certs "$dir/cert.pem" -key "$dir/key.pem"
if [ -n "${TOVRIN_TIMESTAMP_URL:-}" ]; then
  set -- "$@" -ts "$TOVRIN_TIMESTAMP_URL"
fi
if ! osslsigncode sign "$@" -in "$file" -out "$tmp" >"$tmp.out" 2>&1; then
  cat "$tmp.out" >&2
  rm -f "$tmp" "$tmp.out"
  exit 1
fi
rm -f "$tmp.out"
mv -f "$tmp" "$file"
