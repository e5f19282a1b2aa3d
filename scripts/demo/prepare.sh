#!/usr/bin/env bash
# Lays out a demo's own folders, so that nothing of the user's own settings, history or caches is
# read or touched:
#
#   scripts/demo/prepare.sh <folder>
#
# <folder>/config, data and cache stand for XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_CACHE_HOME; the
# cache holds the demo disc's MusicBrainz reply and its drive's row of the offset table (copied
# now, so both count as fresh); drives.json describes the simulated drive for
# TAVRO_SIMULATED_DRIVES; Rips is the empty destination folder, already chosen in the settings.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
demo=$1
mkdir -p "$demo/config/Tavro" "$demo/data" "$demo/cache" "$demo/Rips"
cp "$here/drives.json" "$demo/drives.json"
cp -R "$here/cache/." "$demo/cache/"
destination=$(cd "$demo/Rips" && pwd -P)
quoted=${destination//\\/\\\\}
quoted=${quoted//\"/\\\"}
# Offline by design: no update check, no CUETools database lookup after the rip.
cat > "$demo/config/Tavro/Tavro CD Ripper.conf" <<CONF
[General]
destination="$quoted"
verifyWithCUETools=false
checkForUpdatesAtStartup=false
CONF
