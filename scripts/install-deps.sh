#!/usr/bin/env bash
# Installs the Debian packages this project needs, skipping those already there.
#   install-deps.sh            what building and testing need (the LHA tools included)
#   install-deps.sh --bench    also the benchmark helpers
set -euo pipefail

packages=(
  cmake ninja-build g++ python3 xz-utils
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-i686 binutils-mingw-w64-x86-64
  libcli11-dev nlohmann-json3-dev
  wine64 jlha-utils lhasa libarchive-tools p7zip-full osslsigncode openssl
  # the package checks: groff formats the manual page, cpack calls dpkg-shlibdeps and file
  groff-base dpkg-dev file
)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(hyperfine time)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi
