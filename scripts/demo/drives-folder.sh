#!/usr/bin/env bash
# Prints the folder in which the application mounts the discs of the simulated drives that a
# description file describes, given as TAVRO_SIMULATED_DRIVES names it (the same bytes):
#
#   scripts/demo/drives-folder.sh <description file>
#
# "<runtime folder>/Tavro CD Ripper/Simulated Drives/<the first 16 hex digits of the SHA-256 of
# the name>": each demo has a folder of its own, so that the one that ends unmounts only its discs.
set -euo pipefail
# Qt's runtime folder when XDG_RUNTIME_DIR is not set: runtime-<user> in the temporary folder.
tmp=${TMPDIR:-/tmp}
runtime=${XDG_RUNTIME_DIR:-${tmp%/}/runtime-$(id -un)}
digits=$(printf '%s' "$1" | sha256sum | cut -c1-16)
# As the mount table shows it: links resolved.
realpath -m -- "$runtime/Tavro CD Ripper/Simulated Drives/$digits"
