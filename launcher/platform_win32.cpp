// The Windows layer: the W forms of the system calls, with the UTF-8 strings
// of this system converted at each call.
#include <windows.h>
#include <shellapi.h>
#include <softpub.h>
#include <unwind.h>
#include <wintrust.h>

#include <cstdlib>
#include <cstring>
#include <exception>

#include "launcher/command_tail.h"
#include "launcher/platform.h"
#include "rtl/system.h"
#include "rtl/wide_text.h"

// The library's default handler for an exception that escapes everything
// prints its demangled type to a console this program does not have; taking
// its place keeps the demangler (some 45 KB) out of the image.
namespace __gnu_cxx {
void __verbose_terminate_handler() { std::abort(); }
}  // namespace __gnu_cxx

// The library keeps the record of the exceptions being handled (the C++
// ABI's __cxa_eh_globals: the caught exceptions, the count of uncaught ones)
// per thread, in thread-local storage that this toolchain emulates (some
// 1.5 KB of the i686 image with its helpers). The launcher runs its code
// in one thread, so one record does.
namespace __cxxabiv1 {
struct __cxa_eh_globals {
  void* caughtExceptions;
  unsigned int uncaughtExceptions;
};
extern "C" __cxa_eh_globals* __cxa_get_globals() noexcept {
  static __cxa_eh_globals globals;
  return &globals;
}
extern "C" __cxa_eh_globals* __cxa_get_globals_fast() noexcept { return __cxa_get_globals(); }

#if defined(__i386__)
// The room of a thrown exception: the library takes it from the heap and,
// when the heap has none, from an emergency pool guarded by a mutex (some
// 2.5 KB of the i686 image). Here the heap gives it too, and one static
// room serves when it has none: the launcher's one thread throws while it
// handles at most one exception at a time. Each room is the C++ ABI's
// header (__cxa_refcounted_exception, laid out as below: a reference count,
// then the exception record ending in the unwinder's 16-byte-aligned header)
// followed by the thrown object. Dependent exceptions come only from
// std::rethrow_exception, which the launcher does not use; the library's
// cleanup still names their release.
struct TExceptionRecord {
  void* exceptionType;
  void (*exceptionDestructor)(void*);
  void (*unexpectedHandler)();
  void (*terminateHandler)();
  TExceptionRecord* nextException;
  int handlerCount;
  int handlerSwitchValue;
  const unsigned char* actionRecord;
  const unsigned char* languageSpecificData;
  _Unwind_Ptr catchTemp;
  void* adjustedPtr;
  _Unwind_Exception unwindHeader;
};
struct TRefcountedExceptionRecord {
  int referenceCount;
  TExceptionRecord exc;
};
// The size that the library's own allocation adds to the thrown object.
static_assert(sizeof(TRefcountedExceptionRecord) == 96);

namespace {
constexpr std::size_t EmergencyRoomSize = 1024;
alignas(16) unsigned char EmergencyRoom[EmergencyRoomSize];
bool EmergencyRoomTaken = false;

void* TakeExceptionRoom(std::size_t size) noexcept {
  void* room = std::malloc(size);
  if (room == nullptr && !EmergencyRoomTaken && size <= EmergencyRoomSize) {
    EmergencyRoomTaken = true;
    room = EmergencyRoom;
  }
  if (room == nullptr) std::terminate();
  return room;
}

void GiveExceptionRoom(void* room) noexcept {
  if (room == EmergencyRoom)
    EmergencyRoomTaken = false;
  else
    std::free(room);
}
}  // namespace

extern "C" void* __cxa_allocate_exception(std::size_t thrownSize) noexcept {
  void* room = TakeExceptionRoom(sizeof(TRefcountedExceptionRecord) + thrownSize);
  std::memset(room, 0, sizeof(TRefcountedExceptionRecord));
  return static_cast<unsigned char*>(room) + sizeof(TRefcountedExceptionRecord);
}
extern "C" void __cxa_free_exception(void* thrown) noexcept {
  GiveExceptionRoom(static_cast<unsigned char*>(thrown) - sizeof(TRefcountedExceptionRecord));
}
extern "C" void __cxa_free_dependent_exception(void* dependent) noexcept { GiveExceptionRoom(dependent); }
#endif
}  // namespace __cxxabiv1

