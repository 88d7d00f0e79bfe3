#!/usr/bin/env bash
# The i686 launcher under wine32, which runs through qemu's i386 user-mode
# emulation on an x86_64 host (binfmt_misc hands i386 ELF files to
# qemu-i386-static; scripts/install-deps.sh registers it).
#   wine32.sh start PREFIX   make and boot a win32 prefix, started with a server that stays
#   wine32.sh run PROGRAM... run a Windows program in $WINEPREFIX; fails (status 125) when
#                            the program's own process reports an unhandled exception or a
#                            heap error
#   wine32.sh scan LOG       print the error reports of the program's own process in a
#                            run's debug log (as run writes it); status 1 if there are any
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
#   stays up between runs ("-p"; Debian's wrapper would start one for every
#   run, with "-p0"). A 64-bit server takes a new prefix for a 64-bit one
#   unless its registry says otherwise, hence the seeded system.reg.
# - No Mono or Gecko installer, no menu builder, no debugger started on a
#   crash (winedbg under emulation runs for minutes; a run reports a crash of
#   the program itself, below).
# - The boot's output goes to a log, a run's standard output to /dev/null (a
#   program the run starts and leaves running keeps it, and CTest would wait).
#
# Why only single-threaded programs run here: qemu-i386 keeps one global
# descriptor table for all the threads of a process, while Linux keeps the
# three TLS entries per thread. glibc gives every thread its own %gs base
# through the same entry (clone with CLONE_SETTLS, set_thread_area), so under
# qemu the entry holds the base of the thread made last. A program that
# loads %gs once is unharmed, but wine loads it again on every signal, at
# every thread start and whenever it restores a full context (exceptions,
# NtContinue): from then on that thread runs glibc with another thread's TLS
# (its malloc cache, errno, pthread_self), or with a dead thread's. Seen in
# the services of every boot: a fault (which under qemu wine reports as "Got
# unexpected trap -1" and "Unhandled illegal instruction"), "*** stack
# smashing detected ***", and threads of winedevice.exe or services.exe
# looping for ever through an exception handler that faults again, so that
# wineboot never ends and every later program waits out wine's five-minute
# boot wait. The services (services.exe and the driver hosts winedevice.exe
# it starts, plugplay, svchost) are all multi-threaded; the launcher, its
# engine and the boot's own programs (wineboot, rundll32 installing wine.inf,
# reg) are not. So the prefix runs without services
# (nor the desktop, which cannot start without a display anyway): a boot
# installs wine.inf with every service start failing at once, and only
# single-threaded programs ever run. Each run is then the prefix's first
# process and runs "wineboot --init" again, which finds the prefix up to date.
#
set -euo pipefail

wine=/usr/lib/wine/wine
wineserver=/usr/lib/wine/wineserver64
export WINEARCH=win32 QEMU_RESERVED_VA=0x7fff0000 WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe,winemenubuilder.exe,services.exe,explorer.exe=d"
ulimit -c 0  # qemu dumps the core of a crashed program into its working folder

usage() { echo "usage: $0 start|stop PREFIX | run PROGRAM [ARG...] | scan LOG" >&2; exit 2; }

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

# The reports that fail a run: wine's "err:seh" (an unhandled exception, a
# fault it cannot place) and "err:heap" lines of the program's process, and
# kernelbase's "wine: Unhandled ... (thread N)" line for one of its threads.
# Every process's first module is its program; the program run here is the
# first process whose program is a native (not a wine builtin) one: the
# launcher, loaded before it can start its engine. Helpers (wineboot, the
# engine) are not judged here.
scan() {
  awk '
    match($0, /^[0-9a-f]+:[0-9a-f]+:/) {
      split(substr($0, 1, RLENGTH - 1), id, ":")
      if (!(id[1] in program) && $0 ~ /:trace:loaddll:build_module Loaded /) {
        program[id[1]] = 1
        if (pid == "" && $0 ~ /: native$/) pid = id[1]
      }
      owner[id[2]] = id[1]
      if ($0 ~ /^[0-9a-f]+:[0-9a-f]+:err:(seh|heap):/) reports[++count] = id[1] " " $0
      next
    }
    match($0, /^wine: Unhandled .*\(thread [0-9a-f]+\)/) {
      thread = $0
      sub(/.*\(thread /, "", thread)
      sub(/\).*/, "", thread)
      reports[++count] = "thread:" thread " " $0
    }
    END {
      for (i = 1; i <= count; ++i) {
        split(reports[i], who, " ")
        if (who[1] ~ /^thread:/) who[1] = owner[substr(who[1], 8)]
        if (pid != "" && who[1] == pid) { print substr(reports[i], index(reports[i], " ") + 1); found = 1 }
      }
      exit found
    }' "$1"
}

# Runs the program with its debug output in a file, passed on to the caller's
# standard error once the program has ended; status 125 when its own process
# reported an error, else the program's.
run() {
  local log status=0
  log=$(mktemp "${TMPDIR:-/tmp}/wine32-run.XXXXXX")
  WINEDEBUG="${WINEDEBUG:--all},+pid,+loaddll,err+seh,err+heap" "$wine" "$@" >/dev/null 2>"$log" || status=$?
  grep -v ':trace:loaddll:' "$log" >&2 || true
  if ! scan "$log" >"$log.errors"; then
    echo "FAIL: the process of $1 reported an error under wine32:" >&2
    cat "$log.errors" >&2
    status=125
  fi
  rm -f "$log" "$log.errors"
  return "$status"
}

case ${1:-} in
  start) [[ $# -eq 2 ]] || usage; start "$2" ;;
  stop) [[ $# -eq 2 ]] || usage; WINEPREFIX=$2 "$wineserver" -k || true ;;
  run) [[ $# -ge 2 ]] || usage; shift; run "$@" ;;
  scan) [[ $# -eq 2 ]] || usage; scan "$2" ;;
  *) usage ;;
esac
