#!/usr/bin/env bash
# Installs the Debian packages this project needs, skipping those already there,
# and lets this x86_64 host run i386 programs (wine32 for the i686 launcher)
# through qemu's user-mode emulation.
#   install-deps.sh            what building and testing need (the LHA tools included)
#   install-deps.sh --bench    also the benchmark helpers
set -euo pipefail
sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)

packages=(
  cmake ninja-build g++ python3 xz-utils
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-i686 binutils-mingw-w64-x86-64
  libcli11-dev nlohmann-json3-dev
  wine64 jlha-utils lhasa libarchive-tools p7zip-full osslsigncode openssl
  # xvfb-run gives the wine tests a visible desktop
  xvfb xauth
  # the package checks: groff formats the manual page, cpack calls dpkg-shlibdeps and file,
  # lintian checks the .deb
  groff-base dpkg-dev file lintian
  qemu-user-static binfmt-support
)
# wine32 comes from the i386 architecture, installed once qemu can run i386
# programs, so that its packages' scripts run too.
i386_packages=(wine32:i386)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(hyperfine time bc)
fi

updated=
install_missing() {
  local missing=() p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  ((${#missing[@]})) || return 0
  echo "installing: ${missing[*]}"
  if [[ -z $updated ]]; then
    "${sudo_cmd[@]}" apt-get update -qq
    updated=1
  fi
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
}

# binfmt_misc hands i386 ELF files to qemu-i386-static. Debian registers no
# i386 handler on an x86_64 host (such a host usually runs them natively,
# which this one does not); "F" opens the interpreter now, so it works inside
# other mount namespaces and chroots too.
register_qemu_i386() {
  local binfmt=/proc/sys/fs/binfmt_misc entry
  if [[ ! -e $binfmt/register ]] &&
     ! "${sudo_cmd[@]}" mount -t binfmt_misc binfmt_misc "$binfmt"; then
    echo "warning: cannot mount binfmt_misc: i386 programs (the wine32 tests) will not run" >&2
    return 0
  fi
  for entry in "$binfmt"/*; do
    if grep -qx 'magic 7f454c4601010100000000000000000002000300' "$entry" 2>/dev/null; then
      return 0
    fi
  done
  echo "registering qemu-i386-static for i386 programs"
  echo ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386-static:F' |
    "${sudo_cmd[@]}" tee "$binfmt/register" >/dev/null
}

install_missing "${packages[@]}"
register_qemu_i386
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo_cmd[@]}" dpkg --add-architecture i386
  updated=
fi
install_missing "${i386_packages[@]}"
