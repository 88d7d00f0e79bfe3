// The Windows layer: the W forms of the system calls, with the UTF-8 strings
// of this system converted at each call.
#include <windows.h>
#include <shellapi.h>
#include <unwind.h>

#include <cstdlib>
#include <cstring>
#include <exception>

#include "launcher/command_tail.h"
#include "launcher/platform.h"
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

// The system's text for Error about FileName, without its line end.
std::string SystemReason(DWORD Error, const std::string& FileName) {
  wchar_t text[512] = {};
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, Error, 0, text,
                                sizeof text / sizeof text[0], nullptr);
  while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n' || text[length - 1] == L' ')) --length;
  if (length == 0) return "system error " + std::to_string(Error);
  std::string reason = rtl::Utf8Text(text, static_cast<int>(length));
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
  return {rtl::Utf8Text(tail)};
}

std::string TempDirectory() {
  wchar_t directory[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH + 1, directory);
  return WithTrailingBackslash(rtl::Utf8Text(directory));
}

std::string GetWindowsDir() {
  wchar_t directory[MAX_PATH + 1] = {};
  GetWindowsDirectoryW(directory, MAX_PATH);
  return WithTrailingBackslash(rtl::Utf8Text(directory));
}

// Names "KVR" and four hex digits, as the system's temporary names are, tried
// from a start that differs between processes; CREATE_NEW refuses a name in
// use. Made here rather than by GetTempFileNameW, which stops at MAX_PATH.
TUniqueFile::TUniqueFile(const std::string& Directory)
    : THandleStream(reinterpret_cast<rtl::THandle>(INVALID_HANDLE_VALUE)) {
  const std::string directory = WithTrailingBackslash(Directory);
  unsigned number = GetTickCount() ^ (GetCurrentProcessId() << 4);
  for (unsigned i = 0; i < UniqueNameTries; ++i, ++number) {
    static const char Hex[] = "0123456789ABCDEF";
    std::string name = "KVR0000.tmp";
    for (int digit = 0; digit < 4; ++digit)
      name[static_cast<std::size_t>(6 - digit)] = Hex[(number >> (4 * digit)) & 15];
    FFileName = directory + name;
    const HANDLE handle = CreateFileW(rtl::WidePath(FFileName).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      FHandle = reinterpret_cast<rtl::THandle>(handle);
      return;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
  }
  FReleased = true;
  throw rtl::EFCreateError("Cannot create file " + directory + "KVRxxxx.tmp");
}

TUniqueFile::~TUniqueFile() {
  Close();
  if (!FReleased) DeleteFileW(rtl::WidePath(FFileName).c_str());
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
  Written.Close();
  const std::wstring finalName = rtl::WidePath(FinalName);
  if (known && MoveFileExW(rtl::WidePath(Written.FileName()).c_str(), finalName.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    Written.Release();
    const HANDLE hold = CreateFileW(finalName.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hold != INVALID_HANDLE_VALUE && SameFile(hold, written)) {
      FHold = reinterpret_cast<std::intptr_t>(hold);
      return;
    }
    if (hold != INVALID_HANDLE_VALUE) CloseHandle(hold);
  }
  throw rtl::EFCreateError("Cannot create file " + FinalName);
}

TPlacedProgram::~TPlacedProgram() {
  const HANDLE hold = reinterpret_cast<HANDLE>(FHold);
  if (hold != INVALID_HANDLE_VALUE) CloseHandle(hold);
  if (!FStarted) DeleteFileW(rtl::WidePath(FFileName).c_str());
}

// The shell shows no error of its own: a failed start is the error report's.
// The launcher's command tail follows the switches after one space.
TProcess TPlacedProgram::Start(const std::string& Parameters, const TArguments& Arguments, std::uint16_t ShowCmd) {
  const std::wstring file = rtl::WideText(FFileName);
  std::string commandLine = Parameters;
  for (const std::string& piece : Arguments) commandLine += " " + piece;
  const std::wstring parameters = rtl::WideText(commandLine);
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
    throw EExecuteError("Cannot start " + FFileName + ": " + SystemReason(GetLastError(), FFileName));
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

// A program of the GUI subsystem has a standard error handle only when its
// starter gave it one: a file, a pipe, a device.
HANDLE StandardError() {
  const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || GetFileType(handle) == FILE_TYPE_UNKNOWN) return nullptr;
  return handle;
}

}  // namespace

// The line first, in UTF-8 with a Windows line end: a script has it even
// while the box waits.
void ShowErrorReport(const char* Caption, const std::string& Text) {
  const HANDLE standardError = StandardError();
  const TReportOutlets outlets = ChooseReportOutlets(WindowStationFlags(), standardError != nullptr);
  if (outlets.ErrorLine) {
    const std::string line = ErrorReportLine(Caption, Text) + "\r\n";
    DWORD written = 0;
    WriteFile(standardError, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }
  if (outlets.Box) {
    MessageBoxW(nullptr, rtl::WideText(Text).c_str(), rtl::WideText(Caption).c_str(),
                MB_OK | MB_ICONSTOP | MB_TASKMODAL);
  }
}

}  // namespace Setup
