#!/usr/bin/env bash
# Makes the Debian package of a native build with cpack and checks what it
# holds: kvr, which runs, the manual page, the licence and the changelog, and
# each launcher image, the same bytes as the Setup.exe of its Windows build;
# lintian must find no error and no warning in it.
# Usage: scripts/check-package.sh BUILD-DIR
# Exit 0 when the package passes, 1 when it fails, 77 when the build was not
# given both Windows builds, whose images the package carries.
set -euo pipefail

build=$(cd "${1:?usage: $0 BUILD-DIR}" && pwd)
declare -A images
for arch in i686:WIN32 x86_64:WIN64; do
  dir=$(sed -n "s/^KVR_${arch#*:}_BUILD_DIR:PATH=//p" "$build/CMakeCache.txt")
  if [[ -z $dir || ! -f $dir/launcher/Setup.exe ]]; then
    echo "skipped: no ${arch%:*} Windows build (KVR_${arch#*:}_BUILD_DIR) with a Setup.exe"
    exit 77
  fi
  images[${arch%:*}]=$dir/launcher/Setup.exe
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kvr-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
debs=("$work"/out/*.deb)
((${#debs[@]} == 1)) || fail "cpack made ${#debs[@]} .deb files"
deb=${debs[0]}
echo "$(basename "$deb"):"
dpkg-deb -c "$deb" | sed 's/^/  /'
dpkg-deb -f "$deb" Package Version Architecture Depends | sed 's/^/  /'

listed=$(dpkg-deb -c "$deb" | awk '{ print $NF }')
for path in usr/bin/kvr usr/share/man/man1/kvr.1.gz usr/share/doc/kavra/copyright usr/share/doc/kavra/changelog.gz \
  usr/share/kavra/launcher/i686/Setup.exe usr/share/kavra/launcher/x86_64/Setup.exe; do
  grep -qx "\./$path" <<<"$listed" || fail "$path is not in the package"
done

dpkg-deb -x "$deb" "$work/root"
for arch in "${!images[@]}"; do
  cmp -s "${images[$arch]}" "$work/root/usr/share/kavra/launcher/$arch/Setup.exe" ||
    fail "the $arch Setup.exe is not the image of ${images[$arch]}"
done
"$work/root/usr/bin/kvr" --version >/dev/null || fail "the packaged kvr does not run"
gzip -t "$work/root/usr/share/man/man1/kvr.1.gz" || fail "kvr.1.gz is no gzip file"
grep -qx "License: Expat" "$work/root/usr/share/doc/kavra/copyright" || fail "the copyright file names no MIT (Expat) licence"
lintian --fail-on error,warning "$deb" || fail "lintian"
echo "package passed"
