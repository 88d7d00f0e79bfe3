#!/usr/bin/env bash
# Makes the Windows package of a win64-tools build with cpack and checks what
# it holds: kvr.exe, which imports system DLLs only, both launcher images (the
# same bytes as the Setup.exe of each Windows build), the README, the licence
# and the manual as text. Unpacked, kvr.exe runs under wine64 and takes the
# image beside it when given no --image.
# Usage: scripts/check-windows-package.sh TOOLS-BUILD-DIR WINE64 WINEPREFIX
# Exit 0 when the package passes, 1 when it fails, 77 when the build was not
# given both Windows builds of the images.
set -euo pipefail

build=$(cd "${1:?usage: $0 TOOLS-BUILD-DIR WINE64 WINEPREFIX}" && pwd)
wine64=${2:?}
prefix=${3:?}
declare -A images
for arch in i686:WIN32 x86_64:WIN64; do
  dir=$(sed -n "s/^KVR_${arch#*:}_BUILD_DIR:PATH=//p" "$build/CMakeCache.txt")
  if [[ -z $dir || ! -f $dir/launcher/Setup.exe ]]; then
    echo "skipped: no ${arch%:*} Windows build (KVR_${arch#*:}_BUILD_DIR) with a Setup.exe"
    exit 77
  fi
  images[${arch%:*}]=$dir/launcher/Setup.exe
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kvr-zip.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
zips=("$work"/out/kavra-*-win64.zip)
((${#zips[@]} == 1)) && [[ -f ${zips[0]} ]] || fail "cpack made no kavra-VERSION-win64.zip"
zip=${zips[0]}
echo "$(basename "$zip"):"
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$zip" "$work/root"
top=$work/root/$(basename "$zip" .zip)
(cd "$top" && find . -type f | sort | sed 's/^/  /')
for path in kvr.exe README.md LICENSE.txt kvr.txt launcher/i686/Setup.exe launcher/x86_64/Setup.exe; do
  [[ -f $top/$path ]] || fail "$path is not in the package"
done
for arch in "${!images[@]}"; do
  cmp -s "${images[$arch]}" "$top/launcher/$arch/Setup.exe" || fail "the $arch Setup.exe is not the image of ${images[$arch]}"
done
grep -q "MIT License" "$top/LICENSE.txt" || fail "LICENSE.txt holds no MIT licence"
dlls=$(x86_64-w64-mingw32-objdump -p "$top/kvr.exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
[[ $dlls == "kernel32.dll msvcrt.dll shell32.dll " ]] || fail "kvr.exe imports $dlls"

run() { env -u DISPLAY -u WAYLAND_DISPLAY WINEDEBUG=-all QEMU_RESERVED_VA=0x1000 WINEPREFIX="$prefix" "$wine64" "$@"; }
printf 'MZ engine' >"$work/engine.exe"
(cd "$work" && run "$top/kvr.exe" pack -v --engine engine.exe -o setup.exe 2>"$work/pack.err") ||
  { cat "$work/pack.err"; fail "kvr.exe pack from the package"; }
grep -q 'launcher image .*launcher\\i686\\Setup.exe$' "$work/pack.err" ||
  { cat "$work/pack.err"; fail "kvr.exe took no image from launcher\\i686 beside it"; }
(cd "$work" && run "$top/kvr.exe" test setup.exe >/dev/null) || fail "kvr.exe test of the launcher file it packed"
echo "package passed"
