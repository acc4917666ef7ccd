#!/bin/sh
# Sets up, builds the optimised Linux agent and runs it in console mode.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh linux
exec ./build/linux/tovrin-print-agent console
