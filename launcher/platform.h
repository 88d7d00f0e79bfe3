// The calls of the launcher's main sequence that differ between Windows (the
// product, ANSI API) and POSIX (native builds for development and tests).
// Each platform file implements all of them.
#pragma once

#include <cstdint>
#include <string>

#include "rtl/streams.h"

namespace Setup {

// The characters that end the directory part of a path.
extern const char PathDelimiters[];

// Run first in the process: on Windows, restricts the DLL search to the
// system directory where the system offers it.
void HardenProcess();

// The file name of the running program.
std::string ModuleFileName();

// The path of a new, empty temporary file whose name starts with "KVR".
std::string MakeTempFileName();

// The Windows directory, ending in a path delimiter.
std::string GetWindowsDir();

// Starts FileName with Parameters and, when Wait is set, waits until it has
// ended. Returns its exit code, or -1 when the start or the exit-code query
// failed; 0 when not waiting.
std::int32_t ExecuteAndWait(const char* FileName, const char* Parameters, std::uint16_t ShowCmd, bool Wait);

// Copies Count bytes from Source's position to Dest's: EReadError when Source
// ends first, EWriteError when a write comes up short.
void CopyFileBytes(rtl::TFileStream& Dest, rtl::TFileStream& Source, std::int64_t Count);

// The default message beep: the only sign of a launcher without payload.
void SoundDefaultBeep();

// The module that holds Address: its file name without directory and its
// load address.
struct TModuleInfo {
  std::string FileName;
  std::uintptr_t Base;
};
TModuleInfo ModuleOfAddress(const void* Address);

// Shows the default error report: a stop message box (Windows) or a text on
// standard error (POSIX).
void ShowErrorReport(const char* Caption, const std::string& Text);

}  // namespace Setup
