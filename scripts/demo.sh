#!/usr/bin/env bash
# Sets up, builds, and programs and verifies the example image into the flasher's
# built-in simulated target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build
exec build/bin/flasher -D -Pexamples/demo.hex -Vexamples/demo.hex </dev/null
