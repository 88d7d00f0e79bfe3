#!/usr/bin/env bash
# The i686 launcher under wine32, which runs through qemu's i386 user-mode
# emulation on an x86_64 host (binfmt_misc hands i386 ELF files to
# qemu-i386-static; scripts/install-deps.sh registers it).
#   wine32.sh start PREFIX   make and boot a win32 prefix, started with a server that stays
#   wine32.sh run PROGRAM... run a Windows program in $WINEPREFIX
#   wine32.sh stop PREFIX    end the prefix's server and every program in it
#
# Where the time goes under qemu, and what is done about it:
# - qemu 7.2 takes MAP_FIXED_NOREPLACE for a mere hint and looks for free
#   guest space page by page. At start wine reserves the address space with
#   such probes, 64 KiB at a time wherever a probe lands elsewhere, tens of
#   thousands of them; with a 4 GiB guest space each probe scans up to a
#   million pages, a minute of CPU for every program started. A guest space
#   that ends right above the shared user data page (0x7ffe0000) leaves no
#   high memory to scan: a program starts in about a second.
# - The server runs natively (wineserver64, as Debian's wrapper picks it) and
#   stays up between runs ("-p"); Debian's wrapper would end it after each run
#   ("-p0"), so every run would boot the prefix's services again. A 64-bit
#   server takes a new prefix for a 64-bit one unless its registry says
#   otherwise, hence the seeded system.reg.
# - No Mono or Gecko installer, no debugger started on a crash (winedbg
#   under emulation runs for minutes and a crash in a helper service is no
#   fault of the program under test).
# - Programs that the prefix starts for itself (services, the desktop) live
#   as long as the server and keep the standard handles they inherit: the
#   boot's go to a log, a run's standard output to /dev/null, or CTest would
#   wait for them.
set -euo pipefail

wine=/usr/lib/wine/wine
wineserver=/usr/lib/wine/wineserver64
export WINEARCH=win32 QEMU_RESERVED_VA=0x7fff0000 WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
ulimit -c 0  # qemu dumps the core of a crashed program into its working folder

usage() { echo "usage: $0 start|stop PREFIX | run PROGRAM [ARG...]" >&2; exit 2; }

start() {
  export WINEPREFIX=$1
  local log=$WINEPREFIX.log
  if ! "$wine" --version >/dev/null 2>&1; then
    echo "FAIL: $wine does not run: it needs wine32:i386 and qemu-i386 registered with binfmt_misc" \
         "(run scripts/install-deps.sh as root)" >&2
    exit 1
  fi
  "$wineserver" -k 2>/dev/null || true  # one left over from a run that was cut short
  mkdir -p "$WINEPREFIX"
  if [[ ! -e $WINEPREFIX/system.reg ]]; then
    printf 'WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n#arch=win32\n' >"$WINEPREFIX/system.reg"
  fi
  "$wineserver" -p >"$log" 2>&1
  # The first program boots a new prefix. The relay filter lets a test see
  # the beep and the error report.
  if ! "$wine" reg add 'HKCU\Software\Wine\Debug' /v RelayInclude /t REG_SZ \
         /d 'user32.MessageBeep;user32.MessageBoxW' /f >>"$log" 2>&1; then
    cat "$log" >&2
    "$wineserver" -k || true
    echo "FAIL: the win32 prefix $WINEPREFIX did not boot" >&2
    exit 1
  fi
  echo "win32 prefix $WINEPREFIX ready, its server running"
}

case ${1:-} in
  start) [[ $# -eq 2 ]] || usage; start "$2" ;;
  stop) [[ $# -eq 2 ]] || usage; WINEPREFIX=$2 "$wineserver" -k || true ;;
  run) [[ $# -ge 2 ]] || usage; shift; exec "$wine" "$@" >/dev/null ;;
  *) usage ;;
esac
