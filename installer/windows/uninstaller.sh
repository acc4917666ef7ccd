#!/bin/sh
# uninstaller.sh <signing dir> <copy> <uninstaller>: run by makensis on the
# uninstaller it wrote, before packing it: gives it its own description,
# signs it and keeps a copy (for the tests).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
signing=$1 copy=$2 file=$3
python3 "$here/uninstaller_identity.py" "$file"
sh "$here/sign.sh" "$signing" "$file"
cp "$file" "$copy"
