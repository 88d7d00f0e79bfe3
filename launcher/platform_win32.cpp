// The Windows layer: ANSI API calls only.
#include <windows.h>
#include <shellapi.h>

#include "launcher/platform.h"

#include <cstdlib>

// The library's default handler for an exception that escapes everything
// prints its demangled type to a console this program does not have; taking
// its place keeps the demangler (some 45 KB) out of the image.
namespace __gnu_cxx {
void __verbose_terminate_handler() { std::abort(); }
}  // namespace __gnu_cxx

namespace Setup {

const char PathDelimiters[] = "\\:";

// A launcher is often started from a download folder, where a planted DLL
// would otherwise be loaded by the shell calls. The call is looked up at run
// time because older Windows lacks it.
void HardenProcess() {
  using TSetDefaultDllDirectories = BOOL(WINAPI*)(DWORD);
  const HMODULE kernel = GetModuleHandleA("kernel32.dll");
  const auto setDirectories = reinterpret_cast<TSetDefaultDllDirectories>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "SetDefaultDllDirectories")));
  if (setDirectories != nullptr) setDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

std::string ModuleFileName() {
  char name[MAX_PATH + 1] = {};
  GetModuleFileNameA(nullptr, name, MAX_PATH);
  return name;
}

// With unique number 0 the system picks a name not in use and creates the
// file, empty. Neither call's result is tested: a failure leaves an empty or
// unusable name, which the creation of the file then reports.
std::string MakeTempFileName() {
  char directory[256] = {};
  char name[256] = {};
  GetTempPathA(255, directory);
  GetTempFileNameA(directory, "KVR", 0, name);
  return name;
}

std::string GetWindowsDir() {
  char buffer[261] = {};
  GetWindowsDirectoryA(buffer, 260);
  std::string directory(buffer);
  if (directory.empty() || directory.back() != '\\') directory += '\\';
  return directory;
}

// Polls the started process every 100 ms; after each time-out one look at
// the message queue that removes nothing.
std::int32_t ExecuteAndWait(const char* FileName, const char* Parameters, std::uint16_t ShowCmd, bool Wait) {
  SHELLEXECUTEINFOA info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.hwnd = nullptr;
  info.lpVerb = "Open";
  info.lpFile = FileName;
  info.lpParameters = Parameters;
  info.lpDirectory = "";
  info.nShow = ShowCmd;
  if (!ShellExecuteExA(&info)) return -1;
  if (!Wait) return 0;
  while (WaitForSingleObject(info.hProcess, 100) == WAIT_TIMEOUT) {
    MSG message;
    PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE);
  }
  DWORD exitCode = 0;
  if (!GetExitCodeProcess(info.hProcess, &exitCode)) return -1;
  return static_cast<std::int32_t>(exitCode);
}

void CopyFileBytes(rtl::TFileStream& Dest, rtl::TFileStream& Source, std::int64_t Count) {
  if (Count > 0) Dest.CopyFrom(Source, Count);
}

void SoundDefaultBeep() { MessageBeep(MB_OK); }

TModuleInfo ModuleOfAddress(const void* Address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCSTR>(Address), &module)) {
    module = GetModuleHandleA(nullptr);
  }
  char path[MAX_PATH + 1] = {};
  GetModuleFileNameA(module, path, MAX_PATH);
  std::string name(path);
  const std::size_t slash = name.find_last_of(PathDelimiters);
  if (slash != std::string::npos) name.erase(0, slash + 1);
  return {name, reinterpret_cast<std::uintptr_t>(module)};
}

void ShowErrorReport(const char* Caption, const std::string& Text) {
  MessageBoxA(nullptr, Text.c_str(), Caption, MB_OK | MB_ICONSTOP | MB_TASKMODAL);
}

}  // namespace Setup
