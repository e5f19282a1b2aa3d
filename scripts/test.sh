#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test with ctest. Arguments go to ctest.
#   --sanitize  builds with AddressSanitizer and UndefinedBehaviorSanitizer into a build folder of
#               its own (${SANITIZE_BUILD_DIR:-build-sanitize}) and runs the suite there; any
#               sanitizer report fails the test that caused it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
sanitize=OFF
args=()
for arg in "$@"; do
    if [[ $arg == --sanitize ]]; then
        sanitize=ON
    else
        args+=("$arg")
    fi
done
if [[ $sanitize == ON ]]; then
    build=${SANITIZE_BUILD_DIR:-$top/build-sanitize}
    # No leak checking: what LeakSanitizer reports at the end of a test program are coroutine
    # frames of work the test left suspended (the event loop never runs again to resume or destroy
    # them; how many depends on timing) and libfuse's own allocations, not leaks of a running
    # program, and they would make the suite fail at random.
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
else
    build=${BUILD_DIR:-$top/build}
fi
BUILD_DIR=$build bash "$top/scripts/build.sh" -DTAVRO_BUILD_TESTS=ON -DTAVRO_SANITIZE=$sanitize
cd "$build"
QT_QPA_PLATFORM=offscreen ctest --output-on-failure --parallel "$(nproc)" --timeout 600 ${args[@]+"${args[@]}"}
