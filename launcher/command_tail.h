// The command tail of a Windows command line, which the launcher hands on to
// the engine as it stands. Portable, so that it is tested natively; the
// Windows layer runs it over GetCommandLineW.
#pragma once

namespace Setup {

// The text behind the program name and the blanks (spaces, tabs) that follow
// it, quotes, spaces and all else untouched; empty when there are no
// arguments. The program name ends where the system's own parsing of argv[0]
// ends it: a name that opens with a double quote runs to the next double
// quote (or the end), any other to the first blank. No backslash escapes a
// quote in the program name.
template <class TChar>
const TChar* CommandTail(const TChar* CommandLine) {
  const TChar* p = CommandLine;
  if (*p == TChar('"')) {
    ++p;
    while (*p != TChar(0) && *p != TChar('"')) ++p;
    if (*p == TChar('"')) ++p;
  } else {
    while (*p != TChar(0) && *p != TChar(' ') && *p != TChar('\t')) ++p;
  }
  while (*p == TChar(' ') || *p == TChar('\t')) ++p;
  return p;
}

}  // namespace Setup
