#!/usr/bin/env bash
# Installs what is missing, builds, and starts the application.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
BUILD_DIR=$build bash "$top/scripts/build.sh" -DTAVRO_BUILD_TESTS=OFF
if [ -x "$build/tavro-cd-ripper" ]; then
  exec "$build/tavro-cd-ripper" "$@"
fi