namespace Setup {

const char PathDelimiters[] = "\\:";

// A launcher is often started from a download folder, where a planted DLL
// would otherwise be loaded by the shell calls. The call is looked up at run
// time because older Windows lacks it.
void HardenProcess() {
  using TSetDefaultDllDirectories = BOOL(WINAPI*)(DWORD);
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  const auto setDirectories = reinterpret_cast<TSetDefaultDllDirectories>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "SetDefaultDllDirectories")));
  if (setDirectories != nullptr) setDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

namespace {

// The limit of a path with the "\\?\" prefix.
constexpr DWORD LongPathLimit = 32768;
// Tries at unique names before giving up, as many as 4 hex digits give.
constexpr unsigned UniqueNameTries = 0x10000;

std::string WithTrailingBackslash(std::string Directory) {
  if (Directory.empty() || Directory.back() != '\\') Directory += '\\';
  return Directory;
}

// A path that a system call writes into a buffer of the caller's: asks with
// a buffer, and again with one of the size the call says it needs. An empty
// result is a failure too: a folder named "" would put files in the root of
// the current drive.
using TFolderCall = DWORD (*)(wchar_t* Buffer, DWORD Size);
std::string SystemFolder(const char* What, TFolderCall Call) {
  std::wstring folder(MAX_PATH + 1, L'\0');
  for (;;) {
    const DWORD length = Call(folder.data(), static_cast<DWORD>(folder.size()));
    if (length == 0) {
      const DWORD error = GetLastError();
      throw ESystemFolderError(rtl::Concat(
          {"Cannot obtain the ", What, ": ", error != 0 ? rtl::SystemErrorText(error) : "the system gave none"}));
    }
    if (length < folder.size()) return WithTrailingBackslash(rtl::Utf8Text(folder.data(), static_cast<int>(length)));
    folder.resize(length + 1);
  }
}

// Tries names "KVR" and four hex digits followed by ".tmp", as the system's
// temporary names are, in Directory, from a start that differs between
// processes, until Create makes one (true) or fails for another reason than
// a name in use (false). Made here rather than by GetTempFileNameW, which
// stops at MAX_PATH. Returns the name made; EFCreateError with the last name
// tried.
using TCreateCall = bool (*)(const std::wstring& Name, HANDLE& Handle);
std::string CreateUniquelyNamed(const std::string& Directory, TCreateCall Create, HANDLE& Handle) {
  const std::string directory = WithTrailingBackslash(Directory);
  unsigned number = GetTickCount() ^ (GetCurrentProcessId() << 4);
  std::string name;
  DWORD error = ERROR_FILE_EXISTS;
  for (unsigned i = 0; i < UniqueNameTries && (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS);
       ++i, ++number) {
    static const char Hex[] = "0123456789ABCDEF";
    name = rtl::Concat({directory, "KVR0000.tmp"});
    for (std::size_t digit = 0; digit < 4; ++digit) name[name.size() - 5 - digit] = Hex[(number >> (4 * digit)) & 15];
    if (Create(rtl::WidePath(name), Handle)) return name;
    error = GetLastError();
  }
  throw rtl::EFCreateError(rtl::Concat({"Cannot create file ", name}), error);
}

// The system's text for Error about FileName, which some texts name.
std::string SystemReason(DWORD Error, const std::string& FileName) {
  std::string reason = rtl::SystemErrorText(Error);
  const std::size_t insert = reason.find("%1");
  if (insert != std::string::npos) reason.replace(insert, 2, FileName);
  return reason;
}

bool SameFile(HANDLE Handle, const BY_HANDLE_FILE_INFORMATION& Expected) {
  BY_HANDLE_FILE_INFORMATION info{};
  return GetFileInformationByHandle(Handle, &info) && info.dwVolumeSerialNumber == Expected.dwVolumeSerialNumber &&
         info.nFileIndexHigh == Expected.nFileIndexHigh && info.nFileIndexLow == Expected.nFileIndexLow;
}

}  // namespace

