// The calls of the launcher's main sequence that differ between Windows (the
// product) and POSIX (native builds for development and tests). Each platform
// file implements all of them. Strings are UTF-8; the Windows layer converts
// them to UTF-16 at the system's calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rtl/exceptions.h"
#include "rtl/streams.h"

namespace Setup {

// A program could not be started: "Cannot start <file>: <the system's reason>".
RTL_DECLARE_EXCEPTION(EExecuteError, rtl::Exception);

// The characters that end the directory part of a path.
extern const char PathDelimiters[];

// Run first in the process: on Windows, restricts the DLL search to the
// system directory where the system offers it.
void HardenProcess();

// The file name of the running program.
std::string ModuleFileName();

// The launcher's own arguments, which the engine gets behind its two switches
// exactly as they were given; the launcher reads nothing of them. On Windows
// one piece of command-line text, the raw command tail (CommandTail of
// GetCommandLineW; Argc and Argv are not used) in WTF-8, which carries every
// code unit of it, or none; on POSIX Argv[1] on, one argument each.
using TArguments = std::vector<std::string>;
TArguments LauncherArguments(int Argc, char** Argv);

// A folder the system could not name (its call failed or gave nothing):
// "Cannot obtain the <What>: <the system's reason>".
RTL_DECLARE_EXCEPTION(ESystemFolderError, rtl::Exception);

// The temporary-files directory, ending in a path delimiter, of whatever
// length. ESystemFolderError when it cannot be had.
std::string TempDirectory();

// The Windows directory, ending in a path delimiter, of whatever length.
// ESystemFolderError when it cannot be had.
std::string GetWindowsDir();

// A new, empty file named "KVR<unique>.tmp" in Directory, made where neither a
// file nor a link of that name was, open for reading and writing with no
// sharing. EFCreateError "Cannot create file <Directory>KVR....tmp" with the
// system's error code when it cannot be made. Removed when the object ends
// unless Release was called. LastError tells why a write came up short.
class TUniqueFile : public rtl::THandleStream {
 public:
  explicit TUniqueFile(const std::string& Directory);
  ~TUniqueFile() override;
  TUniqueFile(const TUniqueFile&) = delete;
  TUniqueFile& operator=(const TUniqueFile&) = delete;

  const std::string& FileName() const { return FFileName; }
  // Closes the handle; the file stays until the object ends.
  void Close();
  // The file now belongs to someone else: it is no longer removed.
  void Release() { FReleased = true; }

 private:
  std::string FFileName;
  bool FReleased = false;
};

// A new, empty folder named as a TUniqueFile in Directory, which no other
// program had: a program placed there has a name of its own. EFCreateError
// when it cannot be made. Removed, with what is left in it, when the object
// ends unless Release was called.
class TUniqueFolder {
 public:
  explicit TUniqueFolder(const std::string& Directory);
  ~TUniqueFolder();
  TUniqueFolder(const TUniqueFolder&) = delete;
  TUniqueFolder& operator=(const TUniqueFolder&) = delete;

  // The folder's path, ending in a path delimiter.
  const std::string& Name() const { return FName; }
  void Release() { FReleased = true; }

 private:
  std::string FName;
  bool FReleased = false;
};

// A started process: a process handle on Windows, a process id on POSIX.
using TProcess = std::intptr_t;

// A program written as a TUniqueFile, moved to its final name (replacing a
// file or link of that name, never writing through one) and held there, so
// that no other launcher can change, replace or remove it, until it has been
// started. Removed when the object ends without a start.
class TPlacedProgram {
 public:
  // Closes Written and moves it to FinalName; EFCreateError "Cannot create
  // file <FinalName>" with the system's error code when that name cannot be
  // taken (in use, no access).
  TPlacedProgram(TUniqueFile& Written, const std::string& FinalName);
  ~TPlacedProgram();
  TPlacedProgram(const TPlacedProgram&) = delete;
  TPlacedProgram& operator=(const TPlacedProgram&) = delete;

  // Starts the program with Parameters (switches in double quotes, separated
  // by spaces) followed by Arguments (LauncherArguments), and the window show
  // state ShowCmd. EExecuteError with the system's reason when it cannot be
  // started, also when the file is not a program. From then on the file
  // belongs to the started program.
  TProcess Start(const std::string& Parameters, const TArguments& Arguments, std::uint16_t ShowCmd);

 private:
  std::string FFileName;
  std::intptr_t FHold;
  bool FStarted = false;
};

// Waits until Process has ended and returns its exit code; -1 when the wait
// or the exit-code query failed. On POSIX a process ended by signal N gives
// 128 + N.
std::int32_t WaitForProcess(TProcess Process);

// Copies Count bytes from Source's position to Dest's: EReadError when Source
// ends first, EWriteError when a write comes up short, each with the
// system's error code when a call failed.
void CopyFileBytes(rtl::THandleStream& Dest, rtl::THandleStream& Source, std::int64_t Count);

// The default message beep: the only sign of a launcher without payload.
void SoundDefaultBeep();

// The module that holds Address: its file name without directory and its
// load address.
struct TModuleInfo {
  std::string FileName;
  std::uintptr_t Base;
};
TModuleInfo ModuleOfAddress(const void* Address);

// What the process's standard error is: none (a GUI program started without
// one), a console, or redirected to a file or a pipe (GetFileType says disk
// or pipe), where a script or a deployment service reads it.
enum class TStandardError { None, Console, Redirected };

// Where the error report goes. The line goes to standard error whenever the
// process has one. A box waits for a click, so it is shown only where
// someone can give one and nobody reads the line instead: not when standard
// error is redirected, and otherwise on a window station that is visible
// (its UOI_FLAGS hold WSF_VISIBLE), or whose flags cannot be read, as before
// there was this choice; a service's station is not visible.
constexpr std::uint32_t StationVisible = 0x0001;  // WSF_VISIBLE
struct TReportOutlets {
  bool Box;
  bool ErrorLine;
};
constexpr TReportOutlets ChooseReportOutlets(std::optional<std::uint32_t> StationFlags, TStandardError Standard) {
  const bool visible = !StationFlags || (*StationFlags & StationVisible) != 0;
  return {visible && Standard != TStandardError::Redirected, Standard != TStandardError::None};
}

// The report as one line: "<Caption>: <Text>", each run of line breaks in
// Text made one space ("Application Error: Exception EReadError in module
// Setup.exe at 0000A552. Stream read error.").
inline std::string ErrorReportLine(const char* Caption, const std::string& Text) {
  std::string line = std::string(Caption) + ": ";
  for (std::size_t i = 0; i < Text.size(); ++i) {
    if (Text[i] != '\n' && Text[i] != '\r') {
      line += Text[i];
    } else if (i + 1 == Text.size() || (Text[i + 1] != '\n' && Text[i + 1] != '\r')) {
      line += ' ';
    }
  }
  return line;
}

// Shows the default error report: on Windows a stop message box and a line
// on standard error (ChooseReportOutlets); on POSIX the line on standard
// error (ErrorReportLine).
void ShowErrorReport(const char* Caption, const std::string& Text);

// Writes the report's line alone to standard error, when there is one.
void WriteErrorReportLine(const char* Caption, const std::string& Text);

// The verdict of the system's check of FileName's Authenticode signature: a
// status of WinVerifyTrust; none where the check cannot be made (POSIX, or a
// system without the call).
std::optional<std::uint32_t> VerifyFileSignature(const std::string& FileName);

}  // namespace Setup
