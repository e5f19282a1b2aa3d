#!/usr/bin/env bash
# Unmounts the demo discs' folders (audio-CD mounts at or below <folder>) once the application
# has quit: a simulated disc never leaves its drive, so its tavro-cddafs would otherwise stay.
#
#   scripts/demo/unmount.sh <folder>      ("/": every audio-CD folder)
set -euo pipefail
folder=${1%/}
python3 - "$folder" <<'PY' | while IFS= read -r -d '' mountpoint; do fusermount3 -u -z "$mountpoint" 2>/dev/null || umount -l "$mountpoint" 2>/dev/null || true; done
import re, sys
folder = sys.argv[1]
decode = lambda field: re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), field)
with open("/proc/self/mountinfo", encoding="utf-8", errors="surrogateescape") as table:
    for line in table:
        before, _, after = line.partition(" - ")
        fields, kind = before.split(), after.split()
        if len(fields) < 5 or not kind or kind[0] != "fuse.cddafs":
            continue
        point = decode(fields[4])
        if point == folder or point.startswith(folder + "/"):
            sys.stdout.write(point + "\0")
PY