std::string ModuleFileName() {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (length < name.size() || name.size() >= LongPathLimit)
      return rtl::Utf8Text(name.data(), static_cast<int>(length));
    name.resize(name.size() * 2);
  }
}

TArguments LauncherArguments(int /*Argc*/, char** /*Argv*/) {
  const wchar_t* tail = CommandTail(GetCommandLineW());
  if (*tail == L'\0') return {};
  return {Wtf8FromUtf16(tail, static_cast<std::size_t>(lstrlenW(tail)))};
}

namespace {

// GetTempPathW's own search, for a folder longer than it takes (wine's stops
// at MAX_PATH): the first of TMP, TEMP and USERPROFILE that is set, made a
// full path, else the Windows folder. The same form of result.
DWORD LongTempPath(wchar_t* Buffer, DWORD Size) {
  for (const wchar_t* name : {L"TMP", L"TEMP", L"USERPROFILE"}) {
    std::wstring value(MAX_PATH + 1, L'\0');
    DWORD length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (length >= value.size()) {
      value.resize(length);
      length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    }
    if (length > 0 && length < value.size()) return GetFullPathNameW(value.c_str(), Size, Buffer, nullptr);
  }
  return GetWindowsDirectoryW(Buffer, Size);
}

}  // namespace

std::string TempDirectory() {
  try {
    return SystemFolder("temporary-files folder",
                        [](wchar_t* Buffer, DWORD Size) { return GetTempPathW(Size, Buffer); });
  } catch (const ESystemFolderError&) {
    return SystemFolder("temporary-files folder", LongTempPath);
  }
}

std::string GetWindowsDir() {
  return SystemFolder("Windows folder",
                      [](wchar_t* Buffer, DWORD Size) -> DWORD { return GetWindowsDirectoryW(Buffer, Size); });
}

