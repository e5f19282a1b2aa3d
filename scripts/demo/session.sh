#!/usr/bin/env bash
# Runs a program as a demo: in a fresh folder of its own (laid out by prepare.sh), with the demo's
# simulated drive and its own settings, data and cache folders. However the demo ends (the program
# quits or fails, Ctrl+C, the terminal closes), its disc is unmounted and its folders are removed,
# the rips in it included; the program's exit status is passed on.
#
#   scripts/demo/session.sh <program> [<argument> ...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=$1
shift
folder=$(mktemp -d "${TMPDIR:-/tmp}/Tavro-CD-Ripper-demo.XXXXXX")
discs=
finish() {
  trap - EXIT INT TERM HUP
  if [ -n "$discs" ]; then
    bash "$here/unmount.sh" "$discs" || true
    # The emptied disc folders and the lock beside them; a folder that is still mounted stays.
    rmdir -- "$discs"/*/ 2>/dev/null || true
    rm -f -- "$discs/.lock"
    rmdir -- "$discs" 2>/dev/null || true
  fi
  rm -rf -- "$folder"
}
# A signal to the script ends the program too, then the demo: a trap runs only between commands,
# so the program runs in the background while the script waits for it. A program started in the
# background ignores SIGINT, so it is asked to end with SIGTERM whatever came.
stop() {
  trap '' INT TERM HUP
  local program
  for program in $(jobs -p); do
    kill -TERM "$program" 2>/dev/null || true
  done
  wait || true
  exit "$1"
}
trap finish EXIT
trap 'stop 130' INT
trap 'stop 143' TERM
trap 'stop 129' HUP

bash "$here/prepare.sh" "$folder"
export TAVRO_SIMULATED_DRIVES="$folder/drives.json"
export XDG_CONFIG_HOME="$folder/config" XDG_DATA_HOME="$folder/data" XDG_CACHE_HOME="$folder/cache"
# This demo's discs are mounted in a folder of their own: other demos keep theirs.
discs=$(bash "$here/drives-folder.sh" "$TAVRO_SIMULATED_DRIVES")
echo "Demo: a simulated drive holds the demo disc; rips are saved in $folder/Rips and removed when the demo ends"
status=0
# The terminal stays its standard input.
"$program" "$@" <&0 &
wait "$!" || status=$?
exit "$status"
