#!/usr/bin/env bash
# Which reports in a wine32 run's debug log fail the run (tests/wine32.sh
# scan): only those of the program's own process. The lines are wine's own
# (WINEDEBUG=-all,+relay,+pid,+loaddll,err+seh,err+heap) as seen under qemu,
# cut down; pid 0050 is the launcher, 0058 wineboot, 0078 its engine.
set -uo pipefail
wine32=$(dirname "$0")/wine32.sh
failures=0

# expect NAME STATUS EXPECTED-OUTPUT < LOG
expect() {
  local name=$1 status=$2 expected=$3 log output got
  log=$(mktemp)
  cat >"$log"
  output=$("$wine32" scan "$log")
  got=$?
  rm -f "$log"
  if [[ $got != "$status" || $output != "$expected" ]]; then
    printf 'FAIL %s: status %s (want %s), output:\n%s\nwanted:\n%s\n' "$name" "$got" "$status" "$output" "$expected"
    failures=$((failures + 1))
  fi
}

start='err:module:check_vmsplit Warning: memory above 0x80000000 doesn'"'"'t seem to be accessible.
0058:005c:trace:loaddll:build_module Loaded L"C:\\windows\\system32\\wineboot.exe" at 00400000: builtin
0058:005c:err:wineboot:start_services_process Couldn'"'"'t start services.exe: error 126
0050:0054:trace:loaddll:build_module Loaded L"Z:\\tmp\\kvr-test\\my setup.exe" at 00400000: native
0050:0054:trace:loaddll:build_module Loaded L"C:\\windows\\system32\\kernelbase.dll" at 7B000000: builtin'
engine='0078:007c:trace:loaddll:build_module Loaded L"C:\\windows\\KavraInstall.exe" at 00400000: native'

expect clean 0 '' <<EOF
$start
0050:0054:Call user32.MessageBeep(00000000) ret=0040162b
$engine
EOF

expect launcher-fault 1 '0050:0054:err:seh:segv_handler Got unexpected trap -1
wine: Unhandled illegal instruction at address 004015BB (thread 0054), starting debugger...
0050:0054:err:seh:start_debugger Couldn'"'"'t start debugger L"winedbg --auto 80 48" (126)' <<EOF
$start
0050:0054:err:seh:segv_handler Got unexpected trap -1
wine: Unhandled illegal instruction at address 004015BB (thread 0054), starting debugger...
0050:0054:err:seh:start_debugger Couldn't start debugger L"winedbg --auto 80 48" (126)
EOF

expect launcher-heap 1 '0050:0054:err:heap:heap_free_block invalid block 00523468' <<EOF
$start
0050:0054:err:heap:heap_free_block invalid block 00523468
EOF

expect launcher-second-thread 1 'wine: Unhandled page fault on read access to 00000000 at address 7B012866 (thread 0060), starting debugger...' <<EOF
$start
0050:0060:Call user32.MessageBoxW(00000000,0064f0a0 L"x",0064f118 L"Application Error",00002010) ret=00401abc
wine: Unhandled page fault on read access to 00000000 at address 7B012866 (thread 0060), starting debugger...
EOF

expect helpers-fault 0 '' <<EOF
$start
0058:005c:err:seh:segv_handler Got unexpected trap -1
wine: Unhandled illegal instruction at address 7BC5D1A0 (thread 005c), starting debugger...
$engine
0078:007c:err:seh:NtRaiseException Unhandled exception code c000001d flags 0 addr 0x7bc5d1a0
wine: Unhandled illegal instruction at address 7BC5D1A0 (thread 007c), starting debugger...
malloc(): corrupted top size
qemu: uncaught target signal 6 (Aborted) - core dumped
EOF

((failures == 0)) && echo "all scan cases pass"
((failures == 0))