// CREATE_NEW refuses a name in use.
TUniqueFile::TUniqueFile(const std::string& Directory)
    : THandleStream(reinterpret_cast<rtl::THandle>(INVALID_HANDLE_VALUE)) {
  HANDLE handle = INVALID_HANDLE_VALUE;
  FFileName = CreateUniquelyNamed(
      Directory,
      [](const std::wstring& Name, HANDLE& Handle) {
        Handle = CreateFileW(Name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
        return Handle != INVALID_HANDLE_VALUE;
      },
      handle);
  FHandle = reinterpret_cast<rtl::THandle>(handle);
}

TUniqueFile::~TUniqueFile() {
  Close();
  if (!FReleased) DeleteFileW(rtl::WidePath(FFileName).c_str());
}

// CreateDirectoryW refuses a name in use. The folder inherits the access
// rights of the temporary-files folder, which is the user's own.
TUniqueFolder::TUniqueFolder(const std::string& Directory) {
  HANDLE none = nullptr;
  FName = WithTrailingBackslash(CreateUniquelyNamed(
      Directory, [](const std::wstring& Name, HANDLE&) { return CreateDirectoryW(Name.c_str(), nullptr) != FALSE; },
      none));
}

// A program placed here and not started was removed before: an emptied
// folder is removed, one that still holds a file is left alone.
TUniqueFolder::~TUniqueFolder() {
  if (!FReleased) RemoveDirectoryW(rtl::WidePath(FName).c_str());
}

void TUniqueFile::Close() {
  const HANDLE handle = reinterpret_cast<HANDLE>(FHandle);
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  FHandle = reinterpret_cast<rtl::THandle>(INVALID_HANDLE_VALUE);
}

// The hold is a read handle that shares reading only: no other program can
// open the file for writing or deleting (which a rename over it needs) until
// it is closed, while the system can still open it to start it. It is opened
// by name after the move, so it is checked to be the file that was written.
TPlacedProgram::TPlacedProgram(TUniqueFile& Written, const std::string& FinalName)
    : FFileName(FinalName), FHold(reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE)) {
  BY_HANDLE_FILE_INFORMATION written{};
  const bool known = GetFileInformationByHandle(reinterpret_cast<HANDLE>(Written.Handle()), &written);
  DWORD error = GetLastError();
  Written.Close();
  const std::wstring finalName = rtl::WidePath(FinalName);
  if (known && MoveFileExW(rtl::WidePath(Written.FileName()).c_str(), finalName.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    Written.Release();
    const HANDLE hold = CreateFileW(finalName.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    error = hold == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SHARING_VIOLATION;
    if (hold != INVALID_HANDLE_VALUE && SameFile(hold, written)) {
      FHold = reinterpret_cast<std::intptr_t>(hold);
      return;
    }
    if (hold != INVALID_HANDLE_VALUE) CloseHandle(hold);
  } else if (known) {
    error = GetLastError();
  }
  throw rtl::EFCreateError(rtl::Concat({"Cannot create file ", FinalName}), error);
}

TPlacedProgram::~TPlacedProgram() {
  const HANDLE hold = reinterpret_cast<HANDLE>(FHold);
  if (hold != INVALID_HANDLE_VALUE) CloseHandle(hold);
  if (!FStarted) DeleteFileW(rtl::WidePath(FFileName).c_str());
}

namespace {

// The shell starts no program by a path of MAX_PATH characters or more: such
// a path is given in its short form, folder by folder, where the volume has
// short names (a program in a long temporary-files folder).
std::wstring ProgramPath(const std::string& FileName) {
  const std::wstring path = rtl::WideText(FileName);
  if (path.size() < MAX_PATH) return path;
  const std::wstring longPath = rtl::WidePath(FileName);
  std::wstring shortPath(longPath.size() + 1, L'\0');
  const DWORD length = GetShortPathNameW(longPath.c_str(), shortPath.data(), static_cast<DWORD>(shortPath.size()));
  if (length == 0 || length >= shortPath.size()) return path;
  shortPath.resize(length);
  if (shortPath.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\" + shortPath.substr(7);
  if (shortPath.rfind(L"\\\\?\\", 0) == 0) return shortPath.substr(4);
  return shortPath;
}

}  // namespace

// The shell shows no error of its own: a failed start is the error report's.
// The launcher's command tail follows the switches after one space, code
// unit for code unit (WTF-8).
TProcess TPlacedProgram::Start(const std::string& Parameters, const TArguments& Arguments, std::uint16_t ShowCmd) {
  const std::wstring file = ProgramPath(FFileName);
  std::string commandLine = Parameters;
  for (const std::string& piece : Arguments) commandLine = rtl::Concat({commandLine, " ", piece});
  const std::wstring parameters = Utf16FromWtf8<wchar_t>(commandLine);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  info.hwnd = nullptr;
  info.lpVerb = L"Open";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  info.lpDirectory = L"";
  info.nShow = ShowCmd;
  if (!ShellExecuteExW(&info))
    throw EExecuteError(rtl::Concat({"Cannot start ", FFileName, ": ", SystemReason(GetLastError(), FFileName)}));
  FStarted = true;
  CloseHandle(reinterpret_cast<HANDLE>(FHold));
  FHold = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
  return reinterpret_cast<TProcess>(info.hProcess);
}

// Polls the process every 100 ms; after each time-out one look at the
// message queue that removes nothing. A start that gave no process handle
// ends the wait at once, and its exit code cannot be had.
std::int32_t WaitForProcess(TProcess Process) {
  const HANDLE process = reinterpret_cast<HANDLE>(Process);
  while (WaitForSingleObject(process, 100) == WAIT_TIMEOUT) {
    MSG message;
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);
  }
  DWORD exitCode = 0;
  if (!GetExitCodeProcess(process, &exitCode)) return -1;
  return static_cast<std::int32_t>(exitCode);
}

void CopyFileBytes(rtl::THandleStream& Dest, rtl::THandleStream& Source, std::int64_t Count) {
  if (Count > 0) Dest.CopyFrom(Source, Count);
}

void SoundDefaultBeep() { MessageBeep(MB_OK); }

TModuleInfo ModuleOfAddress(const void* Address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(Address), &module)) {
    module = GetModuleHandleW(nullptr);
  }
  wchar_t path[MAX_PATH + 1] = {};
  GetModuleFileNameW(module, path, MAX_PATH);
  std::string name = rtl::Utf8Text(path);
  const std::size_t slash = name.find_last_of(PathDelimiters);
  if (slash != std::string::npos) name.erase(0, slash + 1);
  return {name, reinterpret_cast<std::uintptr_t>(module)};
}

