#!/usr/bin/env bash
# Assembles an installable application folder from a build, optionally sealed for release, and zips it.
#
#   scripts/make-app-folder.sh [--menu] <build dir> <output dir> [<key.pem> <certificate.pem> [<chain.pem>]]
#
# Makes <output dir>/Tavro CD Ripper.app (Info.plist, AppRun -> bin/tavro-cd-ripper, bin/... stripped
# of their debug information, the icon tavro-cd-ripper.svg and the desktop entry
# tavro-cd-ripper.desktop, which names the folder where it is made) and, when a key and certificate
# are given, seals it with tavro-self-updater and writes <output dir>/Tavro-CD-Ripper-<version>.zip
# with its SHA-256 beside it, ready for the release feed. With --menu it also installs the desktop
# entry for the user ($XDG_DATA_HOME/applications, by default ~/.local/share/applications), so the
# application shows in the desktop's menu.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
menu=
if [ "${1:-}" = --menu ]; then
  menu=1
  shift
fi
build=$(cd "$1" && pwd)
out=$2
mkdir -p "$out"
out=$(cd "$out" && pwd)
version=$(sed -n 's/^project(TavroCDRipper VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
identifier=${TAVRO_BUNDLE_IDENTIFIER:-example.tavro.cd-ripper}
app="$out/Tavro CD Ripper.app"

rm -rf "$app"
mkdir -p "$app/bin"
for program in tavro-cd-ripper tavro-cddafs; do
  if [ -x "$build/$program" ]; then
    # The build keeps its debug information; the folder gets the program without it.
    install -m 0755 "$build/$program" "$app/bin/$program"
    strip --strip-all "$app/bin/$program"
  fi
done
ln -s bin/tavro-cd-ripper "$app/AppRun"
cat > "$app/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleIdentifier</key>
	<string>$identifier</string>
	<key>CFBundleShortVersionString</key>
	<string>$version</string>
	<key>LSMinimumSystemVersion</key>
	<string>$(ldd --version | sed -n '1s/.* \([0-9][0-9.]*\)$/\1/p')</string>
</dict>
</plist>
PLIST

# The desktop menu's entry. Exec and Icon name this folder where it is now; an update replaces the
# folder in place, so they stay right. Exec's quoting first (a backslash before each \, ", $ and `),
# then the escaping of every string value (each backslash doubled), and "%" doubled.
# StartupWMClass is the class of the windows (the application's name) however the program starts.
install -m 0644 "$top/src/app/tavro-cd-ripper.svg" "$app/tavro-cd-ripper.svg"
exec_path=$app/AppRun
exec_path=${exec_path//\\/\\\\}
exec_path=${exec_path//\"/\\\"}
exec_path=${exec_path//\$/\\\$}
exec_path=${exec_path//\`/\\\`}
exec_path=${exec_path//\\/\\\\}
exec_path=${exec_path//%/%%}
icon_path=${app//\\/\\\\}/tavro-cd-ripper.svg
cat > "$app/tavro-cd-ripper.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Version=1.4
Name=Tavro CD Ripper
GenericName=CD Ripper
Comment=Rip audio CDs into verified FLAC album folders
Exec="$exec_path"
Icon=$icon_path
Terminal=false
StartupNotify=true
StartupWMClass=Tavro CD Ripper
Categories=AudioVideo;Audio;
Keywords=CD;rip;FLAC;audio;
DESKTOP

if [ -n "$menu" ]; then
  # xdg-desktop-menu of xdg-utils 1.1.3 (Debian 12) splits the entry's path at its spaces and then
  # installs nothing, yet exits 0: it gets a copy in a folder without spaces, and where it is
  # missing or the entry still did not land, the entry is copied into place.
  applications=${XDG_DATA_HOME:-$HOME/.local/share}/applications
  if command -v xdg-desktop-menu >/dev/null; then
    staging=$(mktemp -d "${TMPDIR:-/tmp}/tavro-menu.XXXXXX")
    install -m 0644 "$app/tavro-cd-ripper.desktop" "$staging/tavro-cd-ripper.desktop"
    xdg-desktop-menu install --mode user --novendor "$staging/tavro-cd-ripper.desktop" || true
    rm -rf "$staging"
  fi
  if ! cmp -s "$app/tavro-cd-ripper.desktop" "$applications/tavro-cd-ripper.desktop"; then
    mkdir -p "$applications"
    install -m 0644 "$app/tavro-cd-ripper.desktop" "$applications/tavro-cd-ripper.desktop"
    if command -v update-desktop-database >/dev/null; then
      update-desktop-database "$applications" 2>/dev/null || true
    fi
  fi
  echo "$applications/tavro-cd-ripper.desktop"
fi

if [ $# -ge 4 ]; then
  "$build/tavro-self-updater" seal "$app" "$3" "$4" ${5:+"$5"}
  zip="$out/Tavro-CD-Ripper-$version.zip"
  rm -f "$zip"
  (cd "$out" && python3 - "Tavro CD Ripper.app" "$zip" <<'PY'
import os, stat, sys, time, zipfile
root, target = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as z:
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(dirs + files):
            path = os.path.join(folder, name)
            st = os.lstat(path)
            info = zipfile.ZipInfo(path + ("/" if stat.S_ISDIR(st.st_mode) else ""),
                                   time.localtime(max(st.st_mtime, 315532800))[:6])
            info.external_attr = (st.st_mode & 0xFFFF) << 16
            if stat.S_ISLNK(st.st_mode):
                z.writestr(info, os.readlink(path))
            elif stat.S_ISDIR(st.st_mode):
                z.writestr(info, b"")
            else:
                info.compress_type = zipfile.ZIP_DEFLATED
                with open(path, "rb") as f:
                    z.writestr(info, f.read())
PY
  )
  sha256sum "$zip" | cut -d' ' -f1 > "$zip.sha256"
  echo "$zip"
fi
echo "$app"
