// The launcher's main sequence (unit Setup): finds the payload in its own
// file, stages the first block's archive as a temporary file, extracts the
// installer engine from it, starts the engine and waits for it.
#pragma once

#include <cstdint>
#include <string>

#include "launcher/platform.h"
#include "rtl/exceptions.h"

namespace Setup {

// The launcher state, held for the whole run.
extern std::string SourceFile;     // the launcher's own file
extern std::string DataFile;       // the temporary copy of the first block's archive
extern std::string EngineFile;     // where the installer engine is extracted and started
extern std::uint32_t PayloadSize;  // the size field of the first payload block

inline constexpr char EngineEntryName[] = "Installer\\KavraInstall.exe";
inline constexpr char EngineFileName[] = "KavraInstall.exe";

// The setup file's first archive holds no entry that gives an installer
// engine: "The setup file <path> holds no installer engine".
RTL_DECLARE_EXCEPTION(ENoInstallerEngine, rtl::Exception);

// The launcher file carries no payload (a bare image, a file cut at the
// payload offset, a marker whose offset points outside the file): "The setup
// file <path> holds no payload". Its report is the beep and the line alone.
RTL_DECLARE_EXCEPTION(ENoPayload, rtl::Exception);

// A signed launcher file whose bytes do not match its signature.
RTL_DECLARE_EXCEPTION(ESignatureMismatch, rtl::Exception);

// The parameters handed to the engine: "/SOURCE=SourceFile" "/DATA=DataFile",
// each switch quoted with its value, nothing escaped.
std::string EngineCommandLine();

// "Exception %s in module %s at %p.\n%s%s" for E.
std::string ErrorReportText(const rtl::Exception& E);

// The messages of failures that name their cause: Message as the report has
// always shown it, then the file and the system's (or the launcher's)
// reason:
//   WithReason("Cannot create file C:\Windows\KavraInstall.exe", "Access is denied")
//     "Cannot create file C:\Windows\KavraInstall.exe. Access is denied"
//   FileFailureText("Stream write error", "C:\Temp\KVR1A2B.tmp", "There is not enough space on the disk")
//     "Stream write error. C:\Temp\KVR1A2B.tmp: There is not enough space on the disk"
//   IncompleteFileText("C:\Setup.exe", 73728, 144000)
//     "Stream read error. C:\Setup.exe ends at 73,728 bytes; block 1 needs 144,000: the file is incomplete"
std::string WithReason(const std::string& Message, const std::string& Reason);
std::string FileFailureText(const std::string& Message, const std::string& FileName, const std::string& Reason);
// FileSize is below Needed, which is below 2^32.
std::string IncompleteFileText(const std::string& FileName, std::int64_t FileSize, std::int64_t Needed);
// 144000 as "144,000". (Offsets in a launcher file are 32-bit numbers.)
std::string GroupedNumber(std::uint32_t Value);

// The whole run, with the launcher's own arguments for the engine; returns
// the process exit code: the engine's, or 1 after the default error report
// (or, without a payload, the beep and the report's line).
int RunSetup(const TArguments& Arguments);

}  // namespace Setup
