#!/usr/bin/env bash
# Installs what the build needs, builds the four trees and makes the Windows
# package:
#   build/win32        the product, Setup.exe for i686 Windows (mingw-w64)
#   build/win64        the same sources for x86_64 Windows, run under wine64 by the tests
#   build/win64-tools  kvr.exe for x86_64 Windows
#   build/native       kvr, the POSIX launcher, the tests
#   build/package/kavra-VERSION-win64.zip   kvr.exe with both images, the README, the licence, the manual
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# The configurations are the presets of CMakePresets.json, each building in
# build/<preset>; kvr.exe's package and the native tests take the Windows
# images from the first two.
for preset in win32 win64 win64-tools native; do
  cmake --preset "$preset"
  cmake --build --preset "$preset"
done
cpack --config build/win64-tools/CPackConfig.cmake -B build/package
