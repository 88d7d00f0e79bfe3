#!/usr/bin/env bash
# Installs what the build needs and builds the three trees:
#   build/win32   the product, Setup.exe for i686 Windows (mingw-w64)
#   build/win64   the same sources for x86_64 Windows, run under wine64 by the tests
#   build/native  kvr, the POSIX launcher, the tests
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# The configurations are the presets of CMakePresets.json, each building in
# build/<preset>; the native tests take the Windows images from the first two.
for preset in win32 win64 native; do
  cmake --preset "$preset"
  cmake --build --preset "$preset"
done
