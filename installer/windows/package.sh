#!/bin/sh
# package.sh <agent.exe> <tray.exe> <version> <signing dir> <icon> <stage dir> <setup.exe>
# Stages signed copies of both programs and the Group Policy template, and
# builds the signed setup program (makensis signs the uninstaller it writes,
# and the setup itself, through sign.sh; a signed copy of the uninstaller
# lands in the stage folder). The build tree's own executables stay as they
# were linked. The template also goes beside the setup program, in policy/,
# for administrators who import it without installing.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
agent=$1 tray=$2 version=$3 signing=$4 icon=$5 stage=$6 out=$7
rm -rf "$stage"
mkdir -p "$stage"
cp "$agent" "$stage/tovrin-print-agent.exe"
cp "$tray" "$stage/tovrin-print-tray.exe"
for exe in "$stage/tovrin-print-agent.exe" "$stage/tovrin-print-tray.exe"; do
  sh "$here/sign.sh" "$signing" "$exe"
done
templates=$here/../policy
release=$(dirname "$out")/policy
for dir in "$stage/policy" "$release"; do
  rm -rf "$dir"
  mkdir -p "$dir/en-US"
  cp "$templates/tovrin-print-agent.admx" "$dir/"
  cp "$templates/en-US/tovrin-print-agent.adml" "$dir/en-US/"
done
rm -f "$out"
makensis -V2 -INPUTCHARSET UTF8 \
  -DVERSION="$version" -DSTAGE="$stage" -DOUTFILE="$out" -DICON="$icon" \
  -DSIGN="sh \"$here/sign.sh\" \"$signing\"" \
  -DUNFINALIZE="sh \"$here/uninstaller.sh\" \"$signing\" \"$stage/uninstall.exe\"" \
  "$here/setup.nsi"
test -f "$out" && test -f "$stage/uninstall.exe"
