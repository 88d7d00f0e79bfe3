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

// The parameters handed to the engine: "/SOURCE=SourceFile" "/DATA=DataFile",
// each switch quoted with its value, nothing escaped.
std::string EngineCommandLine();

// "Exception %s in module %s at %p.\n%s%s" for E.
std::string ErrorReportText(const rtl::Exception& E);

// The whole run, with the launcher's own arguments for the engine; returns
// the process exit code: the engine's, 0 without a payload, or 1 after the
// default error report.
int RunSetup(const TArguments& Arguments);

}  // namespace Setup
