#!/bin/sh
# sign.sh <signing dir> <file>: signs a Windows executable in place with
# Authenticode (SHA-256) using <signing dir>/key.pem and cert.pem. No time
# stamp: that would need a time-stamping server on the network.
set -eu
dir=$1 file=$2
tmp="$file.signing"
rm -f "$tmp"
if ! osslsigncode sign -h sha256 -n "Tovrin Print Agent" \
    -certs "$dir/cert.pem" -key "$dir/key.pem" -in "$file" -out "$tmp" >"$tmp.out" 2>&1; then
  cat "$tmp.out" >&2
  rm -f "$tmp" "$tmp.out"
  exit 1
fi
rm -f "$tmp.out"
mv -f "$tmp" "$file"
