#!/bin/sh
# Soak run of the optimised agent: 64 concurrent clients mixing raw, image, batch,
# settings and status requests against fake raw printers for 600 s (by default),
# every print job checked byte for byte, RSS and open files watched for growth.
# Needs root (the agent runs in network and mount namespaces of its own).
# Usage: bench/soak/run.sh [--seconds N] [--clients N] [--keep] ...   (see soak.py --help)
# The agent is build/linux/tovrin-print-agent (TOVRIN_SOAK_AGENT overrides it); when
# missing it is built first, through the shared build lock.
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
AGENT=${TOVRIN_SOAK_AGENT:-"$ROOT/build/linux/tovrin-print-agent"}
if [ ! -x "$AGENT" ] && [ -z "${TOVRIN_SOAK_AGENT:-}" ]; then
  (cd "$ROOT" && flock /tmp/tovrin-build.lock ./scripts/build.sh linux)
fi
exec /usr/bin/python3 "$HERE/soak.py" --agent "$AGENT" "$@"