namespace {

// The flags of the process's window station; none when they cannot be read.
std::optional<std::uint32_t> WindowStationFlags() {
  USEROBJECTFLAGS flags{};
  const HWINSTA station = GetProcessWindowStation();
  if (station == nullptr || !GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr)) {
    return std::nullopt;
  }
  return flags.dwFlags;
}

// What the process's standard error is, and its handle. A program of the
// GUI subsystem has one only when its starter gave it one.
TStandardError StandardError(HANDLE& Handle) {
  Handle = GetStdHandle(STD_ERROR_HANDLE);
  if (Handle == nullptr || Handle == INVALID_HANDLE_VALUE) return TStandardError::None;
  switch (GetFileType(Handle)) {
    case FILE_TYPE_DISK:
    case FILE_TYPE_PIPE: return TStandardError::Redirected;
    case FILE_TYPE_CHAR: return TStandardError::Console;
    default: return TStandardError::None;
  }
}

void WriteLine(HANDLE Handle, const char* Caption, const std::string& Text) {
  const std::string line = rtl::Concat({ErrorReportLine(Caption, Text), "\r\n"});
  DWORD written = 0;
  WriteFile(Handle, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

// The signature check's entry, looked up at run time: most runs of a
// launcher never need it, and the image stays free of its import. The DLL
// comes from the system folder by its full path, never from the launcher's.
using TWinVerifyTrust = LONG(WINAPI*)(HWND, GUID*, LPVOID);
TWinVerifyTrust LoadWinVerifyTrust() {
  std::wstring path(MAX_PATH + 1, L'\0');
  const UINT length = GetSystemDirectoryW(path.data(), static_cast<UINT>(path.size()));
  if (length == 0 || length >= path.size()) return nullptr;
  path.resize(length);
  const HMODULE wintrust = LoadLibraryExW((path + L"\\wintrust.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (wintrust == nullptr) return nullptr;
  return reinterpret_cast<TWinVerifyTrust>(reinterpret_cast<void*>(GetProcAddress(wintrust, "WinVerifyTrust")));
}

}  // namespace

// The line first, in UTF-8 with a Windows line end: a script has it even
// while the box waits.
void ShowErrorReport(const char* Caption, const std::string& Text) {
  HANDLE standardError = nullptr;
  const TReportOutlets outlets = ChooseReportOutlets(WindowStationFlags(), StandardError(standardError));
  if (outlets.ErrorLine) WriteLine(standardError, Caption, Text);
  if (outlets.Box) {
    MessageBoxW(nullptr, rtl::WideText(Text).c_str(), rtl::WideText(Caption).c_str(),
                MB_OK | MB_ICONSTOP | MB_TASKMODAL);
  }
}

void WriteErrorReportLine(const char* Caption, const std::string& Text) {
  HANDLE standardError = nullptr;
  if (StandardError(standardError) != TStandardError::None) WriteLine(standardError, Caption, Text);
}

// The file's own signature and digest, with no user interface, no network
// (what the system has cached only) and no revocation check.
std::optional<std::uint32_t> VerifyFileSignature(const std::string& FileName) {
  const TWinVerifyTrust verify = LoadWinVerifyTrust();
  if (verify == nullptr) return std::nullopt;
  const std::wstring path = rtl::WidePath(FileName);
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = path.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL | WTD_REVOCATION_CHECK_NONE;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const auto status = static_cast<std::uint32_t>(verify(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data));
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  verify(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return status;
}

}  // namespace Setup
