#!/usr/bin/env bash
# Builds a demo launcher file and runs it: the fake engine, stored in an
# archive as "Installer\KavraInstall.exe", reports the switches it was started
# with. Natively always; under wine64 too when it and a win64 build are there.
# Usage: scripts/demo.sh                       installs, builds, runs
#        scripts/demo.sh NATIVE-BUILD-DIR [WIN64-BUILD-DIR]   runs existing builds
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
(($#)) || bash "$root/scripts/build.sh"
native=$(cd "${1:-$root/build/native}" && pwd)
win64=${2:-$root/build/win64}
kvr=$native/tools/kvr/kvr
wine=/usr/lib/wine/wine64

work=$(mktemp -d "${TMPDIR:-/tmp}/kvr demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/Windows" "$work/Temp"
echo "Welcome to the Kavra demo." >"$work/readme.txt"

# Builds "$work/$2" from launcher image $1 with the engine $3 in the first block.
make_launcher() {
  "$kvr" create "$work/first.spis" "$3=Installer\\KavraInstall.exe" "$work/readme.txt=Docs\\readme.txt"
  "$kvr" create "$work/second.spis" "$work/readme.txt"
  "$kvr" build --image "$1" -o "$work/$2" "$work/first.spis" "$work/second.spis"
  "$kvr" info "$work/$2"
  "$kvr" list "$work/$2"
}

echo "== native: $native/launcher/setup"
make_launcher "$native/launcher/setup" "Demo Setup" "$native/tests/fake_engine/fake_engine"
status=0
KVR_WINDOWS_DIR="$work/Windows" TMPDIR="$work/Temp" KVR_FAKE_ENGINE_RECORD="$work/engine.txt" \
  KVR_FAKE_ENGINE_EXIT=3 "$work/Demo Setup" || status=$?
echo "launcher exit code: $status (the engine exited with 3)"
echo "the engine was started as:"
sed 's/^/  /' "$work/engine.txt"

if [[ -x $wine && -f $win64/launcher/Setup.exe ]]; then
  echo "== wine64: $win64/launcher/Setup.exe"
  make_launcher "$win64/launcher/Setup.exe" "Demo Setup.exe" "$win64/tests/fake_engine/fake_engine.exe"
  export WINEPREFIX=$native/wineprefix WINEDEBUG=-all
  unset DISPLAY WAYLAND_DISPLAY
  status=0
  KVR_FAKE_ENGINE_RECORD="Z:${work//\//\\}\\wine-engine.txt" KVR_FAKE_ENGINE_EXIT=3 \
    "$wine" "$work/Demo Setup.exe" || status=$?
  echo "launcher exit code: $status (the engine exited with 3)"
  echo "the engine was started as:"
  tr -d '\r' <"$work/wine-engine.txt" | sed 's/^/  /'
  # The launcher leaves the engine and the staged archive for the engine; the
  # demo removes them from the prefix.
  data=$(tr -d '\r' <"$work/wine-engine.txt" | sed -n 's/^arg2=\/DATA=C:\\//p' | tr '\\' /)
  [[ -n $data ]] && rm -f "$WINEPREFIX/drive_c/$data"
  rm -f "$WINEPREFIX/drive_c/windows/KavraInstall.exe"
else
  echo "== wine64 or $win64/launcher/Setup.exe not there: no run under wine"
fi
